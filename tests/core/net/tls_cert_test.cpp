/*
 * Checks how libp2p TLS certificates are made and verified: which peer a good one yields and the
 * exact text of each refusal. The certificates are published hex vectors, ones from
 * make_certificate for a fresh identity, and ones built from a CertificateSpec after a case has
 * edited it. verdict turns every result into one string, so acceptance and refusal are compared
 * the same way. Time is passed in around kNow instead of being read from a clock. The last test
 * leaves certificates aside and checks the DER reader for the signed key by itself.
 */
#include "core/net/tls_cert.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/codec/hex.hpp"
#include "core/net/tls_cert_internal.hpp"
#include "tests/support/must.hpp"

namespace vault_core::net::tls {
namespace {

using crypto::keys::SigningKeyPair;
using test::must;

// Validity windows are built and checked around this fixed instant, so results do not depend on
// the day of the run. A new value must stay inside the validity of the published vectors, which
// are verified at it through verdict's default argument.
constexpr std::int64_t kNow = 1'760'000'000;

// Precondition: h is well-formed hex, since the decoded result is dereferenced directly.
std::vector<std::uint8_t> unhex(std::string_view h) { return *codec::hex_decode(h); }

// The "peer " prefix keeps an identity from being mistaken for an error text. Comparing the whole
// string checks the reason for a refusal, not just that one happened.
std::string verdict(std::span<const std::uint8_t> der, std::int64_t now = kNow) {
  auto r = verify_certificate(der, now);
  return r ? "peer " + r->to_base58() : r.error().message;
}

// The published libp2p certificates: one Ed25519 identity, two valid ones of key types we do not
// accept as identities (ECDSA, secp256k1), and one whose signature does not match.
struct Vector {
  const char* name;
  const char* der_hex;
  // Compared whole with what verdict returns: "peer " and the base58 id, or the complete error
  // message.
  const char* expected;
};
// The mismatched-signature vector also carries a key of type 3, so the key type is what gets
// reported for it, not the signature. A wrong signature under an accepted key type is covered by
// the built certificates further down.
const Vector kVectors[] = {
    {"ed25519",
     "308201ae30820156a0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e696f310a3008"
     "06035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a302031123010060355040a13096c"
     "69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d030107034200040c901d423c831ca85e"
     "27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66a651691606d8173e55bd37e381569ea3"
     "7c307a3078060a2b0601040183a25a0101046a3068042408011220a77f1d92fedb59dddaea5a1c4abd1ac2fbde7d7b879ed36450180992"
     "3d7c11b90440d90d2769db992d5e6195dbb08e706b6651e024fda6cfb8846694a435519941cac215a8207792e42849cccc6cd8136c6e4bde"
     "92a58c5e08cfd4206eb5fe0bf909300a06082a8648ce3d0403020346003043021f50f6b6c52711a881778718238f650c9fb48943ae6ee6d2"
     "8427dc6071ae55e702203625f116a7a454db9c56986c82a25682f7248ea1cb764d322ea983ed36a31b77",
     "peer 12D3KooWM6CgA9iBFZmcYAHA6A2qvbAxqfkmrYiRQuz3XEsk4Ksv"},
    {"ecdsa",
     "308201f63082019da0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e696f310a3008"
     "06035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a302031123010060355040a13096c"
     "69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d030107034200040c901d423c831ca85e"
     "27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66a651691606d8173e55bd37e381569ea3"
     "81c23081bf3081bc060a2b0601040183a25a01010481ad3081aa045f0803125b3059301306072a8648ce3d020106082a8648ce3d03010703"
     "420004bf30511f909414ebdd3242178fd290f093a551cf75c973155de0bb5a96fedf6cb5d52da7563e794b512f66e60c7f55ba8a3acf3dd7"
     "2a801980d205e8a1ad29f2044730450220064ea8124774caf8f50e57f436aa62350ce652418c019df5d98a3ac666c9386a022100aa59d704"
     "a931b5f72fb9222cb6cc51f954d04a4e2e5450f8805fe8918f71eaae300a06082a8648ce3d04030203470030440220799395b0b6c1e940a7"
     "e4484705f610ab51ed376f19ff9d7c16757cfbf61b8d4302206205c03fbb0f95205c779be86581d3e31c01871ad5d1f3435bcf375cb0e508"
     "8a",
     "unsupported key type 3"},
    {"secp256k1",
     "308201ba3082015fa0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e696f310a3008"
     "06035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a302031123010060355040a13096c"
     "69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d030107034200040c901d423c831ca85e"
     "27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66a651691606d8173e55bd37e381569ea3"
     "8184308181307f060a2b0601040183a25a01010471306f0425080212210206dc6968726765b820f050263ececf7f71e4955892776c097054"
     "2efd689d2382044630440220145e15a991961f0d08cd15425bb95ec93f6ffa03c5a385eedc34ecf464c7a8ab022026b3109b8a3f40ef8331"
     "69777eb2aa337cfb6282f188de0666d1bcec2a4690dd300a06082a8648ce3d0403020349003046022100e1a217eeef9ec9204b3f774a08b7"
     "0849646b6a1e6b8b27f93dc00ed58545d9fe022100b00dafa549d0f03547878338c7b15e7502888f6d45db387e5ae6b5d46899cef0",
     "unsupported key type 2"},
    {"mismatched signature",
     "308201f73082019da0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e696f310a3008"
     "06035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a302031123010060355040a13096c"
     "69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d030107034200040c901d423c831ca85e"
     "27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66a651691606d8173e55bd37e381569ea3"
     "81c23081bf3081bc060a2b0601040183a25a01010481ad3081aa045f0803125b3059301306072a8648ce3d020106082a8648ce3d03010703"
     "420004bf30511f909414ebdd3242178fd290f093a551cf75c973155de0bb5a96fedf6cb5d52da7563e794b512f66e60c7f55ba8a3acf3dd7"
     "2a801980d205e8a1ad29f204473045022100bb6e03577b7cc7a3cd1558df0da2b117dfdcc0399bc2504ebe7de6f65cade72802206de96e2a"
     "5be9b6202adba24ee0362e490641ac45c240db71fe955f2c5cf8df6e300a06082a8648ce3d0403020348003045022100e847f267f4371735"
     "8f850355bdcabbefb2cfbf8a3c043b203a14788a092fe8db022027c1d04a2d41fd6b57a7e8b3989e470325de4406e52e084e34a3fd56eef0"
     "d0df",
     "unsupported key type 3"},
};

TEST(TlsCert, PublishedVectorsGiveTheEd25519PeerAndRefuseTheRest) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(verdict(unhex(v.der_hex)), v.expected);
  }
}

