/*
 * Pins how entry contents and single-field changes become CBOR bytes, how they are read back, and
 * how stamped writes to one field are merged. Expected bytes are written out by hand or joined
 * from shared pieces (keys, a name, one stamp), so a shift of a single byte fails a test. Writing
 * has one fixed form, while reading tolerates several others and refuses the rest with an exact
 * message. The merge tests rest on the order of stamps: wall time first, then the logical part,
 * then the device id.
 */
#include "core/vault/entry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "core/crdt/test_util.hpp"

namespace vault_core {
namespace {

using crdt::HLC;
using test::cat;
using test::hx;
using test::repeat;
using test::uuid_of;

// Both overloads copy into a plain vector, which gtest can compare with == and print on failure.
std::vector<std::uint8_t> vec(const platform::SecureBytes& s) { return {s.bytes().begin(), s.bytes().end()}; }
std::vector<std::uint8_t> vec(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

// Success gives "ok", so input that is wrongly accepted shows up as a text mismatch in the table
// tests and does not touch a missing error.
template <class T>
std::string error_text(const Result<T>& r) {
  return r.ok() ? "ok" : r.error().text();
}

// The wall time is above 32 bits, so CBOR writes it as 1b and eight bytes (00 00 01 8b cf e5 68
// 00). The logical part 0 fits in its head byte.
const HLC kStamp{1'700'000'000'000ULL, 0, uuid_of(0x11)};

// The stamp of the listed examples as CBOR (48 bytes).
const std::vector<std::uint8_t> kStampCbor = cat(
    {hx("a3 69 77 61 6c 6c 5f 74 69 6d 65 1b 00 00 01 8b cf e5 68 00 67 6c 6f 67 69 63 61 6c 00 69 64 65 76 69 63 65 5f 69 64 50"),
     repeat(0x11, 16)});
// A short CBOR text starts with 0x60 plus its length: "fields" has six bytes, so 66. The keys
// below follow the same rule, 65 for "value" and 63 for "hlc".
const std::vector<std::uint8_t> kFieldsKey = hx("66 666965 6c6473");
const std::vector<std::uint8_t> kValueKey = hx("65 76616c7565");
const std::vector<std::uint8_t> kHlcKey = hx("63 686c63");
const std::vector<std::uint8_t> kTitle = hx("65 7469746c65");

// {"fields": {<name>: <field map>}} with the given pieces.
std::vector<std::uint8_t> one_field(const std::vector<std::uint8_t>& name, const std::vector<std::uint8_t>& field_map) {
  // Both a1 heads announce exactly one pair, so field_map has to be one complete item or the bytes
  // fall out of step.
  return cat({hx("a1"), kFieldsKey, hx("a1"), name, field_map});
}

TEST(EntryContent, EncodesTheListedBytes) {
  EntryContent e;
  e.fields.emplace("title", FieldValue{field_bytes("abc"), kStamp});
  // The outer map with "fields", the name, the field map and "abc", followed by the stamp.
  const auto expected = cat({hx("a1 66 66 69 65 6c 64 73 a1 65 74 69 74 6c 65 a2 65 76 61 6c 75 65 43 61 62 63 63 68 6c 63"
                                "a3 69 77 61 6c 6c 5f 74 69 6d 65 1b 00 00 01 8b cf e5 68 00 67 6c 6f 67 69 63 61 6c 00"
                                "69 64 65 76 69 63 65 5f 69 64 50"),
                             repeat(0x11, 16)});
  // 30 bytes up to and including the key "hlc", then 56 for the stamp.
  ASSERT_EQ(expected.size(), 86u);
  auto bytes = e.to_bytes();
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(vec(*bytes), expected);

  auto back = EntryContent::from_bytes(expected);
  ASSERT_TRUE(back.ok()) << back.error().message();
  ASSERT_EQ(back->fields.size(), 1u);
  EXPECT_EQ(back->get_field_str("title"), "abc");
  EXPECT_EQ(back->fields.at("title").hlc, kStamp);
  EXPECT_EQ(*back, e);
  // Writing what was read gives the same bytes again, so a read and rewrite does not alter an
  // entry.
  EXPECT_EQ(vec(*back->to_bytes()), expected);

  // Content without fields still writes the "fields" key with an empty map (a0). The key has to be
  // there, as the reader refuses a bare a0.
  const auto empty = hx("a1 66 66 69 65 6c 64 73 a0");
  EXPECT_EQ(vec(*EntryContent{}.to_bytes()), empty);
  back = EntryContent::from_bytes(empty);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->fields.empty());
}

// Names are ordered byte by byte and not by length first: "ab" comes before "b". "Z" (5a) precedes
// "a" (61), and "é" (c3 a9) goes last.
TEST(EntryContent, FieldsEncodeInByteOrderOfTheirNames) {
  EntryContent e;
  for (const char* name : {"b", "a", "ab", "\xC3\xA9", "Z"}) e.fields.emplace(name, FieldValue{field_bytes("x"), kStamp});
  const auto bytes = vec(*e.to_bytes());
  auto back = EntryContent::from_bytes(bytes);
  ASSERT_TRUE(back.ok());
  std::vector<std::string> order;
  for (const auto& [name, fv] : back->fields) order.push_back(name);
  EXPECT_EQ(order, (std::vector<std::string>{"Z", "a", "ab", "b", "\xC3\xA9"}));
  // "a" is written before "b" in the bytes themselves.
  const auto pos = [&](std::string_view key) {
    const auto k = cat({hx("61"), test::text_bytes(key)});
    return std::search(bytes.begin(), bytes.end(), k.begin(), k.end()) - bytes.begin();
  };
  EXPECT_LT(pos("a"), pos("b"));
}

TEST(EntryContent, LenientReading) {
  // A well-formed field map with value "abc", reused wherever the oddity under test lies outside
  // the field.
  const auto field = cat({hx("a2"), kValueKey, hx("43 616263"), kHlcKey, kStampCbor});
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::string title;
  };
  // Each input departs from the writer's form in one way and still means title = "abc". In the
  // integer array, 18 61 18 62 18 63 are 97, 98 and 99. The chunked string 5f 41 61 42 6263 ff
  // joins "a" and "bc". Where the title occurs twice, the first value is "1" (41 31) and the later
  // one replaces it.
  const Case cases[] = {
      {"name given twice keeps the last",
       cat({hx("a1"), kFieldsKey, hx("a2"), kTitle, hx("a2"), kValueKey, hx("41 31"), kHlcKey, kStampCbor, kTitle, field}),
       "abc"},
      {"extra top-level key", cat({hx("a2 63 787878 f6"), kFieldsKey, hx("a1"), kTitle, field}), "abc"},
      {"extra key in a field", one_field(kTitle, cat({hx("a3"), kHlcKey, kStampCbor, hx("61 71 82 01 02"), kValueKey, hx("43 616263")})),
       "abc"},
      {"value as an array of small integers", one_field(kTitle, cat({hx("a2"), kValueKey, hx("83 18 61 18 62 18 63"), kHlcKey, kStampCbor})),
       "abc"},
      {"value as a chunked byte string", one_field(kTitle, cat({hx("a2"), kValueKey, hx("5f 41 61 42 6263 ff"), kHlcKey, kStampCbor})),
       "abc"},
      {"indefinite fields map", cat({hx("a1"), kFieldsKey, hx("bf"), kTitle, field, hx("ff")}), "abc"},
      {"chunked name", cat({hx("a1"), kFieldsKey, hx("a1 7f 62 7469 63 746c65 ff"), field}), "abc"},
  };
  for (const auto& c : cases) {
    auto e = EntryContent::from_bytes(c.bytes);
    ASSERT_TRUE(e.ok()) << c.what << ": " << e.error().message();
    // Unknown keys are skipped and do not turn up as fields.
    EXPECT_EQ(e->fields.size(), 1u) << c.what;
    EXPECT_EQ(e->get_field_str("title"), c.title) << c.what;
  }
}

// Repeating a field name is tolerated, but repeating a structural key such as "fields" or "value"
// is an error, as is leaving one out.
TEST(EntryContent, ReaderErrors) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  // Offsets in messages count from the start of the input. In the nesting case the outer map is
  // level 1 and the arrays start at byte 3, so levels 2 to 256 fill bytes 3 to 257 and byte 258
  // opens level 257. In the truncated case the head 66 promises six bytes but three follow, so
  // input ends at byte 5.
  const Case cases[] = {
      {"field without hlc", one_field(kTitle, cat({hx("a1"), kValueKey, hx("40")})), "entry decode: missing field `hlc`"},
      {"field without value", one_field(kTitle, cat({hx("a1"), kHlcKey, kStampCbor})), "entry decode: missing field `value`"},
      {"value twice", one_field(kTitle, cat({hx("a3"), kValueKey, hx("40"), kValueKey, hx("40"), kHlcKey, kStampCbor})),
       "entry decode: duplicate field `value`"},
      {"no fields", hx("a0"), "entry decode: missing field `fields`"},
      {"fields twice", cat({hx("a2"), kFieldsKey, hx("a0"), kFieldsKey, hx("a0")}), "entry decode: duplicate field `fields`"},
      {"fields an array", cat({hx("a1"), kFieldsKey, hx("80")}), "entry decode: invalid type: sequence, expected map"},
      {"name as bytes", cat({hx("a1"), kFieldsKey, hx("a1 41 61 a0")}), "entry decode: invalid type: bytes, expected string"},
      {"value as text", one_field(kTitle, cat({hx("a2"), kValueKey, hx("63 616263"), kHlcKey, kStampCbor})),
       "entry decode: invalid type: string, expected byte buffer"},
      {"value array with 256", one_field(kTitle, cat({hx("a2"), kValueKey, hx("81 19 0100"), kHlcKey, kStampCbor})),
       "entry decode: invalid value: integer `256`, expected u8"},
      {"field not a map", one_field(kTitle, hx("40")), "entry decode: invalid type: bytes, expected map"},
      {"15-byte device id",
       one_field(kTitle, cat({hx("a2"), kValueKey, hx("40"), kHlcKey,
                              hx("a3 69 77616c6c5f74696d65 01 67 6c6f676963616c 00 69 6465766963655f6964 4f"), repeat(0x11, 15)})),
       "entry decode: UUID parsing failed: invalid length: expected 16 bytes, found 15"},
      {"negative logical",
       one_field(kTitle, cat({hx("a2"), kValueKey, hx("40"), kHlcKey,
                              hx("a3 69 77616c6c5f74696d65 01 67 6c6f676963616c 20 69 6465766963655f6964 50"), repeat(0x11, 16)})),
       "entry decode: unexpected negative integer"},
      {"nesting past 256", cat({hx("a2 61 78"), test::nested_arrays(256), kFieldsKey, hx("a0")}),
       "entry decode: nesting deeper than 256 levels at byte 258"},
      {"not CBOR at all", hx("ff"), "entry decode: invalid type: break, expected map"},
      {"truncated", hx("a1 66 666965"), "entry decode: unexpected end of input at byte 5"},
  };
  for (const auto& c : cases) {
    auto e = EntryContent::from_bytes(c.bytes);
    // The whole text is compared, including the "entry decode: " prefix that tells these errors
    // from those of a delta.
    EXPECT_EQ(error_text(e), c.error) << c.what;
    if (!e.ok()) {
      EXPECT_EQ(e.error().kind(), ErrorKind::Serialization) << c.what;
    }
  }
}

