#pragma once
// The Secret Service item of quick unlock, through libsecret (namespace vault_desktop::commands).
// One item per account text under service "Quillborn"; the default collection. Every call is one
// blocking exchange on the D-Bus session bus. Failure texts are libsecret's own descriptions.
#include <string>
#include <string_view>

#include "desktop/outcome.hpp"

namespace vault_desktop::commands::keyring {

inline constexpr std::string_view kService = "Quillborn";

// "vault:" + the path exactly as given.
std::string account_for(std::string_view vault_path);

enum class Found { Yes, No };

// The item's secret text; "no secure unlock item" when none exists.
Outcome<std::string> read_secret(std::string_view account);
// Creates the item or replaces its secret.
Outcome<bool> store_secret(std::string_view account, std::string_view secret);
// Found::No when there was no item.
Outcome<Found> delete_secret(std::string_view account);

}  // namespace vault_desktop::commands::keyring
