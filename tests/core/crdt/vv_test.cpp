/*
 * Checks a map from device id to the highest sequence number known for it: its CBOR bytes,
 * merging, comparison and the list of what another side lacks. Throughout the comparisons, a
 * device that is absent counts as 0. Vectors are built with the vv helper from the four ids below,
 * and from_bytes puts its own prefix before reader messages, which the error table includes.
 */
#include "core/crdt/vv.hpp"

#include <gtest/gtest.h>

#include "core/crdt/test_util.hpp"

namespace vault_core::crdt {
namespace {

using test::cat;
using test::hx;
using test::repeat;
using test::uuid_of;

// The ids rise from kA to kD, so expected lists can be written in id order.
const codec::Uuid kA = uuid_of(0x0A);
const codec::Uuid kB = uuid_of(0x0B);
const codec::Uuid kC = uuid_of(0x0C);
const codec::Uuid kD = uuid_of(0x0D);

// The key in each pair is const to match the element type of a standard map, so the list can
// initialise the entries directly.
VersionVector vv(std::initializer_list<std::pair<const codec::Uuid, std::uint64_t>> e) { return VersionVector{e}; }

const std::vector<std::uint8_t> kEntriesKey = hx("67 656e7472696573");

// Device 0x22 is given first but 0x11 is written first, so equal vectors give equal bytes however
// they were filled. The size is 10 for the outer map, key and inner header, then 17 + 1 for the
// value 5 and 17 + 3 for 300, which is 48.
TEST(VersionVector, EncodesTheListedBytes) {
  const VersionVector two = vv({{uuid_of(0x22), 300}, {uuid_of(0x11), 5}});
  const auto expected = cat({hx("a1 67 65 6e 74 72 69 65 73 a2 50"), repeat(0x11, 16), hx("05 50"), repeat(0x22, 16),
                             hx("19 01 2c")});
  ASSERT_EQ(expected.size(), 48u);
  EXPECT_EQ(two.to_bytes(), expected);
  auto back = VersionVector::from_bytes(expected);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, two);

  const auto empty = hx("a1 67 65 6e 74 72 69 65 73 a0");
  // An empty vector still writes its key with an empty map (0xa0). Leaving the key out is an error
  // when reading.
  EXPECT_EQ(VersionVector{}.to_bytes(), empty);
  back = VersionVector::from_bytes(empty);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->entries.empty());
}

TEST(VersionVector, WritesAndReadsInsideALargerRecord) {
  const VersionVector v = vv({{kA, 1}, {kB, 0}});
  codec::CborWriter w;
  w.begin_array(3);
  w.write_uint(7);
  v.write(w);
  w.write_uint(8);
  const auto bytes = w.take();
  // The array header and the 7 take one byte each, and so does the 8 at the end. What lies between
  // must be the same bytes that to_bytes gives.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 2, bytes.end() - 1), v.to_bytes());

  codec::CborReader r(bytes);
  auto arr = r.enter_array();
  ASSERT_TRUE(arr.ok());
  // The reader has to be moved on with next before each element is read.
  ASSERT_TRUE(r.next(*arr).ok());
  ASSERT_EQ(r.read_u64().value(), 7u);
  ASSERT_TRUE(r.next(*arr).ok());
  auto back = VersionVector::read(r);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, v);
  ASSERT_TRUE(r.next(*arr).ok());
  // Reading the 8 proves that the vector's reader stopped right after its own value.
  EXPECT_EQ(r.read_u64().value(), 8u);
}