TEST(EntryContent, Accessors) {
  EntryContent e;
  // ff fe is not UTF-8. The two text accessors therefore report nothing, while get_field still
  // hands out the raw bytes.
  e.fields.emplace("bin", FieldValue{field_bytes(hx("ff fe")), kStamp});
  e.fields.emplace("empty", FieldValue{FieldBytes{}, kStamp});
  e.fields.emplace("pw", FieldValue{field_bytes("s3cr\xC3\xA9t"), kStamp});

  EXPECT_EQ(e.get_field_str("bin"), std::nullopt);
  EXPECT_EQ(e.get_field_secret("bin").has_value(), false);
  ASSERT_TRUE(e.get_field("bin").has_value());
  EXPECT_EQ(vec(*e.get_field("bin")), hx("ff fe"));

  // An empty value is present and differs from a missing field, which gives nullopt at the end of
  // this test.
  EXPECT_EQ(e.get_field_str("empty"), std::string_view(""));
  ASSERT_TRUE(e.get_field_secret("empty").has_value());
  EXPECT_TRUE(e.get_field_secret("empty")->empty());

  EXPECT_EQ(e.get_field_str("pw"), "s3cr\xC3\xA9t");
  auto secret = e.get_field_secret("pw");
  ASSERT_TRUE(secret.has_value());
  EXPECT_EQ(vec(*secret), test::text_bytes("s3cr\xC3\xA9t"));
  EXPECT_NE(secret->data(), e.get_field("pw")->data());  // an owned copy

  EXPECT_EQ(e.get_field("missing"), std::nullopt);
  EXPECT_EQ(e.get_field_str("missing"), std::nullopt);
  EXPECT_FALSE(e.get_field_secret("missing").has_value());
}

