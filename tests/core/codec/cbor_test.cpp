/*
 * Checks the CBOR writer byte for byte, then the reader that walks over an input, then the record
 * reader built on top of it. The reader is a cursor: a successful read leaves it at the next item,
 * so many tests make several reads in a row and finish by checking the position and the nesting
 * depth. Failures are compared by their full text, which makes wording and byte offsets part of
 * the contract. Small helpers turn spaced hex into bytes and results into a comparable string.
 */
#include "core/codec/cbor.hpp"

#include <gtest/gtest.h>

#include <map>

#include "core/codec/hex.hpp"

namespace vault_core::codec {
namespace {

// Hex with blanks allowed, for readable byte vectors.
std::vector<std::uint8_t> hx(std::string_view text) {
  std::string compact;
  for (char c : text)
    if (c != ' ') compact.push_back(c);
  auto v = hex_decode(compact);
  // A typo in a hex literal marks the test as failed, but the run goes on with an empty vector.
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(std::vector<std::uint8_t>{});
}

std::vector<std::uint8_t> repeat(std::uint8_t b, std::size_t n) { return std::vector<std::uint8_t>(n, b); }

std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Uuid uuid_of(std::uint8_t b) {
  Uuid u;
  u.bytes.fill(b);
  return u;
}

// Success becomes "ok", so a table can hold good and bad rows in one error column. This overload
// takes the status that carries no value; the template below takes results that do.
std::string error_of(const DecodeStatus& s) { return s.ok() ? "ok" : s.error().message; }
template <class T>
std::string error_of(const Decoded<T>& d) {
  return d.ok() ? "ok" : d.error().message;
}

// ---------------------------------------------------------------- writer

TEST(CborWriter, HeadsTakeTheirShortestForm) {
  struct Case {
    std::uint64_t value;
    const char* hex;
  };
  // The rows sit on both sides of each size step: up to 23 the value fits in the head byte, then
  // it takes one, two, four or eight more bytes.
  const Case cases[] = {
      {0, "00"},
      {23, "17"},
      {24, "1818"},
      {255, "18ff"},
      {256, "190100"},
      {65535, "19ffff"},
      {65536, "1a00010000"},
      {4294967295u, "1affffffff"},
      {4294967296u, "1b0000000100000000"},
      {UINT64_MAX, "1bffffffffffffffff"},
  };
  for (const auto& c : cases) {
    CborWriter w;
    w.write_uint(c.value);
    EXPECT_EQ(hex_lower(w.bytes()), c.hex) << c.value;
    // The same head rule applies to lengths and counts.
    CborWriter m;
    m.begin_map(c.value);
    // The top three bits hold the major type, and 5 is a map. Starting a map writes just the head,
    // so even a count of UINT64_MAX costs nine bytes and no entries are needed for this check.
    EXPECT_EQ(m.bytes()[0] >> 5, 5);
    EXPECT_EQ(m.size(), w.size());
  }
}

TEST(CborWriter, EveryItemKind) {
  CborWriter w;
  // CBOR stores a negative n as -1 - n: -1 becomes 0 (20), -24 becomes 23 (37), and -25 becomes
  // 24, the first to need an extra byte (3818). INT64_MIN becomes 2^63 - 1.
  w.write_int(-1);
  w.write_int(-24);
  w.write_int(-25);
  w.write_int(INT64_MIN);
  // Takes the stored argument rather than the number itself, so 0 gives the same byte as writing
  // -1.
  w.write_negative(0);
  w.write_int(10);
  w.write_bytes(hx("0102"));
  w.write_text("ab");
  w.write_bytes(repeat(7, 24));
  // The count covers the null and the false that follow; the true and the later items stand
  // outside the array.
  w.begin_array(2);
  w.write_null();
  w.write_bool(false);
  w.write_bool(true);
  // Writes an array of integers, not a byte string, so 0x18 and 0xff take two bytes each while
  // 0x00 and 0x17 take one.
  w.write_byte_array(hx("00 17 18 ff"));
  w.write_raw(hx("a0"));
  EXPECT_EQ(hex_lower(w.bytes()),
            "20" "37" "3818" "3b7fffffffffffffff" "20" "0a" "420102" "626162" "5818" + hex_lower(repeat(7, 24)) +
                "82" "f6" "f4" "f5" "84" "00" "17" "1818" "18ff" "a0");
  // Taking the bytes out leaves the writer empty.
  auto taken = w.take();
  EXPECT_EQ(taken.size(), 59u);
  EXPECT_EQ(w.size(), 0u);
}

// The replicated records are plain sequences of these calls: the HLC and version vector
// examples come out byte for byte.
TEST(CborWriter, ProducesTheClockAndVersionVectorRecords) {
  CborWriter hlc;
  hlc.begin_map(3);
  hlc.write_text("wall_time");
  // The value is above 2^32, so it takes the eight-byte form, 1B and eight bytes.
  hlc.write_uint(1'700'000'000'000);
  hlc.write_text("logical");
  hlc.write_uint(5);
  hlc.write_text("device_id");
  hlc.write_uuid(uuid_of(0x11));
  EXPECT_EQ(hlc.bytes(), cat({hx("A3 69 77 61 6C 6C 5F 74 69 6D 65 1B 00 00 01 8B CF E5 68 00 67 6C 6F 67 69 63 61 6C 05 "
                                 "69 64 65 76 69 63 65 5F 69 64 50"),
                              repeat(0x11, 16)}));
  EXPECT_EQ(hlc.size(), 56u);

  CborWriter vv;
  // Maps nest simply by starting the inner one where the value belongs; nothing closes them,
  // because the counts alone mark their ends. The caller therefore has to write exactly as many
  // pairs as it announced.
  vv.begin_map(1);
  vv.write_text("entries");
  vv.begin_map(2);
  vv.write_uuid(uuid_of(0x11));
  vv.write_uint(5);
  vv.write_uuid(uuid_of(0x22));
  vv.write_uint(300);
  EXPECT_EQ(vv.bytes(), cat({hx("A1 67 65 6E 74 72 69 65 73 A2 50"), repeat(0x11, 16), hx("05 50"), repeat(0x22, 16),
                             hx("19 01 2C")}));
  EXPECT_EQ(vv.size(), 48u);

  // With no entries the key is still written, followed by an empty map.
  CborWriter empty;
  empty.begin_map(1);
  empty.write_text("entries");
  empty.begin_map(0);
  EXPECT_EQ(empty.bytes(), hx("A1 67 65 6E 74 72 69 65 73 A0"));
}

// ---------------------------------------------------------------- reader: scalars

TEST(CborReader, UnsignedIntegersInAnyHeadLengthOrAsBignum) {
  struct Case {
    const char* hex;
    std::uint64_t value;
  };
  // The reader is more lenient than the writer: longer heads than needed are accepted, and so is
  // tag 2 over a byte string, read as a big-endian number. In the chunked row the chunks 01 and 0f
  // join to 0x010f, and the last ff is the break.
  const Case cases[] = {
      {"05", 5},
      {"1805", 5},
      {"190005", 5},
      {"1a00000005", 5},
      {"1b0000000000000005", 5},
      {"c24105", 5},                              // tag 2 over one byte
      {"c240", 0},                               // empty bignum is zero
      {"c250 0000000000000000 ffffffffffffffff", UINT64_MAX},  // 16 bytes, leading zeros
      {"c25f4101410fff", 0x010f},                 // bignum over a chunked byte string
      {"d9d9f7 c0 1b0000000000000007", 7},        // other tags are skipped
  };
  for (const auto& c : cases) {
    auto bytes = hx(c.hex);
    CborReader r(bytes);
    auto v = r.read_u64();
    ASSERT_TRUE(v.ok()) << c.hex << ": " << error_of(v);
    EXPECT_EQ(*v, c.value) << c.hex;
    // Being at the end shows that tags, leading zeros and the closing break were all consumed with
    // the number.
    EXPECT_TRUE(r.at_end()) << c.hex;
  }
}

TEST(CborReader, IntegerFailures) {
  struct Case {
    const char* hex;
    int width;  // 64, 32 or 8
    const char* error;
  };
  // A bignum is limited by length as well as value: nine bytes holding 2^64 are too large, and so
  // are seventeen bytes that hold just 1. Tag 3 marks a negative bignum and is refused as
  // negative. Tag 2 must be followed by bytes, so a plain integer after it is a type error. Values
  // that fit 64 bits but not the narrower width are named in the text.
  const Case cases[] = {
      {"20", 64, "unexpected negative integer"},
      {"3bffffffffffffffff", 64, "unexpected negative integer"},
      {"c34100", 64, "unexpected negative integer"},
      {"c249 010000000000000000", 64, "integer too large"},
      {"c251 0000000000000000000000000000000001", 64, "integer too large"},  // 17 bytes
      {"1b0000000100000000", 32, "invalid value: integer `4294967296`, expected u32"},
      {"c245 0100000000", 32, "invalid value: integer `4294967296`, expected u32"},
      {"1a ffffffff", 32, "ok"},
      {"190100", 8, "invalid value: integer `256`, expected u8"},
      {"18ff", 8, "ok"},
      {"6161", 64, "invalid type: string, expected integer"},
      {"c2 01", 64, "invalid type: integer `1`, expected bytes"},
      {"f6", 32, "invalid type: null, expected integer"},
  };
  for (const auto& c : cases) {
    auto bytes = hx(c.hex);
    CborReader r(bytes);
    std::string got = c.width == 64 ? error_of(r.read_u64()) : c.width == 32 ? error_of(r.read_u32()) : error_of(r.read_u8());
    EXPECT_EQ(got, c.error) << c.hex;
  }
}

TEST(CborReader, SignedIntegers) {
  struct Case {
    const char* hex;
    std::int64_t value;
    const char* error;
  };
  // The argument 2^63 - 1 is the limit for both signs, since -1 - (2^63 - 1) is exactly INT64_MIN.
  // One more is too large in either direction. The value column is not compared in rows that
  // expect an error.
  const Case cases[] = {
      {"20", -1, "ok"},
      {"08", 8, "ok"},
      {"1b7fffffffffffffff", INT64_MAX, "ok"},
      {"3b7fffffffffffffff", INT64_MIN, "ok"},
      {"1b8000000000000000", 0, "integer too large"},
      {"3b8000000000000000", 0, "integer too large"},
      {"f5", 0, "invalid type: boolean `true`, expected integer"},
  };
  for (const auto& c : cases) {
    auto bytes = hx(c.hex);
    CborReader r(bytes);
    auto v = r.read_i64();
    EXPECT_EQ(error_of(v), c.error) << c.hex;
    if (v.ok()) {
      EXPECT_EQ(*v, c.value) << c.hex;
    }
  }
}

TEST(CborReader, FoundItemsAreNamedInInvalidTypeTexts) {
  struct Case {
    const char* hex;
    const char* found;
  };
  // Asking for text makes each of these items the wrong type, so the message has to name what was
  // found. Whole floats keep their ".0" to stand apart from integers, and the most negative
  // integer, -2^64, is printed in full although no 64-bit type holds it. A lone break is a wrong
  // type here, whereas skipping over it reports malformed input.
  const Case cases[] = {
      {"05", "integer `5`"},
      {"25", "integer `-6`"},
      {"3bffffffffffffffff", "integer `-18446744073709551616`"},
      {"4161", "bytes"},
      {"5f ff", "bytes"},
      {"80", "sequence"},
      {"a0", "map"},
      {"f4", "boolean `false`"},
      {"f5", "boolean `true`"},
      {"f6", "null"},
      {"f7", "undefined"},
      {"e0", "simple"},
      {"f820", "simple"},
      {"f93e00", "floating point `1.5`"},
      {"fa3fc00000", "floating point `1.5`"},
      {"fb3ff0000000000000", "floating point `1.0`"},
      {"f97c00", "floating point `inf`"},
      {"f97e00", "floating point `NaN`"},
      {"fbc010000000000000", "floating point `-4.0`"},
      {"ff", "break"},
      {"c1 05", "integer `5`"},  // the tag is skipped before the item is looked at
  };
  for (const auto& c : cases) {
    auto bytes = hx(c.hex);
    CborReader r(bytes);
    EXPECT_EQ(error_of(r.read_text()), std::string("invalid type: ") + c.found + ", expected string") << c.hex;
  }
  auto s = hx("6161");
  CborReader r(s);
  EXPECT_EQ(error_of(r.read_bytes()), "invalid type: string, expected byte buffer");
}

TEST(CborReader, BoolNullAndOptional) {
  auto bytes = hx("f5 f4 c0f6 f7 01 01");
  CborReader r(bytes);
  EXPECT_EQ(*r.read_bool(), true);
  EXPECT_EQ(*r.read_bool(), false);
  // A tagged null counts as absent, and so does undefined in the next read. The item must be
  // consumed in both cases, or the reads after it would start at the wrong place.
  auto a = r.read_optional([&] { return r.read_u64(); });
  ASSERT_TRUE(a.ok());
  EXPECT_FALSE(a->has_value());
  auto b = r.read_optional([&] { return r.read_u64(); });
  ASSERT_TRUE(b.ok());
  EXPECT_FALSE(b->has_value());
  auto c = r.read_optional([&] { return r.read_u64(); });
  ASSERT_TRUE(c.ok());
  // The outer dereference opens the decode result, the inner one the optional inside it.
  EXPECT_EQ(**c, 1u);
  EXPECT_EQ(error_of(r.read_bool()), "expected bool");
}

// ---------------------------------------------------------------- reader: strings and bytes

TEST(CborReader, StringsDefiniteAndChunked) {
  struct Case {
    const char* hex;
    const char* text;
  };
  // The chunks of an indefinite string are joined, so "ab" and "c" read as "abc"; a break straight
  // after the head gives an empty string. The last row is one two-byte character, as the length
  // counts bytes.
  const Case cases[] = {
      {"60", ""},
      {"63616263", "abc"},
      {"7f 626162 6163 ff", "abc"},
      {"7f ff", ""},
      {"62c3a9", "\xc3\xa9"},
  };
  for (const auto& c : cases) {
    auto bytes = hx(c.hex);
    CborReader r(bytes);
    auto t = r.read_text();
    ASSERT_TRUE(t.ok()) << c.hex << ": " << error_of(t);
    EXPECT_EQ(*t, c.text);
    EXPECT_TRUE(r.at_end());
  }
}

TEST(CborReader, ByteFieldsTakeStringsChunksOrArraysOfSmallIntegers) {
  struct Case {
    const char* hex;
    const char* bytes;  // hex of the result, or the error
    bool ok;
  };
  // An array stands for bytes if its elements fit in a byte, so 256 and -1 are refused with the
  // integer errors. Chunks must be definite byte strings: a text chunk or a nested indefinite
  // string is malformed, reported at the offset where the chunk starts.
  const Case cases[] = {
      {"43010203", "010203", true},
      {"5f 420102 4103 ff", "010203", true},
      {"83 01 02 03", "010203", true},
      {"9f 01 1818 18ff ff", "0118ff", true},
      {"80", "", true},
      {"82 01 190100", "invalid value: integer `256`, expected u8", false},
      {"82 01 20", "unexpected negative integer", false},
      {"a0", "invalid type: map, expected byte buffer", false},
      {"5f 6161 ff", "malformed CBOR at byte 1: invalid chunk in indefinite-length string", false},
      {"5f 5f ff ff", "malformed CBOR at byte 1: invalid chunk in indefinite-length string", false},
  };
  for (const auto& c : cases) {
    auto bytes = hx(c.hex);
    CborReader r(bytes);
    auto v = r.read_bytes();
    if (c.ok) {
      ASSERT_TRUE(v.ok()) << c.hex << ": " << error_of(v);
      EXPECT_EQ(hex_lower(*v), c.bytes) << c.hex;
      EXPECT_TRUE(r.at_end());
      // The array form enters a container, which has to be closed again before the read returns.
      EXPECT_EQ(r.depth(), 0u);
    } else {
      EXPECT_EQ(error_of(v), c.bytes) << c.hex;
    }
  }
  // A plain byte string reader does not take the array form.
  auto arr = hx("8101");
  CborReader r(arr);
  EXPECT_EQ(error_of(r.read_byte_string()), "invalid type: sequence, expected bytes");
}

TEST(CborReader, FixedByteArrays) {
  std::array<std::uint8_t, 4> out{};
  auto good = hx("84 00 17 1818 18ff");
  CborReader r(good);
  ASSERT_TRUE(r.read_byte_array(out).ok());
  EXPECT_EQ(hex_lower(out), "001718ff");

  // The target's size fixes the length, so three elements for four places is an error and not a
  // partial fill.
  auto short_one = hx("83 00 01 02");
  CborReader s(short_one);
  EXPECT_EQ(error_of(s.read_byte_array(out)), "invalid length 3, expected an array of length 4");
}

TEST(CborReader, Uuids) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* error;
  };
  // A definite byte string of up to 4096 bytes (0x1000) is read, and then its length is judged. A
  // longer or chunked one is refused earlier as a wrong type, so the text says bytes twice. The
  // array form that general byte fields accept is not taken for a UUID.
  const Case cases[] = {
      {cat({hx("50"), repeat(0x11, 16)}), "ok"},
      {cat({hx("c6 50"), repeat(0x11, 16)}), "ok"},
      {cat({hx("4f"), repeat(0x11, 15)}), "UUID parsing failed: invalid length: expected 16 bytes, found 15"},
      {cat({hx("51"), repeat(0x11, 17)}), "UUID parsing failed: invalid length: expected 16 bytes, found 17"},
      {cat({hx("591000"), repeat(0x11, 4096)}), "UUID parsing failed: invalid length: expected 16 bytes, found 4096"},
      {cat({hx("591001"), repeat(0x11, 4097)}), "invalid type: bytes, expected bytes"},
      {cat({hx("5f 50"), repeat(0x11, 16), hx("ff")}), "invalid type: bytes, expected bytes"},
      {cat({hx("90"), repeat(0x01, 16)}), "invalid type: sequence, expected bytes"},
      {hx("6161"), "invalid type: string, expected bytes"},
  };
  for (const auto& c : cases) {
    CborReader r(c.bytes);
    auto u = r.read_uuid();
    EXPECT_EQ(error_of(u), c.error);
    if (u.ok()) {
      EXPECT_EQ(*u, uuid_of(0x11));
    }
  }
}