TEST(TlsCert, OurCertificateVerifiesAsOurPeerInsideItsValidity) {
  const auto id = SigningKeyPair::generate();
  const auto cert = must(make_certificate(id, kNow));
  EXPECT_FALSE(cert.private_key.empty());
  // Derived from the key pair and not from the certificate, so the comparisons below tie the
  // verified peer to the identity that made it.
  const std::string ours = "peer " + peer_id_of(id).to_base58();
  EXPECT_EQ(verdict(cert.certificate), ours);
  // Both ends of the window are inclusive. The instant exactly kNotBeforeSlackSeconds before kNow
  // and the one exactly kValiditySeconds after it still verify; one second further out on either
  // side is refused, each with its own message.
  EXPECT_EQ(verdict(cert.certificate, kNow - kNotBeforeSlackSeconds), ours);
  EXPECT_EQ(verdict(cert.certificate, kNow + kValiditySeconds), ours);
  EXPECT_EQ(verdict(cert.certificate, kNow - kNotBeforeSlackSeconds - 1), "certificate is not yet valid");
  EXPECT_EQ(verdict(cert.certificate, kNow + kValiditySeconds + 1), "certificate has expired");

  // The chain is a list of views into cert.certificate, so cert has to outlive it.
  const std::span<const std::uint8_t> one[] = {cert.certificate};
  EXPECT_TRUE(verify_chain(one, kNow).ok());
  // The same valid certificate twice: nothing but the count can cause the refusal.
  const std::span<const std::uint8_t> two[] = {cert.certificate, cert.certificate};
  EXPECT_EQ(verify_chain(two, kNow).error().message, "expected exactly one certificate, got 2");
  EXPECT_EQ(verify_chain({}, kNow).error().message, "expected exactly one certificate, got 0");
}

