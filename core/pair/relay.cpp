/*
 * Sends pairing requests to a relay over HTTP, turns its JSON answers into typed values, and packs
 * a session id and join token into one text code. A call that expects an answer tests the outcome
 * for failure, then for an oversized body, and only then parses it. Parsing runs in stages:
 * byte-level checks, a scanner that pushes values into a sink, then a reader that picks fields by
 * index and decodes them. The sink stores record errors and lets the scan go on, so a syntax error
 * later in the text still wins. Parsed texts may be views into the response body, so the readers
 * copy or decode whatever they return.
 */
#include "core/pair/relay.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <clocale>
#include <cstdlib>
#include <memory>

#include "core/codec/base64.hpp"
#include "core/codec/json.hpp"
#include "core/codec/text.hpp"
#include "core/codec/utf8.hpp"
#include "core/codec/white_space.hpp"
#include "core/platform.hpp"
#include "core/sync/client.hpp"
#include "core/sync/relay_wire.hpp"

namespace vault_core::pair_relay {

namespace {

using codec::JsonValue;
using sync::HttpOutcome;

constexpr std::string_view kReadJson = "Failed to read JSON: ";

// Puts the calling step in front of the reader's message, as in "pair create response decode:
// Failed to read JSON: missing field `host_token`".
VaultError decode_failure(std::string_view context, const std::string& message) {
  return VaultError::serialization(std::string(context) + ": " + std::string(kReadJson) + message);
}

// The label names the field in the error text, so a bad challenge reads "challenge decode: "
// followed by the decoder's message. The length of the decoded bytes is left to the caller.
Result<std::vector<std::uint8_t>> decode_b64url(std::string_view label, std::string_view text) {
  auto bytes = codec::base64url_decode(text);
  if (!bytes) return VaultError::serialization(std::string(label) + " decode: " + bytes.error().message);
  return std::move(*bytes);
}

// JSON string text of a UUID or base64url value: nothing in them needs escaping.
void add_string(std::string& out, std::string_view key, std::string_view value, bool first = false) {
  // The comma goes before the pair, so the first pair of each object must pass first = true. The
  // caller writes the braces, and a number such as ttl_ms is appended by hand with its own comma.
  if (!first) out.push_back(',');
  out += '"';
  out += key;
  out += "\":\"";
  out += value;
  out += '"';
}

// A failed call: the 401 of a vault-authenticated call is the untrusted-relay text.
VaultError call_error(std::string_view context, const HttpOutcome& o, bool vault_auth) {
  return sync::map_relay_http_error(context, o, vault_auth);
}

// BodyTooLarge is not counted as a failure. A call that passes kUnreadAnswer therefore succeeds
// even when the reply carries a body, while a call that reads its answer must test for
// BodyTooLarge itself before it touches o.body.
bool failed(const HttpOutcome& o) {
  return o.kind == HttpOutcome::Kind::Transport || o.kind == HttpOutcome::Kind::ErrorStatus;
}

}  // namespace

// ---- Session code ----

std::string encode_session_code(const Uuid& session_id, std::string_view join_token) {
  // A UUID's text has no colon, so the first colon in the code always ends the id and the token
  // may hold colons of its own.
  return session_id.to_string() + ":" + std::string(join_token);
}

// Reverses encode_session_code and tolerates white space around the code and after the colon:
// "<uuid>: ab:c " gives the token "ab:c". A missing colon or an empty token is an invalid header,
// a bad id a serialization error.
Result<SessionCode> decode_session_code(std::string_view code) {
  const std::string_view t = codec::trim_white_space(code);
  const std::size_t colon = t.find(':');
  if (colon == std::string_view::npos) return VaultError::invalid_header("invalid session code format");
  auto id = sync::parse_uuid_text(t.substr(0, colon));
  if (!id) return VaultError::serialization("invalid session id: " + id.error().message);
  // Trimmed again because the first trim only reached the outer ends; a token of nothing but
  // spaces becomes empty here and is refused below.
  const std::string_view token = codec::trim_white_space(t.substr(colon + 1));
  if (token.empty()) return VaultError::invalid_header("join token cannot be empty");
  return SessionCode{*id, std::string(token)};
}

// ---- Readers ----
//
// One pass over the answer, without a DOM: the fields a record declares are kept as they come
// (texts as views into the body), every other value is checked and skipped. The errors are those
// of reading the whole text first and the record after it: a malformed text anywhere wins, then
// the record's first error in document order, then its first missing field in declaration
// order; a nested record's come after its parent's.

namespace {

// The Opt kinds accept null or an absent key, and Record accepts an object, null or an absent key.
// The other kinds need a value of their own type.
enum class FieldType : std::uint8_t { Str, OptStr, Uuid, U64, Bool, OptBool, Record };

struct FieldSpec {
  std::string_view key;
  FieldType type;
};

// Describes one JSON object as data, so a single sink serves all the answers. `fields` only views
// its table, which must therefore have static storage, and `expecting` is the wording used when
// the value is not an object.
struct RecordSpec {
  std::string_view expecting;
  std::span<const FieldSpec> fields;
  const RecordSpec* nested = nullptr;  // the record of the one Record field
};

// The size of the slot array in RecordRead, indexed without a bounds check. It must be at least
// the length of the longest field table, so a table with a sixth entry needs this raised first.
constexpr std::size_t kMaxFields = 5;
// Counts open containers, the outermost included: 128 nested arrays or objects are accepted and
// the 129th stops the scan. The scanner recurses once per container, so this also bounds its stack
// use.
constexpr std::size_t kMaxDepth = 128;

// Table order matters twice: the readers address fields by position (r[0] is session_id here, r[3]
// expires_at_ms), and of several missing fields the earliest in the table is the one reported.
// Reordering a table means changing its reader too.
constexpr FieldSpec kCreateFields[] = {{"session_id", FieldType::Uuid},
                                       {"host_token", FieldType::Str},
                                       {"join_token", FieldType::Str},
                                       {"expires_at_ms", FieldType::U64}};
constexpr RecordSpec kCreateRecord{"struct PairSessionCreateResponse", kCreateFields};

constexpr FieldSpec kJoinInfoFields[] = {{"vault_id", FieldType::Uuid},
                                         {"host_device_id", FieldType::Uuid},
                                         {"host_spake_msg_b64", FieldType::Str},
                                         {"challenge_b64", FieldType::Str},
                                         {"expires_at_ms", FieldType::U64}};
constexpr RecordSpec kJoinInfoRecord{"struct PairSessionJoinInfoResponse", kJoinInfoFields};

// These keys are the ones submit_client_auth writes, so the two must change together.
constexpr FieldSpec kClientAuthWireFields[] = {{"client_spake_msg_b64", FieldType::Str},
                                               {"device_id", FieldType::Uuid},
                                               {"exchange_key_b64", FieldType::Str},
                                               {"signing_key_b64", FieldType::Str},
                                               {"proof_signature_b64", FieldType::Str}};
constexpr RecordSpec kClientAuthWireRecord{"struct PairClientAuthWire", kClientAuthWireFields};

// Only "ready" is required. An absent or null flag leaves its slot false, so an answer of just
// {"ready":false} reads as neither confirmed nor rejected.
constexpr FieldSpec kClientAuthPollFields[] = {{"ready", FieldType::Bool},
                                               {"client_auth", FieldType::Record},
                                               {"host_confirmed", FieldType::OptBool},
                                               {"join_confirmed", FieldType::OptBool},
                                               {"rejected", FieldType::OptBool}};
constexpr RecordSpec kClientAuthPollRecord{"struct PairClientAuthPollResponse", kClientAuthPollFields,
                                           &kClientAuthWireRecord};

constexpr FieldSpec kBundlePollFields[] = {{"status", FieldType::Str}, {"bundle_b64", FieldType::OptStr}};
constexpr RecordSpec kBundlePollRecord{"struct PairBundlePollResponse", kBundlePollFields};

// A Record counts as optional here; whether its absence is an error depends on "ready", which
// read_client_auth_poll_response decides.
bool is_required(FieldType t) { return t != FieldType::OptStr && t != FieldType::OptBool && t != FieldType::Record; }

// The default branch serves the two boolean kinds. A Record never gets here, because scalar() and
// open() word its errors from the nested spec's own text.
std::string_view expected_of(FieldType t) {
  switch (t) {
    case FieldType::Str:
    case FieldType::OptStr: return "a string";
    case FieldType::Uuid: return "a UUID string";
    case FieldType::U64: return "u64";
    default: return "a boolean";
  }
}

std::string invalid_type(const JsonValue& v, std::string_view expected) {
  return "invalid type: " + v.describe() + ", expected " + std::string(expected);
}

// What was read for one field. `seen` serves the duplicate and missing-field checks and `present`
// tells a real value from null: {"bundle_b64":null} leaves seen true and present false.
struct Slot {
  bool seen = false;     // the key was read
  bool present = false;  // with a value other than an optional field's null
  bool unescaped = false;
  std::string_view raw;  // a text without escapes, in the body
  std::string owned;     // a text that had escapes
  std::uint64_t number = 0;
  bool flag = false;
  Uuid uuid{};
  // The view of `owned` is made on demand. A stored one could dangle once the record is moved out
  // of the sink, since a short std::string keeps its characters inside the object.
  std::string_view text() const { return unescaped ? std::string_view(owned) : raw; }
};

// The outcome of reading one object, held by value and movable. The nested record sits behind a
// pointer, which lets the type contain itself and keeps the nested address fixed while the sink's
// frames point at it.
struct RecordRead {
  explicit RecordRead(const RecordSpec& s) : spec(&s) {}
  const RecordSpec* spec;
  std::array<Slot, kMaxFields> slots{};
  std::optional<std::string> error;  // the first in document order
  std::unique_ptr<RecordRead> nested;
  std::optional<std::string> nested_type_error;  // the Record field held neither an object nor null

