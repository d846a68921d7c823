/*
 * Checks Ed25519 signing and verification and the random key material. A published vector pins the
 * exact bytes, single altered inputs must then be refused, and hand-built keys and signatures mark
 * where the accepted set ends. Those edge cases come from libsodium's raw scalar multiplication or
 * from byte arithmetic, because an ordinary signer would not produce them.
 */
#include "core/crypto/keys.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "core/codec/hex.hpp"

namespace vault_core::crypto::keys {
namespace {

// A wrong length is recorded as a test failure and the array stays zero, so the caller still gets
// N bytes and nothing is copied out of bounds.
template <std::size_t N>
std::array<std::uint8_t, N> hex_array(std::string_view h) {
  auto v = codec::hex_decode(h);
  EXPECT_TRUE(v.has_value() && v->size() == N) << h;
  std::array<std::uint8_t, N> a{};
  if (v && v->size() == N) std::copy(v->begin(), v->end(), a.begin());
  return a;
}

// RFC 8032, section 7.1, TEST 1 (empty message).
constexpr std::string_view kRfcSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kRfcPublic = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view kRfcSignature =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b";

TEST(SigningKeyPair, Rfc8032Vector1) {
  const auto seed = hex_array<32>(kRfcSeed);
  const auto kp = SigningKeyPair::from_seed(seed);
  EXPECT_EQ(codec::hex_lower(kp.public_key()), kRfcPublic);
  // The pair must give back the seed it was built from, not the expanded or clamped scalar that
  // signing derives from it.
  EXPECT_EQ(codec::hex_lower(kp.seed().bytes()), kRfcSeed);
  const auto sig = kp.sign({});
  EXPECT_EQ(codec::hex_lower(sig), kRfcSignature);
  EXPECT_TRUE(verify_signature(kp.public_key(), {}, sig).ok());
}

TEST(VerifySignature, RefusesEveryAlteration) {
  const auto kp = SigningKeyPair::generate();
  const std::vector<std::uint8_t> msg = {'o', 'p', 's'};
  const auto sig = kp.sign(msg);
  ASSERT_TRUE(verify_signature(kp.public_key(), msg, sig).ok());

  auto bad_sig = sig;
  // Byte 10 lies in the first half of the signature, which holds R; S fills bytes 32 to 63 and is
  // altered separately below.
  bad_sig[10] ^= 1;
  auto bad_msg = msg;
  bad_msg[0] ^= 1;
  auto other_key = SigningKeyPair::generate().public_key();
  // y = 2 has no x on the curve: not a point at all.
  std::array<std::uint8_t, 32> not_a_point{};
  not_a_point[0] = 2;
  // S + L: the same equation but a non-canonical scalar.
  auto s_plus_l = sig;
  const std::uint8_t l[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                              0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                              0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // Adds two 32-byte little-endian numbers with a carry. A byte sum is at most 255 + 255 + 1 =
  // 511, so the carry is 0 or 1: 0x20 + 0xed = 0x10d stores 0x0d and carries 1. S is below L, and
  // L is just over 2^252, so the total fits and no carry is left after the last byte.
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned t = s_plus_l[32 + i] + l[i] + carry;
    s_plus_l[32 + i] = static_cast<std::uint8_t>(t);
    carry = t >> 8;
  }

  struct Case {
    const char* name;
    std::array<std::uint8_t, 32> pk;
    std::vector<std::uint8_t> m;
    std::array<std::uint8_t, 64> s;
  };
  const Case cases[] = {
      {"signature byte", kp.public_key(), msg, bad_sig},
      {"message byte", kp.public_key(), bad_msg, sig},
      {"other key", other_key, msg, sig},
      {"not a curve point", not_a_point, msg, sig},
      {"non-canonical S", kp.public_key(), msg, s_plus_l},
  };
  for (const auto& c : cases) {
    auto r = verify_signature(c.pk, c.m, c.s);
    ASSERT_FALSE(r.ok()) << c.name;
    // A key that is no curve point gives the same error kind as a wrong signature, so callers
    // cannot tell the two apart by kind.
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidSignature) << c.name;
  }
}

TEST(VerifySignature, SmallOrderKeyIsCheckedByThePlainEquation) {
  // The identity point as key: [s]B = R + [k]A holds for R = [s]B whatever the message, so the
  // cofactorless check accepts it; a strict verifier (libsodium's) would refuse the key.
  std::array<std::uint8_t, 32> identity{};
  identity[0] = 1;
  std::array<std::uint8_t, 64> sig{};
  std::uint8_t s[32] = {1};
  // With the scalar 1, R becomes the base point B itself and S is 1, so the equation reads B = B +
  // [k]identity. The noclamp variant is needed because clamping would turn 1 into another scalar.
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(sig.data(), s), 0);
  std::copy(s, s + 32, sig.begin() + 32);
  const std::vector<std::uint8_t> msg = {'x'};
  EXPECT_TRUE(verify_signature(identity, msg, sig).ok());
  // R is no longer B while S is still 1, so the equation fails even for this key.
  sig[0] ^= 1;
  EXPECT_FALSE(verify_signature(identity, msg, sig).ok());
}

