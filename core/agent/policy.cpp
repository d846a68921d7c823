/*
 * Converts agent policies between JSON and C++ records in both directions and seals the written
 * text. Reading text parses it, folds repeated members, then runs a table of keys and reader
 * functions over the result; these readers return an error message, or nothing on success. Access
 * scopes are read differently: their readers return an empty optional on failure, so that one form
 * can be tried after another. Writing builds an ordered JSON tree whose insertion order fixes the
 * stored text, which is then dumped and encrypted. The name tables, enums and slot arrays are
 * matched by index, so their orders must change together.
 */
#include "core/agent/policy.hpp"

#include <array>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "core/codec/text.hpp"
#include "core/crypto/cipher.hpp"

namespace vault_core::agent::policy {

namespace {

using codec::decode_error;
using codec::DecodeError;
using codec::JsonValue;
using nlohmann::ordered_json;
// An error message, or nothing when the field was read.
using Failure = std::optional<std::string>;

constexpr std::string_view kNoScopeForm = "data did not match any variant of untagged enum AccessScopeSerde";
// Indexed by the value of ApprovalMode in both directions: "prompt" stands at 2 and reads as
// ApprovalMode::Prompt. A new mode needs its name at the matching place.
constexpr std::array<std::string_view, 6> kModeNames = {"auto", "notify", "prompt", "prompt_session", "auto_trusted",
                                                        "deny"};
// Shared by permissions and approval rules. The slot arrays in read_permissions and rule_slots,
// and the values array in policy_json, follow this order; a swap in one of them would silently
// store one permission under another's key.
constexpr std::array<std::string_view, 8> kPermissionKeys = {"search", "read_metadata", "read_sensitive", "inject",
                                                             "create", "update",        "delete",         "rotate"};

std::string invalid_type(const JsonValue& v, std::string_view expected) {
  return "invalid type: " + v.describe() + ", expected " + std::string(expected);
}

// ---- values ----

Failure read_string_list(const JsonValue& v, std::vector<std::string>& out) {
  const JsonValue::Array* a = v.get_array();
  if (a == nullptr) return invalid_type(v, "a sequence");
  // Items gather in a local list, so an element of the wrong type leaves out as it was.
  std::vector<std::string> items;
  items.reserve(a->size());
  for (const JsonValue& e : *a) {
    const std::string* s = e.get_string();
    if (s == nullptr) return invalid_type(e, "a string");
    items.push_back(*s);
  }
  out = std::move(items);
  return std::nullopt;
}

Failure read_bool(const JsonValue& v, bool& out) {
  const std::optional<bool> b = v.get_bool();
  if (!b) return invalid_type(v, "a boolean");
  out = *b;
  return std::nullopt;
}

// Meant for 32-bit and 64-bit targets: the size of U picks the name shown in messages, and its
// maximum sets the limit.
template <class U>
Failure read_unsigned(const JsonValue& v, U& out) {
  const std::string_view name = sizeof(U) == 4 ? "u32" : "u64";
  switch (v.kind()) {
    case JsonValue::Kind::Unsigned: {
      const std::uint64_t u = *v.get_u64();
      // For a 32-bit target 4294967295 passes and 4294967296 is refused. For a 64-bit target this
      // test cannot be true.
      if (u > std::numeric_limits<U>::max()) return "invalid value: " + v.describe() + ", expected " + std::string(name);
      out = static_cast<U>(u);
      return std::nullopt;
    }
    // Signed integers are refused as a bad value rather than a bad type, which is what sets their
    // message apart from that of a string or a boolean.
    case JsonValue::Kind::Signed:
      return "invalid value: " + v.describe() + ", expected " + std::string(name);
    default:
      return invalid_type(v, name);
  }
}

Failure mode_by_name(const std::string& name, ApprovalMode& out) {
  for (std::size_t i = 0; i < kModeNames.size(); ++i) {
    if (name == kModeNames[i]) {
      out = static_cast<ApprovalMode>(i);
      return std::nullopt;
    }
  }
  std::string msg = "unknown variant `" + name + "`, expected one of ";
  for (std::size_t i = 0; i < kModeNames.size(); ++i) msg += (i ? ", `" : "`") + std::string(kModeNames[i]) + "`";
  return msg;
}

// Takes "deny" and {"deny": null} as the same mode. The key is checked before its value, so an
// unknown name is reported even when the value is wrong too. In the object form out may already be
// set when the value fails, so callers must drop the result on failure.
Failure read_mode(const JsonValue& v, ApprovalMode& out) {
  if (const std::string* s = v.get_string()) return mode_by_name(*s, out);
  if (const JsonValue::Object* o = v.get_object()) {
    if (o->size() != 1) return "invalid value: map, expected map with a single key";
    if (Failure f = mode_by_name(o->front().key, out)) return f;
    if (!o->front().value.is_null()) return invalid_type(o->front().value, "unit variant");
    return std::nullopt;
  }
  return invalid_type(v, "string or map");
}

Failure read_optional_mode(const JsonValue& v, std::optional<ApprovalMode>& out) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  // Reading into a local first means out never holds a mode from a failed read.
  ApprovalMode m{};
  if (Failure f = read_mode(v, m)) return f;
  out = m;
  return std::nullopt;
}

// ---- records: an object by key, or an array in field order ----

struct Field {
  std::string_view key;
  std::function<Failure(const JsonValue&)> read;
};

// Fills a record through its field table. Object members are matched by key and unknown ones
// skipped; array elements are matched by position, and a shorter array leaves the remaining fields
// at their defaults. Readers write straight into the target, so after a failure it may be partly
// filled and must be discarded.
Failure read_record(const JsonValue& v, std::string_view expected, const std::vector<Field>& fields) {
  if (const JsonValue::Object* o = v.get_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (const JsonValue::Member& m : *o) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (m.key != fields[i].key) continue;
        // Checked for known keys alone, since unknown ones match no entry and are not tracked.
        // Policy text has its repeats folded beforehand, so this answers values passed in already
        // parsed.
        if (seen[i]) return "duplicate field `" + m.key + "`";
        seen[i] = true;
        if (Failure f = fields[i].read(m.value)) return f;
        break;
      }
    }
    return std::nullopt;
  }
  if (const JsonValue::Array* a = v.get_array()) {
    // This bound also keeps the positional index below inside the field table. For a policy, with
    // its 16 fields, an array of 17 is refused.
    if (a->size() > fields.size()) {
      return "invalid length " + std::to_string(a->size()) + ", expected fewer elements in array";
    }
    for (std::size_t i = 0; i < a->size(); ++i) {
      if (Failure f = fields[i].read((*a)[i])) return f;
    }
    return std::nullopt;
  }
  return invalid_type(v, expected);
}

