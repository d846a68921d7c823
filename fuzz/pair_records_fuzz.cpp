// The pairing records read from outside: the client authentication payload, the pairing bundle and
// the unframed request and response bodies. Whatever decodes re-encodes to a record that decodes
// the same.
#include "core/pair/bundle.hpp"
#include "core/pair/p2p.hpp"
#include "core/pair/wire.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace vault_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  if (auto p = pair::wire::PairClientAuthPayload::from_bytes(in)) {
    QB_FUZZ_CHECK(pair::wire::PairClientAuthPayload::from_bytes(p->to_bytes()).value() == *p);
    (void)p->debug();
  }
  if (auto b = pairing::PairingBundle::from_bytes(in)) {
    const auto bytes = b->to_bytes();
    QB_FUZZ_CHECK(pairing::PairingBundle::from_bytes(bytes).value() == *b);
  }
  if (auto f = pair::p2p::decode_frame(in)) QB_FUZZ_CHECK(pair::p2p::decode_frame(pair::p2p::encode_frame(*f)).value() == *f);
  if (auto r = pair::p2p::decode_response(in))
    QB_FUZZ_CHECK(pair::p2p::decode_response(pair::p2p::encode_response(*r)).value() == *r);
  return 0;
}