TEST(VerifySignature, LibsodiumFirstAcceptsExactlyWhatOpenSslAccepts) {
  const auto kp = SigningKeyPair::generate();
  const std::vector<std::uint8_t> msg = {'o', 'p'};
  const auto sig = kp.sign(msg);
  auto flipped = sig;
  flipped[3] ^= 0x80;
  auto high_s = sig;
  // The top byte of S becomes at least 0xe0, while that of the group order is 0x10.
  high_s[63] |= 0xe0;  // S far above the group order
  std::array<std::uint8_t, 32> identity{};
  identity[0] = 1;
  std::array<std::uint8_t, 64> identity_sig{};
  std::uint8_t one[32] = {1};
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(identity_sig.data(), one), 0);
  std::copy(one, one + 32, identity_sig.begin() + 32);
  // y = p (non-canonical encoding of y = 0).
  std::array<std::uint8_t, 32> non_canonical{};
  // p is 2^255 - 19, which in little-endian bytes is 0xed, then thirty 0xff, then 0x7f.
  non_canonical.fill(0xff);
  non_canonical[0] = 0xed;
  non_canonical[31] = 0x7f;
  struct Case {
    const char* name;
    std::array<std::uint8_t, 32> pk;
    std::array<std::uint8_t, 64> s;
    bool accepted;
  };
  const Case cases[] = {
      {"valid", kp.public_key(), sig, true},
      {"flipped R", kp.public_key(), flipped, false},
      {"S out of range", kp.public_key(), high_s, false},
      {"small-order key", identity, identity_sig, true},
      {"non-canonical key", non_canonical, sig, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> m = std::string_view(c.name) == "small-order key" ? std::vector<std::uint8_t>{'x'} : msg;
    // Both entry points are held to the same expected answer, so a case that one accepts and the
    // other refuses fails here whichever way they differ.
    EXPECT_EQ(verify_signature_openssl(c.pk, m, c.s).ok(), c.accepted);
    EXPECT_EQ(verify_signature(c.pk, m, c.s).ok(), c.accepted);
  }
}

TEST(Keys, RandomMaterialDiffersAndX25519PublicMatchesTheSecret) {
  EXPECT_NE(generate_salt(), generate_salt());
  EXPECT_FALSE(generate_random_key() == generate_random_key());
  EXPECT_NE(SigningKeyPair::generate().public_key(), SigningKeyPair::generate().public_key());

  auto [secret, pub] = generate_x25519_identity_keypair();
  std::array<std::uint8_t, 32> expect{};
  // Recomputes the public half from the secret, which shows that the two returned values belong
  // together and come in this order.
  ASSERT_EQ(crypto_scalarmult_base(expect.data(), secret.data()), 0);
  EXPECT_EQ(pub, expect);
  auto [secret2, pub2] = generate_x25519_identity_keypair();
  EXPECT_NE(pub, pub2);
}

}  // namespace
}  // namespace vault_core::crypto::keys