// Reads an optional sub-record. Null clears it, while an empty object gives a present one holding
// defaults, and the two are written back differently.
template <class T>
Failure read_companion(const JsonValue& v, std::optional<T>& out, Failure (*reader)(const JsonValue&, T&)) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  T value{};
  if (Failure f = reader(v, value)) return f;
  out = std::move(value);
  return std::nullopt;
}

Failure read_permissions(const JsonValue& v, Permissions& p) {
  bool* slots[] = {&p.search, &p.read_metadata, &p.read_sensitive, &p.inject,
                   &p.create, &p.update,        &p.delete_,        &p.rotate};
  std::vector<Field> fields;
  for (std::size_t i = 0; i < kPermissionKeys.size(); ++i) {
    // The pointer is copied into the lambda because this variable is gone when the reader runs. It
    // points into p, which outlives the read_record call.
    bool* slot = slots[i];
    fields.push_back({kPermissionKeys[i], [slot](const JsonValue& x) { return read_bool(x, *slot); }});
  }
  return read_record(v, "struct Permissions", fields);
}

// Pairs with kPermissionKeys by index for both reading and writing. The pointers lead into r and
// hold only as long as r does.
std::array<std::optional<ApprovalMode>*, 8> rule_slots(ApprovalRules& r) {
  return {&r.search, &r.read_metadata, &r.read_sensitive, &r.inject, &r.create, &r.update, &r.delete_, &r.rotate};
}

