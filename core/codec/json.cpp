/*
 * Parses JSON text into a small value tree, then reads typed fields out of one object with
 * serde-style messages. parse_json checks the raw text, drives the library's SAX parser with a
 * DomBuilder, and gets back either the finished root or the first error. JsonRecord then walks
 * that tree: a typed reader calls lookup, which notes the member index in pos_, and a mismatch
 * goes through fail_at under that index. Since the earliest index wins, fields may be declared in
 * an order different from the document's and finish() still reports the error that comes first in
 * the text. dump_compact handles the opposite direction and turns the library's exceptions into
 * results.
 */
#include "core/codec/json.hpp"

#include <charconv>
#include <cstring>
#include <exception>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

namespace vault_core::codec {

// ---- values ---------------------------------------------------------------

JsonValue JsonValue::boolean(bool b) {
  JsonValue v;
  // The alternative is named explicitly in these factories, so no implicit conversion between
  // bool, integers and double can select a different kind.
  v.v_.emplace<bool>(b);
  return v;
}
JsonValue JsonValue::unsigned_int(std::uint64_t u) {
  JsonValue v;
  v.v_.emplace<std::uint64_t>(u);
  return v;
}
JsonValue JsonValue::signed_int(std::int64_t i) {
  JsonValue v;
  v.v_.emplace<std::int64_t>(i);
  return v;
}
JsonValue JsonValue::floating(double d) {
  JsonValue v;
  v.v_.emplace<double>(d);
  return v;
}
JsonValue JsonValue::string(std::string s) {
  JsonValue v;
  v.v_.emplace<std::string>(std::move(s));
  return v;
}
JsonValue JsonValue::array(Array items) {
  JsonValue v;
  v.v_.emplace<Array>(std::move(items));
  return v;
}
JsonValue JsonValue::object(Object members) {
  JsonValue v;
  v.v_.emplace<Object>(std::move(members));
  return v;
}

std::optional<bool> JsonValue::get_bool() const {
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}
std::optional<double> JsonValue::get_float() const {
  if (auto* d = std::get_if<double>(&v_)) return *d;
  return std::nullopt;
}
// The pointers returned by these three getters refer to storage inside this value, so they must
// not be used after it is destroyed, moved from or assigned.
const std::string* JsonValue::get_string() const { return std::get_if<std::string>(&v_); }
const JsonValue::Array* JsonValue::get_array() const { return std::get_if<Array>(&v_); }
const JsonValue::Object* JsonValue::get_object() const { return std::get_if<Object>(&v_); }

std::optional<std::uint64_t> JsonValue::get_u64() const {
  if (auto* u = std::get_if<std::uint64_t>(&v_)) return *u;
  // An integer written with a minus sign can still be non-negative: "-0" is stored as signed 0 and
  // reads here as 0, while -1 yields nothing.
  if (auto* i = std::get_if<std::int64_t>(&v_); i && *i >= 0) return static_cast<std::uint64_t>(*i);
  return std::nullopt;
}
std::optional<std::int64_t> JsonValue::get_i64() const {
  if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  // The bound is compared as unsigned before the cast, so 9223372036854775807 passes and
  // 9223372036854775808 yields nothing instead of wrapping to a negative number.
  if (auto* u = std::get_if<std::uint64_t>(&v_); u && *u <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(*u);
  return std::nullopt;
}

const JsonValue* JsonValue::find(std::string_view key) const {
  // A linear scan that stops at the first match. Later duplicates go unnoticed here, whereas
  // JsonRecord::lookup records them as an error.
  if (const Object* o = get_object())
    for (const Member& m : *o)
      if (m.key == key) return &m.value;
  return nullptr;
}

namespace {

// Shortest round-trip digits laid out as serde_json prints a float in an
// error: positional up to 16 integer digits, otherwise scientific ("1e300",
// "1.8446744073709552e19"), always with a fraction or exponent.
std::string format_float(double d) {
  char buf[64];
  // Scientific form gives a fixed shape to take apart, such as "1.5e+00". The longest double needs
  // 24 characters, for example "-1.7976931348623157e+308", so the buffer cannot overflow.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits.push_back(c);
  int exp10 = 0;
  std::string_view es = sci.substr(e_pos + 1);
  // from_chars accepts a leading minus but not a plus, so "+300" would leave the exponent at 0
  // without this.
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp10);
  // Zero has no significant digit to place, so it leaves early. The sign is already in out, and
  // negative zero gives "-0.0".
  if (digits == "0") return out + "0.0";

  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // position of the decimal point
  // The number of zeros to append after the digits. It is negative when the decimal point falls
  // inside or before them: 1.5 has digits "15", kk 1 and k -1.
  const int k = kk - length;
  // Whole numbers: 1e15 has kk 16 and k 15, so it prints as 1 with fifteen zeros and ".0". 1e16
  // has kk 17 and falls through to "1e16".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    // The exponent belongs to a mantissa with one digit before the point, hence kk - 1, which is
    // exp10 again. to_string adds no plus sign or padding.
    out += std::to_string(kk - 1);
  }
  return out;
}

// A quoted string with the escapes of Rust's Debug output for control characters.
std::string quote_debug(const std::string& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    unsigned cp = 0;
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      cp = c;
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      cp = static_cast<unsigned char>(s[++i]);  // C1 control, U+0080..U+009F
    } else {
      // Other bytes pass through one at a time, which keeps longer UTF-8 sequences intact.
      out.push_back(static_cast<char>(c));
      continue;
    }
    out += "\\u{";
    if (cp >= 0x10) out.push_back(kHex[cp >> 4]);
    out.push_back(kHex[cp & 0xF]);
    out.push_back('}');
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string JsonValue::describe() const {
  // kind() is a cast of the variant index, so the alternatives of v_ must stay in the same order
  // as the Kind enumerators. Otherwise std::get here would throw for a mismatched type.
  switch (kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return std::get<bool>(v_) ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned: return "integer `" + std::to_string(std::get<std::uint64_t>(v_)) + "`";
    case Kind::Signed: return "integer `" + std::to_string(std::get<std::int64_t>(v_)) + "`";
    case Kind::Float: return "floating point `" + format_float(std::get<double>(v_)) + "`";
    case Kind::String: return "string " + quote_debug(std::get<std::string>(v_));
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "unknown";
}

// ---- parsing --------------------------------------------------------------

namespace {

// The library's message without its exception tag and without the echo of
// the offending input (which may be invalid UTF-8), printable ASCII only.
std::string library_message(const char* what) {
  std::string_view m(what);
  if (!m.empty() && m[0] == '[') {
    // Drops a prefix such as "[json.exception.parse_error.101] " up to and including the blank. A
    // message without the closing bracket is kept whole.
    if (auto p = m.find("] "); p != std::string_view::npos) m.remove_prefix(p + 2);
  }
  if (auto p = m.find("; last read"); p != std::string_view::npos) m = m.substr(0, p);
  std::string out;
  for (char c : m) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f) {
      out.push_back(c);
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      // A byte outside printable ASCII is written as two hex digits, so 0xC3 becomes "\xC3" and
      // the message is valid UTF-8 whatever the input held.
      out += "\\x";
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xF]);
    }
  }
  return out;
}

