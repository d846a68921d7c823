// Bitwarden's CSV export. Columns such as the item type are ignored, so every item type imports.
#include "core/tools/port/dialect.hpp"

namespace vault_core::port::bitwarden {

namespace {

using dialect::CellKind;
using dialect::Column;

constexpr Column kColumns[] = {
    {"name", "title"},
    {"login_username", "username"},
    {"login_password", "password", CellKind::Password},
    {"login_uri", "url"},
    {"notes", "notes"},
    {"login_totp", "totp_secret"},
    {"folder", "category"},
};

}  // namespace

Result<ParseOutcome> parse(std::string_view text) {
  return dialect::parse_table(text, {"bitwarden header", "name", "bitwarden csv: header must include 'name'",
                                     std::nullopt, kColumns});
}

}  // namespace vault_core::port::bitwarden