Failure read_approval_rules(const JsonValue& v, ApprovalRules& r) {
  const auto slots = rule_slots(r);
  std::vector<Field> fields;
  for (std::size_t i = 0; i < kPermissionKeys.size(); ++i) {
    std::optional<ApprovalMode>* slot = slots[i];
    fields.push_back({kPermissionKeys[i], [slot](const JsonValue& x) { return read_optional_mode(x, *slot); }});
  }
  return read_record(v, "struct ApprovalRules", fields);
}

// In array form [60, 500] sets the per-minute limit to 60 and the per-session read limit to 500,
// and leaves the create limit at 0.
Failure read_rate_limits(const JsonValue& v, RateLimits& r) {
  return read_record(v, "struct RateLimits",
                     {
                         {"max_reads_per_minute", [&](const JsonValue& x) { return read_unsigned(x, r.max_reads_per_minute); }},
                         {"max_reads_per_session", [&](const JsonValue& x) { return read_unsigned(x, r.max_reads_per_session); }},
                         {"max_creates_per_session",
                          [&](const JsonValue& x) { return read_unsigned(x, r.max_creates_per_session); }},
                     });
}

// ---- access scope: the tagged forms, then the plain allow-and-deny form ----

std::optional<ScopeRule> read_rule(const JsonValue& v) {
  ScopeRule rule;
  // Null is accepted and leaves the category unset, yet in an object it still counts as given, so
  // a second category member is refused.
  auto read_category = [&](const JsonValue& x) -> bool {
    if (x.is_null()) return true;
    const std::string* s = x.get_string();
    if (s == nullptr) return false;
    rule.category = *s;
    return true;
  };
  if (const JsonValue::Object* o = v.get_object()) {
    bool seen_category = false, seen_tags = false, seen_ids = false;
    for (const JsonValue::Member& m : *o) {
      if (m.key == "category") {
        if (seen_category || !read_category(m.value)) return std::nullopt;
        seen_category = true;
      } else if (m.key == "tags") {
        // read_string_list returns a message on failure, so a true result here means the list was
        // bad, the reverse of read_category.
        if (seen_tags || read_string_list(m.value, rule.tags)) return std::nullopt;
        seen_tags = true;
      } else if (m.key == "entry_ids" || m.key == "ids") {
        // Both spellings name one field: giving both is a duplicate.
        if (seen_ids || read_string_list(m.value, rule.entry_ids)) return std::nullopt;
        seen_ids = true;
      }
    }
    return rule;
  }
  if (const JsonValue::Array* a = v.get_array()) {
    // Array form is category, tags, ids, and later parts may be left out: [null, ["work"]] is a
    // rule with one tag and no category.
    if (a->size() > 3) return std::nullopt;
    if (a->size() > 0 && !read_category((*a)[0])) return std::nullopt;
    if (a->size() > 1 && read_string_list((*a)[1], rule.tags)) return std::nullopt;
    if (a->size() > 2 && read_string_list((*a)[2], rule.entry_ids)) return std::nullopt;
    return rule;
  }
  return std::nullopt;
}

// One unreadable rule rejects the whole list, so a rule is never dropped quietly.
std::optional<std::vector<ScopeRule>> read_rules(const JsonValue& v) {
  const JsonValue::Array* a = v.get_array();
  if (a == nullptr) return std::nullopt;
  std::vector<ScopeRule> out;
  for (const JsonValue& e : *a) {
    std::optional<ScopeRule> r = read_rule(e);
    if (!r) return std::nullopt;
    out.push_back(std::move(*r));
  }
  return out;
}

// The order matches kNames in read_tag and the numeric tags 0 to 3, both of which are cast
// straight to this type.
enum class Tag { All, Whitelist, EntryIds, Scoped };

