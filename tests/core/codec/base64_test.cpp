/*
 * Checks Base64 over both alphabets and both padding modes: known pairs, a round trip of all byte
 * values, and the exact error for malformed text. The calls that leave out the alphabet or padding
 * also pin the defaults, which are the standard alphabet and padded output.
 */
#include "core/codec/base64.hpp"

#include <gtest/gtest.h>

namespace vault_core::codec {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
std::string error_of(const Decoded<std::vector<std::uint8_t>>& d) { return d.ok() ? "ok" : d.error().message; }

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    const char* plain;
    const char* padded;
    const char* unpadded;
  };
  const Case cases[] = {
      {"", "", ""},           {"f", "Zg==", "Zg"},         {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"}, {"foob", "Zm9vYg==", "Zm9vYg"}, {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    const auto b = bytes_of(c.plain);
    // None of these texts contains symbol 62 or 63, so both alphabets must give identical results.
    for (auto alphabet : {Base64Alphabet::Standard, Base64Alphabet::UrlSafe}) {
      EXPECT_EQ(base64_encode(b, alphabet), c.padded);
      EXPECT_EQ(base64_encode(b, alphabet, Base64Padding::Unpadded), c.unpadded);
      EXPECT_EQ(*base64_decode(c.padded, alphabet), b) << c.padded;
      EXPECT_EQ(*base64_decode(c.unpadded, alphabet, Base64Padding::Unpadded), b) << c.unpadded;
    }
  }
}

TEST(Base64, TheTwoAlphabetsDifferOnlyInTwoSymbols) {
  // The 24 bits split into 62, 62, 63, 63, the two values whose symbols differ between the
  // alphabets.
  const std::vector<std::uint8_t> b = {0xfb, 0xef, 0xff};
  EXPECT_EQ(base64_encode(b), "++//");
  EXPECT_EQ(base64url_encode(b), "--__");
  EXPECT_EQ(*base64url_decode("--__"), b);
  // 256 bytes are 85 groups of three and one byte over, so the round trip covers a partial last
  // group too.
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(*base64_decode(base64_encode(all)), all);
  EXPECT_EQ(*base64url_decode(base64url_encode(all)), all);
}

TEST(Base64, StrictDecoding) {
  struct Case {
    const char* text;
    Base64Alphabet alphabet;
    Base64Padding padding;
    const char* error;
  };
  constexpr auto S = Base64Alphabet::Standard;
  constexpr auto U = Base64Alphabet::UrlSafe;
  constexpr auto P = Base64Padding::Padded;
  constexpr auto N = Base64Padding::Unpadded;
  // Positions count from 0. In "Zh==" the 'h' is 100001 and its low four bits belong to no byte,
  // so they must be zero; 'g', 100000, passes. "Zm9=" breaks the same rule with two spare bits.
  // Padding may stand only at the end, which is why two joined padded texts fail at 2. The last
  // three rows show that each alphabet refuses the other's symbols.
  const Case cases[] = {
      {"Zg", S, P, "invalid length at 0"},
      {"Zg=", S, P, "invalid length at 0"},
      {"Zm9vY", S, P, "invalid length at 4"},
      {"Z===", S, P, "invalid padding length at 1"},
      {"====", S, P, "invalid padding length at 0"},
      {"Zh==", S, P, "non-zero trailing bits at 1"},
      {"Zm9=", S, P, "non-zero trailing bits at 2"},
      {"Zh", S, N, "non-zero trailing bits at 1"},
      {"Zg==", S, N, "invalid symbol at 2"},
      {"Z", S, N, "invalid length at 0"},
      {"Zm9vY", U, N, "invalid length at 4"},
      {"Zg==Zg==", S, P, "invalid symbol at 2"},
      {"Zm$v", S, P, "invalid symbol at 2"},
      {"Zm v", S, P, "invalid symbol at 2"},
      {"-_8=", S, P, "invalid symbol at 0"},
      {"+/8=", U, P, "invalid symbol at 0"},
      {"+/8=", S, P, "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(base64_decode(c.text, c.alphabet, c.padding)), c.error) << c.text;
}

}  // namespace
}  // namespace vault_core::codec
