#include "desktop/commands/handlers.hpp"

namespace vault_desktop::commands {

Reply get_settings(CommandCall&) {
  // A fixed record: the stored relay URL and the real timeout are read by their own commands.
  nlohmann::ordered_json j;
  j["relay_url"] = "";
  j["lock_timeout_secs"] = std::uint64_t{300};
  return Reply::value(std::move(j));
}

}  // namespace vault_desktop::commands
