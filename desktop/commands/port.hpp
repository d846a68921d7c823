#pragma once
// Format names of the CSV import and export commands (namespace vault_desktop::commands::entries).
#include <string_view>

#include "core/tools/port/port.hpp"
#include "desktop/outcome.hpp"

namespace vault_desktop::commands::entries {

// "generic_csv", "bitwarden_csv", "keepass_csv", "onepassword_csv", matched byte for byte;
// anything else fails with "unknown format: {name}".
Outcome<vault_core::port::PortFormat> parse_port_format(std::string_view name);

}  // namespace vault_desktop::commands::entries
