#pragma once
// The handlers that the command table names, grouped by the file that holds them
// (namespace vault_desktop::commands). Each gets its call with the arguments already decoded.
#include "desktop/commands/table.hpp"

namespace vault_desktop::commands {

// settings.cpp
Reply get_settings(CommandCall& call);

// config.cpp
Reply get_last_vault_path(CommandCall& call);
Reply remember_vault_path_access(CommandCall& call);

// sync.cpp
Reply join_vault_via_relay(CommandCall& call);
// The relay sync commands until their engine lands: a SyncError with the generic pair.
Reply sync_not_available_yet(CommandCall& call);

// pending.cpp: rows whose commands come with later work: "command not available yet: {name}".
Reply not_available_yet(CommandCall& call);

}  // namespace vault_desktop::commands
