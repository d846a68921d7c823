/*
 * Reads the configuration for each last-path request and answers a path-access notice with null,
 * changing nothing.
 */
#include "desktop/config.hpp"

#include "desktop/commands/handlers.hpp"

namespace vault_desktop::commands {

Reply get_last_vault_path(CommandCall&) { return Reply::value(read_config().last_vault_path); }

Reply remember_vault_path_access(CommandCall&) { return Reply::value(nullptr); }

}  // namespace vault_desktop::commands
