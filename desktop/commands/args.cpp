#include "desktop/commands/args.hpp"

#include <limits>

namespace vault_desktop::commands {

namespace {

using vault_core::codec::JsonValue;

struct KindInfo {
  std::string_view expected;
  bool optional;
  std::uint64_t max = 0;  // integer kinds
};

KindInfo info(Kind k) {
  constexpr auto u64max = std::numeric_limits<std::uint64_t>::max();
  switch (k) {
    case Kind::Text: return {"a string", false};
    case Kind::OptText: return {"a string", true};
    case Kind::Bool: return {"a boolean", false};
    case Kind::OptBool: return {"a boolean", true};
    case Kind::U16: return {"u16", false, 0xFFFF};
    case Kind::U32: return {"u32", false, 0xFFFF'FFFF};
    case Kind::OptU64: return {"u64", true, u64max};
    case Kind::OptSize: return {"usize", true, u64max};
    case Kind::TextList: return {"a sequence", false};
    case Kind::OptTextList: return {"a sequence", true};
    case Kind::NewEntry: return {"struct NewEntry", false};
    case Kind::UpdateEntry: return {"struct UpdateEntry", false};
    case Kind::PwgenOptions: return {"struct PwgenOptions", false};
  }
  return {"", false};
}

std::string invalid_type(const JsonValue& v, std::string_view expected) {
  return "invalid type: " + v.describe() + ", expected " + std::string(expected);
}

Outcome<Arg> convert(const JsonValue& v, Kind kind, const KindInfo& ki) {
  switch (kind) {
    case Kind::Text:
    case Kind::OptText:
      if (const std::string* s = v.get_string()) return Arg{*s};
      return Failure{invalid_type(v, ki.expected)};
    case Kind::Bool:
    case Kind::OptBool:
      if (auto b = v.get_bool()) return Arg{*b};
      return Failure{invalid_type(v, ki.expected)};
    case Kind::U16:
    case Kind::U32:
    case Kind::OptU64:
    case Kind::OptSize:
      if (v.kind() == JsonValue::Kind::Unsigned) {
        const std::uint64_t n = *v.get_u64();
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
        if (s == nullptr) return Failure{invalid_type(item, "a string")};
        out.push_back(*s);
      }
      return Arg{std::move(out)};
    }
    case Kind::NewEntry:
    case Kind::UpdateEntry:
    case Kind::PwgenOptions:
      return Arg{v};
  }
  return Failure{"unknown argument kind"};
}

}  // namespace

ArgsReader::ArgsReader(std::string_view command, std::string_view args_json,
                       const vault_core::codec::JsonLimits& limits)
    : command_(command) {
  auto parsed = vault_core::codec::parse_json(args_json, limits);
  if (parsed.ok()) {
    doc_ = std::move(parsed).value();
  } else {
    parse_error_ = parsed.error().text();
  }
}

Outcome<Arg> ArgsReader::read(const Param& p) const {
  const auto fail = [&](const std::string& reason) {
    return Failure{"invalid args `" + std::string(p.key) + "` for command `" + command_ + "`: " + reason};
  };
  if (!doc_) return fail(parse_error_);
  const KindInfo ki = info(p.kind);
  const JsonValue* v = doc_->find(p.key);
  if (v == nullptr || v->is_null()) {
    if (ki.optional) return Arg{};
    if (v == nullptr) return fail("missing field `" + std::string(p.key) + "`");
    return fail(invalid_type(*v, ki.expected));
  }
  auto out = convert(*v, p.kind, ki);
  if (!out.ok()) return fail(out.error());
  return out;
}

}  // namespace vault_desktop::commands
