/*
 * Turns the JSON text of a command's arguments into typed values, one parameter at a time.
 * ArgsReader parses the text once and keeps either the document or the parse error; read() then
 * finds a key, asks info() whether it may be absent, and hands a non-null value to convert().
 * Entry and generator structures go on to their own readers, which accept an object or an array in
 * field order. Failures come back as texts, and read() puts the parameter and command names in
 * front.
 */
#include "desktop/commands/args.hpp"

#include <limits>

namespace vault_desktop::commands {

namespace {

using vault_core::codec::JsonValue;

// What read() and convert() need to know about a kind: the wording used in error texts, whether
// absent or null is allowed, and the upper bound for integers.
struct KindInfo {
  std::string_view expected;
  bool optional;
  std::uint64_t max = 0;  // integer kinds
};

// The switch has no default, so a compiler that checks enum switches can point out a kind added
// without a row here. Such a kind also needs a case in convert().
KindInfo info(Kind k) {
  constexpr auto u64max = std::numeric_limits<std::uint64_t>::max();
  switch (k) {
    case Kind::Text: return {"a string", false};
    case Kind::Path: return {"a string", false};
    case Kind::OptText: return {"a string", true};
    case Kind::Bool: return {"a boolean", false};
    case Kind::OptBool: return {"a boolean", true};
    case Kind::U16: return {"u16", false, 0xFFFF};
    case Kind::U32: return {"u32", false, 0xFFFF'FFFF};
    case Kind::OptU64: return {"u64", true, u64max};
    case Kind::OptSize: return {"usize", true, u64max};
    case Kind::TextList: return {"a sequence", false};
    case Kind::OptTextList: return {"a sequence", true};
    // For the three structures this wording serves only a null value, which read() refuses itself;
    // for other wrong types their readers supply the same words.
    case Kind::NewEntry: return {"struct NewEntry", false};
    case Kind::UpdateEntry: return {"struct UpdateEntry", false};
    case Kind::PwgenOptions: return {"struct PwgenOptions", false};
  }
  return {"", false};
}

std::string invalid_type(const JsonValue& v, std::string_view expected) {
  return "invalid type: " + v.describe() + ", expected " + std::string(expected);
}

// Expects a value that is not null: read() has already dealt with null and absent ones, so the
// optional kinds can share the cases of the required ones.
Outcome<Arg> convert(const JsonValue& v, Kind kind, const KindInfo& ki) {
  switch (kind) {
    case Kind::Text:
    case Kind::OptText:
      if (const std::string* s = v.get_string()) return Arg{*s};
      return Failure{invalid_type(v, ki.expected)};
    case Kind::Path:
      if (const std::string* s = v.get_string()) {
        // C file functions stop at the first NUL, so a path with one inside would name a
        // different, shorter path than the text shows.
        if (s->find('\0') != std::string::npos) return Failure{"path contains a NUL character"};
        return Arg{*s};
      }
      return Failure{invalid_type(v, ki.expected)};
    case Kind::Bool:
    case Kind::OptBool:
      if (auto b = v.get_bool()) return Arg{*b};
      return Failure{invalid_type(v, ki.expected)};
    case Kind::U16:
    case Kind::U32:
    case Kind::OptU64:
    case Kind::OptSize:
      // For U16, 65535 is accepted while 70000 falls through to "invalid value", as does -1; the
      // text "5" is an "invalid type". The bound comes from info(), which lets four kinds share
      // this code.
      if (v.kind() == JsonValue::Kind::Unsigned) {
        const std::uint64_t n = *v.get_u64();
        // Each integer kind is stored as a 64-bit value, so a command reading a U16 argument must
        // fetch std::uint64_t and can narrow it without loss.
        if (n <= ki.max) return Arg{n};
      }
      if (v.kind() == JsonValue::Kind::Unsigned || v.kind() == JsonValue::Kind::Signed) {
        return Failure{"invalid value: " + v.describe() + ", expected " + std::string(ki.expected)};
      }
      return Failure{invalid_type(v, ki.expected)};
    case Kind::TextList:
    case Kind::OptTextList: {
      const JsonValue::Array* arr = v.get_array();
      if (arr == nullptr) return Failure{invalid_type(v, ki.expected)};
      std::vector<std::string> out;
      out.reserve(arr->size());
      for (const JsonValue& item : *arr) {
        const std::string* s = item.get_string();
        // One bad item fails the whole list; the text describes that item, not the list.
        if (s == nullptr) return Failure{invalid_type(item, "a string")};
        out.push_back(*s);
      }
      return Arg{std::move(out)};
    }
    case Kind::NewEntry: {
      auto r = read_new_entry(v);
      if (!r.ok()) return Failure{r.error()};
      return Arg{std::move(r).value()};
    }
    case Kind::UpdateEntry: {
      auto r = read_update_entry(v);
      if (!r.ok()) return Failure{r.error()};
      return Arg{std::move(r).value()};
    }
    case Kind::PwgenOptions: {
      auto r = read_pwgen_options(v);
      if (!r.ok()) return Failure{r.error()};
      return Arg{std::move(r).value()};
    }
  }
  return Failure{"unknown argument kind"};
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string invalid_length(std::size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

// Position of an entry key (exact bytes), 8 for any other key.
std::size_t entry_key_index(std::string_view key) {
  // The position found here is also the index into fields, so the order of kEntryKeys fixes both
  // the object form and the array form.
  for (std::size_t i = 0; i < 8; ++i) {
    if (kEntryKeys[i] == key) return i;
  }
  return 8;
}

// Walks an object's entry keys (other keys ignored), refusing a repeated one; `take` reads each
// value and returns a failure text or nothing.
template <class Take>
std::optional<std::string> walk_entry_members(const JsonValue::Object& members, bool (&seen)[8], Take&& take) {
  for (const auto& m : members) {
    const std::size_t i = entry_key_index(m.key);
    // Unknown keys are skipped before the duplicate test, so repeating one is not an error.
    if (i == 8) continue;
    // Tested before the value is read, so a second occurrence is refused even when it is null or
    // equal to the first.
    if (seen[i]) return duplicate_field(kEntryKeys[i]);
    seen[i] = true;
    if (auto bad = take(m.value, i)) return bad;
  }
  return std::nullopt;
}

}  // namespace

Outcome<NewEntry> read_new_entry(const JsonValue& v) {
  NewEntry out;
  if (const JsonValue::Array* arr = v.get_array()) {
    // An empty array is refused because the first field is required, the same rule the object form
    // applies through seen[0]. A shorter array leaves the remaining fields at their defaults.
    if (arr->empty() || arr->size() > 8) return Failure{invalid_length(arr->size(), "struct NewEntry with 1 to 8 elements")};
    for (std::size_t i = 0; i < arr->size(); ++i) {
      const std::string* s = (*arr)[i].get_string();
      if (s == nullptr) return Failure{invalid_type((*arr)[i], "a string")};
      out.fields[i] = *s;
    }
    return out;
  }
  const JsonValue::Object* members = v.get_object();
  if (members == nullptr) return Failure{invalid_type(v, "struct NewEntry")};
  bool seen[8] = {};
  const auto bad = walk_entry_members(*members, seen, [&](const JsonValue& f, std::size_t i) -> std::optional<std::string> {
    const std::string* s = f.get_string();
    if (s == nullptr) return invalid_type(f, "a string");  // null included: it is not "absent"
    out.fields[i] = *s;
    return std::nullopt;
  });
  if (bad) return Failure{*bad};
  // Comes after the walk, so a duplicate or a wrongly typed member is reported ahead of the
  // missing first key.
  if (!seen[0]) return Failure{missing_field(kEntryKeys[0])};
  return out;
}

// All fields are optional here, so an empty object or array is accepted and yields an update with
// nothing set.
Outcome<UpdateEntry> read_update_entry(const JsonValue& v) {
  UpdateEntry out;
  const auto take = [&](const JsonValue& f, std::size_t i) -> std::optional<std::string> {
    // Null leaves the field unset, exactly like leaving it out, while an empty string is stored as
    // a value. In the array form null is how a position is skipped: [null, "x"] sets only
    // fields[1].
    if (f.is_null()) return std::nullopt;
    const std::string* s = f.get_string();
    if (s == nullptr) return invalid_type(f, "a string");
    out.fields[i] = *s;
    return std::nullopt;
  };
  if (const JsonValue::Array* arr = v.get_array()) {
    if (arr->size() > 8) return Failure{invalid_length(arr->size(), "struct UpdateEntry with at most 8 elements")};
    for (std::size_t i = 0; i < arr->size(); ++i) {
      if (auto bad = take((*arr)[i], i)) return Failure{*bad};
    }
    return out;
  }
  const JsonValue::Object* members = v.get_object();
  if (members == nullptr) return Failure{invalid_type(v, "struct UpdateEntry")};
  bool seen[8] = {};
  if (auto bad = walk_entry_members(*members, seen, take)) return Failure{*bad};
  return out;
}

Outcome<PwgenOptions> read_pwgen_options(const JsonValue& v) {
  // The position in this list is the index that take() switches on and the order of the array
  // form, so reordering the keys means changing take() as well.
  constexpr std::string_view kKeys[4] = {"length", "charset", "exclude_ambiguous", "separator"};
  PwgenOptions out;
  const auto take = [&](const JsonValue& f, std::size_t i) -> std::optional<std::string> {
    if (i == 0) {
      if (f.kind() == JsonValue::Kind::Unsigned) {
        // Any u64 is taken; no limit on the length is applied at this step.
        out.length = *f.get_u64();
        return std::nullopt;
      }
      if (f.kind() == JsonValue::Kind::Signed) return "invalid value: " + f.describe() + ", expected u64";
      return invalid_type(f, "u64");
    }
    if (i == 2) {
      auto b = f.get_bool();
      if (!b) return invalid_type(f, "a boolean");
      out.exclude_ambiguous = *b;
      return std::nullopt;
    }
    // Only indexes 1 and 3 get here, both of them texts.
    const std::string* s = f.get_string();
    if (s == nullptr) return invalid_type(f, "a string");
    (i == 1 ? out.charset : out.separator) = *s;
    return std::nullopt;
  };
  if (const JsonValue::Array* arr = v.get_array()) {
    // As with new entries, at least the first element, the length, must be there.
    if (arr->empty() || arr->size() > 4)
      return Failure{invalid_length(arr->size(), "struct PwgenOptions with 1 to 4 elements")};
    for (std::size_t i = 0; i < arr->size(); ++i) {
      if (auto bad = take((*arr)[i], i)) return Failure{*bad};
    }
    return out;
  }
  const JsonValue::Object* members = v.get_object();
  if (members == nullptr) return Failure{invalid_type(v, "struct PwgenOptions")};
  bool seen[4] = {};
  for (const auto& m : *members) {
    for (std::size_t i = 0; i < 4; ++i) {
      // The keys are distinct, so at most one index matches a member; a member that matches none
      // is ignored.
      if (m.key != kKeys[i]) continue;
      if (seen[i]) return Failure{duplicate_field(kKeys[i])};
      seen[i] = true;
      if (auto bad = take(m.value, i)) return Failure{*bad};
    }
  }
  if (!seen[0]) return Failure{missing_field(kKeys[0])};
  return out;
}

ArgsReader::ArgsReader(std::string_view command, std::string_view args_json,
                       const vault_core::codec::JsonLimits& limits)
    : command_(command) {
  // A parse error does not stop construction. It is kept as text and returned by read(), where the
  // parameter name needed for the message is known.
  auto parsed = vault_core::codec::parse_json(args_json, limits);
  if (parsed.ok()) {
    doc_ = std::move(parsed).value();
  } else {
    parse_error_ = parsed.error().text();
  }
}

// Changes nothing in the reader, so parameters can be read in any order and more than once.
Outcome<Arg> ArgsReader::read(const Param& p) const {
  const auto fail = [&](const std::string& reason) {
    return Failure{"invalid args `" + std::string(p.key) + "` for command `" + command_ + "`: " + reason};
  };
  if (!doc_) return fail(parse_error_);
  const KindInfo ki = info(p.kind);
  const JsonValue* v = doc_->find(p.key);
  if (v == nullptr || v->is_null()) {
    // A default Arg stands for "not given", whether the key was missing or its value was null.
    if (ki.optional) return Arg{};
    if (v == nullptr) return fail("missing field `" + std::string(p.key) + "`");
    // A required parameter that is present but null is reported as a wrong type, not as a missing
    // field.
    return fail(invalid_type(*v, ki.expected));
  }
  auto out = convert(*v, p.kind, ki);
  if (!out.ok()) return fail(out.error());
  return out;
}

}  // namespace vault_desktop::commands
