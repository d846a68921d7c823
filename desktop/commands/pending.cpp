/*
 * Answers a command with an error that names it, doing nothing else.
 */
#include <string>

#include "desktop/commands/handlers.hpp"

namespace vault_desktop::commands {

Reply not_available_yet(CommandCall& call) {
  return Reply::error("command not available yet: " + std::string(call.name));
}

}  // namespace vault_desktop::commands
