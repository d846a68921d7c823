// A checkpoint in its stored and wire form, as peers send it: decodes or refuses; what decodes
// re-encodes to itself, and its signing form and link hash can always be computed.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/sync/checkpoint.hpp"
#include "fuzz/roundtrip.hpp"

using namespace vault_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  check_roundtrip(
      in, [](std::span<const std::uint8_t> b) { return sync::decode_checkpoint(b); },
      [](const sync::Checkpoint& c) { return sync::encode_checkpoint(c); });
  if (auto cp = sync::decode_checkpoint(in); cp.ok()) {
    (void)sync::checkpoint_content_hash(*cp);
    (void)sync::signing_input(*cp);
  }
  return 0;
}
