// The plaintext of a backup bundle: decodes or refuses; what decodes re-encodes to itself.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/backup/bundle.hpp"
#include "fuzz/roundtrip.hpp"

using namespace vault_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_roundtrip(
      std::span<const std::uint8_t>(data, size), [](std::span<const std::uint8_t> b) { return backup::decode_bundle(b); },
      [](const backup::BackupBundle& b) { return backup::encode_bundle(b); });
  return 0;
}
