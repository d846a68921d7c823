// A version vector from a peer, a snapshot or the settings table.
#include "core/crdt/vv.hpp"
#include "fuzz/roundtrip.hpp"

using namespace vault_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_roundtrip(
      std::span<const std::uint8_t>(data, size),
      [](std::span<const std::uint8_t> b) { return crdt::VersionVector::from_bytes(b); },
      [](const crdt::VersionVector& v) { return v.to_bytes(); });
  return 0;
}
