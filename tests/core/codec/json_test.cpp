/*
 * Tests strict JSON parsing, the reading of records from parsed values, and the writing of compact
 * JSON. Text goes through parse_json into a JsonValue tree, and JsonRecord then pulls typed fields
 * out of that tree. Failures come back as Result errors of kind Serialization, and many cases
 * compare their exact text, so rewording a message breaks tests here. Record reads return plain
 * values and hold back failures until finish(), which must therefore be called before the values
 * are used. The last test closes the loop by parsing what dump_compact wrote.
 */
#include "core/codec/json.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vault_core::codec {
namespace {

using Kind = JsonValue::Kind;

// Uses EXPECT because gtest's fatal ASSERT macros only work in functions returning void. A failed
// parse is recorded and the caller carries on with a default JsonValue.
JsonValue parse_ok(std::string_view text) {
  auto r = parse_json(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().message());
  return r.ok() ? std::move(r).value() : JsonValue();
}

// Depth counts the arrays themselves: nested(3) is "[[[]]]", whose innermost array is empty.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonParse, KeepsMembersInDocumentOrderWithDuplicates) {
  JsonValue v = parse_ok(R"( {"b":1,"a":[true,null,"x"],"b":{"c":-2}} )");
  const auto* o = v.get_object();
  ASSERT_NE(o, nullptr);
  ASSERT_EQ(o->size(), 3u);
  EXPECT_EQ((*o)[0].key, "b");
  EXPECT_EQ((*o)[1].key, "a");
  EXPECT_EQ((*o)[2].key, "b");
  EXPECT_EQ(v.find("b")->get_u64(), 1u);  // find gives the first occurrence
  // The second "b" can only be reached by index, since find("b") stops at the first one.
  EXPECT_EQ((*o)[2].value.find("c")->get_i64(), -2);
  const auto* a = v.find("a")->get_array();
  ASSERT_EQ(a->size(), 3u);
  EXPECT_EQ((*a)[0].get_bool(), true);
  EXPECT_TRUE((*a)[1].is_null());
  EXPECT_EQ(*(*a)[2].get_string(), "x");
  EXPECT_EQ(v.find("zz"), nullptr);
}

TEST(JsonParse, NumberKindsAndExactIntegers) {
  struct Case {
    const char* text;
    Kind kind;
    std::string describe;
  };
  // The sign and the range pick the kind. 18446744073709551615 is the largest uint64 and stays
  // Unsigned, while one more becomes Float and loses exactness; -9223372036854775808 and the
  // number below it split the same way between Signed and Float. A fraction or exponent gives
  // Float even for a whole value, as with 5.0 and 1e2.
  const Case cases[] = {
      {"0", Kind::Unsigned, "integer `0`"},
      {"18446744073709551615", Kind::Unsigned, "integer `18446744073709551615`"},
      {"9007199254740993", Kind::Unsigned, "integer `9007199254740993`"},  // not exact as a double
      {"-1", Kind::Signed, "integer `-1`"},
      {"-9223372036854775808", Kind::Signed, "integer `-9223372036854775808`"},
      {"18446744073709551616", Kind::Float, "floating point `1.8446744073709552e19`"},
      {"-9223372036854775809", Kind::Float, "floating point `-9.223372036854776e18`"},
      {"1.5", Kind::Float, "floating point `1.5`"},
      {"5.0", Kind::Float, "floating point `5.0`"},
      {"1e2", Kind::Float, "floating point `100.0`"},
      {"1e300", Kind::Float, "floating point `1e300`"},
      {"0.00012", Kind::Float, "floating point `0.00012`"},
      {"1.5e-7", Kind::Float, "floating point `1.5e-7`"},
      {"-0.0", Kind::Float, "floating point `-0.0`"},
      {"\"a\\\"b\\n\\u0001\"", Kind::String, R"(string "a\"b\n\u{1}")"},
      {"true", Kind::Bool, "boolean `true`"},
      {"null", Kind::Null, "null"},
      {"[]", Kind::Array, "sequence"},
      {"{}", Kind::Object, "map"},
  };
  for (const auto& c : cases) {
    JsonValue v = parse_ok(c.text);
    EXPECT_EQ(v.kind(), c.kind) << c.text;
    // The record errors further down embed this same wording, for example "invalid type: integer
    // `5`, expected struct Sample".
    EXPECT_EQ(v.describe(), c.describe) << c.text;
  }
  // The getters don't convert: a value that doesn't fit the requested type gives nullopt.
  // UINT64_MAX is too large for int64, -1 is below zero, and 5.0 is refused as an integer although
  // it is whole.
  EXPECT_EQ(parse_ok("18446744073709551615").get_u64(), UINT64_MAX);
  EXPECT_EQ(parse_ok("18446744073709551615").get_i64(), std::nullopt);
  EXPECT_EQ(parse_ok("-1").get_u64(), std::nullopt);
  EXPECT_EQ(parse_ok("5.0").get_u64(), std::nullopt);
}