std::optional<Tag> read_tag(const JsonValue& v) {
  static constexpr std::array<std::string_view, 4> kNames = {"all", "whitelist", "entryids", "scoped"};
  if (const std::string* s = v.get_string()) {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if (*s == kNames[i]) return static_cast<Tag>(i);
    }
    return std::nullopt;
  }
  // A tag may be its index, so {"type": 1, "patterns": []} is a whitelist. The bound comes before
  // the cast, so 4 and above give no tag.
  if (v.kind() == JsonValue::Kind::Unsigned && *v.get_u64() < kNames.size()) return static_cast<Tag>(*v.get_u64());
  return std::nullopt;
}

// Reads scopes that name their form, as an object with a type member or an array that starts with
// the tag. An empty result means this form does not fit, and the caller then tries the plain one.
std::optional<AccessScope> read_tagged(const JsonValue& v) {
  if (const JsonValue::Object* o = v.get_object()) {
    const JsonValue* type = v.find("type");
    if (type == nullptr) return std::nullopt;
    const std::optional<Tag> tag = read_tag(*type);
    if (!tag) return std::nullopt;
    switch (*tag) {
      case Tag::All:
        return AccessScope{AccessScope::All{}};
      case Tag::Whitelist: {
        const JsonValue* p = v.find("patterns");
        AccessScope::Whitelist w;
        // The member is required, though its list may be empty: a whitelist with no patterns
        // member does not match this form.
        if (p == nullptr || read_string_list(*p, w.patterns)) return std::nullopt;
        return AccessScope{std::move(w)};
      }
      case Tag::EntryIds: {
        const JsonValue* p = v.find("ids");
        AccessScope::EntryIds e;
        if (p == nullptr || read_string_list(*p, e.ids)) return std::nullopt;
        return AccessScope{std::move(e)};
      }
      case Tag::Scoped: {
        AccessScope::Scoped s;
        // A repeated allow or deny replaces the earlier list here, whereas read_plain refuses the
        // repeat. Each occurrence must still be readable.
        for (const JsonValue::Member& m : *o) {
          std::vector<ScopeRule>* target = m.key == "allow" ? &s.allow : m.key == "deny" ? &s.deny : nullptr;
          if (target == nullptr) continue;
          std::optional<std::vector<ScopeRule>> rules = read_rules(m.value);
          if (!rules) return std::nullopt;
          *target = std::move(*rules);
        }
        return AccessScope{std::move(s)};
      }
    }
    return std::nullopt;
  }
  if (const JsonValue::Array* a = v.get_array()) {
    if (a->empty()) return std::nullopt;
    const std::optional<Tag> tag = read_tag((*a)[0]);
    if (!tag) return std::nullopt;
    // The content follows the tag, as in ["whitelist", ["a", "b"]]. All takes nothing more, while
    // whitelist and entryids need exactly one list.
    switch (*tag) {
      case Tag::All:
        if (a->size() != 1) return std::nullopt;
        return AccessScope{AccessScope::All{}};
      case Tag::Whitelist: {
        AccessScope::Whitelist w;
        if (a->size() != 2 || read_string_list((*a)[1], w.patterns)) return std::nullopt;
        return AccessScope{std::move(w)};
      }
      case Tag::EntryIds: {
        AccessScope::EntryIds e;
        if (a->size() != 2 || read_string_list((*a)[1], e.ids)) return std::nullopt;
        return AccessScope{std::move(e)};
      }
      case Tag::Scoped: {
        // Both lists are optional: ["scoped"] alone gives two empty ones, and a single list after
        // the tag is the allow list.
        if (a->size() > 3) return std::nullopt;
        AccessScope::Scoped s;
        for (std::size_t i = 1; i < a->size(); ++i) {
          std::optional<std::vector<ScopeRule>> rules = read_rules((*a)[i]);
          if (!rules) return std::nullopt;
          (i == 1 ? s.allow : s.deny) = std::move(*rules);
        }
        return AccessScope{std::move(s)};
      }
    }
  }
  return std::nullopt;
}