// Pairs a key with a signature without requiring that they match, which is how the cases below put
// a foreign, misdirected or short signature beside a genuine key.
std::vector<std::uint8_t> signed_key(std::span<const std::uint8_t> key, std::span<const std::uint8_t> sig) {
  return encode_signed_key({{key.begin(), key.end()}, {sig.begin(), sig.end()}});
}

// Each case starts from a spec that verifies, as the "as made" case proves, and changes one thing,
// so the expected text can be put down to that change. Cases expecting `ours` are differences the
// verifier has to tolerate.
TEST(TlsCert, BuiltCertificatesWithOneFaultAreRefused) {
  const auto id = SigningKeyPair::generate();
  const auto other = SigningKeyPair::generate();
  // The extension is a function of the certificate's public key info because the identity signs
  // over those bytes, and the test does not have them while it fills in the spec.
  const auto good = [&](std::span<const std::uint8_t> spki) { return signed_key_for(id, spki); };
  const auto key = encode_public_key(id.public_key());
  // Rebuilds the text an identity signs in the libp2p TLS handshake: the label, then the
  // certificate's public key info. Cases that are not about the text use it so that their
  // signature is wrong in one respect only.
  auto message = [](std::span<const std::uint8_t> spki) {
    std::vector<std::uint8_t> m(kHandshakeLabel.begin(), kHandshakeLabel.end());
    m.insert(m.end(), spki.begin(), spki.end());
    return m;
  };
  // A complete DER value: the SEQUENCE tag and length 0. As basic constraints it is well formed
  // and leaves every field at its default.
  const std::vector<std::uint8_t> empty_sequence = {0x30, 0x00};
  const std::string ours = "peer " + peer_id_of(id).to_base58();

  struct Case {
    const char* name;
    // Edits the spec before the certificate is built, so the self-signature covers the changed
    // content and does not become a second fault.
    std::function<void(CertificateSpec&)> change;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"as made", [](CertificateSpec&) {}, ours},
      {"extension not critical", [](CertificateSpec& s) { s.extension_critical = false; }, ours},
      {"no extension", [](CertificateSpec& s) { s.extension = nullptr; }, "missing libp2p extension"},
      {"unknown critical extension",
       [&](CertificateSpec& s) { s.extra.push_back({"1.2.3.4", empty_sequence, true}); },
       "unknown critical extension 1.2.3.4"},
      {"unknown extension not critical",
       [&](CertificateSpec& s) { s.extra.push_back({"1.2.3.4", empty_sequence, false}); }, ours},
      {"critical basic constraints",
       [&](CertificateSpec& s) { s.extra.push_back({"2.5.29.19", empty_sequence, true}); }, ours},
      {"not yet valid", [](CertificateSpec& s) { s.not_before = kNow + 1; }, "certificate is not yet valid"},
      {"expired", [](CertificateSpec& s) { s.not_after = kNow - 1; }, "certificate has expired"},
      {"signed by another identity",
       [&](CertificateSpec& s) {
         // The inner lambda runs after the outer one has returned, once build_certificate needs
         // the extension. It may refer to the test's own locals, which are still alive then, but
         // not to anything local to the outer lambda, such as s. Here the text is right and the
         // signer is not the owner of the key.
         s.extension = [&](std::span<const std::uint8_t> spki) { return signed_key(key, other.sign(message(spki))); };
       },
       "bad identity signature"},
      {"signature over another text",
       [&](CertificateSpec& s) {
         s.extension = [&](std::span<const std::uint8_t> spki) {
           // The right key signs, but over the public key info without the label, so a signature
           // that skips the label must not count.
           return signed_key(key, id.sign(std::span(spki.data(), spki.size())));
         };
       },
       "bad identity signature"},
      {"short signature",
       [&](CertificateSpec& s) {
         s.extension = [&](std::span<const std::uint8_t> spki) {
           const auto sig = id.sign(message(spki));
           // 63 of the 64 bytes of an Ed25519 signature. The DER around them is still well formed,
           // so the refusal comes from the signature check and not from the reader.
           return signed_key(key, std::span(sig.data(), 63));
         };
       },
       "bad identity signature"},
      {"bytes after the signed key",
       [&](CertificateSpec& s) {
         s.extension = [&](std::span<const std::uint8_t> spki) {
           auto v = good(spki);
           // The extra byte lies after the outer SEQUENCE, so the reader has to insist that the
           // value uses up its whole input.
           v.push_back(0);
           return v;
         };
       },
       "malformed signed key"},
      {"identity key of another type",
       [&](CertificateSpec& s) {
         s.extension = [&](std::span<const std::uint8_t> spki) {
           auto k = std::vector<std::uint8_t>(key.begin(), key.end());
           // Byte 1 of the encoded key holds its type. The signature below is still a correct one
           // by id, so the type alone leads to the refusal.
           k[1] = 3;
           return signed_key(k, id.sign(message(spki)));
         };
       },
       "unsupported key type 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CertificateSpec spec;
    // A minute on each side leaves room for the validity cases to move one end past kNow without
    // inverting the window: kNow + 1 is still before kNow + 60, and kNow - 1 is still after kNow -
    // 60.
    spec.not_before = kNow - 60;
    spec.not_after = kNow + 60;
    spec.extension = good;
    c.change(spec);
    // Even a faulty certificate has to build; the refusal must come from the verifier.
    EXPECT_EQ(verdict(must(build_certificate(spec)).certificate), c.expected);
  }
}