TEST(CborReader, RecordKeys) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* error;
  };
  // Keys may be text or byte strings but must be definite and at most 4096 bytes long. Text keys
  // are also checked as UTF-8: c3 announces a second byte of 80 to bf, and 28 is not one.
  const Case cases[] = {
      {hx("6161"), "ok"},
      {hx("4161"), "ok"},
      {cat({hx("791000"), repeat('a', 4096)}), "ok"},
      {cat({hx("791001"), repeat('a', 4097)}), "invalid type: string, expected str or bytes"},
      {hx("7f 6161 ff"), "invalid type: string, expected str or bytes"},
      {hx("01"), "invalid type: integer `1`, expected str or bytes"},
      {hx("62 c328"), "invalid UTF-8 in text string at byte 1"},
  };
  for (const auto& c : cases) {
    CborReader r(c.bytes);
    EXPECT_EQ(error_of(r.read_key()), c.error);
  }
}

// ---------------------------------------------------------------- reader: malformed input

TEST(CborReader, MalformedInput) {
  struct Case {
    const char* hex;
    const char* error;
  };
  // Running out of input reports the input's length as the offset, while the other errors point at
  // the offending head or character. A break is valid only where an indefinite container could
  // end, so it fails at the top level and inside a definite array. The simple value 24 may not be
  // written in the two-byte form, and eda080 encodes a surrogate, which UTF-8 forbids.
  const Case cases[] = {
      {"", "unexpected end of input at byte 0"},
      {"18", "unexpected end of input at byte 1"},
      {"1b000000", "unexpected end of input at byte 4"},
      {"43 0102", "unexpected end of input at byte 3"},
      {"82 01", "unexpected end of input at byte 2"},
      {"bf 6161 01", "unexpected end of input at byte 4"},
      {"5f 4101", "unexpected end of input at byte 3"},
      {"c2", "unexpected end of input at byte 1"},
      {"1c", "malformed CBOR at byte 0: reserved additional information"},
      {"82 01 fe", "malformed CBOR at byte 2: reserved additional information"},
      {"1f", "malformed CBOR at byte 0: indefinite length on a non-container"},
      {"df", "malformed CBOR at byte 0: indefinite length on a non-container"},
      {"f818", "malformed CBOR at byte 0: invalid simple value"},
      {"ff", "malformed CBOR at byte 0: unexpected break"},
      {"81 ff", "malformed CBOR at byte 1: unexpected break"},
      {"62 c328", "invalid UTF-8 in text string at byte 1"},
      {"7f 61c3 6128 ff", "invalid UTF-8 in text string at byte 2"},  // a code point may not span chunks
      {"64 eda080 00", "invalid UTF-8 in text string at byte 1"},
  };
  for (const auto& c : cases) {
    auto bytes = hx(c.hex);
    CborReader r(bytes);
    // Skipping yields no value but still checks the whole item, including the UTF-8 of its
    // strings.
    EXPECT_EQ(error_of(r.skip()), c.error) << c.hex;
  }
}

