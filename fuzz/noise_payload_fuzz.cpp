// The libp2p handshake payload from a peer: decoding, then the identity key and signature check.
#include "core/net/noise.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace vault_core::net;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto p = noise::decode_payload({data, size});
  if (!p) return 0;
  QB_FUZZ_CHECK(p->identity_key.size() <= size && p->identity_sig.size() <= size);
  std::array<std::uint8_t, 32> static_key{};
  (void)noise::verify_payload(*p, static_key);
  return 0;
}