// A write replaces the stored field only if its stamp is strictly greater. On an equal stamp the
// old value stays, so applying the same write twice changes nothing.
TEST(EntryContent, ApplyLww) {
  const codec::Uuid a = uuid_of(0x10), b_high = uuid_of(0x20), b_low = uuid_of(0x05);
  struct Case {
    const char* what;
    std::optional<HLC> stored;
    HLC incoming;
    bool stored_after;
  };
  // The first differing part decides: {199, 9} loses to {200, 0} despite the larger logical part,
  // whatever the device. The device id counts only when wall time and logical part are both equal.
  const Case cases[] = {
      {"absent field", std::nullopt, {100, 3, a}, true},
      {"equal stamp keeps what is stored", HLC{100, 3, a}, {100, 3, a}, false},
      {"higher logical", HLC{100, 3, a}, {100, 4, a}, true},
      {"higher wall time", HLC{100, 3, a}, {101, 0, a}, true},
      {"same parts, greater device", HLC{100, 3, a}, {100, 3, b_high}, true},
      {"same parts, smaller device", HLC{100, 3, a}, {100, 3, b_low}, false},
      {"earlier wall time, larger logical", HLC{200, 0, a}, {199, 9, b_high}, false},
      {"earlier wall time, smaller device", HLC{200, 0, a}, {199, 9, b_low}, false},
  };
  for (const auto& c : cases) {
    EntryContent e;
    if (c.stored) e.fields.emplace("f", FieldValue{field_bytes("old"), *c.stored});
    // The return value says whether the incoming write was stored.
    const bool stored = e.apply_lww("f", field_bytes("new"), c.incoming);
    EXPECT_EQ(stored, c.stored_after) << c.what;
    EXPECT_EQ(e.get_field_str("f"), c.stored_after ? "new" : "old") << c.what;
    // Value and stamp change together or not at all; a new value under an old stamp would lose
    // later merges it should win.
    EXPECT_EQ(e.fields.at("f").hlc, c.stored_after ? c.incoming : *c.stored) << c.what;
    EXPECT_EQ(e.fields.size(), 1u);
  }
}