TEST(JsonParse, RejectsInvalidDocuments) {
  struct Case {
    // Has to be std::string, because a C string would end at the first NUL. The cases with NUL
    // pass their length explicitly: "[1]\0[2]" is 3 + 1 + 3 = 7 bytes.
    std::string text;
    std::string error;  // exact text, or empty when only failure matters
  };
  // 1e400 is well-formed JSON but lies beyond the range of a double, so it is refused rather than
  // turned into infinity. nested(129) is one level over the default depth limit.
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"{\"a\":1", ""},
      {"{\"a\":1,}", ""},
      {"[1,]", ""},
      {"{'a':1}", ""},
      {"{\"a\" 1}", ""},
      {"01", ""},
      {"NaN", ""},
      {"1e400", ""},
      {"/* c */ 1", ""},
      {"\"\t\"", ""},           // raw control character in a string
      {"\"\\ud800\"", ""},      // lone surrogate escape
      {"\"\xff\"", ""},         // invalid UTF-8 byte
      {"\"\xc0\xaf\"", ""},     // overlong encoding
      {"\"\xed\xa0\x80\"", ""}, // encoded surrogate
      {"\xEF\xBB\xBF{}", "byte order mark before JSON text"},
      {"{} {}", "trailing characters"},
      {"1 2", "trailing characters"},
      {"[] x", "trailing characters"},
      {"{}\xff", "trailing characters"},
      {std::string("{}\0", 3), "NUL byte in JSON text at byte 2"},  // the library would stop at NUL
      {std::string("[1]\0[2]", 7), "NUL byte in JSON text at byte 3"},
      {std::string("\0", 1), "NUL byte in JSON text at byte 0"},
      {nested(129), "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    auto r = parse_json(c.text);
    // Fatal on purpose: the lines below read the error, which exists only when parsing failed.
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().kind(), ErrorKind::Serialization);
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().text(), c.error) << c.text;
    }
    // Error text must be printable ASCII even when the input holds tabs, NUL or broken UTF-8, so
    // raw input bytes must not be echoed. Bytes from 0x80 up fail whether char is signed
    // (negative, below 0x20) or unsigned (not below 0x7f).
    for (char ch : r.error().text()) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << r.error().text();
  }
}

TEST(JsonParse, DepthAndSizeLimits) {
  EXPECT_TRUE(parse_json(nested(128)).ok());
  // JsonLimits takes the byte limit first, then the depth. Both limits are inclusive: with a depth
  // of 4, four nested arrays pass and five fail.
  EXPECT_FALSE(parse_json(nested(5), JsonLimits{1u << 20, 4}).ok());
  EXPECT_TRUE(parse_json(nested(4), JsonLimits{1u << 20, 4}).ok());

  // Two quotes plus 1048574 letters make exactly 1048576 bytes, the default size limit.
  std::string big = "\"" + std::string((1u << 20) - 2, 'a') + "\"";
  EXPECT_TRUE(parse_json(big).ok());
  // Trailing whitespace is otherwise allowed, but it counts towards the size, so this one space
  // takes the text over the limit.
  auto r = parse_json(big + " ");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "JSON text of 1048577 bytes exceeds the limit of 1048576");
  EXPECT_TRUE(parse_json(big + " ", JsonLimits{2u << 20, 128}).ok());
}

