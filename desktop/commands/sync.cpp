/*
 * Answers the relay sync commands, the retired one-step join and the own-history query. Both sync
 * commands hand the shared session state and sync gate to run_relay_sync and pass its outcome
 * through sync_reply, so a failure it returns reaches the UI as a SyncError object, while the
 * other two commands reject with plain text.
 */
#include <string>

#include "core/codec/white_space.hpp"
#include "desktop/commands/handlers.hpp"
#include "desktop/commands/relay_sync.hpp"

namespace vault_desktop::commands {

namespace {

Reply sync_reply(RelaySyncOutcome outcome) {
  if (auto* r = std::get_if<SyncResult>(&outcome)) return Reply::value(r->to_json());
  return Reply{false, std::get<SyncError>(outcome).to_json()};
}

}  // namespace

Reply join_vault_via_relay(CommandCall&) {
  return Reply::error(
      "join_vault_via_relay is deprecated; use prepare_join_vault_via_relay + complete_join_vault_via_relay with "
      "SAS confirmation");
}

Reply sync_now(CommandCall& call) {
  return sync_reply(run_relay_sync(std::get<std::string>(call.args[0]), call.shared.state, call.shared.sync_gate));
}

Reply sync_now_with_mode(CommandCall& call) {
  // Only the surrounding white space is forgiven: " relay " matches, "Relay" falls through to the
  // unknown-mode error.
  const std::string mode(vault_core::codec::trim_white_space(std::get<std::string>(call.args[0])));
  if (mode == "relay") {
    // Null when the optional argument was left out; an empty text still counts as given and goes
    // on to run_relay_sync.
    const auto* url = std::get_if<std::string>(&call.args[1]);
    if (url == nullptr) return sync_reply(SyncError::generic("relay_url is required for mode=relay"));
    return sync_reply(run_relay_sync(*url, call.shared.state, call.shared.sync_gate));
  }
  if (mode == "p2p")
    return sync_reply(
        SyncError::generic("P2P sync is driven by start_p2p_sync / stop_p2p_sync, not sync_now_with_mode"));
  return sync_reply(SyncError::generic("unknown sync transport mode '" + mode + "' (expected 'relay' or 'p2p')"));
}

Reply get_own_history_status(CommandCall& call) {
  auto holding = call.shared.state.lock();
  if (!holding.ok()) return Reply::error("lock error: " + holding.error());
  auto& slot = holding.value().session();
  if (!slot) return Reply::error(kVaultLocked);
  // A reference into the slot, valid only while `holding` keeps the lock.
  const vault_core::Vault& vault = slot->vault;
  nlohmann::ordered_json j;
  j["settled"] = vault.own_history_settled();
  j["put_back"] = vault.own_history_put_back();
  j["message"] = vault.own_history_status();
  return Reply::value(std::move(j));
}

}  // namespace vault_desktop::commands
