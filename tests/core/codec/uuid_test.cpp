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

}  // namespace
}  // namespace vault_core::codec