TEST(TlsCert, DamagedBytesAreRefused) {
  const auto der = must(make_certificate(SigningKeyPair::generate(), kNow)).certificate;
  // Works on a copy, so each damage starts again from the good certificate. One bit changes and
  // the size stays the same.
  auto flip = [&](std::size_t at) {
    auto d = der;
    d[at] ^= 0x01;
    return d;
  };
  // The serial sits early in the signed part; the last byte is inside the signature.
  EXPECT_EQ(verdict(flip(16)), "bad certificate self-signature");
  EXPECT_EQ(verdict(flip(der.size() - 1)), "bad certificate self-signature");
  // One byte short, the outer length runs past the input, so parsing fails before any signature is
  // looked at.
  EXPECT_EQ(verdict(std::span(der.data(), der.size() - 1)), "malformed certificate");
  EXPECT_EQ(verdict({}), "malformed certificate");
  // Each 0x30 reads as a SEQUENCE tag or, in the length position, as 48, so the outer value claims
  // 48 bytes of a 20,000-byte input.
  std::vector<std::uint8_t> huge(20'000, 0x30);
  EXPECT_EQ(verdict(huge), "malformed certificate");
}

TEST(TlsCert, SignedKeyReaderTakesOnlyMinimalDer) {
  // Long enough to force the long form. The key takes 2 + 3 bytes and the signature 3 + 200, which
  // makes 208 bytes of content; that is over the 127 a single length byte can express.
  std::vector<std::uint8_t> long_sig(200, 7);
  const SignedKey k{{1, 2, 3}, long_sig};
  const auto der = encode_signed_key(k);
  EXPECT_EQ(der[1], 0x81);  // a long-form length
  const auto back = must(decode_signed_key(der));
  EXPECT_EQ(back.public_key, k.public_key);
  EXPECT_EQ(back.signature, k.signature);

  // Two empty members in minimal form are 30 04 04 00 04 00. The long-form entry holds the same
  // members and differs only in writing the length 4 as 81 04, so it pins the rule that lengths be
  // minimal.
  const std::vector<std::vector<std::uint8_t>> bad = {
      {},
      {0x30, 0x00},                                      // no members
      {0x30, 0x04, 0x04, 0x00, 0x04, 0x01},              // inner length past its end
      {0x30, 0x81, 0x04, 0x04, 0x00, 0x04, 0x00},        // long form for a short length
      {0x30, 0x04, 0x04, 0x00, 0x02, 0x00},              // second member not an OCTET STRING
      {0x30, 0x06, 0x04, 0x00, 0x04, 0x00, 0x04, 0x00},  // a third member
      {0x30, 0x85, 0x01, 0x00, 0x00, 0x00, 0x00},        // a five-byte length
      {0x31, 0x04, 0x04, 0x00, 0x04, 0x00},              // a SET
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(codec::hex_lower(b));
    EXPECT_EQ(decode_signed_key(b).error().message, "malformed signed key");
  }
}

}  // namespace
}  // namespace vault_core::net::tls
