// A snapshot bundle as it comes out of an opened snapshot: decodes or refuses; what decodes
// re-encodes to itself.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/sync/snapshot_bundle.hpp"
#include "fuzz/roundtrip.hpp"

using namespace vault_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_roundtrip(
      std::span<const std::uint8_t>(data, size),
      [](std::span<const std::uint8_t> b) { return sync::decode_snapshot_bundle(b); },
      [](const sync::SnapshotBundle& b) { return sync::encode_snapshot_bundle(b); });
  return 0;
}
