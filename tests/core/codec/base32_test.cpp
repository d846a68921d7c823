/*
 * Checks Base32 encoding and decoding, with and without padding, against known pairs and against
 * malformed texts. The strict table gives one text to the padded and the unpadded decoder and
 * compares both complaints, including the reported position, then confirms which of them the
 * decoder that takes either form passes on.
 */
#include "core/codec/base32.hpp"

#include <gtest/gtest.h>

namespace vault_core::codec {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
std::string error_of(const Decoded<std::vector<std::uint8_t>>& d) { return d.ok() ? "ok" : d.error().message; }

TEST(Base32, Rfc4648Vectors) {
  struct Case {
    const char* plain;
    const char* padded;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "MY======"},
      {"fo", "MZXQ===="},
      {"foo", "MZXW6==="},
      {"foob", "MZXW6YQ="},
      {"fooba", "MZXW6YTB"},
      {"foobar", "MZXW6YTBOI======"},
  };
  for (const auto& c : cases) {
    const auto b = bytes_of(c.plain);
    std::string unpadded = c.padded;
    // Cuts the trailing padding: in "MY======" the last other character is at 1, so erasing from 2
    // leaves "MY". For the empty text the search returns npos, and adding 1 wraps to 0, which is a
    // valid place to erase from.
    unpadded.erase(unpadded.find_last_not_of('=') + 1);
    if (unpadded == "=") unpadded.clear();
    EXPECT_EQ(base32_encode(b), c.padded);
    EXPECT_EQ(base32_encode(b, false), unpadded);
    EXPECT_EQ(*base32_decode_padded(c.padded), b) << c.padded;
    EXPECT_EQ(*base32_decode_unpadded(unpadded), b) << unpadded;
    EXPECT_EQ(*base32_decode(c.padded), b);
    EXPECT_EQ(*base32_decode(unpadded), b);
  }
  // Sixteen symbols carry 80 bits, exactly ten bytes, so this text needs no padding in either
  // form.
  EXPECT_EQ(*base32_decode("JBSWY3DPEHPK3PXP"), (std::vector<std::uint8_t>{'H', 'e', 'l', 'l', 'o', '!', 0xde, 0xad, 0xbe, 0xef}));
}

TEST(Base32, StrictDecoding) {
  struct Case {
    const char* text;
    const char* unpadded;
    const char* padded;
  };
  // Length is judged before symbols: "MY=" has an impossible length of 3 and fails at 0, not at
  // the '='. A length error gives the start of the incomplete block, hence 8 for nine characters.
  // In "MZ" the symbols are 01100 and 11001; eight bits make 'f' and the leftover 01 must be zero,
  // whereas "MY" leaves 00.
  const Case cases[] = {
      {"M", "invalid length at 0", "invalid length at 0"},
      {"MZXW6YTBO", "invalid length at 8", "invalid length at 8"},
      {"MZ", "non-zero trailing bits at 1", "invalid length at 0"},
      {"MZ======", "invalid symbol at 2", "non-zero trailing bits at 1"},
      {"MY=", "invalid length at 0", "invalid length at 0"},
      {"M=======", "invalid symbol at 1", "invalid padding length at 1"},
      {"MZX=====", "invalid symbol at 3", "invalid padding length at 3"},
      {"========", "invalid symbol at 0", "invalid padding length at 0"},
      {"MY=Q====", "invalid symbol at 2", "invalid symbol at 2"},
      {"my", "invalid symbol at 0", "invalid length at 0"},
      {"MY1Q", "invalid symbol at 2", "invalid length at 0"},
      {"JBSW Y3DP", "invalid length at 8", "invalid length at 8"},
      {"JBSW-Y3DPEHPK3PXP", "invalid length at 16", "invalid length at 16"},
      {"JBSW-3DPEHPK3PXP", "invalid symbol at 4", "invalid symbol at 4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(base32_decode_unpadded(c.text)), c.unpadded) << c.text;
    EXPECT_EQ(error_of(base32_decode_padded(c.text)), c.padded) << c.text;
    // Either form: the padded attempt's failure is the one reported.
    EXPECT_EQ(error_of(base32_decode(c.text)), c.padded) << c.text;
  }
}

}  // namespace
}  // namespace vault_core::codec
