/*
 * Pins down the CBOR form of the key derivation parameters, a map with the keys m_cost, t_cost and
 * p_cost. Records are written as spaced hex, turned into bytes by hx, and passed to
 * decode_kdf_params; error_of reduces the result to one string for comparison. Encoding must give
 * one fixed byte sequence, while decoding accepts many equivalent spellings. The remaining tests
 * fix the exact error texts, the refusal of cut-off input and the nesting limit.
 */
#include "core/crypto/kdf_params.hpp"

#include <gtest/gtest.h>

#include "core/codec/cbor.hpp"
#include "core/codec/hex.hpp"

namespace vault_core::crypto {
namespace {

std::vector<std::uint8_t> hx(std::string_view text) {
  std::string compact;
  // The hex in this file is spaced for reading, so blanks are dropped before decoding. Bad hex
  // records a failure and yields an empty vector.
  for (char c : text)
    if (c != ' ') compact.push_back(c);
  auto v = codec::hex_decode(compact);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(std::vector<std::uint8_t>{});
}

// A3 opens a map of three pairs and 66 a six-byte text key. 1A 00 04 00 00 is 262144, followed by
// 4 and 2. That is 1 + 12 + 8 + 8 = 29 bytes.
constexpr const char* kDefaultHex = "A3 66 6D 5F 63 6F 73 74 1A 00 04 00 00 66 74 5F 63 6F 73 74 04 66 70 5F 63 6F 73 74 02";

std::string error_of(const codec::Decoded<KdfParams>& d) { return d.ok() ? "ok" : d.error().message; }

TEST(KdfParams, DefaultsEncodeToTheFixed29Bytes) {
  auto bytes = encode_kdf_params(KdfParams::defaults());
  EXPECT_EQ(bytes, hx(kDefaultHex));
  EXPECT_EQ(bytes.size(), 29u);

  // Embedded in a larger record through the writer.
  codec::CborWriter w;
  w.begin_array(1);
  write_kdf_params(w, KdfParams::defaults());
  // One byte of array head and the same 29 bytes.
  EXPECT_EQ(w.bytes().size(), 30u);

  // Differs from the defaults in each field, so a decoder that fell back to them would be caught.
  const KdfParams odd{8, 1, 1};
  auto back = decode_kdf_params(encode_kdf_params(odd));
  ASSERT_TRUE(back.ok()) << error_of(back);
  EXPECT_EQ(*back, odd);
}

TEST(KdfParams, ReadsEveryAcceptedEncodingOfTheDefaults) {
  // Each spelling must give 262144, 4 and 2. In the bignum form, C2 marks a positive big integer
  // and 43 gives its three bytes, 04 00 00, which is again 262144.
  const char* inputs[] = {
      kDefaultHex,
      // keys reordered
      "A3 66 70 5F 63 6F 73 74 02 66 74 5F 63 6F 73 74 04 66 6D 5F 63 6F 73 74 1A 00 04 00 00",
      // an extra key with a nested value
      "A4 65 65 78 74 72 61 A1 61 61 82 01 02 66 6D 5F 63 6F 73 74 1A 00 04 00 00 66 74 5F 63 6F 73 74 04 66 70 5F 63 "
      "6F 73 74 02",
      // byte-string keys
      "A3 46 6D 5F 63 6F 73 74 1A 00 04 00 00 46 74 5F 63 6F 73 74 04 46 70 5F 63 6F 73 74 02",
      // indefinite-length map, tagged
      "D9 D9 F7 BF 66 6D 5F 63 6F 73 74 1A 00 04 00 00 66 74 5F 63 6F 73 74 04 66 70 5F 63 6F 73 74 02 FF",
      // longer integer heads: 8-byte m_cost, 1-byte t_cost, 2-byte p_cost
      "A3 66 6D 5F 63 6F 73 74 1B 00 00 00 00 00 04 00 00 66 74 5F 63 6F 73 74 18 04 66 70 5F 63 6F 73 74 19 00 02",
      // 4-byte t_cost, positive bignum m_cost, a skipped tag in front of p_cost
      "A3 66 6D 5F 63 6F 73 74 C2 43 04 00 00 66 74 5F 63 6F 73 74 1A 00 00 00 04 66 70 5F 63 6F 73 74 C1 02",
      // bignum of 16 bytes with leading zeros
      "A3 66 6D 5F 63 6F 73 74 C2 50 00 00 00 00 00 00 00 00 00 00 00 00 00 04 00 00 66 74 5F 63 6F 73 74 04 66 70 5F "
      "63 6F 73 74 02",
      // trailing bytes are not examined
      "A3 66 6D 5F 63 6F 73 74 1A 00 04 00 00 66 74 5F 63 6F 73 74 04 66 70 5F 63 6F 73 74 02 FF FF 00",
  };
  for (const char* in : inputs) {
    auto p = decode_kdf_params(hx(in));
    ASSERT_TRUE(p.ok()) << in << ": " << error_of(p);
    EXPECT_EQ(*p, KdfParams::defaults()) << in;
  }
}

TEST(KdfParams, RefusalsCarryTheExactTexts) {
  struct Case {
    const char* hex;
    const char* error;
  };
  // With only p_cost present, m_cost is the missing field that gets named. A text key and a
  // byte-string key of the same name count as duplicates. 2^32 is one more than a u32 holds and is
  // quoted in its message, while the nine-byte bignum is 2^64, beyond 64 bits, and gets a
  // different one.
  const Case cases[] = {
      {"A2 66 6D 5F 63 6F 73 74 01 66 74 5F 63 6F 73 74 01", "missing field `p_cost`"},
      {"A1 66 70 5F 63 6F 73 74 01", "missing field `m_cost`"},
      {"A4 66 6D 5F 63 6F 73 74 01 66 74 5F 63 6F 73 74 01 46 74 5F 63 6F 73 74 01 66 70 5F 63 6F 73 74 01",
       "duplicate field `t_cost`"},
      {"A3 66 6D 5F 63 6F 73 74 20 66 74 5F 63 6F 73 74 04 66 70 5F 63 6F 73 74 02", "unexpected negative integer"},
      {"A3 66 6D 5F 63 6F 73 74 1B 00 00 00 01 00 00 00 00 66 74 5F 63 6F 73 74 04 66 70 5F 63 6F 73 74 02",
       "invalid value: integer `4294967296`, expected u32"},
      {"A3 66 6D 5F 63 6F 73 74 C2 49 01 00 00 00 00 00 00 00 00 66 74 5F 63 6F 73 74 04 66 70 5F 63 6F 73 74 02",
       "integer too large"},
      {"A3 66 6D 5F 63 6F 73 74 63 61 62 63 66 74 5F 63 6F 73 74 04 66 70 5F 63 6F 73 74 02",
       "invalid type: string, expected integer"},
      {"83 01 02 03", "invalid type: sequence, expected map"},
      {"F6", "invalid type: null, expected map"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(decode_kdf_params(hx(c.hex))), c.error) << c.hex;
}

TEST(KdfParams, EveryTruncationIsRefused) {
  const std::vector<std::vector<std::uint8_t>> records = {
      hx(kDefaultHex),
      // indefinite map, byte-string key, unknown key with a nested value and a chunked string, bignum
      hx("BF 46 6D 5F 63 6F 73 74 1A 00 04 00 00 61 78 9F A1 61 61 7F 61 61 FF FF 66 74 5F 63 6F 73 74 C2 41 04 "
         "66 70 5F 63 6F 73 74 02 FF"),
  };
  for (const auto& rec : records) {
    // The whole record must decode first, so that a refused prefix can be blamed on the cut alone.
    ASSERT_TRUE(decode_kdf_params(rec).ok()) << error_of(decode_kdf_params(rec));
    // Includes the empty prefix and, for the second record, the one lacking just its closing FF:
    // all three fields are there, but the map is still open.
    for (std::size_t n = 0; n < rec.size(); ++n) {
      auto p = decode_kdf_params(std::span(rec).first(n));
      ASSERT_FALSE(p.ok()) << "prefix " << n;
      EXPECT_EQ(p.error().message, "unexpected end of input at byte " + std::to_string(n)) << "prefix " << n;
    }
  }
}

TEST(KdfParams, NestingOfSkippedValuesIsLimited) {
  // The map is level 1; an unknown key's value of 255 nested arrays reaches level 256.
  for (std::size_t arrays : {std::size_t{255}, std::size_t{256}}) {
    auto in = hx("A4 61 78");
    // 0x81 is an array of one element and 0x80 an empty array, so arrays - 1 of the first around
    // one of the second nest exactly arrays deep.
    in.insert(in.end(), arrays - 1, 0x81);
    in.push_back(0x80);
    auto rest = hx("66 6D 5F 63 6F 73 74 01 66 74 5F 63 6F 73 74 01 66 70 5F 63 6F 73 74 01");
    in.insert(in.end(), rest.begin(), rest.end());
    auto p = decode_kdf_params(in);
    if (arrays == 255) {
      ASSERT_TRUE(p.ok()) << error_of(p);
      // The extra parentheses keep the macro from splitting its arguments at the commas inside the
      // braces.
      EXPECT_EQ(*p, (KdfParams{1, 1, 1}));
    } else {
      // The arrays start at byte 3, after the map head and the two-byte key, so the 256th, at
      // level 257, has its head at byte 258.
      EXPECT_EQ(error_of(p), "nesting deeper than 256 levels at byte 258");
    }
  }
}

}  // namespace
}  // namespace vault_core::crypto
