#pragma once
// Strict JSON reading for records that cross a trust boundary.
//
// nlohmann's own DOM merges duplicate keys, forgets whether a number was
// written as an integer and sorts or reorders members, so records are read
// through a small DOM built from its SAX interface instead:
//   - object members stay in document order, duplicates included;
//   - numbers keep their kind: unsigned (non-negative integer), signed
//     (integer written with a minus sign), float (fraction or exponent, or an
//     integer too large for 64 bits);
//   - nesting depth and input size are bounded; invalid UTF-8, a byte order
//     mark and anything after the top-level value are rejected.
// JsonRecord reads one object into a struct with serde-style messages.
// Writing stays with nlohmann::ordered_json; dump_compact wraps its dump.
//
// Error messages may quote string values of the input: do not read secrets
// through this reader where the message could be logged.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/codec/uuid.hpp"
#include "core/error.hpp"

namespace vault_core::codec {

class JsonValue {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
  struct Member;
  using Array = std::vector<JsonValue>;
  using Object = std::vector<Member>;  // document order, duplicates kept

  JsonValue() = default;  // null
  static JsonValue boolean(bool b);
  static JsonValue unsigned_int(std::uint64_t u);
  static JsonValue signed_int(std::int64_t i);
  static JsonValue floating(double d);
  static JsonValue string(std::string s);
  static JsonValue array(Array items);
  static JsonValue object(Object members);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }

  // Each returns nothing (or null) when the value is of another kind.
  std::optional<bool> get_bool() const;
  std::optional<double> get_float() const;  // Float only; integers are not widened
  const std::string* get_string() const;
  const Array* get_array() const;
  const Object* get_object() const;
  // Any integer of either kind that fits; never a Float.
  std::optional<std::uint64_t> get_u64() const;
  std::optional<std::int64_t> get_i64() const;

  // First member with this key of an object; null for a non-object or no member.
  const JsonValue* find(std::string_view key) const;

  // How serde names this value in a type error: `string "abc"`, `integer `5``,
  // `floating point `1.5``, `boolean `true``, `null`, `sequence`, `map`.
  std::string describe() const;

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v_;
};

struct JsonValue::Member {
  std::string key;
  JsonValue value;
};

struct JsonLimits {
  std::size_t max_bytes = 1u << 20;  // the DOM costs ~20x the text for arrays of numbers
  std::size_t max_depth = 128;       // nested arrays and objects
};

// One JSON text, whitespace allowed around it. Fails with Serialization whose
// text() is the reader's message.
Result<JsonValue> parse_json(std::string_view text, const JsonLimits& limits = {});

// Reads the fields of one JSON object the way a derived serde struct does.
// Declare every field, then call finish(); until finish() succeeds the values
// returned are placeholders. The reported error is the one serde would hit
// first: walking the members in document order, a known key seen twice gives
// "duplicate field `k`", a known key with a bad value gives the value's type
// or range error; after that the first missing required field in declaration
// order gives "missing field `k`". Unknown keys are ignored, duplicated or not.
// A non-object value fails with "invalid type: {found}, expected {expected}".
// Optional fields accept null or absence as none.
class JsonRecord {
 public:
  // expected: what a non-object is reported against, e.g. "struct AuditEntry".
  // The record refers to value, which must outlive it.
  JsonRecord(const JsonValue& value, std::string expected);
  JsonRecord(JsonValue&&, std::string) = delete;

  std::string required_str(std::string_view key);
  std::optional<std::string> optional_str(std::string_view key);
  std::uint64_t required_u64(std::string_view key);
  std::optional<std::uint64_t> optional_u64(std::string_view key);
  std::int64_t required_i64(std::string_view key);
  std::optional<std::int64_t> optional_i64(std::string_view key);
  // UUID text: hyphenated, 32 plain digits, braced or "urn:uuid:"; either case.
  Uuid required_uuid(std::string_view key);
  std::optional<Uuid> optional_uuid(std::string_view key);
  // An array of integers 0..255, any length.
  std::vector<std::uint8_t> required_bytes(std::string_view key);
  std::optional<std::vector<std::uint8_t>> optional_bytes(std::string_view key);
  // An array of exactly N integers 0..255.
  template <std::size_t N>
  std::array<std::uint8_t, N> required_byte_array(std::string_view key) {
    std::array<std::uint8_t, N> out{};
    if (const JsonValue* v = lookup(key, true)) copy_fixed(*v, out.data(), N);
    return out;
  }

  // true/false only; null counts as a wrong type. Absent: none (optional) or missing (required).
  bool required_bool(std::string_view key);
  std::optional<bool> optional_bool(std::string_view key);
  // The value of a key whose content the caller reads itself; null when absent or JSON null.
  const JsonValue* optional_value(std::string_view key);

  // Serialization with the first error as described above.
  Status finish();

 private:
  // The first occurrence of a known key (its member index in pos_), after
  // recording a duplicate or, when required, a missing field. Null when
  // absent or when the value is not an object.
  const JsonValue* lookup(std::string_view key, bool required);
  void fail_at(std::size_t pos, std::string message);
  std::optional<std::uint64_t> optional_u64_impl(const JsonValue* v);
  std::optional<std::int64_t> optional_i64_impl(const JsonValue* v);
  std::optional<Uuid> optional_uuid_impl(const JsonValue* v);
  std::optional<std::vector<std::uint8_t>> read_bytes(const JsonValue& v, std::string_view expected);
  void copy_fixed(const JsonValue& v, std::uint8_t* out, std::size_t n);

  const JsonValue::Object* members_ = nullptr;
  std::size_t pos_ = 0;               // member index of the last lookup
  std::size_t error_pos_ = SIZE_MAX;  // member index of the recorded error
  std::optional<std::string> error_;
  std::optional<std::string> missing_;  // first missing required field
};

// The compact text of a value (no blanks or line breaks, keys in insertion
// order). Fails with Serialization carrying the encoder's message, e.g. for a
// string that is not valid UTF-8.
Result<std::string> dump_compact(const nlohmann::ordered_json& value);

}  // namespace vault_core::codec
