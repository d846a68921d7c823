// KeePass's CSV export.
#include "core/tools/port/dialect.hpp"

namespace vault_core::port::keepass {

namespace {

using dialect::CellKind;
using dialect::Column;

// Each first name is matched against lower-cased header names, so it must be lower case here; the
// second is the key the value is stored under.
constexpr Column kColumns[] = {
    {"title", "title"},          {"username", "username"}, {"password", "password", CellKind::Password},
    {"url", "url"},              {"notes", "notes"},       {"group", "category"},
    {"totp", "totp_secret"},
};

}  // namespace

Result<ParseOutcome> parse(std::string_view text) {
  // With nullopt, a text without records gets the missing-title message.
  return dialect::parse_table(text, {"keepass header", "title", "keepass csv: header must include 'title'",
                                     std::nullopt, kColumns});
}

}  // namespace vault_core::port::keepass