// SAX handler that builds the tree with an explicit stack. Opening a container pushes a Frame,
// values go into the top frame, and closing pops it and adds the result to its parent. A callback
// that returns false stops the parser, so the first message recorded is the one reported.
class DomBuilder {
 public:
  explicit DomBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() { return add(JsonValue()); }
  bool boolean(bool b) { return add(JsonValue::boolean(b)); }
  bool number_integer(std::int64_t i) { return add(JsonValue::signed_int(i)); }
  bool number_unsigned(std::uint64_t u) { return add(JsonValue::unsigned_int(u)); }
  bool number_float(double d, const std::string& /*raw*/) { return add(JsonValue::floating(d)); }
  bool string(std::string& s) { return add(JsonValue::string(std::move(s))); }
  bool binary(nlohmann::json::binary_t& /*b*/) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t /*n*/) { return open(true); }
  bool start_array(std::size_t /*n*/) { return open(false); }
  bool key(std::string& k) {
    // The key waits in its object's frame until the value arrives. A nested container has its own
    // frame, so its keys cannot overwrite this one. The parser sends keys only inside an object,
    // so the stack is not empty here.
    frames_.back().key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t /*pos*/, const std::string& /*token*/, const nlohmann::detail::exception& ex) {
    // done_ means the root value is already complete, so a syntax error at this point can only
    // come from text after it.
    if (!error_) error_ = done_ ? std::string("trailing characters") : library_message(ex.what());
    return false;
  }

  const std::optional<std::string>& error() const { return error_; }
  // Moves the tree out, so it is meant to be called once, after a parse that succeeded.
  JsonValue take_root() { return std::move(root_); }

 private:
  // One container still being read. Depending on is_object either members or items fills up, and
  // the other stays empty. key holds the name of the member whose value is pending.
  struct Frame {
    bool is_object;
    JsonValue::Array items;
    JsonValue::Object members;
    std::string key;
  };

  bool fail(std::string message) {
    if (!error_) error_ = std::move(message);
    return false;
  }
  bool open(bool is_object) {
    // Checked before the push, so with a limit of 128 the 129th nested container fails. A limit of
    // 0 admits scalars only.
    if (frames_.size() >= max_depth_) return fail("recursion limit exceeded");
    frames_.push_back(Frame{is_object, {}, {}, {}});
    return true;
  }
  bool close() {
    Frame f = std::move(frames_.back());
    // The frame must be popped before add runs, because add writes to the top of the stack, which
    // now has to be the parent, or nothing for the root.
    frames_.pop_back();
    return add(f.is_object ? JsonValue::object(std::move(f.members)) : JsonValue::array(std::move(f.items)));
  }
  bool add(JsonValue v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      done_ = true;
    } else if (Frame& f = frames_.back(); f.is_object) {
      f.members.push_back(JsonValue::Member{std::move(f.key), std::move(v)});
      // A moved-from string has an unspecified value, so it is cleared before the next key is
      // stored.
      f.key.clear();
    } else {
      f.items.push_back(std::move(v));
    }
    return true;
  }

  std::size_t max_depth_;
  std::vector<Frame> frames_;
  JsonValue root_;
  bool done_ = false;
  std::optional<std::string> error_;
};

}  // namespace