// Devices may receive the same writes in different orders and still have to end up with equal
// content. Every order is tried, not a sample.
TEST(EntryContent, MergeResultDoesNotDependOnArrivalOrder) {
  const codec::Uuid a = uuid_of(0x01), b = uuid_of(0x02), c = uuid_of(0x03);
  struct Write {
    HLC stamp;
    const char* value;
  };
  // Equal wall times throughout the middle, so logical part and device decide.
  const std::vector<Write> writes = {
      {{100, 3, a}, "w1"}, {{100, 3, b}, "w2"}, {{100, 2, c}, "w3"}, {{99, 9, c}, "w4"}, {{100, 3, c}, "w5"}, {{101, 0, a}, "w6"},
  };
  // Among the first five the winner is "w5" {100, 3, c}, decided by device. With the sixth, "w6"
  // {101, 0, a} wins by wall time although its other parts are smaller.
  for (std::size_t n : {5u, 6u}) {  // without and with the single later wall time
    const std::vector<Write> set(writes.begin(), writes.begin() + static_cast<std::ptrdiff_t>(n));
    const auto winner = std::max_element(set.begin(), set.end(), [](const Write& x, const Write& y) { return x.stamp < y.stamp; });
    std::vector<std::size_t> order(n);
    // next_permutation visits all orders only when it starts from the sorted one, 0 to n-1.
    std::iota(order.begin(), order.end(), 0);
    std::size_t permutations = 0;
    do {
      EntryContent e;
      // An unrelated field with a very old stamp, to show that merging "f" leaves it alone.
      e.fields.emplace("other", FieldValue{field_bytes("keep"), {1, 0, a}});
      for (std::size_t i : order) e.apply_lww("f", field_bytes(set[i].value), set[i].stamp);
      ASSERT_EQ(e.get_field_str("f"), winner->value);
      ASSERT_EQ(e.fields.at("f").hlc, winner->stamp);
      ASSERT_EQ(e.get_field_str("other"), "keep");
      ++permutations;
    } while (std::next_permutation(order.begin(), order.end()));
    // 5! = 120 and 6! = 720, which confirms that no order was left out.
    EXPECT_EQ(permutations, n == 5 ? 120u : 720u);
  }
}

