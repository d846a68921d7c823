// A snapshot record as peers, the relay and pairing bundles carry it: decodes or refuses; what
// decodes re-encodes to itself, and its signing input can always be built.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/sync/snapshot.hpp"
#include "fuzz/roundtrip.hpp"

using namespace vault_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  check_roundtrip(
      in, [](std::span<const std::uint8_t> b) { return sync::decode_snapshot(b); },
      [](const sync::Snapshot& s) { return sync::encode_snapshot(s); });
  if (auto s = sync::decode_snapshot(in); s.ok()) (void)s->signing_payload();
  return 0;
}
