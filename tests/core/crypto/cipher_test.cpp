#include "core/crypto/cipher.hpp"

#include <gtest/gtest.h>

#include <string_view>

#include "core/crypto/keys.hpp"

namespace vault_core::crypto::cipher {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Cipher, EmptyPlaintextSealsTo40BytesAndOpensEmpty) {
  const auto key = keys::generate_random_key();
  auto sealed = encrypt(key, {}, {});
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(sealed->size(), 40u);
  auto opened = decrypt(key, *sealed, {});
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(opened->empty());
}

TEST(Cipher, RoundTripsAndUsesAFreshNonceEachTime) {
  const auto key = keys::generate_random_key();
  const auto pt = bytes_of("correct horse battery staple");
  const auto ad = bytes_of("entry");
  auto a = encrypt(key, pt, ad);
  auto b = encrypt(key, pt, ad);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), pt.size() + 40);
  EXPECT_FALSE(std::equal(a->begin(), a->begin() + 24, b->begin()));
  auto opened = decrypt(key, *a, ad);
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(opened->guarded());
  EXPECT_EQ(std::vector<std::uint8_t>(opened->bytes().begin(), opened->bytes().end()), pt);
}

TEST(Cipher, EveryAlterationOpensAsInvalidPassword) {
  const auto key = keys::generate_random_key();
  const auto pt = bytes_of("secret");
  const auto ad = bytes_of("device-key");
  auto sealed_r = encrypt(key, pt, ad);
  ASSERT_TRUE(sealed_r.ok());
  const std::vector<std::uint8_t> sealed = *sealed_r;

  struct Case {
    const char* name;
    std::vector<std::uint8_t> box;
    std::vector<std::uint8_t> ad;
    bool other_key;
  };
  auto flip = [&](std::size_t i) {
    auto b = sealed;
    b[i] ^= 0x01;
    return b;
  };
  auto other_ad = ad;
  other_ad.back() ^= 0x20;
  const Case cases[] = {
      {"39 bytes", std::vector<std::uint8_t>(39, 0), ad, false},
      {"truncated", std::vector<std::uint8_t>(sealed.begin(), sealed.end() - 1), ad, false},
      {"nonce byte", flip(3), ad, false},
      {"ciphertext byte", flip(24), ad, false},
      {"tag byte", flip(sealed.size() - 1), ad, false},
      {"associated data byte", sealed, other_ad, false},
      {"no associated data", sealed, {}, false},
      {"other key", sealed, ad, true},
  };
  const auto other = keys::generate_random_key();
  for (const auto& c : cases) {
    auto r = decrypt(c.other_key ? other : key, c.box, c.ad);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidPassword) << c.name;
  }
}

}  // namespace
}  // namespace vault_core::crypto::cipher