TEST(CborReader, NestingIsLimitedTo256Levels) {
  // Definite arrays: [[[...[]...]]].
  for (std::size_t levels : {std::size_t{256}, std::size_t{257}}) {
    // All heads but the last open an array of one, and the last is an empty array that counts as a
    // level too. With 257 levels the head that goes too deep is at index 256.
    std::vector<std::uint8_t> in(levels, 0x81);
    in.back() = 0x80;
    CborReader r(in);
    auto s = r.skip();
    if (levels == 256) {
      EXPECT_TRUE(s.ok()) << error_of(s);
      EXPECT_TRUE(r.at_end());
      EXPECT_EQ(r.depth(), 0u);
    } else {
      EXPECT_EQ(error_of(s), "nesting deeper than 256 levels at byte 256");
    }
  }
  // Indefinite maps count the same: each the value of the key 0 in its parent.
  for (std::size_t levels : {std::size_t{256}, std::size_t{257}}) {
    // A level takes two bytes here, the map head and the key, so level 257 begins at 2 * 256 =
    // 512. The innermost map stays empty, and one break per level closes them all.
    std::vector<std::uint8_t> in;
    for (std::size_t i = 0; i < levels; ++i) {
      in.push_back(0xbf);
      if (i + 1 < levels) in.push_back(0x00);
    }
    in.insert(in.end(), levels, 0xff);
    CborReader r(in);
    auto s = r.skip();
    if (levels == 256)
      EXPECT_TRUE(s.ok()) << error_of(s);
    else
      EXPECT_EQ(error_of(s), "nesting deeper than 256 levels at byte 512");
  }
}

