/*
 * Makes and checks the self-signed certificates that tie a TLS key to a libp2p identity. Making
 * starts in make_certificate, whose spec carries a callback that signs the new key's SPKI;
 * build_certificate creates the key, runs the callback, adds the extensions and signs last.
 * Checking starts in verify_chain and goes through size, parsing, validity, self-signature and
 * extensions to the identity signature, and only then yields a PeerId. Both directions take the
 * SPKI from spki_of and the signed bytes from signed_message, so a change to either affects
 * certificates already made.
 */
#include "core/net/tls_cert.hpp"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "core/net/tls_cert_internal.hpp"

namespace vault_core::net::tls {
namespace {

constexpr std::uint8_t kDerSequence = 0x30;
constexpr std::uint8_t kDerOctetString = 0x04;
// Critical extensions that are safe to accept on a self-signed leaf: GnuTLS reads them itself.
constexpr std::array<std::string_view, 4> kHandledCriticalOids = {"2.5.29.15", "2.5.29.17", "2.5.29.19", "2.5.29.37"};
// A certificate larger than this is not one a libp2p peer makes.
constexpr std::size_t kMaxCertificateSize = 16 * 1024;

// The deleters let every early return below release its GnuTLS object; a raw handle is wrapped as
// soon as its init call succeeds.
struct CrtDeleter {
  void operator()(gnutls_x509_crt_int* c) const { gnutls_x509_crt_deinit(c); }
};
struct KeyDeleter {
  void operator()(gnutls_x509_privkey_int* k) const { gnutls_x509_privkey_deinit(k); }
};
struct PubDeleter {
  void operator()(gnutls_pubkey_st* p) const { gnutls_pubkey_deinit(p); }
};
using Crt = std::unique_ptr<gnutls_x509_crt_int, CrtDeleter>;
using PrivKey = std::unique_ptr<gnutls_x509_privkey_int, KeyDeleter>;
using PubKey = std::unique_ptr<gnutls_pubkey_st, PubDeleter>;

// A datum GnuTLS allocated; wiped before it is freed since it may hold a private key.
struct Datum {
  // Stays null until an export fills it, so the destructor does nothing after a failed or skipped
  // export.
  gnutls_datum_t d{nullptr, 0};
  Datum() = default;
  // A copy would free the same GnuTLS buffer twice.
  Datum(const Datum&) = delete;
  Datum& operator=(const Datum&) = delete;
  ~Datum() {
    if (d.data != nullptr) {
      sodium_memzero(d.data, d.size);
      gnutls_free(d.data);
    }
  }
  // A view into the buffer, valid only while this Datum lives; results that outlast it must be
  // copied out.
  std::span<const std::uint8_t> bytes() const { return {d.data, d.size}; }
};

VaultError make_failure(int rc) {
  return VaultError::io_text(std::string("tls: cannot make certificate: ") + gnutls_strerror(rc));
}

// Lengths below 128 take one byte. Longer ones take 0x80 | count, then the digits high byte first:
// 300 is 0x012c, so digits holds 2c 01, count is 2 and the output is 82 01 2c.
void append_der_length(std::vector<std::uint8_t>& out, std::size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
    return;
  }
  std::array<std::uint8_t, sizeof(std::size_t)> digits{};
  std::size_t count = 0;
  // Stops at the highest nonzero byte, so no leading zero is written; read_der refuses lengths
  // that have one.
  for (std::size_t v = n; v != 0; v >>= 8) digits[count++] = static_cast<std::uint8_t>(v & 0xff);
  out.push_back(static_cast<std::uint8_t>(0x80 | count));
  while (count > 0) out.push_back(digits[--count]);
}

// `body` must not point into `out`, since the pushes may reallocate it.
void append_der(std::vector<std::uint8_t>& out, std::uint8_t tag, std::span<const std::uint8_t> body) {
  out.push_back(tag);
  append_der_length(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
}

// One DER element of the given tag at the front of `in`: its body, with `in` moved past it.
// Lengths must be minimal (DER) and at most 4 bytes long.
std::optional<std::span<const std::uint8_t>> read_der(std::span<const std::uint8_t>& in, std::uint8_t tag) {
  // A refused element leaves `in` where it was.
  if (in.size() < 2 || in[0] != tag) return std::nullopt;
  std::size_t pos = 2;
  std::size_t len = in[1];
  if (len & 0x80) {
    const std::size_t count = len & 0x7f;
    // A count of 0 is the indefinite form, which DER forbids. The size test must come before the
    // look at in[2], which may lie past the end.
    if (count == 0 || count > 4 || in.size() < 2 + count || in[2] == 0) return std::nullopt;
    len = 0;
    for (std::size_t i = 0; i < count; ++i) len = (len << 8) | in[2 + i];
    // The long form is only for lengths the short form cannot hold: 81 05 is refused, 81 80 reads
    // as 128.
    if (len < 0x80) return std::nullopt;
    pos += count;
  }
  // The checks above keep pos within in.size(), so the subtraction cannot wrap, as adding pos to
  // an untrusted length might on a 32-bit size_t.
  if (len > in.size() - pos) return std::nullopt;
  auto body = in.subspan(pos, len);
  in = in.subspan(pos + len);
  return body;
}

// Needs only the public key to be set in `crt`, so build_certificate can call it before the
// certificate is signed.
codec::Decoded<std::vector<std::uint8_t>> spki_of(gnutls_x509_crt_t crt) {
  gnutls_pubkey_t raw = nullptr;
  if (gnutls_pubkey_init(&raw) < 0) return codec::decode_error("malformed certificate");
  PubKey pub(raw);
  Datum spki;
  if (gnutls_pubkey_import_x509(pub.get(), crt, 0) < 0 ||
      gnutls_pubkey_export2(pub.get(), GNUTLS_X509_FMT_DER, &spki.d) < 0) {
    return codec::decode_error("malformed certificate");
  }
  return std::vector<std::uint8_t>(spki.bytes().begin(), spki.bytes().end());
}

// The label goes in without a terminating zero: 21 bytes, then the SPKI, so a 91-byte SPKI gives a
// 112-byte message.
std::vector<std::uint8_t> signed_message(std::span<const std::uint8_t> spki) {
  std::vector<std::uint8_t> msg(kHandshakeLabel.begin(), kHandshakeLabel.end());
  msg.insert(msg.end(), spki.begin(), spki.end());
  return msg;
}

bool has_unique_id(gnutls_x509_crt_t crt) {
  // An absent field reads as "not found"; a present one does not fit the empty buffer.
  auto present = [](int rc) { return rc == 0 || rc == GNUTLS_E_SHORT_MEMORY_BUFFER; };
  char buf[1];
  std::size_t size = 0;
  const bool subject = present(gnutls_x509_crt_get_subject_unique_id(crt, buf, &size));
  // The first call may have stored the length it needed here; left in place, it would overstate
  // the one-byte buffer to the second call.
  size = 0;
  const bool issuer = present(gnutls_x509_crt_get_issuer_unique_id(crt, buf, &size));
  return subject || issuer;
}

// Counts the libp2p extensions and refuses critical ones we do not handle.
codec::Decoded<int> check_extensions(gnutls_x509_crt_t crt) {
  int libp2p = 0;
  for (unsigned i = 0;; ++i) {
    char oid[128];
    // Reset on each round because GnuTLS overwrites it with the length of the OID it returned.
    std::size_t oid_size = sizeof oid;
    unsigned int critical = 0;
    const int rc = gnutls_x509_crt_get_extension_info(crt, i, oid, &oid_size, &critical);
    if (rc == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
    // Also catches an OID too long for the buffer, which comes back as a negative code.
    if (rc < 0) return codec::decode_error("malformed certificate");
    const std::string_view name(oid);
    if (name == kExtensionOid) {
      ++libp2p;
      // The libp2p extension is accepted whether critical or not; the caller judges the count.
      continue;
    }
    bool handled = false;
    for (auto known : kHandledCriticalOids) handled = handled || name == known;
    if (critical != 0 && !handled) return codec::decode_error("unknown critical extension " + std::string(name));
  }
  return libp2p;
}

}  // namespace

// The two strings are encoded first because the outer length must be known: a 36-byte key and a
// 64-byte signature make a body of 38 + 66 = 104 bytes, 106 with the outer head.
std::vector<std::uint8_t> encode_signed_key(const SignedKey& k) {
  std::vector<std::uint8_t> body;
  append_der(body, kDerOctetString, k.public_key);
  append_der(body, kDerOctetString, k.signature);
  std::vector<std::uint8_t> out;
  append_der(out, kDerSequence, body);
  return out;
}

// Both emptiness tests matter: the first refuses bytes after the sequence, the second extra
// elements inside it. Field sizes are not judged here, so even an empty string decodes;
// verify_certificate checks the signature's length.
codec::Decoded<SignedKey> decode_signed_key(std::span<const std::uint8_t> der) {
  auto in = der;
  auto seq = read_der(in, kDerSequence);
  if (!seq || !in.empty()) return codec::decode_error("malformed signed key");
  auto body = *seq;
  auto key = read_der(body, kDerOctetString);
  if (!key) return codec::decode_error("malformed signed key");
  auto sig = read_der(body, kDerOctetString);
  if (!sig || !body.empty()) return codec::decode_error("malformed signed key");
  return SignedKey{{key->begin(), key->end()}, {sig->begin(), sig->end()}};
}

std::vector<std::uint8_t> signed_key_for(const crypto::keys::SigningKeyPair& identity,
                                         std::span<const std::uint8_t> spki) {
  const auto key = encode_public_key(identity.public_key());
  const auto sig = identity.sign(signed_message(spki));
  return encode_signed_key({{key.begin(), key.end()}, {sig.begin(), sig.end()}});
}

// The order of steps is fixed: the key goes in before its SPKI is read, and the signature comes
// after the last field is set.
Result<CertifiedKey> build_certificate(const CertificateSpec& spec) {
  gnutls_x509_privkey_t raw_key = nullptr;
  if (int rc = gnutls_x509_privkey_init(&raw_key); rc < 0) return make_failure(rc);
  PrivKey key(raw_key);
  if (int rc = gnutls_x509_privkey_generate(key.get(), GNUTLS_PK_ECDSA,
                                            GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
      rc < 0) {
    return make_failure(rc);
  }
  gnutls_x509_crt_t raw_crt = nullptr;
  if (int rc = gnutls_x509_crt_init(&raw_crt); rc < 0) return make_failure(rc);
  Crt crt(raw_crt);
  std::array<std::uint8_t, 8> serial{};
  randombytes_buf(serial.data(), serial.size());
  serial[0] &= 0x7f;  // a positive INTEGER
  // All five setters run, left to right, before the loop looks at any result; the first failure in
  // the list is the one reported.
  for (int rc : {gnutls_x509_crt_set_key(crt.get(), key.get()), gnutls_x509_crt_set_version(crt.get(), 3),
                 gnutls_x509_crt_set_serial(crt.get(), serial.data(), serial.size()),
                 gnutls_x509_crt_set_activation_time(crt.get(), static_cast<time_t>(spec.not_before)),
                 gnutls_x509_crt_set_expiration_time(crt.get(), static_cast<time_t>(spec.not_after))}) {
    if (rc < 0) return make_failure(rc);
  }
  // The callback signs the SPKI of the key set above, so this cannot move ahead of
  // gnutls_x509_crt_set_key.
  if (spec.extension) {
    auto spki = spki_of(crt.get());
    if (!spki) return VaultError::io_text("tls: cannot make certificate: " + spki.error().message);
    const auto value = spec.extension(*spki);
    if (int rc = gnutls_x509_crt_set_extension_by_oid(crt.get(), kExtensionOid, value.data(), value.size(),
                                                      spec.extension_critical ? 1 : 0);
        rc < 0) {
      return make_failure(rc);
    }
  }
  for (const auto& e : spec.extra) {
    if (int rc = gnutls_x509_crt_set_extension_by_oid(crt.get(), e.oid.c_str(), e.value.data(), e.value.size(),
                                                      e.critical ? 1 : 0);
        rc < 0) {
      return make_failure(rc);
    }
  }
  // Subject and issuer are the same certificate, which makes it self-signed. The signature covers
  // the extensions, so nothing may be set after it.
  if (int rc = gnutls_x509_crt_sign2(crt.get(), crt.get(), key.get(), GNUTLS_DIG_SHA256, 0); rc < 0) {
    return make_failure(rc);
  }
  Datum cert, pkcs8;
  if (int rc = gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_DER, &cert.d); rc < 0) return make_failure(rc);
  if (int rc = gnutls_x509_privkey_export2_pkcs8(key.get(), GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &pkcs8.d);
      rc < 0) {
    return make_failure(rc);
  }
  return CertifiedKey{{cert.bytes().begin(), cert.bytes().end()}, platform::SecureBytes::copy_of(pkcs8.bytes())};
}

// With now_unix 1700000000 the certificate is valid from 1699996400 to 1731536000.
Result<CertifiedKey> make_certificate(const crypto::keys::SigningKeyPair& identity, std::int64_t now_unix) {
  CertificateSpec spec;
  spec.not_before = now_unix - kNotBeforeSlackSeconds;
  spec.not_after = now_unix + kValiditySeconds;
  // Capturing by reference is enough, as build_certificate calls this before it returns and the
  // spec ends with this function.
  spec.extension = [&identity](std::span<const std::uint8_t> spki) { return signed_key_for(identity, spki); };
  return build_certificate(spec);
}

codec::Decoded<PeerId> verify_certificate(std::span<const std::uint8_t> der, std::int64_t now_unix) {
  // Bounds the work before any parsing, and keeps the cast of the size to unsigned below lossless.
  if (der.empty() || der.size() > kMaxCertificateSize) return codec::decode_error("malformed certificate");
  gnutls_x509_crt_t raw = nullptr;
  if (gnutls_x509_crt_init(&raw) < 0) return codec::decode_error("malformed certificate");
  Crt crt(raw);
  const gnutls_datum_t datum{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
  if (gnutls_x509_crt_import(crt.get(), &datum, GNUTLS_X509_FMT_DER) < 0) {
    return codec::decode_error("malformed certificate");
  }
  const time_t not_before = gnutls_x509_crt_get_activation_time(crt.get());
  const time_t not_after = gnutls_x509_crt_get_expiration_time(crt.get());
  // GnuTLS reports an unreadable time as -1, which would otherwise pass as a start date just
  // before 1970.
  if (not_before == static_cast<time_t>(-1) || not_after == static_cast<time_t>(-1)) {
    return codec::decode_error("malformed certificate");
  }
  // Both ends are inclusive: a certificate is still accepted in the very second of not_after.
  if (now_unix < not_before) return codec::decode_error("certificate is not yet valid");
  if (now_unix > not_after) return codec::decode_error("certificate has expired");
  if (has_unique_id(crt.get())) return codec::decode_error("certificate carries a unique id");

  // The certificate is its own issuer. Without DO_NOT_ALLOW_SAME GnuTLS would trust it for being in
  // the list and skip the signature; the CA flag is not asked of a libp2p leaf. GnuTLS flags the
  // libp2p extension as an unknown critical one: the extensions are judged below instead.
  unsigned int status = 0;
  const gnutls_x509_crt_t self = crt.get();
  // GnuTLS's own time checks are off because validity was judged above against now_unix.
  const unsigned flags = GNUTLS_VERIFY_DO_NOT_ALLOW_SAME | GNUTLS_VERIFY_DISABLE_CA_SIGN |
                         GNUTLS_VERIFY_DISABLE_TIME_CHECKS | GNUTLS_VERIFY_DISABLE_TRUSTED_TIME_CHECKS;
  // INVALID together with UNKNOWN_CRIT_EXTENSIONS goes on to check_extensions; INVALID alone, or
  // any other bit such as a signature failure, is refused here.
  if (gnutls_x509_crt_verify(crt.get(), &self, 1, flags, &status) < 0 ||
      (status & ~(GNUTLS_CERT_INVALID | GNUTLS_CERT_UNKNOWN_CRIT_EXTENSIONS)) != 0 ||
      ((status & GNUTLS_CERT_INVALID) != 0 && (status & GNUTLS_CERT_UNKNOWN_CRIT_EXTENSIONS) == 0)) {
    return codec::decode_error("bad certificate self-signature");
  }

  // Counting comes first because the lookup below takes index 0 and would not notice a second
  // copy.
  QB_ASSIGN_OR_RETURN(const int copies, check_extensions(crt.get()));
  if (copies == 0) return codec::decode_error("missing libp2p extension");
  if (copies > 1) return codec::decode_error("libp2p extension given twice");
  Datum ext;
  unsigned int critical = 0;
  if (gnutls_x509_crt_get_extension_by_oid2(crt.get(), kExtensionOid, 0, &ext.d, &critical) < 0) {
    return codec::decode_error("missing libp2p extension");
  }
  QB_ASSIGN_OR_RETURN(auto signed_key, decode_signed_key(ext.bytes()));
  QB_ASSIGN_OR_RETURN(const auto identity, decode_public_key(signed_key.public_key));
  // The fixed 64-byte span below takes its length on faith, so a shorter signature must be turned
  // away first.
  if (signed_key.signature.size() != 64) return codec::decode_error("bad identity signature");
  // Taken from the presented certificate, so an extension copied from one with another key fails
  // the signature check.
  QB_ASSIGN_OR_RETURN(const auto spki, spki_of(crt.get()));
  if (!crypto::keys::verify_signature(identity, signed_message(spki),
                                      std::span<const std::uint8_t, 64>(signed_key.signature.data(), 64))
           .ok()) {
    return codec::decode_error("bad identity signature");
  }
  return PeerId::from_public_key(identity);
}

// An empty chain is refused here too, as "got 0", so chain[0] exists below.
codec::Decoded<PeerId> verify_chain(std::span<const std::span<const std::uint8_t>> chain, std::int64_t now_unix) {
  if (chain.size() != 1) {
    return codec::decode_error("expected exactly one certificate, got " + std::to_string(chain.size()));
  }
  return verify_certificate(chain[0], now_unix);
}

}  // namespace vault_core::net::tls