// Reads a scope made of allow and deny lists without a tag, the form scope_json writes for Scoped.
// Unknown keys are skipped and both lists are optional, so almost any object fits, even an empty
// one.
std::optional<AccessScope> read_plain(const JsonValue& v) {
  AccessScope::Scoped s;
  if (const JsonValue::Object* o = v.get_object()) {
    bool seen_allow = false, seen_deny = false;
    for (const JsonValue::Member& m : *o) {
      const bool allow = m.key == "allow";
      if (!allow && m.key != "deny") continue;
      // Bound by reference so that setting it below marks the right one of the two flags.
      bool& seen = allow ? seen_allow : seen_deny;
      std::optional<std::vector<ScopeRule>> rules = read_rules(m.value);
      if (seen || !rules) return std::nullopt;
      seen = true;
      (allow ? s.allow : s.deny) = std::move(*rules);
    }
    return AccessScope{std::move(s)};
  }
  if (const JsonValue::Array* a = v.get_array()) {
    // Element 0 is allow and element 1 is deny. Such an array cannot pass for a tagged one,
    // because its first element is a list and read_tag takes strings and unsigned numbers.
    if (a->size() > 2) return std::nullopt;
    for (std::size_t i = 0; i < a->size(); ++i) {
      std::optional<std::vector<ScopeRule>> rules = read_rules((*a)[i]);
      if (!rules) return std::nullopt;
      (i == 0 ? s.allow : s.deny) = std::move(*rules);
    }
    return AccessScope{std::move(s)};
  }
  return std::nullopt;
}

// ---- writing ----

ordered_json list_json(const std::vector<std::string>& items) {
  // Starting from an explicit array makes an empty list print as [] and not as null, which
  // read_string_list would refuse.
  ordered_json a = ordered_json::array();
  for (const std::string& s : items) a.push_back(s);
  return a;
}

ordered_json rules_json(const std::vector<ScopeRule>& rules) {
  ordered_json a = ordered_json::array();
  for (const ScopeRule& r : rules) {
    ordered_json o = ordered_json::object();
    // Empty members are left out, and read_rule gives the same empty values for absent ones, so a
    // rule survives a round trip. Ids read under either spelling are written as entry_ids.
    if (r.category) o["category"] = *r.category;
    if (!r.tags.empty()) o["tags"] = list_json(r.tags);
    if (!r.entry_ids.empty()) o["entry_ids"] = list_json(r.entry_ids);
    a.push_back(std::move(o));
  }
  return a;
}

ordered_json scope_json(const AccessScope& scope) {
  ordered_json o = ordered_json::object();
  if (std::holds_alternative<AccessScope::All>(scope.value)) {
    o["type"] = "all";
  } else if (const auto* w = std::get_if<AccessScope::Whitelist>(&scope.value)) {
    o["type"] = "whitelist";
    o["patterns"] = list_json(w->patterns);
  } else if (const auto* e = std::get_if<AccessScope::EntryIds>(&scope.value)) {
    o["type"] = "entryids";
    o["ids"] = list_json(e->ids);
  } else {
    // The three tests above leave Scoped as the last alternative. If another were added to the
    // variant without its own branch, this get would throw.
    const auto& s = std::get<AccessScope::Scoped>(scope.value);
    o["allow"] = rules_json(s.allow);
    o["deny"] = rules_json(s.deny);
  }
  return o;
}

