#include <string>

#include "desktop/commands/handlers.hpp"

namespace vault_desktop::commands {

Reply join_vault_via_relay(CommandCall&) {
  return Reply::error(
      "join_vault_via_relay is deprecated; use prepare_join_vault_via_relay + complete_join_vault_via_relay with "
      "SAS confirmation");
}

Reply sync_not_available_yet(CommandCall& call) {
  return Reply{false, SyncError::generic("command not available yet: " + std::string(call.name)).to_json()};
}

}  // namespace vault_desktop::commands
