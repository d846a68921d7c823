/*
 * Tests authenticated encryption by sealing and opening boxes laid out as a 24-byte nonce, the
 * ciphertext and a 16-byte tag. Boxes made by encrypt go back through decrypt or decrypt_into,
 * intact or altered, and one published box checks the format against fixed bytes. Key, nonce,
 * ciphertext, tag and associated data must all match, and a mismatch in one of them gives the same
 * InvalidPassword error. decrypt_into writes to a scratch that callers reuse, so the tests also
 * look at what an earlier value leaves there.
 */
#include "core/crypto/cipher.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string_view>

#include "core/codec/hex.hpp"
#include "core/codec/text.hpp"
#include "core/crypto/keys.hpp"
#include "support/must.hpp"

namespace vault_core::crypto::cipher {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Cipher, EmptyPlaintextSealsTo40BytesAndOpensEmpty) {
  const auto key = keys::generate_random_key();
  auto sealed = encrypt(key, {}, {});
  ASSERT_TRUE(sealed.ok());
  // 24 bytes of nonce and 16 of tag around no ciphertext.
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
  // Only the nonces are compared. Two boxes under one key and one nonce would share a keystream,
  // and XORing them would give the XOR of their plaintexts.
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
  // Returns an altered copy. With the 6 bytes of "secret" a box is 24 + 6 + 16 = 46 bytes: index 3
  // lies in the nonce, 24 is the first ciphertext byte and 45 the last tag byte.
  auto flip = [&](std::size_t i) {
    auto b = sealed;
    b[i] ^= 0x01;
    return b;
  };
  auto other_ad = ad;
  // Turns the final 'y' (0x79) into 'Y' (0x59), so the length stays equal and just one bit
  // differs.
  other_ad.back() ^= 0x20;
  // 39 bytes is one less than the smallest possible box. The last three rows keep the box intact
  // and change only what is passed beside it.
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
  platform::SecureScratch scratch;
  for (const auto& c : cases) {
    auto r = decrypt(c.other_key ? other : key, c.box, c.ad);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidPassword) << c.name;
    // Opened into a scratch holding an earlier value: the same refusal, and nothing left in it.
    (void)scratch.take(pt.size());
    auto into = decrypt_into(c.other_key ? other : key, c.box, c.ad, scratch);
    ASSERT_FALSE(into.ok()) << c.name;
    EXPECT_EQ(into.error().kind(), ErrorKind::InvalidPassword) << c.name;
    EXPECT_TRUE(scratch.bytes().empty()) << c.name;
  }
}

TEST(Cipher, OpensOneBoxAfterAnotherIntoOneScratch) {
  const auto key = keys::generate_random_key();
  platform::SecureScratch scratch;
  // The sizes rise and fall so that a short value follows a long one: after 300 bytes, the 5-byte
  // value must come back as exactly 5, with no tail of the earlier one.
  for (const std::size_t n : {std::size_t{0}, std::size_t{300}, std::size_t{5}, std::size_t{4096}, std::size_t{1}}) {
    std::vector<std::uint8_t> pt(n);
    for (std::size_t i = 0; i < n; ++i) pt[i] = static_cast<std::uint8_t>(i * 31 + n);
    auto sealed = encrypt(key, pt, bytes_of("entry"));
    ASSERT_TRUE(sealed.ok());
    ASSERT_TRUE(decrypt_into(key, *sealed, bytes_of("entry"), scratch).ok()) << n;
    EXPECT_EQ(std::vector<std::uint8_t>(scratch.bytes().begin(), scratch.bytes().end()), pt) << n;
    // An empty plaintext must open too, but guarded() is asked only when there are bytes to hold.
    if (n > 0) {
      EXPECT_TRUE(scratch.guarded()) << n;
    }
  }
}

// draft-irtf-cfrg-xchacha-03, A.3.1, laid out as one sealed box: nonce, ciphertext, tag.
TEST(Cipher, OpensThePublishedXChaChaVector) {
  // Throws on bad hex because ASSERT cannot be used in a lambda that returns a value; the test
  // then fails on the exception.
  const auto hex = [](std::string_view h) {
    auto b = codec::hex_decode(h);
    if (!b) throw std::invalid_argument("bad hex");
    return *b;
  };
  const auto key = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const auto ad = hex("50515253c0c1c2c3c4c5c6c7");
  std::vector<std::uint8_t> box = hex("404142434445464748494a4b4c4d4e4f5051525354555657");
  const auto ciphertext = hex(
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c2"
      "16cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da9768812f615c6"
      "8b13b52e");
  const auto tag = hex("c0875924c1c7987947deafd8780acf49");
  box.insert(box.end(), ciphertext.begin(), ciphertext.end());
  box.insert(box.end(), tag.begin(), tag.end());
  const std::string_view plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
      "it.";
  ASSERT_EQ(plaintext.size(), 114u);
  // Catches a slip in the hex above before it could look like a failed decryption.
  ASSERT_EQ(box.size(), 24 + 114 + 16u);

  // encrypt takes no nonce from its caller, so fixed published bytes can be checked only in this
  // direction.
  const auto opened = test::must(decrypt(std::span<const std::uint8_t, 32>(key.data(), 32), box, ad));
  EXPECT_EQ(codec::text_of(opened.bytes()), plaintext);
}

}  // namespace
}  // namespace vault_core::crypto::cipher