TEST(JsonParse, KeepsValidUtf8AndEscapesExactly) {
  JsonValue v = parse_ok(R"(["caf\u00e9 \ud83d\ude00", "日本", "a\u0000b"])");
  const auto& a = *v.get_array();
  EXPECT_EQ(*a[0].get_string(), "caf\xC3\xA9 \xF0\x9F\x98\x80");
  EXPECT_EQ(*a[1].get_string(), "日本");
  EXPECT_EQ(*a[2].get_string(), std::string("a\0b", 3));
}

// A record with the shapes the system reads: texts, integers, UUIDs, bytes.
struct AuditSample {
  Uuid id;
  std::uint64_t timestamp = 0;
  std::string action;
  // An optional is empty when its key is missing. An explicit null reads the same way, as the
  // purpose field shows in the tests below.
  std::optional<Uuid> entry_id;
  std::optional<std::string> purpose;
  std::optional<std::int64_t> offset;
  std::optional<std::vector<std::uint8_t>> prev_hash;
  std::array<std::uint8_t, 4> key{};
};

// JsonRecord learns the field names from the calls made here, so their order decides which missing
// field is reported: for "{}" it is id. Keep the calls in the order of the struct's members.
Result<AuditSample> read_audit_sample(std::string_view text) {
  QB_ASSIGN_OR_RETURN(JsonValue v, parse_json(text));
  JsonRecord rec(v, "struct Sample");
  AuditSample s;
  s.id = rec.required_uuid("id");
  s.timestamp = rec.required_u64("timestamp");
  s.action = rec.required_str("action");
  s.entry_id = rec.optional_uuid("entry_id");
  s.purpose = rec.optional_str("purpose");
  s.offset = rec.optional_i64("offset");
  s.prev_hash = rec.optional_bytes("prev_hash");
  s.key = rec.required_byte_array<4>("key");
  // The reads above give plain values even when they fail, so s means nothing until finish() has
  // succeeded.
  QB_TRY(rec.finish());
  return s;
}

// The lower-case hyphenated form is what to_string() produces; the other spellings of this UUID
// are compared against it.
constexpr const char* kId = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0ff";

TEST(JsonRecord, ReadsFieldsInAnyOrderAndIgnoresUnknownKeys) {
  // Keys are out of order, the unknown key "extra" appears twice with different types, and the two
  // UUIDs use upper case and no hyphens. None of this may cause an error.
  auto r = read_audit_sample(R"({"key":[1,2,3,255],"extra":{"x":[1]},"action":"get","timestamp":18446744073709551615,
                          "prev_hash":[0,7],"extra":5,"purpose":null,"id":"0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0FF",
                          "offset":-7,"entry_id":"0f1e2d3c4b5a49788695a4b3c2d1e0ff"})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->id.to_string(), kId);
  EXPECT_EQ(r->timestamp, UINT64_MAX);
  EXPECT_EQ(r->action, "get");
  EXPECT_EQ(r->entry_id->to_string(), kId);
  EXPECT_EQ(r->purpose, std::nullopt);
  EXPECT_EQ(r->offset, -7);
  EXPECT_EQ(r->prev_hash, (std::vector<std::uint8_t>{0, 7}));
  EXPECT_EQ(r->key, (std::array<std::uint8_t, 4>{1, 2, 3, 255}));

  // Required means present, not non-zero: a timestamp of 0, an empty action and an all-zero key
  // are accepted.
  auto minimal = read_audit_sample(std::string(R"({"id":")") + kId + R"(","timestamp":0,"action":"","key":[0,0,0,0]})");
  ASSERT_TRUE(minimal.ok()) << minimal.error().message();
  EXPECT_FALSE(minimal->entry_id || minimal->purpose || minimal->offset || minimal->prev_hash);
}