Result<JsonValue> parse_json(std::string_view text, const JsonLimits& limits) {
  // Checked before any parsing, so an oversized text costs no tree memory. A text of exactly
  // max_bytes is accepted.
  if (text.size() > limits.max_bytes)
    return VaultError::serialization("JSON text of " + std::to_string(text.size()) + " bytes exceeds the limit of " +
                                     std::to_string(limits.max_bytes));
  // The library would skip a byte order mark silently; JSON texts between
  // programs must not carry one.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return VaultError::serialization("byte order mark before JSON text");
  // The library reads a NUL byte as the end of input, which would accept
  // anything after it; a raw NUL is invalid everywhere in JSON.
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    return VaultError::serialization("NUL byte in JSON text at byte " + std::to_string(nul));
  try {
    DomBuilder builder(limits.max_depth);
    const bool ok = nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &builder,
                                              nlohmann::json::input_format_t::json, /*strict=*/true,
                                              /*ignore_comments=*/false);
    // The fallback text covers a parser that stops without the builder having recorded a message.
    if (!ok || builder.error()) return VaultError::serialization(builder.error().value_or("invalid JSON"));
    return builder.take_root();
  } catch (const std::exception& e) {
    // Exceptions such as a failed allocation while building the tree end as an error result
    // instead of leaving this function.
    return VaultError::serialization(std::string("JSON parse: ") + e.what());
  }
}

// ---- records --------------------------------------------------------------

namespace {

std::string invalid_type(const JsonValue& v, std::string_view expected) {
  return "invalid type: " + v.describe() + ", expected " + std::string(expected);
}
std::string invalid_value(const JsonValue& v, std::string_view expected) {
  return "invalid value: " + v.describe() + ", expected " + std::string(expected);
}

// An integer that fails a range check is a value error; anything else is a type error.
std::string integer_error(const JsonValue& v, std::string_view expected) {
  // For a u64 field, -1 gives "invalid value: integer `-1`, expected u64", while 1.0 gives
  // "invalid type: floating point `1.0`, expected u64". An integer beyond 64 bits was stored as
  // Float and so counts as a type error.
  const auto k = v.kind();
  return (k == JsonValue::Kind::Unsigned || k == JsonValue::Kind::Signed) ? invalid_value(v, expected)
                                                                           : invalid_type(v, expected);
}


constexpr std::string_view kExpectString = "a string";
constexpr std::string_view kExpectU64 = "u64";
constexpr std::string_view kExpectI64 = "i64";
constexpr std::string_view kExpectU8 = "u8";
constexpr std::string_view kExpectUuid = "a UUID string";
constexpr std::string_view kExpectSeq = "a sequence";

}  // namespace

