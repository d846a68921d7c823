#pragma once
// Certificate building with every choice open, so tests can make the certificates the checks
// must refuse. Namespace vault_core::net::tls.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/net/tls_cert.hpp"

namespace vault_core::net::tls {

struct ExtraExtension {
  std::string oid;
  std::vector<std::uint8_t> value;  // DER
  bool critical = false;
};

struct CertificateSpec {
  std::int64_t not_before = 0;
  std::int64_t not_after = 0;
  // The libp2p extension's value from the certificate key's SPKI (DER); empty leaves it out.
  std::function<std::vector<std::uint8_t>(std::span<const std::uint8_t> spki)> extension;
  bool extension_critical = true;
  std::vector<ExtraExtension> extra;
};

// The SignedKey value that binds `identity` to a certificate key's SPKI (DER).
std::vector<std::uint8_t> signed_key_for(const crypto::keys::SigningKeyPair& identity,
                                         std::span<const std::uint8_t> spki);

// A fresh P-256 key and a self-signed certificate for it, as `spec` says.
Result<CertifiedKey> build_certificate(const CertificateSpec& spec);

}  // namespace vault_core::net::tls
