/*
 * Checks stamps made of a wall time, a logical counter and a device id: their exact CBOR bytes,
 * their order, and how now, next and merge derive a new one. The encode and decode helpers run a
 * stamp through write_hlc and read_hlc, while the expected bytes are built by hand from the key
 * constants, so a change made alike in writer and reader still fails. The derivation tests pass a
 * ManualClock set to a chosen time, which makes each result exact. Next and merge must move
 * forward even when that clock stands still or falls behind.
 */
#include "core/crdt/hlc.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "core/crdt/test_util.hpp"

namespace vault_core::crdt {
namespace {

using test::cat;
using test::hx;
using test::repeat;
using test::uuid_of;

// The largest logical value, 4,294,967,295. One more step cannot be counted here and has to carry
// into the wall time.
constexpr std::uint32_t kMaxLogical = std::numeric_limits<std::uint32_t>::max();

// Differs from kNodeB, so a result that carries the wrong device id fails the comparison.
const codec::Uuid kNodeA = uuid_of(0xAA);
const codec::Uuid kNodeB = uuid_of(0xBB);

std::vector<std::uint8_t> encode(const HLC& h) {
  codec::CborWriter w;
  write_hlc(w, h);
  return w.take();
}

// Reads one stamp from the start of the bytes. It does not check that the reader reached the end,
// so trailing bytes would go unnoticed here.
codec::Decoded<HLC> decode(const std::vector<std::uint8_t>& bytes) {
  codec::CborReader r(bytes);
  return read_hlc(r);
}

// Each key is a CBOR text header followed by the name: 0x69 announces 9 bytes and 0x67 announces
// 7. The header must change along with the length of a name.
const std::vector<std::uint8_t> kWallTimeKey = hx("69 77616c6c5f74696d65");
const std::vector<std::uint8_t> kLogicalKey = hx("67 6c6f676963616c");
const std::vector<std::uint8_t> kDeviceKey = hx("69 6465766963655f6964");
// 0x1b announces an unsigned integer in the next 8 bytes, big-endian.
const std::vector<std::uint8_t> kWall = hx("1b 0000018bcfe56800");  // 1,700,000,000,000

// The size adds up as 1 for the map header, 10 + 9 for the wall time, 8 + 1 for the logical
// counter and 10 + 17 for the device id, which is 56. The byte comparison fixes the key order too.
TEST(Hlc, EncodesTheListed56Bytes) {
  const HLC h{1'700'000'000'000ULL, 5, uuid_of(0x11)};
  const auto expected = cat({hx("a3 69 77 61 6c 6c 5f 74 69 6d 65 1b 00 00 01 8b cf e5 68 00 67 6c 6f 67 69 63 61 6c 05"
                                "69 64 65 76 69 63 65 5f 69 64 50"),
                             repeat(0x11, 16)});
  ASSERT_EQ(expected.size(), 56u);
  EXPECT_EQ(encode(h), expected);
  auto back = decode(expected);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, h);
}

// The reader must find fields by name, not by position, and must step over the whole nested value
// of an unknown key to reach the next one.
TEST(Hlc, ReadsKeysInAnyOrderAndSkipsUnknownOnes) {
  const auto bytes = cat({hx("a4"), kDeviceKey, hx("50"), repeat(0x11, 16), kLogicalKey, hx("05"),
                          hx("63 78797a a1 61 61 82 01 02"),  // "xyz": {"a": [1, 2]}
                          kWallTimeKey, kWall});
  auto h = decode(bytes);
  ASSERT_TRUE(h.ok()) << h.error().message;
  EXPECT_EQ(*h, (HLC{1'700'000'000'000ULL, 5, uuid_of(0x11)}));
  // Byte-string keys name the same fields; an indefinite-length map and a tag in front are fine.
  const auto indefinite = cat({hx("c0 bf 49 77616c6c5f74696d65 01 47 6c6f676963616c 02 49 6465766963655f6964 50"),
                               repeat(0x22, 16), hx("ff")});
  h = decode(indefinite);
  ASSERT_TRUE(h.ok()) << h.error().message;
  EXPECT_EQ(*h, (HLC{1, 2, uuid_of(0x22)}));
}

// Messages are compared in full, so rewording one in the reader breaks its row here.
TEST(Hlc, ReaderErrors) {
  const auto device = cat({kDeviceKey, hx("50"), repeat(0x11, 16)});
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  // When several fields are absent, the wall time is reported first, as the row holding just a
  // device id shows. The deep row starts its arrays at byte 3 and the record map counts as level
  // 1, so the 256th array is level 257 and sits at byte 3 + 255 = 258. The truncated row has 1 +
  // 10 + 3 = 14 bytes, hence the end at byte 14.
  const Case cases[] = {
      {"not a map", hx("83 01 02 03"), "invalid type: sequence, expected map"},
      {"an integer", hx("05"), "invalid type: integer `5`, expected map"},
      {"missing device_id", cat({hx("a2"), kWallTimeKey, hx("01"), kLogicalKey, hx("00")}),
       "missing field `device_id`"},
      {"missing wall_time first", cat({hx("a1"), device}), "missing field `wall_time`"},
      {"duplicate logical", cat({hx("a4"), kWallTimeKey, hx("01"), kLogicalKey, hx("00"), kLogicalKey, hx("01"), device}),
       "duplicate field `logical`"},
      {"logical 2^32", cat({hx("a3"), kWallTimeKey, hx("01"), kLogicalKey, hx("1b 0000000100000000"), device}),
       "invalid value: integer `4294967296`, expected u32"},
      {"negative wall time", cat({hx("a3"), kWallTimeKey, hx("20"), kLogicalKey, hx("00"), device}),
       "unexpected negative integer"},
      {"wall time beyond 64 bits", cat({hx("a3"), kWallTimeKey, hx("c2 49 010000000000000000"), kLogicalKey, hx("00"), device}),
       "integer too large"},
      {"wall time as text", cat({hx("a3"), kWallTimeKey, hx("61 31"), kLogicalKey, hx("00"), device}),
       "invalid type: string, expected integer"},
      {"15-byte device id", cat({hx("a3"), kWallTimeKey, hx("01"), kLogicalKey, hx("00"), kDeviceKey, hx("4f"), repeat(0x11, 15)}),
       "UUID parsing failed: invalid length: expected 16 bytes, found 15"},
      {"device id as array", cat({hx("a3"), kWallTimeKey, hx("01"), kLogicalKey, hx("00"), kDeviceKey, hx("80")}),
       "invalid type: sequence, expected bytes"},
      {"integer key", cat({hx("a1 01 02")}), "invalid type: integer `1`, expected str or bytes"},
      {"unknown key nested 256 deep", cat({hx("a4 61 78"), test::nested_arrays(256), kWallTimeKey, hx("01"), kLogicalKey,
                                           hx("00"), device}),
       "nesting deeper than 256 levels at byte 258"},
      {"truncated", cat({hx("a3"), kWallTimeKey, hx("1b 0000")}), "unexpected end of input at byte 14"},
  };
  for (const auto& c : cases) EXPECT_EQ(test::error_of(decode(c.bytes)), c.error) << c.what;

  // 255 levels below the record map is still within the limit.
  const auto deep_ok = cat({hx("a4 61 78"), test::nested_arrays(255), kWallTimeKey, hx("01"), kLogicalKey, hx("00"), device});
  // error_of gives "ok" for a successful read, so success and failure share one comparison.
  EXPECT_EQ(test::error_of(decode(deep_ok)), "ok");
}

// Stamps compare by wall time, then logical counter, then device id. {5, 1} with device 0x00 ranks
// above {5, 0} with device 0xFF, because the id counts just when the other two are equal.
TEST(Hlc, Order) {
  codec::Uuid one{}, two{};
  one.bytes[15] = 1;
  two.bytes[15] = 2;
  const HLC ascending[] = {
      {5, 0, uuid_of(0xFF)}, {5, 1, uuid_of(0x00)}, {5, 1, one}, {5, 1, two}, {6, 0, uuid_of(0x00)},
      {6, kMaxLogical, uuid_of(0x00)}, {7, 0, uuid_of(0x00)},
  };
  // Checking neighbours is enough to walk the list. Both directions and inequality are tested, so
  // the operators must agree with each other.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_LT(ascending[i], ascending[i + 1]) << i;
    EXPECT_GT(ascending[i + 1], ascending[i]) << i;
    EXPECT_NE(ascending[i], ascending[i + 1]) << i;
  }
  // The first byte of the device id is the most significant.
  codec::Uuid first_high{};
  first_high.bytes[0] = 1;
  codec::Uuid last_high{};
  last_high.bytes.fill(0);
  last_high.bytes[15] = 0xFF;
  // Read from the first byte, 00 .. FF is below 01 .. 00. A comparison that started from the last
  // byte would turn this round.
  EXPECT_LT((HLC{5, 1, last_high}), (HLC{5, 1, first_high}));
  EXPECT_EQ((HLC{5, 1, one}), (HLC{5, 1, one}));
  // Equal stamps must compare as strong_ordering::equal, in agreement with operator==.
  EXPECT_EQ((HLC{5, 1, one} <=> HLC{5, 1, one}), std::strong_ordering::equal);
}