JsonRecord::JsonRecord(const JsonValue& value, std::string expected) {
  members_ = value.get_object();
  if (!members_) {
    error_ = invalid_type(value, expected);
    // No index is lower than 0, so fail_at cannot replace this error. With members_ null, lookup
    // returns early and records no missing fields either.
    error_pos_ = 0;
  }
}

void JsonRecord::fail_at(std::size_t pos, std::string message) {
  // Keeps the error with the lowest member index, whatever order the fields are read in: a failure
  // at member 3 gives way to a later one at member 1. At equal indexes the first message stays.
  if (!error_ || pos < error_pos_) {
    error_ = std::move(message);
    error_pos_ = pos;
  }
}

const JsonValue* JsonRecord::lookup(std::string_view key, bool required) {
  if (!members_) return nullptr;
  const JsonValue* first = nullptr;
  for (std::size_t i = 0; i < members_->size(); ++i) {
    const auto& m = (*members_)[i];
    if (m.key != key) continue;
    if (!first) {
      first = &m.value;
      // Callers use pos_ for their own fail_at, so it has to point at the first occurrence and
      // holds only until the next lookup.
      pos_ = i;
    } else {
      // Recorded at the second occurrence, so a bad first value still wins. For {"a":"x","a":1}
      // read as u64, the duplicate is noted at index 1, then the type error at index 0 replaces
      // it.
      fail_at(i, "duplicate field `" + std::string(key) + "`");
      break;
    }
  }
  // Missing fields have no position, so they are kept apart from error_, and the first one
  // declared is retained.
  if (!first && required && !missing_) missing_ = "missing field `" + std::string(key) + "`";
  return first;
}

std::string JsonRecord::required_str(std::string_view key) {
  const JsonValue* v = lookup(key, true);
  // The empty string is a placeholder; lookup has already recorded why there is no value.
  if (!v) return {};
  if (const std::string* s = v->get_string()) return *s;
  fail_at(pos_, invalid_type(*v, kExpectString));
  return {};
}

std::optional<std::string> JsonRecord::optional_str(std::string_view key) {
  const JsonValue* v = lookup(key, false);
  if (!v || v->is_null()) return std::nullopt;
  if (const std::string* s = v->get_string()) return *s;
  fail_at(pos_, invalid_type(*v, kExpectString));
  return std::nullopt;
}

std::uint64_t JsonRecord::required_u64(std::string_view key) {
  // An absent field and a bad one both come back as 0, and finish() tells them apart from a real
  // 0. JSON null is not filtered here, so it fails as a type error.
  return optional_u64_impl(lookup(key, true)).value_or(0);
}
std::optional<std::uint64_t> JsonRecord::optional_u64(std::string_view key) {
  const JsonValue* v = lookup(key, false);
  // Null has to be filtered before the shared helper, which would report it as a wrong type.
  if (v && v->is_null()) return std::nullopt;
  return optional_u64_impl(v);
}
std::optional<std::uint64_t> JsonRecord::optional_u64_impl(const JsonValue* v) {
  if (!v) return std::nullopt;
  if (auto u = v->get_u64()) return u;
  fail_at(pos_, integer_error(*v, kExpectU64));
  return std::nullopt;
}

std::int64_t JsonRecord::required_i64(std::string_view key) {
  return optional_i64_impl(lookup(key, true)).value_or(0);
}
std::optional<std::int64_t> JsonRecord::optional_i64(std::string_view key) {
  const JsonValue* v = lookup(key, false);
  if (v && v->is_null()) return std::nullopt;
  return optional_i64_impl(v);
}
std::optional<std::int64_t> JsonRecord::optional_i64_impl(const JsonValue* v) {
  if (!v) return std::nullopt;
  // Accepts both integer kinds, so 5 and -5 fit, while 9223372036854775808 is reported as an
  // invalid value.
  if (auto i = v->get_i64()) return i;
  fail_at(pos_, integer_error(*v, kExpectI64));
  return std::nullopt;
}