// ---------------------------------------------------------------- reader: containers

TEST(CborReader, ContainersDefiniteAndIndefinite) {
  for (const char* hex : {"83 01 02 03", "9f 01 02 03 ff", "c1 9f 01 c2 4102 03 ff"}) {
    auto bytes = hx(hex);
    CborReader r(bytes);
    auto c = r.enter_array();
    ASSERT_TRUE(c.ok()) << hex;
    std::vector<std::uint64_t> got;
    // The loop a caller must use: ask whether another element follows, then read exactly one. When
    // the answer is no, the container has been closed and an indefinite one's break consumed,
    // which the depth and end checks after the loop confirm.
    for (;;) {
      auto more = r.next(*c);
      ASSERT_TRUE(more.ok()) << hex;
      if (!*more) break;
      got.push_back(*r.read_u64());
    }
    EXPECT_EQ(got, (std::vector<std::uint64_t>{1, 2, 3})) << hex;
    EXPECT_EQ(r.depth(), 0u);
    EXPECT_TRUE(r.at_end());
  }
  auto m = hx("a0");
  CborReader r(m);
  EXPECT_EQ(error_of(r.enter_array()), "invalid type: map, expected array");
}

TEST(CborReader, TagsCanBeSeenAndRawItemsTaken) {
  auto bytes = hx("c2 4101 d818 a1 6161 82 01 02 07");
  CborReader r(bytes);
  // Tags are normally skipped, so a caller that cares must ask first. Asking again finds no tag
  // and leaves the byte string in place to be read.
  EXPECT_EQ(*r.read_tag(), std::optional<std::uint64_t>(2));
  EXPECT_EQ(*r.read_tag(), std::optional<std::uint64_t>());
  EXPECT_EQ(hex_lower(*r.read_byte_string()), "01");
  // Peeking does not consume the tag, so the raw item taken next still begins with d818.
  EXPECT_EQ(r.peek_head()->kind, CborKind::Tag);
  auto raw = r.read_raw_item();
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(std::vector<std::uint8_t>(raw->begin(), raw->end()), hx("d818 a1 6161 82 01 02"));
  // Bytes after the item are left for the caller.
  EXPECT_EQ(r.remaining(), 1u);
}

