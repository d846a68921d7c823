#pragma once
// Reading a command's arguments from the call's JSON object (namespace vault_desktop::commands).
//
// Errors (the call is rejected before the command runs):
//   "invalid args `{key}` for command `{cmd}`: {reason}"
// with reason "missing field `{key}`", "invalid type: {found}, expected {kind}" or
// "invalid value: integer `{n}`, expected {kind}"; for arguments that are not JSON, the
// reader's own message. Integer kinds take JSON integers only: no fraction or exponent (5.0 is
// refused), no sign, nothing above the kind's range; a string never stands in for a number or a
// flag; null only where the kind is optional. Members no parameter names are ignored.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/codec/json.hpp"
#include "desktop/outcome.hpp"

namespace vault_desktop::commands {

enum class Kind : std::uint8_t {
  Text, OptText, Bool, OptBool, U16, U32, OptU64, OptSize, TextList, OptTextList,
  NewEntry, UpdateEntry, PwgenOptions,  // records: present and not null (their readers come later)
};

struct Param {
  std::string_view key;
  Kind kind;
};

// One decoded argument: nothing (an optional left out or null), a text, a flag, an integer, a
// list of texts, or a record's JSON.
using Arg = std::variant<std::monostate, std::string, bool, std::uint64_t, std::vector<std::string>,
                         vault_core::codec::JsonValue>;

// The parsed arguments of one call. A text that is not JSON fails at the first parameter read;
// a value other than an object has no members.
class ArgsReader {
 public:
  ArgsReader(std::string_view command, std::string_view args_json, const vault_core::codec::JsonLimits& limits);
  Outcome<Arg> read(const Param& p) const;

 private:
  std::string command_;
  std::optional<vault_core::codec::JsonValue> doc_;
  std::string parse_error_;
};

}  // namespace vault_desktop::commands