Uuid JsonRecord::required_uuid(std::string_view key) { return optional_uuid_impl(lookup(key, true)).value_or(Uuid{}); }
std::optional<Uuid> JsonRecord::optional_uuid(std::string_view key) {
  const JsonValue* v = lookup(key, false);
  if (v && v->is_null()) return std::nullopt;
  return optional_uuid_impl(v);
}
std::optional<Uuid> JsonRecord::optional_uuid_impl(const JsonValue* v) {
  if (!v) return std::nullopt;
  const std::string* s = v->get_string();
  if (!s) {
    fail_at(pos_, invalid_type(*v, kExpectUuid));
    return std::nullopt;
  }
  // A string that is not a UUID is a value error quoting the text, unlike a non-string, which is a
  // type error.
  if (auto u = Uuid::parse_any(*s)) return u;
  fail_at(pos_, invalid_value(*v, kExpectUuid));
  return std::nullopt;
}

std::vector<std::uint8_t> JsonRecord::required_bytes(std::string_view key) {
  const JsonValue* v = lookup(key, true);
  if (!v) return {};
  return read_bytes(*v, kExpectSeq).value_or(std::vector<std::uint8_t>{});
}
std::optional<std::vector<std::uint8_t>> JsonRecord::optional_bytes(std::string_view key) {
  const JsonValue* v = lookup(key, false);
  if (!v || v->is_null()) return std::nullopt;
  return read_bytes(*v, kExpectSeq);
}

// Decodes an array of byte values, stopping at the first bad element. expected only words the
// error for a value that is not an array; element errors name u8.
std::optional<std::vector<std::uint8_t>> JsonRecord::read_bytes(const JsonValue& v, std::string_view expected) {
  const JsonValue::Array* items = v.get_array();
  if (!items) {
    fail_at(pos_, invalid_type(v, expected));
    return std::nullopt;
  }
  std::vector<std::uint8_t> out;
  out.reserve(items->size());
  for (const JsonValue& item : *items) {
    auto b = item.get_u64();
    if (!b || *b > 0xFF) {
      // Filed under the field's member index, as elements have none of their own, but the message
      // describes the element: 256 gives "invalid value: integer `256`, expected u8".
      fail_at(pos_, integer_error(item, kExpectU8));
      return std::nullopt;
    }
    out.push_back(static_cast<std::uint8_t>(*b));
  }
  return out;
}

// out must have room for n bytes. It is written only on full success, so on failure the caller's
// zero-filled array stays as it was.
void JsonRecord::copy_fixed(const JsonValue& v, std::uint8_t* out, std::size_t n) {
  const std::string expected = "an array of length " + std::to_string(n);
  auto bytes = read_bytes(v, expected);
  if (!bytes) return;
  // Elements are decoded before the length is compared, so [1, 300] read as four bytes reports the
  // 300 and not the length.
  if (bytes->size() != n) {
    fail_at(pos_, "invalid length " + std::to_string(bytes->size()) + ", expected " + expected);
    return;
  }
  std::memcpy(out, bytes->data(), n);
}

bool JsonRecord::required_bool(std::string_view key) {
  const JsonValue* v = lookup(key, true);
  if (!v) return false;
  if (auto b = v->get_bool()) return *b;
  fail_at(pos_, invalid_type(*v, "a boolean"));
  return false;
}
std::optional<bool> JsonRecord::optional_bool(std::string_view key) {
  const JsonValue* v = lookup(key, false);
  if (!v) return std::nullopt;
  // This tests whether a bool was present, not its value, so a stored false is returned as a valid
  // result.
  if (auto b = v->get_bool()) return b;
  fail_at(pos_, invalid_type(*v, "a boolean"));
  return std::nullopt;
}
const JsonValue* JsonRecord::optional_value(std::string_view key) {
  const JsonValue* v = lookup(key, false);
  // The pointer leads into the parsed tree and is valid as long as that tree is. A duplicate key
  // is still recorded by lookup.
  return v && !v->is_null() ? v : nullptr;
}

Status JsonRecord::finish() {
  // Member errors come before missing fields, because a missing field is known only once the whole
  // object has been walked. Nothing is reset, so calling this again gives the same answer.
  if (error_) return VaultError::serialization(*error_);
  if (missing_) return VaultError::serialization(*missing_);
  return {};
}

// ---- writing --------------------------------------------------------------

Result<std::string> dump_compact(const nlohmann::ordered_json& value) {
  try {
    // With default arguments dump() writes compact text and throws on a string that is not valid
    // UTF-8.
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    return VaultError::serialization(library_message(e.what()));
  } catch (const std::exception& e) {
    return VaultError::serialization(e.what());
  }
}


}  // namespace vault_core::codec