TEST(EntryContent, LatestStamp) {
  EntryContent e;
  // Without fields there is no stamp to give, and the caller needs another source for one.
  EXPECT_EQ(e.latest_hlc(), std::nullopt);
  // The largest logical parts and device ids sit on earlier wall times and have to lose. "b" and
  // "c" tie at {101, 0}, so device 01 beats 00.
  e.fields.emplace("a", FieldValue{field_bytes("1"), {100, 9, uuid_of(0xFF)}});
  e.fields.emplace("b", FieldValue{field_bytes("2"), {101, 0, uuid_of(0x00)}});
  e.fields.emplace("c", FieldValue{field_bytes("3"), {101, 0, uuid_of(0x01)}});
  e.fields.emplace("d", FieldValue{field_bytes("4"), {99, 50, uuid_of(0xFF)}});
  EXPECT_EQ(e.latest_hlc(), (HLC{101, 0, uuid_of(0x01)}));
}

TEST(FieldDelta, EncodesTheListedBytesAndReadsBack) {
  // A delta holds name and value but no stamp; decoding one yields nothing to compare in a merge
  // by itself.
  const FieldDelta d{"title", field_bytes("abc")};
  const auto expected = hx("a2 69 66 69 65 6c 64 5f 6b 65 79 65 74 69 74 6c 65 65 76 61 6c 75 65 43 61 62 63");
  // 1 for the map head, 10 for "field_key", 6 for "title", 6 for "value" and 4 for "abc".
  ASSERT_EQ(expected.size(), 27u);
  EXPECT_EQ(vec(*d.to_bytes()), expected);
  auto back = FieldDelta::from_bytes(expected);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->field_key, "title");
  EXPECT_EQ(vec(back->value), test::text_bytes("abc"));
  EXPECT_EQ(*back, d);
}

// Both keys are required and neither may repeat, as with the fields of an entry; the prefix is
// "delta decode: " here.
TEST(FieldDelta, ReaderErrors) {
  const auto key = hx("69 6669656c645f6b6579");
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  // In the UTF-8 case the map head is byte 0, the key takes bytes 1 to 10 and the text head is
  // byte 11, so the bad text starts at byte 12.
  const Case cases[] = {
      {"no field_key", cat({hx("a1"), kValueKey, hx("43 616263")}), "delta decode: missing field `field_key`"},
      {"no value", cat({hx("a1"), key, kTitle}), "delta decode: missing field `value`"},
      {"field_key twice", cat({hx("a3"), key, kTitle, key, kTitle, kValueKey, hx("40")}), "delta decode: duplicate field `field_key`"},
      {"field_key as bytes", cat({hx("a2"), key, hx("41 61"), kValueKey, hx("40")}),
       "delta decode: invalid type: bytes, expected string"},
      {"value as null", cat({hx("a2"), key, kTitle, kValueKey, hx("f6")}), "delta decode: invalid type: null, expected byte buffer"},
      {"field_key not UTF-8", cat({hx("a2"), key, hx("62 fffe"), kValueKey, hx("40")}),
       "delta decode: invalid UTF-8 in text string at byte 12"},
      {"not a map", hx("40"), "delta decode: invalid type: bytes, expected map"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(FieldDelta::from_bytes(c.bytes)), c.error) << c.what;
}

}  // namespace
}  // namespace vault_core