  const Slot& operator[](std::size_t i) const { return slots[i]; }
  // The record's own error, else its first missing field.
  std::optional<std::string> failure() const {
    // The stored error must come first: after it the sink ignores the record's remaining keys, so
    // fields that do stand in the text may look missing.
    if (error) return error;
    // Walks the table rather than the text: {"join_token":"x"} read as a create response reports
    // session_id, the first required entry not seen.
    for (std::size_t i = 0; i < spec->fields.size(); ++i)
      if (is_required(spec->fields[i].type) && !slots[i].seen)
        return "missing field `" + std::string(spec->fields[i].key) + "`";
    return std::nullopt;
  }
};

// Takes the values of one record as the scanner meets them. A false return stops the scan.
class RecordSink {
 public:
  explicit RecordSink(const RecordSpec& spec) : root_(spec) {}

  bool null() { return scalar(JsonValue(), nullptr, nullptr); }
  bool boolean(bool b) { return scalar(JsonValue::boolean(b), nullptr, nullptr); }
  bool number_integer(std::int64_t i) { return scalar(JsonValue::signed_int(i), nullptr, nullptr); }
  bool number_unsigned(std::uint64_t u) { return scalar(JsonValue::unsigned_int(u), nullptr, nullptr); }
  bool number_float(double d) { return scalar(JsonValue::floating(d), nullptr, nullptr); }
  // `scratch`, when given, holds the text unescaped (`s` views it) and may be taken.
  bool string(std::string_view s, std::string* scratch) { return scalar(JsonValue(), &s, scratch); }
  // Picks the slot for the value that follows. Unknown keys leave the field at kUnknown, so their
  // values are checked for syntax and dropped, and repeats of them are not noticed. The key may
  // view the scanner's scratch buffer, so it is compared at once and not kept.
  bool key(std::string_view k) {
    Frame& f = frames_.back();
    if (!f.record || f.record->error) return true;
    RecordRead& r = *f.record;
    f.field = kUnknown;
    for (std::size_t i = 0; i < r.spec->fields.size(); ++i) {
      if (k != r.spec->fields[i].key) continue;
      if (r.slots[i].seen) {
        // Returns true all the same: this is the record's error, and a malformed text further on
        // must still be able to replace it.
        r.error = "duplicate field `" + std::string(k) + "`";
      } else {
        r.slots[i].seen = true;
        f.field = static_cast<int>(i);
      }
      break;
    }
    return true;
  }
  bool start_object() { return open(true); }
  bool start_array() { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  const std::optional<std::string>& fatal_error() const { return fatal_; }
  RecordRead& root() { return root_; }

 private:
  static constexpr int kUnknown = -1;

  // One entry per open container, innermost last. The record pointers stay valid while the vector
  // grows, since they point at root_ or at a heap-held nested record and not into the vector.
  struct Frame {
    RecordRead* record = nullptr;  // null: a container whose content is skipped
    int field = kUnknown;          // the field whose value comes next
  };

  // The record and field the next value belongs to, if any.
  std::pair<RecordRead*, int> target() {
    // A record that already has an error takes no further values, which is what keeps the first
    // error in document order.
    if (frames_.empty() || !frames_.back().record || frames_.back().record->error) return {nullptr, kUnknown};
    return {frames_.back().record, frames_.back().field};
  }
  // Clears the pending field once its value is complete. Array elements arrive without a key, but
  // their frame has no record, so they never reach a slot.
  void value_taken() {
    if (!frames_.empty()) frames_.back().field = kUnknown;
  }

  // Files one non-container value under the pending field. A string comes in `s` with `v` left
  // default, the same `v` that null() passes, so the branches must look at `s` before they trust
  // `v`.
  bool scalar(const JsonValue& v, const std::string_view* s, std::string* scratch) {
    // Built only when an error needs it, so a good value costs no copy of its text.
    const auto shown = [&] { return s ? JsonValue::string(std::string(*s)) : v; };
    // No container is open, so the whole text is one bare value such as 42 or "x", where an object
    // was expected.
    if (frames_.empty()) {
      root_.error = invalid_type(shown(), root_.spec->expecting);
      return true;
    }
    auto [r, field] = target();
    // Safe before the use below because target() returned copies of the record pointer and the
    // field index.
    value_taken();
    if (!r || field == kUnknown) return true;
    Slot& slot = r->slots[static_cast<std::size_t>(field)];
    const FieldType type = r->spec->fields[static_cast<std::size_t>(field)].type;
    const auto wrong = [&, rec = r] {
      rec->error = invalid_type(shown(), expected_of(type));
      return true;
    };
    switch (type) {
      case FieldType::Str:
      case FieldType::OptStr:
        if (s) {
          // An unescaped string stands unbroken in the body and can be viewed. One with escapes
          // exists only in the scratch buffer, which the next escaped string overwrites, so its
          // contents are moved into the slot.
          if (scratch) {
            slot.owned = std::move(*scratch);
            slot.unescaped = true;
          } else {
            slot.raw = *s;
          }
          // For an optional string, null falls through both branches: `present` stays false and no
          // error is set.
          slot.present = true;
        } else if (!(type == FieldType::OptStr && v.is_null())) {
          return wrong();
        }
        return true;
      case FieldType::Uuid: {
        if (!s) return wrong();
        if (auto u = Uuid::parse_any(*s)) {
          slot.uuid = *u;
          slot.present = true;
        } else {
          // A string that does not parse is an "invalid value", while a number or boolean in its
          // place is an "invalid type".
          r->error = "invalid value: " + shown().describe() + ", expected a UUID string";
        }
        return true;
      }
      case FieldType::U64:
        if (auto u = v.get_u64(); u && !s) {
          slot.number = *u;
          slot.present = true;
          return true;
        }
        // The scanner sends a negative integer as Signed, the right type with an impossible value:
        // an expires_at_ms of -5 gives "invalid value", while true or a string gives "invalid
        // type".
        if (v.kind() == JsonValue::Kind::Signed && !s) {
          r->error = "invalid value: " + v.describe() + ", expected u64";
          return true;
        }
        return wrong();
      case FieldType::Bool:
      case FieldType::OptBool:
        if (auto b = v.get_bool(); b && !s) {
          slot.flag = *b;
          slot.present = true;
          return true;
        }
        return wrong();
      case FieldType::Record:
        // Null leaves `nested` empty, the same as an absent key. Anything else goes to
        // nested_type_error and not to `error`, so the parent's later fields are still read and
        // the parent's own errors are reported first.
        if (!s && v.is_null()) return true;
        r->nested_type_error = invalid_type(shown(), r->spec->nested->expecting);
        return true;
    }
    return true;
  }

  // Pushes exactly one frame whenever it returns true, also after an error, because close() pops
  // one for every container the scanner finishes. The parent's pending field stays set until that
  // close().
  bool open(bool is_object) {
    // The only place where the sink stops the scan. It is checked before the push, and the scanner
    // asks before it recurses.
    if (frames_.size() >= kMaxDepth) {
      fatal_ = "recursion limit exceeded";
      return false;
    }
    if (frames_.empty()) {
      // A top-level array is a record error, not a syntax error: its content is still scanned
      // under a frame without a record.
      if (!is_object) root_.error = "invalid type: sequence, expected " + std::string(root_.spec->expecting);
      frames_.push_back(Frame{is_object ? &root_ : nullptr});
      return true;
    }
    auto [r, field] = target();
    // The value belongs to no field, or to a record that already failed. The blank frame makes
    // everything inside it skipped, at any depth.
    if (!r || field == kUnknown) {
      frames_.push_back(Frame{});
      return true;
    }
    const FieldType type = r->spec->fields[static_cast<std::size_t>(field)].type;
    const std::string found = is_object ? "map" : "sequence";
    if (type == FieldType::Record) {
      if (is_object) {
        r->slots[static_cast<std::size_t>(field)].present = true;
        // Made at most once per parent, since a second client_auth key is caught in key() as a
        // duplicate before its value arrives.
        r->nested = std::make_unique<RecordRead>(*r->spec->nested);
        frames_.push_back(Frame{r->nested.get()});
        return true;
      }
      r->nested_type_error = "invalid type: " + found + ", expected " + std::string(r->spec->nested->expecting);
    } else {
      r->error = "invalid type: " + found + ", expected " + std::string(expected_of(type));
    }
    frames_.push_back(Frame{});
    return true;
  }

  bool close() {
    frames_.pop_back();
    // After the pop the parent is on top, so this clears the field whose container value has just
    // ended. At the outermost close there is no parent and nothing happens.
    value_taken();
    return true;
  }

  RecordRead root_;
  std::vector<Frame> frames_;
  std::optional<std::string> fatal_;
};

// Strict JSON text (RFC 8259; the body already checked as UTF-8 without NUL) fed to a sink.
// Texts without escapes reach the sink as views into the input; only one with escapes is copied,
// into a scratch buffer.
class JsonScanner {
 public:
  // Keeps a view of the text and a reference to the sink, so both must outlive the scanner. Each
  // scanner serves one run, as pos_ is never reset.
  JsonScanner(std::string_view in, RecordSink& sink) : in_(in), sink_(sink) {}