TEST(CborReader, DataKeyedMapsKeepTheLastValueOfARepeatedKey) {
  // entries-style map: 16-byte keys, last value wins, any length, indefinite allowed.
  auto bytes = cat({hx("bf 50"), repeat(0x11, 16), hx("05 50"), repeat(0x22, 16), hx("07 50"), repeat(0x11, 16),
                    hx("09 ff")});
  CborReader r(bytes);
  auto c = r.enter_map();
  ASSERT_TRUE(c.ok());
  std::map<Uuid, std::uint64_t> entries;
  for (;;) {
    auto more = r.next(*c);
    ASSERT_TRUE(more.ok());
    if (!*more) break;
    auto k = r.read_uuid();
    ASSERT_TRUE(k.ok());
    // Assignment is what makes the last value win: the first key gets 5 and later 9. The reader
    // itself does not object to the repeated key in a map walked this way, unlike the record
    // reader.
    entries[*k] = *r.read_u64();
  }
  EXPECT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[uuid_of(0x11)], 9u);
  EXPECT_EQ(entries[uuid_of(0x22)], 7u);
}

// ---------------------------------------------------------------- records

struct Sample {
  // The initial values are what a caller sees when an optional field is absent, so the tests can
  // tell "not sent" from "sent".
  std::uint64_t n = 0;
  std::optional<Uuid> id;
  std::string name = "default";
  std::vector<std::uint8_t> data;
};