// Insertion order is output order, so moving a statement changes the stored text of every policy.
// Keep it the same as the field table in policy_config_from_json.
ordered_json policy_json(const PolicyConfig& p) {
  ordered_json o = ordered_json::object();
  o["access_scope"] = scope_json(p.access_scope);
  o["allowed_fields"] = list_json(p.allowed_fields);
  o["denied_fields"] = list_json(p.denied_fields);
  o["allowed_injection_targets"] = list_json(p.allowed_injection_targets);
  o["denied_injection_targets"] = list_json(p.denied_injection_targets);
  // An absent companion writes no key at all, so reading the text back keeps it absent instead of
  // turning it into one with default values.
  if (p.permissions) {
    const Permissions& x = *p.permissions;
    const bool values[] = {x.search, x.read_metadata, x.read_sensitive, x.inject,
                           x.create, x.update,        x.delete_,        x.rotate};
    ordered_json perms = ordered_json::object();
    for (std::size_t i = 0; i < kPermissionKeys.size(); ++i) perms[std::string(kPermissionKeys[i])] = values[i];
    o["permissions"] = std::move(perms);
  }
  if (p.approval) {
    // rule_slots hands out mutable pointers and p is const, so the slots are taken from a copy
    // that lives until the loop is done.
    ApprovalRules copy = *p.approval;
    const auto slots = rule_slots(copy);
    ordered_json rules = ordered_json::object();
    for (std::size_t i = 0; i < kPermissionKeys.size(); ++i) {
      // The first star reaches the optional and the second its mode. Rules that hold no mode at
      // all still write an empty object, which reads back as present.
      if (*slots[i]) rules[std::string(kPermissionKeys[i])] = approval_mode_name(**slots[i]);
    }
    o["approval"] = std::move(rules);
  }
  if (p.rate_limits) {
    ordered_json r = ordered_json::object();
    r["max_reads_per_minute"] = p.rate_limits->max_reads_per_minute;
    r["max_reads_per_session"] = p.rate_limits->max_reads_per_session;
    r["max_creates_per_session"] = p.rate_limits->max_creates_per_session;
    o["rate_limits"] = std::move(r);
  }
  // These settings are written even at their default values, so a stored policy does not change
  // meaning if a default in the struct does.
  o["read_mode"] = approval_mode_name(p.read_mode);
  o["create_mode"] = approval_mode_name(p.create_mode);
  o["update_mode"] = approval_mode_name(p.update_mode);
  o["delete_mode"] = approval_mode_name(p.delete_mode);
  o["rate_limit_per_hour"] = p.rate_limit_per_hour;
  o["max_session_secs"] = p.max_session_secs;
  o["idle_timeout_secs"] = p.idle_timeout_secs;
  o["access_limit_per_session"] = p.access_limit_per_session;
  return o;
}

}  // namespace

// m must be a declared enumerator, as its value indexes the table directly.
std::string_view approval_mode_name(ApprovalMode m) { return kModeNames[static_cast<std::size_t>(m)]; }

// Turns {"a":1,"b":2,"a":3} into {"a":3,"b":2}. Arrays and member values are handled by recursion,
// so call depth follows the nesting of the document.
JsonValue last_members_win(const JsonValue& value) {
  if (const JsonValue::Array* a = value.get_array()) {
    JsonValue::Array out;
    out.reserve(a->size());
    for (const JsonValue& e : *a) out.push_back(last_members_win(e));
    return JsonValue::array(std::move(out));
  }
  if (const JsonValue::Object* o = value.get_object()) {
    JsonValue::Object out;
    // Maps a key to its index in out. An index stays valid when push_back moves the elements,
    // which a pointer would not.
    std::unordered_map<std::string, std::size_t> at;
    for (const JsonValue::Member& m : *o) {
      // The index is taken before the member is appended, so it is the place the new member is
      // about to get.
      auto [it, inserted] = at.try_emplace(m.key, out.size());
      if (inserted) {
        out.push_back({m.key, last_members_win(m.value)});
      } else {
        out[it->second].value = last_members_win(m.value);
      }
    }
    return JsonValue::object(std::move(out));
  }
  return value;
}

