#pragma once
// The libp2p TLS identity: a self-signed certificate on a fresh P-256 key whose extension carries
// the Ed25519 identity key and its signature over "libp2p-tls-handshake:" || the certificate's
// SubjectPublicKeyInfo (DER). The QUIC transport presents ours and checks the peer's in its TLS
// verify callback. Namespace vault_core::net::tls.
//
// Failure texts of verify_certificate (the caller adds "tls: " or its own context):
//   "expected exactly one certificate, got {n}", "malformed certificate",
//   "certificate is not yet valid", "certificate has expired", "bad certificate self-signature",
//   "missing libp2p extension", "libp2p extension given twice", "unknown critical extension {oid}",
//   "certificate carries a unique id", "malformed signed key", and the key texts of
//   decode_public_key ("unsupported key type {n}", ...), "bad identity signature".
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/codec/decoded.hpp"
#include "core/crypto/keys.hpp"
#include "core/error.hpp"
#include "core/net/peer_id.hpp"
#include "core/platform.hpp"

namespace vault_core::net::tls {

inline constexpr std::string_view kHandshakeLabel = "libp2p-tls-handshake:";
static_assert(kHandshakeLabel.size() == 21);
inline constexpr const char* kExtensionOid = "1.3.6.1.4.1.53594.1.1";
inline constexpr std::string_view kAlpn = "libp2p";
// Our certificate is valid from an hour before it is made (clock skew between devices) for a year.
inline constexpr std::int64_t kNotBeforeSlackSeconds = 3600;
inline constexpr std::int64_t kValiditySeconds = 365 * 86400;

// A certificate (DER) and its private key (PKCS#8 DER, unencrypted).
struct CertifiedKey {
  std::vector<std::uint8_t> certificate;
  platform::SecureBytes private_key;
};

// A new certificate key and certificate for `identity`, valid around `now_unix` (seconds).
// Failures (io kind): "tls: cannot make certificate: {GnuTLS text}".
Result<CertifiedKey> make_certificate(const crypto::keys::SigningKeyPair& identity, std::int64_t now_unix);

// The peer id a presented chain authenticates, checked at `now_unix`: exactly one certificate,
// self-signed with a valid signature, inside its validity, the libp2p extension present once, no
// other critical extension we do not handle, an Ed25519 identity whose signature covers the SPKI.
codec::Decoded<PeerId> verify_chain(std::span<const std::span<const std::uint8_t>> chain, std::int64_t now_unix);
codec::Decoded<PeerId> verify_certificate(std::span<const std::uint8_t> der, std::int64_t now_unix);

// The SignedKey record of the extension: SEQUENCE { OCTET STRING public_key, OCTET STRING
// signature }, DER, nothing after it. Failures: "malformed signed key".
struct SignedKey {
  std::vector<std::uint8_t> public_key;
  std::vector<std::uint8_t> signature;
};
std::vector<std::uint8_t> encode_signed_key(const SignedKey& k);
codec::Decoded<SignedKey> decode_signed_key(std::span<const std::uint8_t> der);

}  // namespace vault_core::net::tls
