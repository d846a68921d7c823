#include "core/codec/uuid.hpp"

#include <gtest/gtest.h>

namespace vault_core::codec {
namespace {

TEST(Uuid, ParsesHyphenatedTextOnly) {
  auto u = Uuid::parse("0F1E2D3C-4b5a-4978-8695-a4b3c2d1e0ff");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->to_string(), "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0ff");
  EXPECT_EQ(u->bytes[0], 0x0f);
  EXPECT_EQ(u->bytes[15], 0xff);
  for (const char* bad : {"", "0f1e2d3c4b5a49788695a4b3c2d1e0ff", "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f",
                          "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0fff", "0f1e2d3c_4b5a-4978-8695-a4b3c2d1e0ff",
                          "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0fg", "{0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f}"})
    EXPECT_FALSE(Uuid::parse(bad).has_value()) << bad;
  auto v4 = Uuid::new_v4();
  EXPECT_EQ(v4.bytes[6] >> 4, 4);
  EXPECT_EQ(v4.bytes[8] & 0xC0, 0x80);
  EXPECT_EQ(Uuid::parse(v4.to_string()), v4);
}

TEST(Uuid, ParseAnyTakesEveryStandardFormAndNothingElse) {
  const std::string want = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0ff";
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0ff", true},
      {"0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0FF", true},
      {"0f1e2d3c4b5a49788695a4b3c2d1e0ff", true},
      {"0F1e2D3c4B5a49788695A4b3C2d1E0fF", true},
      {"{0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0ff}", true},
      {"urn:uuid:0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0ff", true},
      {"urn:uuid:0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0FF", true},
      {"", false},
      // Blanks are the caller's to trim, never the parser's.
      {" 0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0ff", false},
      {"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0ff ", false},
      {" 0f1e2d3c4b5a49788695a4b3c2d1e0f", false},
      // The 32-digit form takes no hyphen in place of a digit, nor a hyphenated shape of another length.
      {"0f1e2d3c-b5a49788695a4b3c2d1e0ff", false},
      {"0f1e2d3c4b5a-4978-8695a4b3c2d1e0", false},
      {"0f1e2d3c4b5a49788695a4b3c2d1e0fg", false},
      {"0x1e2d3c4b5a49788695a4b3c2d1e0ff", false},
      // Hyphens in the wrong groups.
      {"0f1e2d3c4-b5a-4978-8695-a4b3c2d1e0ff", false},
      {"0f1e2d3c-4b5a-4978-8695a-4b3c2d1e0ff", false},
      // Braces must close, wrap the hyphenated form only, and the prefix is exact.
      {"{0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0ff", false},
      {"{0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0ff)", false},
      {"{0f1e2d3c4b5a49788695a4b3c2d1e0ff}", false},
      {"urn:uuid:0f1e2d3c4b5a49788695a4b3c2d1e0ff", false},
      {"uri:uuid:0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0ff", false},
      {"urn:uuid:{0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0ff}", false},
      {"urn:uuid:0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = Uuid::parse_any(c.text);
    ASSERT_EQ(u.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(u->to_string(), want);
    }
  }
  // Every byte value survives the plain form, where no hyphen marks the pairs.
  Uuid all;
  for (std::size_t i = 0; i < 16; ++i) all.bytes[i] = static_cast<std::uint8_t>(0x11 * i + 0x0f);
  std::string plain = all.to_string();
  std::erase(plain, '-');
  EXPECT_EQ(Uuid::parse_any(plain), all);
}

}  // namespace
}  // namespace vault_core::codec