codec::Decoded<AccessScope> access_scope_from_json(const JsonValue& value) {
  // The tagged form must come first: {"type":"all"} would also fit the plain form, as two empty
  // lists. An object that fails here is still tried as plain, so {"type":"whitelist"} without
  // patterns ends up as empty allow and deny lists.
  if (std::optional<AccessScope> s = read_tagged(value)) return std::move(*s);
  if (std::optional<AccessScope> s = read_plain(value)) return std::move(*s);
  return decode_error(std::string(kNoScopeForm));
}

codec::Decoded<PolicyConfig> policy_config_from_json(const JsonValue& value) {
  PolicyConfig p;
  auto list = [](std::vector<std::string>& out) {
    // The returned reader refers to the member of p passed in, not to the helper's own parameter,
    // so it stays valid after the helper returns.
    return [&out](const JsonValue& x) { return read_string_list(x, out); };
  };
  auto mode = [](ApprovalMode& out) { return [&out](const JsonValue& x) { return read_mode(x, out); }; };
  // The order of entries is the meaning of the array form, so a new field belongs at the end,
  // where older arrays simply stop short of it. The readers write into p, which is declared first
  // and so outlives them.
  const std::vector<Field> fields = {
      {"access_scope",
       [&](const JsonValue& x) -> Failure {
         codec::Decoded<AccessScope> s = access_scope_from_json(x);
         // The scope's message is passed on unchanged, without the name of the field it came from.
         if (!s.ok()) return s.error().message;
         p.access_scope = std::move(s).value();
         return std::nullopt;
       }},
      {"allowed_fields", list(p.allowed_fields)},
      {"denied_fields", list(p.denied_fields)},
      {"allowed_injection_targets", list(p.allowed_injection_targets)},
      {"denied_injection_targets", list(p.denied_injection_targets)},
      {"permissions", [&](const JsonValue& x) { return read_companion(x, p.permissions, &read_permissions); }},
      {"approval", [&](const JsonValue& x) { return read_companion(x, p.approval, &read_approval_rules); }},
      {"rate_limits", [&](const JsonValue& x) { return read_companion(x, p.rate_limits, &read_rate_limits); }},
      {"read_mode", mode(p.read_mode)},
      {"create_mode", mode(p.create_mode)},
      {"update_mode", mode(p.update_mode)},
      {"delete_mode", mode(p.delete_mode)},
      {"rate_limit_per_hour", [&](const JsonValue& x) { return read_unsigned(x, p.rate_limit_per_hour); }},
      {"max_session_secs", [&](const JsonValue& x) { return read_unsigned(x, p.max_session_secs); }},
      {"idle_timeout_secs", [&](const JsonValue& x) { return read_unsigned(x, p.idle_timeout_secs); }},
      {"access_limit_per_session", [&](const JsonValue& x) { return read_unsigned(x, p.access_limit_per_session); }},
  };
  // On failure the partly filled p is dropped, so a caller gets a complete policy or an error.
  if (Failure f = read_record(value, "struct PolicyConfig", fields)) return decode_error(std::move(*f));
  return p;
}

codec::Decoded<PolicyConfig> policy_config_from_json(std::string_view text) {
  Result<JsonValue> parsed = codec::parse_json(text);
  if (!parsed.ok()) return decode_error(parsed.error().text());
  // Folding happens before reading, so a key repeated in the text takes its last value instead of
  // failing as a duplicate field.
  return policy_config_from_json(last_members_win(*parsed));
}

Result<std::string> access_scope_to_json(const AccessScope& scope) { return codec::dump_compact(scope_json(scope)); }

Result<std::string> policy_config_to_json(const PolicyConfig& policy) { return codec::dump_compact(policy_json(policy)); }

Result<std::vector<std::uint8_t>> encrypt_policy_config(std::span<const std::uint8_t, 32> vault_key,
                                                        const PolicyConfig& policy) {
  QB_ASSIGN_OR_RETURN(const std::string json, policy_config_to_json(policy));
  // The empty last argument is the associated data. Opening the result needs the same empty value
  // along with the key.
  return crypto::cipher::encrypt(vault_key, codec::bytes_of(json), {});
}

}  // namespace vault_core::agent::policy