TEST(VersionVector, Reading) {
  // A device named twice keeps the later value; an indefinite inner map is fine; unknown keys
  // are skipped.
  const auto twice = cat({hx("a2 61 7a 80"), kEntriesKey, hx("bf 50"), repeat(0x0A, 16), hx("01 50"), repeat(0x0A, 16),
                          hx("07 ff")});
  auto v = VersionVector::from_bytes(twice);
  ASSERT_TRUE(v.ok()) << v.error().message;
  EXPECT_EQ(*v, vv({{kA, 7}}));

  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  // Each message carries the prefix, even for empty input, which fails at byte 0.
  const Case cases[] = {
      {"15-byte key", cat({hx("a1"), kEntriesKey, hx("a1 4f"), repeat(0x0A, 15), hx("01")}),
       "VV deserialization: UUID parsing failed: invalid length: expected 16 bytes, found 15"},
      {"text key", cat({hx("a1"), kEntriesKey, hx("a1 61 61 01")}),
       "VV deserialization: invalid type: string, expected bytes"},
      {"no entries", hx("a1 61 78 a0"), "VV deserialization: missing field `entries`"},
      {"entries twice", cat({hx("a2"), kEntriesKey, hx("a0"), kEntriesKey, hx("a0")}),
       "VV deserialization: duplicate field `entries`"},
      {"entries an array", cat({hx("a1"), kEntriesKey, hx("80")}),
       "VV deserialization: invalid type: sequence, expected map"},
      {"negative seq", cat({hx("a1"), kEntriesKey, hx("a1 50"), repeat(0x0A, 16), hx("20")}),
       "VV deserialization: unexpected negative integer"},
      {"null seq", cat({hx("a1"), kEntriesKey, hx("a1 50"), repeat(0x0A, 16), hx("f6")}),
       "VV deserialization: invalid type: null, expected integer"},
      {"not a map", hx("80"), "VV deserialization: invalid type: sequence, expected map"},
      {"empty input", {}, "VV deserialization: unexpected end of input at byte 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(test::error_of(VersionVector::from_bytes(c.bytes)), c.error) << c.what;
}

// Merging keeps the larger number for each device and takes over devices known to one side only.
TEST(VersionVector, Merge) {
  VersionVector b = vv({{kB, 1}});
  b.merge(vv({{kA, 3}}));
  EXPECT_EQ(b, vv({{kA, 3}, {kB, 1}}));

  VersionVector empty;
  empty.merge(vv({{kA, 0}}));
  // A device with the number 0 is kept as an entry, so this vector is not equal to an empty one,
  // and its bytes grow from 10 to 28.
  EXPECT_EQ(empty, vv({{kA, 0}}));
  EXPECT_EQ(empty.to_bytes().size(), 10u + 1 + 16 + 1);

  VersionVector mixed = vv({{kA, 5}, {kB, 2}, {kC, 4}});
  mixed.merge(vv({{kA, 3}, {kB, 6}, {kD, 1}}));
  // kA keeps 5 over 3, kB rises from 2 to 6, kC stays from the left side and kD comes from the
  // right.
  EXPECT_EQ(mixed, vv({{kA, 5}, {kB, 6}, {kC, 4}, {kD, 1}}));
}

// One vector dominates another if it is at least as high for each device the other lists. Equal
// vectors dominate each other, an unknown device at 0 does no harm, and at 1 it is enough to fail.
TEST(VersionVector, Dominates) {
  struct Case {
    VersionVector mine, theirs;
    bool expected;
  };
  const Case cases[] = {
      {vv({}), vv({}), true},
      {vv({{kA, 1}}), vv({}), true},
      {vv({}), vv({{kD, 0}}), true},
      {vv({}), vv({{kD, 1}}), false},
      {vv({{kA, 3}, {kB, 2}}), vv({{kA, 3}, {kB, 2}}), true},
      {vv({{kA, 3}, {kB, 2}}), vv({{kA, 3}}), true},
      {vv({{kA, 3}}), vv({{kA, 3}, {kB, 2}}), false},
      {vv({{kA, 3}, {kB, 2}}), vv({{kA, 4}}), false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(cases[i].mine.dominates(cases[i].theirs), cases[i].expected) << i;
}

// Lists the devices where this vector is ahead, each with the number the other side has reached,
// so sending can go on from there.
TEST(VersionVector, MissingFrom) {
  using Missing = std::vector<std::pair<codec::Uuid, std::uint64_t>>;
  const VersionVector mine = vv({{kB, 2}, {kA, 5}});
  // kA is at 5 against 3, which gives {kA, 3}. kB is unknown to the other side, which gives {kB,
  // 0}. kC is left out because this vector has nothing for it.
  EXPECT_EQ(mine.missing_from(vv({{kA, 3}, {kC, 9}})), (Missing{{kA, 3}, {kB, 0}}));
  EXPECT_EQ(mine.missing_from(mine), Missing{});
  EXPECT_EQ(mine.missing_from(vv({{kA, 9}, {kB, 9}})), Missing{});
  EXPECT_EQ(vv({}).missing_from(mine), Missing{});
}

}  // namespace
}  // namespace vault_core::crdt