// The position in this table is the number passed to the callback below, so the two must change
// together. False marks a field that may be missing.
constexpr RecordField kSampleFields[] = {{"n"}, {"id", false}, {"name", false}, {"data"}};

Decoded<Sample> read_sample(std::span<const std::uint8_t> bytes) {
  CborReader r(bytes);
  Sample s;
  // The callback is called with the reader standing on the field's value and must consume just
  // that value, or the next key would be read from the wrong place. Its error becomes the error of
  // the whole record. Unknown keys do not reach it.
  QB_TRY(read_record(r, kSampleFields, [&](std::size_t f) -> DecodeStatus {
    switch (f) {
      case 0: {
        QB_ASSIGN_OR_RETURN(s.n, r.read_u64());
        return {};
      }
      case 1: {
        QB_ASSIGN_OR_RETURN(s.id, r.read_optional([&] { return r.read_uuid(); }));
        return {};
      }
      case 2: {
        QB_ASSIGN_OR_RETURN(s.name, r.read_text());
        return {};
      }
      default: {
        QB_ASSIGN_OR_RETURN(s.data, r.read_bytes());
        return {};
      }
    }
  }));
  return s;
}

TEST(RecordReader, AcceptsKeysInAnyFormAndOrder) {
  // All four inputs must decode to the same sample. An unknown key may repeat and may hold nested
  // containers, since its value is skipped; the repetition rule covers the declared fields alone.
  // Ignoring trailing bytes means a caller that needs the input fully used has to check for that
  // itself.
  const std::vector<std::uint8_t> inputs[] = {
      // n, data in declaration order; optional fields absent
      hx("a2 616e 05 6464617461 420102"),
      // reversed, byte-string keys
      hx("a2 4464617461 420102 416e 05"),
      // indefinite map, unknown keys of every shape in between (one repeats), tags in front
      hx("c1 bf 6178 a1 6179 9f 01 ff 616e 05 6178 f6 6464617461 820102 6269 64 f6 ff"),
      // trailing bytes after the record are not looked at
      hx("a2 616e 05 6464617461 420102 ff ff"),
  };
  for (const auto& in : inputs) {
    auto s = read_sample(in);
    ASSERT_TRUE(s.ok()) << hex_lower(in) << ": " << error_of(s);
    EXPECT_EQ(s->n, 5u);
    EXPECT_FALSE(s->id.has_value());
    EXPECT_EQ(s->name, "default");
    EXPECT_EQ(hex_lower(s->data), "0102");
  }
  auto with_id = read_sample(cat({hx("a3 616e 05 6464617461 40 626964 50"), repeat(0x11, 16)}));
  ASSERT_TRUE(with_id.ok()) << error_of(with_id);
  EXPECT_EQ(with_id->id, uuid_of(0x11));
  // Undefined is treated like null, leaving the field without a value.
  auto undefined_id = read_sample(hx("a3 616e 05 6464617461 40 626964 f7"));
  ASSERT_TRUE(undefined_id.ok());
  EXPECT_FALSE(undefined_id->id.has_value());
}

