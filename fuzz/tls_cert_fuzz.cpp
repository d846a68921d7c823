// A peer's TLS certificate (DER) as the QUIC handshake presents it, and the SignedKey reader alone.
#include "core/net/tls_cert.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace vault_core::net;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> der(data, size);
  (void)tls::verify_certificate(der, 1'760'000'000);
  if (auto k = tls::decode_signed_key(der)) {
    QB_FUZZ_CHECK(k->public_key.size() + k->signature.size() < size);
    QB_FUZZ_CHECK(tls::encode_signed_key(*k) == std::vector<std::uint8_t>(der.begin(), der.end()));
  }
  return 0;
}
