/*
 * Checks Base58 in both directions on known pairs, then the position or reason given for refused
 * texts.
 */
#include "core/codec/base58.hpp"

#include <gtest/gtest.h>

#include "core/codec/hex.hpp"
#include "core/codec/text.hpp"

namespace vault_core::codec {
namespace {

TEST(Base58, KnownTexts) {
  struct Case {
    const char* hex;
    const char* text;
  };
  // Leading zero bytes have no weight in the number, so each becomes a '1' of its own. For 0x61,
  // 97 = 1 * 58 + 39 gives the symbols '2' and 'g'. The longest row uses all 58 symbols.
  const Case cases[] = {
      {"", ""},
      {"00", "1"},
      {"0000", "11"},
      {"61", "2g"},
      {"626262", "a3gV"},
      {"636363", "aPEr"},
      {"00000000000000000000", "1111111111"},
      {"000111d38e5fc9071ffcd20b4a763cc9ae4f252bb4e48fd66a835e252ada93ff480d6dd43dc62a641155a5", "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"},
      {"516b6fcd0f", "ABnLTmg"},
      {"ecac89cad93923c02321", "EJDM8drfXA6uyA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto bytes = *hex_decode(c.hex);
    EXPECT_EQ(base58_encode(bytes), c.text);
    // The empty row is only encoded, because decoding an empty text is an error.
    if (*c.text) {
      EXPECT_EQ(*base58_decode(c.text), bytes);
    }
  }
  EXPECT_EQ(base58_encode(bytes_of("Hello World!")), "2NEpo7TZRRrLZSi2U");
}

TEST(Base58, RefusedTexts) {
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"", "empty text"},
      {"0", "invalid symbol at 0"},
      {"1O", "invalid symbol at 1"},
      {"abIl", "invalid symbol at 2"},
      {"ab c", "invalid symbol at 2"},
      {std::string(kBase58MaxText + 1, '2'), "text too long"},
  };
  for (const auto& c : cases) {
    const auto d = base58_decode(c.text);
    ASSERT_FALSE(d.ok()) << c.text;
    EXPECT_EQ(d.error().message, c.error);
  }
}

}  // namespace
}  // namespace vault_core::codec
