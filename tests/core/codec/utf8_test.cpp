#include "core/codec/utf8.hpp"

#include <gtest/gtest.h>

#include "core/codec/hex.hpp"

namespace vault_core::codec {
namespace {

TEST(Utf8, ValidAndInvalidSequences) {
  struct Case {
    const char* hex;
    std::size_t valid_up_to;  // == byte length when valid
  };
  const Case cases[] = {
      {"", 0},
      {"41427a7f", 4},
      {"c280", 2},           // U+0080
      {"dfbf", 2},           // U+07FF
      {"e0a080", 3},         // U+0800
      {"ed9fbf", 3},         // U+D7FF, last before the surrogates
      {"ee8080", 3},         // U+E000, first after them
      {"efbfbf", 3},         // U+FFFF
      {"f0908080", 4},       // U+10000
      {"f48fbfbf", 4},       // U+10FFFF
      {"80", 0},             // lone continuation
      {"bf", 0},
      {"c080", 0},           // overlong NUL
      {"c1bf", 0},           // overlong
      {"e08080", 0},         // overlong 3-byte
      {"e09fbf", 0},
      {"eda080", 0},         // U+D800 surrogate
      {"edbfbf", 0},         // U+DFFF surrogate
      {"f0808080", 0},       // overlong 4-byte
      {"f08fbfbf", 0},
      {"f4908080", 0},       // U+110000
      {"f5808080", 0},
      {"fe", 0},
      {"ff", 0},
      {"c2", 0},             // truncated
      {"e282", 0},
      {"f09f98", 0},
      {"c241", 0},           // continuation missing
      {"e28241", 0},
      {"6162ff6364", 2},
      {"61e282ac62", 5},     // "a€b"
  };
  for (const auto& c : cases) {
    auto b = *hex_decode(c.hex);
    EXPECT_EQ(utf8_valid_up_to(b), c.valid_up_to) << c.hex;
    EXPECT_EQ(is_valid_utf8(b), c.valid_up_to == b.size()) << c.hex;
  }
  EXPECT_TRUE(is_valid_utf8(std::string_view("gr\xc3\xbc\xc3\x9f")));
  EXPECT_FALSE(is_valid_utf8(std::string_view("\xed\xa0\x80")));
}

}  // namespace
}  // namespace vault_core::codec
