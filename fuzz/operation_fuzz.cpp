// A signed operation as peers and the relay send it (single and as a list).
#include "core/codec/cbor.hpp"
#include "core/crdt/op.hpp"
#include "fuzz/roundtrip.hpp"

using namespace vault_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  check_roundtrip(
      in, [](std::span<const std::uint8_t> b) { return crdt::decode_operation(b); },
      [](const crdt::Operation& op) { return crdt::encode_operation(op); });
  // Verification of whatever decoded must fail cleanly, never crash.
  if (auto op = crdt::decode_operation(in); op.ok()) {
    const std::uint8_t key[32] = {};
    (void)op->verify(key);
  }
  codec::CborReader r(in);
  auto list = crdt::read_operations(r);
  if (list.ok()) {
    codec::CborWriter w;
    crdt::write_operations(w, *list);
    codec::CborReader r2(w.bytes());
    auto again = crdt::read_operations(r2);
    QB_FUZZ_CHECK(again.ok() && *again == *list);
  }
  return 0;
}