  // False when the text is malformed (error() says why) or the sink stopped.
  bool run() {
    skip_ws();
    if (!value()) return false;
    skip_ws();
    // A complete value followed by anything but white space is rejected, for instance {} {}. This
    // message carries no position, unlike those made by fail().
    if (pos_ != in_.size()) {
      error_ = "trailing characters";
      return false;
    }
    return true;
  }
  const std::optional<std::string>& error() const { return error_; }

 private:
  // Returning NUL at the end is unambiguous only because read_record has already refused a body
  // that contains one.
  char peek() const { return pos_ < in_.size() ? in_[pos_] : '\0'; }
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  void skip_ws() {
    while (pos_ < in_.size() && (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r'))
      ++pos_;
  }

  bool fail(std::string_view what) {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < pos_ && i < in_.size(); ++i) {
      if (in_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    error_ = "syntax error at line " + std::to_string(line) + ", column " + std::to_string(column) + ": " +
             std::string(what);
    return false;
  }

  // Dispatches on the first character, with white space already skipped by the caller. Every
  // branch returns false both for bad syntax and for a sink that stopped, so the recursion unwinds
  // at once in either case.
  bool value() {
    switch (peek()) {
      case '{': return object();
      case '[': return array();
      case '"': {
        std::string_view s;
        bool escaped = false;
        if (!string(s, escaped)) return false;
        return sink_.string(s, escaped ? &scratch_ : nullptr);
      }
      case 't': return literal("true") && sink_.boolean(true);
      case 'f': return literal("false") && sink_.boolean(false);
      case 'n': return literal("null") && sink_.null();
      case '\0': return fail("unexpected end of input; expected a value");
      // Takes every other character too: number() reports "invalid literal" for one that cannot
      // start a number, such as the ] in [1,].
      default: return number();
    }
  }

  bool object() {
    ++pos_;
    // The sink must hear of the container before any member is read, as this is where the depth
    // limit takes effect.
    if (!sink_.start_object()) return false;
    skip_ws();
    if (peek() == '}') {
      ++pos_;
      return sink_.end_object();
    }
    for (;;) {
      skip_ws();
      // Also reached after a comma, which is how a trailing comma as in {"a":1,} is refused.
      if (peek() != '"') return fail("expected a string key");
      std::string_view k;
      bool escaped = false;
      // An escaped key views scratch_, which the member's value may overwrite; the sink is done
      // with the key before value() runs.
      if (!string(k, escaped) || !sink_.key(k)) return false;
      skip_ws();
      if (peek() != ':') return fail("expected ':' after an object key");
      ++pos_;
      skip_ws();
      if (!value()) return false;
      skip_ws();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return sink_.end_object();
      }
      return fail("expected ',' or '}' after an object member");
    }
  }

  bool array() {
    ++pos_;
    if (!sink_.start_array()) return false;
    skip_ws();
    if (peek() == ']') {
      ++pos_;
      return sink_.end_array();
    }
    for (;;) {
      skip_ws();
      if (!value()) return false;
      skip_ws();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return sink_.end_array();
      }
      return fail("expected ',' or ']' after an array element");
    }
  }

  bool literal(std::string_view word) {
    if (in_.substr(pos_, word.size()) != word) return fail("invalid literal");
    pos_ += word.size();
    return true;
  }

  // Checks the JSON grammar by hand first, as strtod also accepts forms that JSON forbids, such as
  // hex digits or "inf". The value is then converted to the narrowest fitting kind: unsigned,
  // signed, or double.
  bool number() {
    const std::size_t start = pos_;
    const bool negative = peek() == '-';
    if (negative) ++pos_;
    // A leading zero ends the integer part. In 012 the number is 0 and the 1 is left over, so the
    // caller fails on it as an unexpected character.
    if (peek() == '0') {
      ++pos_;
    } else if (is_digit(peek())) {
      while (is_digit(peek())) ++pos_;
    } else {
      return fail(negative ? "invalid number: expected a digit after '-'" : "invalid literal");
    }
    bool integer = true;
    if (peek() == '.') {
      ++pos_;
      if (!is_digit(peek())) return fail("invalid number: expected a digit after '.'");
      while (is_digit(peek())) ++pos_;
      integer = false;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!is_digit(peek())) return fail("invalid number: expected a digit in the exponent");
      while (is_digit(peek())) ++pos_;
      integer = false;
    }
    const std::string_view text = in_.substr(start, pos_ - start);
    const char* end = text.data() + text.size();
    // 18446744073709551615 still fits here; one more makes from_chars report a range error, and
    // the text falls through to the double below.
    if (integer && !negative) {
      std::uint64_t u = 0;
      if (auto r = std::from_chars(text.data(), end, u); r.ec == std::errc() && r.ptr == end)
        return sink_.number_unsigned(u);
    } else if (integer) {
      std::int64_t i = 0;
      if (auto r = std::from_chars(text.data(), end, i); r.ec == std::errc() && r.ptr == end)
        return sink_.number_integer(i);
    }
    // A fraction, an exponent or an integer past 64 bits, read in the C locale whatever the
    // program's is; an underflow reads as zero.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
    // The view is not NUL-terminated and strtod_l needs an end, hence the copy.
    const std::string copy(text);
    const double d = strtod_l(copy.c_str(), nullptr, c_locale);
    // A magnitude like 1e999 becomes infinity and fails the whole text, even when it stands in a
    // field nobody reads.
    if (!std::isfinite(d)) return fail("number overflow");
    return sink_.number_float(d);
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits after "\u"; -1 when malformed.
  long read_hex4() {
    // Moves pos_ only on success, so an error is reported at the first of the digits.
    if (pos_ + 4 > in_.size()) return -1;
    long v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const int h = hex_value(in_[pos_ + i]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    pos_ += 4;
    return v;
  }

  // Encodes one code point in one to four bytes: 0xE9 takes the second branch and gives C3 A9.
  // Surrogates must not be passed; the caller has already paired or refused them.
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // At the opening quote. `out` views the input when the text has no escapes, else scratch_.
  bool string(std::string_view& out, bool& escaped) {
    // Skips the opening quote and looks for the closing one without copying. The first backslash
    // ends this pass, and the text read so far moves to scratch_, where the second loop finishes
    // it.
    const std::size_t start = ++pos_;
    while (pos_ < in_.size()) {
      const auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        out = in_.substr(start, pos_ - start);
        ++pos_;
        escaped = false;
        return true;
      }
      if (c == '\\') break;
      if (c < 0x20) return fail("invalid string: control character must be escaped");
      ++pos_;
    }
    if (pos_ >= in_.size()) return fail("invalid string: missing closing quote");
    // assign() discards what the last escaped string left and also puts scratch_ back into a known
    // state after the sink moved its contents away.
    scratch_.assign(in_.substr(start, pos_ - start));
    while (pos_ < in_.size()) {
      const auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        ++pos_;
        out = scratch_;
        escaped = true;
        return true;
      }
      if (c < 0x20) return fail("invalid string: control character must be escaped");
      if (c != '\\') {
        scratch_.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      ++pos_;
      // For a backslash at the very end, peek() gives NUL, which lands in the default case; the
      // step back there undoes the increment, so pos_ again marks the offending place.
      const char e = peek();
      ++pos_;
      switch (e) {
        case '"': scratch_.push_back('"'); break;
        case '\\': scratch_.push_back('\\'); break;
        case '/': scratch_.push_back('/'); break;
        case 'b': scratch_.push_back('\b'); break;
        case 'f': scratch_.push_back('\f'); break;
        case 'n': scratch_.push_back('\n'); break;
        case 'r': scratch_.push_back('\r'); break;
        case 't': scratch_.push_back('\t'); break;
        case 'u': {
          long cp = read_hex4();
          if (cp < 0) return fail("invalid string: '\\u' must be followed by 4 hex digits");
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("invalid string: a low surrogate without a high one");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (in_.substr(pos_, 2) != "\\u") return fail("invalid string: a high surrogate without a low one");
            pos_ += 2;
            const long low = read_hex4();
            // The lower bound also catches the -1 that read_hex4 returns for malformed digits.
            if (low < 0xDC00 || low > 0xDFFF) return fail("invalid string: a high surrogate without a low one");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(scratch_, static_cast<std::uint32_t>(cp));
          break;
        }
        default:
          --pos_;
          return fail("invalid string: forbidden character after backslash");
      }
    }
    return fail("invalid string: missing closing quote");
  }

  std::string_view in_;
  RecordSink& sink_;
  std::size_t pos_ = 0;
  std::string scratch_;
  std::optional<std::string> error_;
};

// The record read from the body, or the text's own error. Its texts view the body.
Result<RecordRead> read_record(std::string_view context, const RecordSpec& spec, std::string_view body) {
  // These byte checks run before the scan and so win over any syntax error. The scanner depends on
  // them: it takes NUL for the end of input and passes bytes above 0x7F through unexamined.
  if (body.substr(0, 3) == "\xEF\xBB\xBF") return decode_failure(context, "byte order mark before JSON text");
  if (auto nul = body.find('\0'); nul != std::string_view::npos)
    return decode_failure(context, "NUL byte in JSON text at byte " + std::to_string(nul));
  const std::size_t valid = codec::utf8_valid_up_to(codec::bytes_of(body));
  if (valid != body.size()) return decode_failure(context, "invalid UTF-8 at byte " + std::to_string(valid));
  RecordSink sink(spec);
  JsonScanner scanner(body, sink);
  if (!scanner.run())
    return decode_failure(context, sink.fatal_error().value_or(scanner.error().value_or("invalid JSON")));
  // Success here means only that the text is well-formed. The record may still hold an error, so
  // callers must go through record_status before they use its slots.
  return std::move(sink.root());
}

// Speaks for this record alone; a nested record needs a call of its own.
Status record_status(std::string_view context, const RecordRead& r) {
  if (auto f = r.failure()) return decode_failure(context, *f);
  return {};
}

constexpr std::string_view kBundleCtx = "pair consume bundle decode";

// Maps the status word to a kind. A bundle is decoded only for "ready"; with any other status a
// bundle_b64 that is present is ignored.
Result<PairRelayBundleStatus> bundle_status(const RecordRead& r) {
  QB_TRY(record_status(kBundleCtx, r));
  const std::string status(r[0].text());
  using K = PairRelayBundleStatus::Kind;
  PairRelayBundleStatus out;
  if (status == "waiting") out.kind = K::Waiting;
  else if (status == "consumed") out.kind = K::Consumed;
  else if (status == "rejected") out.kind = K::Rejected;
  else if (status == "expired") out.kind = K::Expired;
  else if (status == "ready") {
    // Tests `present` and not `seen`, so a null payload is refused just like an absent one. An
    // empty string counts as present and goes to the decoder.
    if (!r[1].present) return VaultError::serialization("pair consume bundle marked ready but payload missing");
    out.kind = K::Ready;
    QB_ASSIGN_OR_RETURN(out.bundle, decode_b64url("bundle", r[1].text()));
  } else {
    return VaultError::serialization("pair consume bundle unknown status: " + status);
  }
  return out;
}

}  // namespace

// Copies both tokens out, as the slots may view `body`, which belongs to the caller.
Result<PairRelaySessionCreated> read_create_response(std::string_view body) {
  constexpr std::string_view kCtx = "pair create response decode";
  QB_ASSIGN_OR_RETURN(const RecordRead r, read_record(kCtx, kCreateRecord, body));
  QB_TRY(record_status(kCtx, r));
  PairRelaySessionCreated out;
  out.session_id = r[0].uuid;
  out.host_token = std::string(r[1].text());
  out.join_token = std::string(r[2].text());
  out.expires_at_ms = r[3].number;
  return out;
}

Result<PairRelayJoinInfo> read_join_info_response(std::string_view body) {
  constexpr std::string_view kCtx = "pair join info decode";
  QB_ASSIGN_OR_RETURN(const RecordRead r, read_record(kCtx, kJoinInfoRecord, body));
  QB_TRY(record_status(kCtx, r));
  PairRelayJoinInfo out;
  out.vault_id = r[0].uuid;
  out.host_device_id = r[1].uuid;
  out.expires_at_ms = r[4].number;
  QB_ASSIGN_OR_RETURN(out.host_spake_msg, decode_b64url("host_spake_msg", r[2].text()));
  QB_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> challenge, decode_b64url("challenge", r[3].text()));
  // Must precede the copy below, which writes as many bytes as were decoded into an array of fixed
  // size.
  if (challenge.size() != 32) return VaultError::invalid_key_length(32, challenge.size());
  if (std::all_of(challenge.begin(), challenge.end(), [](std::uint8_t b) { return b == 0; }))
    return VaultError::invalid_header("challenge must not be zero");
  std::copy(challenge.begin(), challenge.end(), out.challenge.begin());
  return out;
}

Result<PairRelayClientAuthStatus> read_client_auth_poll_response(std::string_view body) {
  constexpr std::string_view kCtx = "pair client auth decode";
  QB_ASSIGN_OR_RETURN(const RecordRead r, read_record(kCtx, kClientAuthPollRecord, body));
  QB_TRY(record_status(kCtx, r));
  // The nested value must be an object (or null) whatever "ready" says.
  if (r.nested_type_error) return decode_failure(kCtx, *r.nested_type_error);
  PairRelayClientAuthStatus out;
  // Read before the "ready" test, so a rejection or confirmation is reported even while the
  // client's data has not arrived.
  out.host_confirmed = r[2].flag;
  out.join_confirmed = r[3].flag;
  out.rejected = r[4].flag;
  // The nested record's fields are not examined in this case: {"ready":false,"client_auth":{}} is
  // accepted, while the same object with ready true fails on the missing client_spake_msg_b64.
  if (!r[0].flag) return out;
  if (!r.nested) return VaultError::serialization("pair client auth marked ready but payload missing");
  const RecordRead& w = *r.nested;
  QB_TRY(record_status(kCtx, w));
  PairRelayClientAuth auth;
  auth.device_id = w[1].uuid;
  QB_ASSIGN_OR_RETURN(auth.client_spake_msg, decode_b64url("client_spake_msg", w[0].text()));
  QB_ASSIGN_OR_RETURN(auth.exchange_key, decode_b64url("exchange_key", w[2].text()));
  QB_ASSIGN_OR_RETURN(auth.signing_key, decode_b64url("signing_key", w[3].text()));
  QB_ASSIGN_OR_RETURN(auth.proof_signature, decode_b64url("proof_signature", w[4].text()));
  out.client_auth = std::move(auth);
  return out;
}

Result<PairRelayBundleStatus> read_bundle_poll_response(std::string_view body) {
  QB_ASSIGN_OR_RETURN(const RecordRead r, read_record(kBundleCtx, kBundlePollRecord, body));
  return bundle_status(r);
}

// ---- Client ----

PairRelayClient::PairRelayClient(std::string base_url, sync::RelayAgentOptions options)
    : base_url_(std::move(base_url)), agent_(std::move(options)) {}

// The only step that can fail is normalizing the URL, so it is done before the object exists.
// Requests later append paths that begin with a slash directly to this base.
Result<PairRelayClient> PairRelayClient::create(std::string_view relay_url, sync::RelayAgentOptions options) {
  QB_ASSIGN_OR_RETURN(std::string base, sync::normalize_relay_base_url(relay_url));
  return PairRelayClient(std::move(base), std::move(options));
}

HttpOutcome PairRelayClient::send(std::string_view method, const std::string& path, std::string_view token,
                                  std::optional<std::string_view> body, std::size_t body_limit) const {
  // The request holds only a pointer to this copy, so it has to live until perform() returns.
  const platform::SecureBytes bearer = platform::SecureBytes::copy_of(codec::bytes_of(token));
  sync::HttpRequest r;
  r.method = method;
  r.url = base_url_ + path;
  r.headers.emplace_back(std::string(sync::kRelayProtocolHeader), std::string(sync::kRelayProtocolVersion));
  if (body) r.headers.emplace_back("Content-Type", "application/json");
  r.bearer_token = &bearer;
  r.body = body;
  // Limits the body of a successful answer. The callers choose it: 0 when nothing is read,
  // otherwise the smaller of the agent's option and the fixed limit for that kind of answer.
  r.success_body_limit = body_limit;
  return agent_.perform(r);
}

namespace {

// Trims the relay auth token; a blank one is refused before anything is sent.
Result<std::string_view> relay_token(std::string_view token) {
  // The result is a view into the argument, so the caller's text must stay alive until the request
  // has been sent.
  const std::string_view t = codec::trim_white_space(token);
  if (t.empty()) return VaultError::invalid_header("relay auth token cannot be empty");
  return t;
}

// The calls without a response record keep nothing of a success body.
constexpr std::size_t kUnreadAnswer = 0;

VaultError over_limit(std::string_view context, std::size_t limit) {
  return VaultError::serialization(std::string(context) + ": response body over " + std::to_string(limit) + " bytes");
}

}  // namespace

Status PairRelayClient::register_vault_token(const Uuid& vault_id, std::string_view relay_auth_token) const {
  QB_ASSIGN_OR_RETURN(const std::string_view token, relay_token(relay_auth_token));
  const HttpOutcome o = send("POST", "/vault/" + vault_id.to_string() + "/register", token, std::nullopt,
                             kUnreadAnswer);
  // The last argument is true only in the two calls that carry the vault's relay token, this one
  // and create_session. Calls made with a session's host or join token pass false.
  if (failed(o)) return call_error("pair register vault token", o, true);
  return {};
}

Result<PairRelaySessionCreated> PairRelayClient::create_session(const Uuid& vault_id, const Uuid& host_device_id,
                                                                std::span<const std::uint8_t> host_spake_msg,
                                                                std::span<const std::uint8_t, 32> challenge,
                                                                std::uint64_t ttl_ms,
                                                                std::string_view relay_auth_token) const {
  QB_ASSIGN_OR_RETURN(const std::string_view token, relay_token(relay_auth_token));
  std::string body = "{";
  add_string(body, "vault_id", vault_id.to_string(), true);
  add_string(body, "host_device_id", host_device_id.to_string());
  add_string(body, "host_spake_msg_b64", codec::base64url_encode(host_spake_msg));
  add_string(body, "challenge_b64", codec::base64url_encode(challenge));
  // ttl_ms goes out as a JSON number, without quotes, and closes the object.
  body += ",\"ttl_ms\":" + std::to_string(ttl_ms) + "}";
  const std::size_t limit = std::min(agent_.options().body_limit, kPairStatusAnswerLimit);
  const HttpOutcome o = send("POST", "/pair/sessions", token, body, limit);
  if (failed(o)) return call_error("pair create session", o, true);
  // Reported under the same context as a decoding error, so a caller sees one prefix for every
  // unusable answer from this call.
  if (o.kind == HttpOutcome::Kind::BodyTooLarge) return over_limit("pair create response decode", limit);
  return read_create_response(o.body);
}

Result<PairRelayJoinInfo> PairRelayClient::get_join_info(const Uuid& session_id, std::string_view join_token) const {
  const std::size_t limit = std::min(agent_.options().body_limit, kPairStatusAnswerLimit);
  const HttpOutcome o = send("GET", "/pair/sessions/" + session_id.to_string() + "/join", join_token, std::nullopt, limit);
  if (failed(o)) return call_error("pair join info", o, false);
  if (o.kind == HttpOutcome::Kind::BodyTooLarge) return over_limit("pair join info decode", limit);
  return read_join_info_response(o.body);
}

Status PairRelayClient::submit_client_auth(const Uuid& session_id, std::string_view join_token,
                                           const PairRelayClientAuth& auth) const {
  // The outer object wraps the record under the key client_auth, the same shape that the host's
  // poll reads back.
  std::string body = "{\"client_auth\":{";
  add_string(body, "client_spake_msg_b64", codec::base64url_encode(auth.client_spake_msg), true);
  add_string(body, "device_id", auth.device_id.to_string());
  add_string(body, "exchange_key_b64", codec::base64url_encode(auth.exchange_key));
  add_string(body, "signing_key_b64", codec::base64url_encode(auth.signing_key));
  add_string(body, "proof_signature_b64", codec::base64url_encode(auth.proof_signature));
  body += "}}";
  const HttpOutcome o = send("POST", "/pair/sessions/" + session_id.to_string() + "/client-auth", join_token, body,
                             kUnreadAnswer);
  if (failed(o)) return call_error("pair submit client auth", o, false);
  return {};
}

// A single poll: it returns at once with whatever state the relay reports, and repeating it is up
// to the caller.
Result<PairRelayClientAuthStatus> PairRelayClient::get_client_auth_status(const Uuid& session_id,
                                                                         std::string_view host_token) const {
  const std::size_t limit = std::min(agent_.options().body_limit, kPairStatusAnswerLimit);
  const HttpOutcome o =
      send("GET", "/pair/sessions/" + session_id.to_string() + "/client-auth", host_token, std::nullopt, limit);
  if (failed(o)) return call_error("pair get client auth", o, false);
  if (o.kind == HttpOutcome::Kind::BodyTooLarge) return over_limit("pair client auth decode", limit);
  return read_client_auth_poll_response(o.body);
}

// One path serves whichever session token is passed. A refusal is sent as an explicit false, so it
// is a request like any other and can itself fail.
Status PairRelayClient::submit_confirmation(const Uuid& session_id, std::string_view token, bool accepted) const {
  const std::string body = accepted ? "{\"accepted\":true}" : "{\"accepted\":false}";
  const HttpOutcome o = send("POST", "/pair/sessions/" + session_id.to_string() + "/confirm", token, body,
                             kUnreadAnswer);
  if (failed(o)) return call_error("pair submit confirmation", o, false);
  return {};
}

Status PairRelayClient::upload_bundle(const Uuid& session_id, std::string_view host_token,
                                      std::span<const std::uint8_t> bundle) const {
  std::string body = "{";
  add_string(body, "bundle_b64", codec::base64url_encode(bundle), true);
  body += "}";
  const HttpOutcome o = send("POST", "/pair/sessions/" + session_id.to_string() + "/bundle", host_token, body,
                             kUnreadAnswer);
  if (failed(o)) return call_error("pair upload bundle", o, false);
  return {};
}

Result<PairRelayBundleStatus> PairRelayClient::consume_bundle(const Uuid& session_id,
                                                              std::string_view join_token) const {
  // Uses the agent's large-body option, since this answer can carry the whole bundle as base64url,
  // about a third longer than its bytes.
  const std::size_t limit = std::min(agent_.options().large_body_limit, kPairBundleAnswerLimit);
  const HttpOutcome o =
      send("GET", "/pair/sessions/" + session_id.to_string() + "/bundle", join_token, std::nullopt, limit);
  if (failed(o)) return call_error("pair consume bundle", o, false);
  if (o.kind == HttpOutcome::Kind::BodyTooLarge) return over_limit(kBundleCtx, limit);
  return read_bundle_poll_response(o.body);
}

}  // namespace vault_core::pair_relay