// A stamp taken with now has logical 0 and keeps no memory of earlier calls. Two calls in one
// millisecond give equal stamps for the same device, so use next where stamps must increase.
TEST(Hlc, NowReadsTheClock) {
  ManualClock clock(1'234);
  EXPECT_EQ(HLC::now(kNodeA, clock), (HLC{1'234, 0, kNodeA}));
  clock.set_wall_ms(1'235);
  EXPECT_EQ(HLC::now(kNodeB, clock), (HLC{1'235, 0, kNodeB}));
  // The system clock gives a current time, which takes the 9-byte integer form.
  const HLC sys = HLC::now(kNodeA);
  EXPECT_GT(sys.wall_time, 1'700'000'000'000ULL);
  // Index 11 is the header of the wall time value: one map byte, one key header and nine name
  // bytes come before it.
  EXPECT_EQ(encode(sys)[11], 0x1b);
}

// A clock ahead of the previous stamp supplies the wall time and resets the counter to 0. A clock
// level with it or behind keeps the old wall time and adds 1 to the counter.
TEST(Hlc, Next) {
  struct Case {
    HLC prev;
    std::uint64_t now;
    HLC expected;
  };
  const Case cases[] = {
      {{1000, 7, kNodeA}, 1001, {1001, 0, kNodeA}},
      {{1000, 7, kNodeA}, 1000, {1000, 8, kNodeA}},
      {{1000, 7, kNodeA}, 900, {1000, 8, kNodeA}},   // clock went back
      {{1000, 7, kNodeB}, 1000, {1000, 8, kNodeA}},  // the result carries the given device
      // Logical counter exhausted: the next millisecond, logical 0.
      {{1000, kMaxLogical, kNodeA}, 1000, {1001, 0, kNodeA}},
      {{1000, kMaxLogical, kNodeA}, 5, {1001, 0, kNodeA}},
      {{1000, kMaxLogical - 1, kNodeA}, 1000, {1000, kMaxLogical, kNodeA}},
  };
  for (const auto& c : cases) {
    ManualClock clock(c.now);
    const HLC got = HLC::next(c.prev, kNodeA, clock);
    EXPECT_EQ(got, c.expected) << c.prev.wall_time << "/" << c.prev.logical << " at " << c.now;
    // The order check covers rows that continue the same device's own stamps, where each new one
    // must be strictly greater.
    if (c.prev.device_id == kNodeA) {
      EXPECT_GT(got, c.prev);
    }
  }
}

// The clock stays at 50, below the stamp's 100, so the counter does the work: max - 1, max, then a
// carry to {101, 0}, {101, 1} and {101, 2}.
TEST(Hlc, NextStaysIncreasingAcrossAStuckClock) {
  ManualClock clock(50);
  HLC h{100, kMaxLogical - 2, kNodeA};
  for (int i = 0; i < 5; ++i) {
    const HLC n = HLC::next(h, kNodeA, clock);
    ASSERT_GT(n, h);
    h = n;
  }
  EXPECT_EQ(h, (HLC{101, 2, kNodeA}));
}

// The result takes the largest of the local, remote and current wall times. Its counter is one
// above the stamps that share this wall time, or 0 if just the clock has it: {100, 5} with {100,
// 7} at 50 gives {100, 8}, and {100, 5} with {120, 3} at 200 gives {200, 0}. A remote stamp too
// far ahead of the clock gives no result.
TEST(Hlc, Merge) {
  struct Case {
    HLC local;
    HLC remote;
    std::uint64_t now;
    std::optional<HLC> expected;
  };
  const Case cases[] = {
      {{100, 5, kNodeA}, {100, 7, kNodeB}, 50, HLC{100, 8, kNodeA}},
      {{100, 5, kNodeA}, {90, 7, kNodeB}, 50, HLC{100, 6, kNodeA}},
      {{100, 5, kNodeA}, {120, 3, kNodeB}, 50, HLC{120, 4, kNodeA}},
      {{100, 5, kNodeA}, {120, 3, kNodeB}, 200, HLC{200, 0, kNodeA}},
      {{100, 5, kNodeA}, {100, 2, kNodeB}, 100, HLC{100, 6, kNodeA}},
      {{90, 4, kNodeA}, {100, 2, kNodeB}, 100, HLC{100, 3, kNodeA}},
      // All three wall times equal.
      {{100, 2, kNodeA}, {100, 9, kNodeB}, 100, HLC{100, 10, kNodeA}},
      // Clock behind both: the larger stamp leads.
      {{300, 1, kNodeA}, {250, 9, kNodeB}, 10, HLC{300, 2, kNodeA}},
      // The drift bound: exactly 300,000 ms ahead is accepted, one more is not.
      {{100, 5, kNodeA}, {1'000 + 300'000, 4, kNodeB}, 1'000, HLC{301'000, 5, kNodeA}},
      {{100, 5, kNodeA}, {1'000 + 300'001, 4, kNodeB}, 1'000, std::nullopt},
      // The bound is measured against the current time, not the local stamp.
      {{400'000, 0, kNodeA}, {700'001, 0, kNodeB}, 1'000, std::nullopt},
      // Logical counter exhausted.
      {{100, kMaxLogical, kNodeA}, {100, 3, kNodeB}, 50, HLC{101, 0, kNodeA}},
      {{100, 3, kNodeA}, {100, kMaxLogical, kNodeB}, 50, HLC{101, 0, kNodeA}},
      {{90, 0, kNodeA}, {100, kMaxLogical, kNodeB}, 50, HLC{101, 0, kNodeA}},
  };
  for (const auto& c : cases) {
    ManualClock clock(c.now);
    const auto got = HLC::merge(c.local, c.remote, kNodeA, clock);
    EXPECT_EQ(got, c.expected) << c.local.wall_time << "/" << c.local.logical << " + " << c.remote.wall_time << "/"
                               << c.remote.logical << " at " << c.now;
    if (got) {
      EXPECT_GT(*got, c.local);
      // The device id is left out here on purpose of the check: the result must pass the remote
      // stamp by wall time or counter, not by a tie-break between ids.
      EXPECT_TRUE(got->wall_time > c.remote.wall_time ||
                  (got->wall_time == c.remote.wall_time && got->logical > c.remote.logical));
    }
  }
  // A clock at the top of the range does not wrap the bound.
  ManualClock top(std::numeric_limits<std::uint64_t>::max() - 10);
  // Adding 300,000 to this clock in 64 bits would wrap round to 299,989, and a remote stamp just 5
  // ms ahead would then be refused.
  EXPECT_TRUE(
      HLC::merge({1, 0, kNodeA}, {std::numeric_limits<std::uint64_t>::max() - 5, 0, kNodeB}, kNodeA, top).has_value());
}

}  // namespace
}  // namespace vault_core::crdt
