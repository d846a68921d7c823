// A clock stamp inside a received record.
#include "core/codec/cbor.hpp"
#include "core/crdt/hlc.hpp"
#include "fuzz/roundtrip.hpp"

using namespace vault_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_roundtrip(
      std::span<const std::uint8_t>(data, size),
      [](std::span<const std::uint8_t> b) {
        // The reader starts at the first byte on each call, so no position carries over from one
        // decoding to the next.
        codec::CborReader r(b);
        return crdt::read_hlc(r);
      },
      [](const crdt::HLC& h) {
        // A new writer per call keeps earlier output out of the result.
        codec::CborWriter w;
        crdt::write_hlc(w, h);
        return w.take();
      });
  return 0;
}