TEST(JsonRecord, ReportsTheFirstErrorWithSerdeTexts) {
  // Fragments for building documents: doc(id + "," + rest) is a complete valid record, and each
  // case drops, repeats or alters a part of it.
  const std::string id = std::string("\"id\":\"") + kId + "\"";
  const std::string rest = R"("timestamp":5,"action":"a","key":[1,2,3,4])";
  auto doc = [&](std::string fields) { return "{" + fields + "}"; };
  struct Case {
    std::string text;
    std::string error;
  };
  // A wrong JSON kind gives "invalid type", while a fitting kind with an unusable value gives
  // "invalid value". So -5 for a u64 is a bad value, but 18446744073709551616 is a bad type
  // because the parser already made it a Float. In {"action":1,"id":2} the error is about action,
  // although id is read first, so errors are ranked by position in the document and not by read
  // order. A second id holding 1 is reported as a duplicate, not as a type error.
  const Case cases[] = {
      // Top level that is not an object.
      {R"("abc")", R"(invalid type: string "abc", expected struct Sample)"},
      {"5", "invalid type: integer `5`, expected struct Sample"},
      {"1.5", "invalid type: floating point `1.5`, expected struct Sample"},
      {"true", "invalid type: boolean `true`, expected struct Sample"},
      {"null", "invalid type: null, expected struct Sample"},
      {"[1]", "invalid type: sequence, expected struct Sample"},
      // Missing: the first in declaration order, whatever the document order.
      {"{}", "missing field `id`"},
      {doc(R"("key":[1,2,3,4],"action":"a")"), "missing field `id`"},
      {doc(id + R"(,"key":[1,2,3,4])"), "missing field `timestamp`"},
      {doc(id + R"(,"timestamp":5,"action":"a")"), "missing field `key`"},
      // Duplicates of known fields, optional ones included; unknown ones are ignored.
      {doc(id + "," + rest + "," + id), "duplicate field `id`"},
      {doc(id + "," + rest + R"(,"purpose":null,"purpose":"x")"), "duplicate field `purpose`"},
      {doc(id + "," + rest + R"(,"zz":1,"zz":2)"), ""},
      // Type and range errors.
      {doc(R"("id":5,)" + rest), "invalid type: integer `5`, expected a UUID string"},
      {doc(R"("id":"nope",)" + rest), R"(invalid value: string "nope", expected a UUID string)"},
      {doc(id + R"(,"timestamp":-5,"action":"a","key":[1,2,3,4])"), "invalid value: integer `-5`, expected u64"},
      {doc(id + R"(,"timestamp":18446744073709551616,"action":"a","key":[1,2,3,4])"),
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {doc(id + R"(,"timestamp":1.5,"action":"a","key":[1,2,3,4])"), "invalid type: floating point `1.5`, expected u64"},
      {doc(id + R"(,"timestamp":"5","action":"a","key":[1,2,3,4])"), R"(invalid type: string "5", expected u64)"},
      {doc(id + R"(,"timestamp":null,"action":"a","key":[1,2,3,4])"), "invalid type: null, expected u64"},
      {doc(id + R"(,"timestamp":5,"action":7,"key":[1,2,3,4])"), "invalid type: integer `7`, expected a string"},
      {doc(id + R"(,"timestamp":5,"action":null,"key":[1,2,3,4])"), "invalid type: null, expected a string"},
      {doc(id + "," + rest + R"(,"purpose":false)"), "invalid type: boolean `false`, expected a string"},
      {doc(id + "," + rest + R"(,"purpose":{})"), "invalid type: map, expected a string"},
      {doc(id + "," + rest + R"(,"offset":9223372036854775808)"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {doc(id + "," + rest + R"(,"prev_hash":"00ff")"), R"(invalid type: string "00ff", expected a sequence)"},
      {doc(id + "," + rest + R"(,"prev_hash":[1,256])"), "invalid value: integer `256`, expected u8"},
      {doc(id + "," + rest + R"(,"prev_hash":[-1])"), "invalid value: integer `-1`, expected u8"},
      {doc(id + "," + rest + R"(,"prev_hash":[1.0])"), "invalid type: floating point `1.0`, expected u8"},
      {doc(id + R"(,"timestamp":5,"action":"a","key":[1,2,3])"), "invalid length 3, expected an array of length 4"},
      {doc(id + R"(,"timestamp":5,"action":"a","key":[1,2,3,4,5])"), "invalid length 5, expected an array of length 4"},
      {doc(id + R"(,"timestamp":5,"action":"a","key":null)"), "invalid type: null, expected an array of length 4"},
      // Document order decides between errors; any member error beats a missing field.
      {doc(R"("action":1,"id":2)"), "invalid type: integer `1`, expected a string"},
      {doc(id + "," + rest + R"(,"id":1)"), "duplicate field `id`"},
      {doc(R"("id":1,)" + id + "," + rest), "invalid type: integer `1`, expected a UUID string"},
      {doc(R"("action":1)"), "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = read_audit_sample(c.text);
    // Here an empty error marks a document that must be accepted, unlike in
    // RejectsInvalidDocuments, where it means that the wording is not checked.
    if (c.error.empty()) {
      // gtest evaluates the streamed message only when the check fails, so error() is not called
      // on a success.
      EXPECT_TRUE(r.ok()) << c.text << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().kind(), ErrorKind::Serialization);
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
}

TEST(JsonRecord, UuidForms) {
  const char* accepted[] = {
      "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0ff",
      "0F1E2D3C4B5A49788695A4B3C2D1E0FF",
      "{0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0ff}",
      "urn:uuid:0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0ff",
  };
  // Each entry breaks one rule: empty, one digit short, a non-hex last digit, the right length of
  // 36 but misplaced hyphens, an unclosed brace, and a leading space.
  const char* rejected[] = {
      "", "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f", "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0fg",
      "0f1e2d3c4b5a-4978-8695-a4b3c2d1e0ff0", "{0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0ff",
      " 0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0ff",
  };
  for (const char* t : accepted) {
    // Building the value directly keeps the parser out of this test, so a failure points at the
    // UUID reading.
    const JsonValue v = JsonValue::object({{"u", JsonValue::string(t)}});
    JsonRecord rec(v, "struct U");
    Uuid u = rec.required_uuid("u");
    ASSERT_TRUE(rec.finish().ok()) << t;
    EXPECT_EQ(u.to_string(), kId);
  }
  for (const char* t : rejected) {
    const JsonValue v = JsonValue::object({{"u", JsonValue::string(t)}});
    JsonRecord rec(v, "struct U");
    (void)rec.required_uuid("u");
    // The read itself gives no sign of failure, which is why its result is dropped and the error
    // is taken from finish().
    auto st = rec.finish();
    ASSERT_FALSE(st.ok()) << t;
    EXPECT_EQ(st.error().text(), std::string("invalid value: string \"") + t + "\", expected a UUID string");
  }
}

TEST(JsonWrite, DumpCompactKeepsOrderAndRejectsInvalidUtf8) {
  // ordered_json keeps insertion order, while the library's plain json type sorts its keys by
  // default.
  nlohmann::ordered_json j;
  j["device_id"] = kId;
  j["exchange_key"] = std::vector<int>{1, 2, 255};
  j["last_seen"] = std::uint64_t{18446744073709551615u};
  auto s = dump_compact(j);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, std::string(R"({"device_id":")") + kId + R"(","exchange_key":[1,2,255],"last_seen":18446744073709551615})");

  // Building the object doesn't check the string; the library's dump() does, and by default it
  // throws on invalid UTF-8. Callers of dump_compact must see that as a failed Result, not as an
  // exception.
  nlohmann::ordered_json bad = {{"k", "\xff"}};
  auto e = dump_compact(bad);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().kind(), ErrorKind::Serialization);
  EXPECT_NE(e.error().text().find("UTF-8"), std::string::npos) << e.error().text();

  // What we write, we read back with the same kinds and order.
  JsonValue v = parse_ok(*s);
  // Index 2 is last_seen, the third key inserted. Its value would round to 18446744073709551616 as
  // a double, so the Unsigned kind matters for an exact round trip.
  EXPECT_EQ((*v.get_object())[2].value.kind(), Kind::Unsigned);
  EXPECT_EQ(v.find("last_seen")->get_u64(), UINT64_MAX);
}

}  // namespace
}  // namespace vault_core::codec
