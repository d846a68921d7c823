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
// A path (a file or folder the command touches) is a string without U+0000, which the system
// would cut short: reason "path contains a NUL character".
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
  Text, Path, OptText, Bool, OptBool, U16, U32, OptU64, OptSize, TextList, OptTextList,
  NewEntry, UpdateEntry, PwgenOptions,  // records: present and not null, object or array form
};

// The eight entry texts in their record order (also the order of the array forms).
inline constexpr std::string_view kEntryKeys[8] = {"title", "username",    "password", "url",
                                                   "notes", "totp_secret", "category", "tags"};

// A new entry: every text present (absent keys are empty).
struct NewEntry {
  std::string fields[8];
};

// A change: a text for each given key; absent and null are not given.
struct UpdateEntry {
  std::optional<std::string> fields[8];
};

// The generator's request; "charset" names the mode (see generate_password).
struct PwgenOptions {
  std::uint64_t length = 0;
  std::string charset = "full";
  bool exclude_ambiguous = false;
  std::string separator = "-";
};

// The record readers; a failure is the reason the argument error quotes.
Outcome<NewEntry> read_new_entry(const vault_core::codec::JsonValue& v);
Outcome<UpdateEntry> read_update_entry(const vault_core::codec::JsonValue& v);
Outcome<PwgenOptions> read_pwgen_options(const vault_core::codec::JsonValue& v);

struct Param {
  std::string_view key;
  Kind kind;
};

// One decoded argument: nothing (an optional left out or null), a text, a flag, an integer, a
// list of texts, or a record.
using Arg = std::variant<std::monostate, std::string, bool, std::uint64_t, std::vector<std::string>, NewEntry,
                         UpdateEntry, PwgenOptions>;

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