TEST(RecordReader, RuleViolations) {
  struct Case {
    const char* hex;
    const char* error;
  };
  // The first missing field in table order is the one named, so an empty map reports n. Duplicates
  // are found by the key's content: a text "n" and a byte-string "n" are the same field. A map
  // that announces more pairs than it holds fails as truncated input before missing fields are
  // considered, as in the row with a count of two and one pair.
  const Case cases[] = {
      {"a0", "missing field `n`"},
      {"a1 6464617461 40", "missing field `n`"},
      {"a1 616e 05", "missing field `data`"},
      {"a3 616e 05 6464617461 40 416e 06", "duplicate field `n`"},
      {"a3 616e 05 6464617461 40 6464617461 40", "duplicate field `data`"},
      {"a3 616e 05 6464617461 40 01 02", "invalid type: integer `1`, expected str or bytes"},
      {"a2 616e 05 6464617461 a0", "invalid type: map, expected byte buffer"},
      {"a2 616e 25 6464617461 40", "unexpected negative integer"},
      {"80", "invalid type: sequence, expected map"},
      {"05", "invalid type: integer `5`, expected map"},
      {"a2 616e 05", "unexpected end of input at byte 4"},
      {"bf 616e 05 6464617461 40", "unexpected end of input at byte 10"},
      {"a3 616e 05 6464617461 40 626964 4f 000102030405060708090a0b0c0d0e",
       "UUID parsing failed: invalid length: expected 16 bytes, found 15"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(read_sample(hx(c.hex))), c.error) << c.hex;
}

TEST(RecordReader, SkippedValuesCountTowardTheNestingLimit) {
  // The record map is level 1, so an unknown key's value may nest 255 more levels.
  for (std::size_t inner : {std::size_t{255}, std::size_t{256}}) {
    // The bytes before the nested value number 12. With 256 inner arrays, the one at inner index
    // 255 is level 257 of the whole input, and 12 + 255 = 267 is the offset reported.
    std::vector<std::uint8_t> in = hx("a3 616e 05 6464617461 40 6178");
    std::vector<std::uint8_t> nest(inner, 0x81);
    nest.back() = 0x80;
    in.insert(in.end(), nest.begin(), nest.end());
    auto s = read_sample(in);
    if (inner == 255)
      EXPECT_TRUE(s.ok()) << error_of(s);
    else
      EXPECT_EQ(error_of(s), "nesting deeper than 256 levels at byte 267");
  }
}

// Every single-byte change of a few valid inputs either decodes or fails cleanly; under the
// sanitizer build this shows the reader never reads outside its span.
TEST(CborReader, SingleByteMutationsFailCleanly) {
  // Together the seeds hold definite and indefinite containers, chunked strings, a bignum, a
  // float, a UUID and a null, so the changes reach many branches of the reader.
  const std::vector<std::uint8_t> seeds[] = {
      hx("bf 6178 9f a1 6161 7f 6161 ff ff 616e c2 4105 6464617461 5f 4101 ff 626964 50 "
         "000102030405060708090a0b0c0d0e0f ff"),
      hx("a4 616e 1b0000000000000005 6464617461 83 01 1818 02 6178 fb3ff0000000000000 6269 64 f6"),
  };
  for (const auto& seed : seeds) {
    // A seed that does not decode would stop at its first error and leave the bytes after it
    // untested.
    ASSERT_TRUE(read_sample(seed).ok()) << error_of(read_sample(seed));
    for (std::size_t i = 0; i < seed.size(); ++i) {
      for (int v = 0; v < 256; ++v) {
        auto m = seed;
        m[i] = static_cast<std::uint8_t>(v);
        (void)read_sample(m);
        // The second pass skips generically, so changes that the record reader rejects early still
        // get a walk through the rest of the structure. A successful skip must end within the
        // input.
        CborReader r(m);
        if (r.skip().ok()) {
          EXPECT_LE(r.offset(), m.size());
        }
      }
    }
  }
}

}  // namespace
}  // namespace vault_core::codec
