// The per-vault settings commands and saving the relay URL. They test only that a session is
// there: no idle guard, the idle clock is neither checked nor restarted.
#include "desktop/commands/settings.hpp"

#include <exception>
#include <string>

#include "core/codec/uuid.hpp"
#include "core/sync/client.hpp"
#include "desktop/commands/handlers.hpp"

namespace vault_desktop::commands {

namespace {

// Runs `work` on the open session's vault under the slot's lock.
template <class F>
Reply with_vault(CommandCall& call, F&& work) {
  auto holding = call.shared.state.lock();
  if (!holding.ok()) return Reply::error("lock: " + holding.error());
  auto& slot = holding.value().session();
  if (!slot) return Reply::error(kVaultLocked);
  return work(*slot);
}

template <class T>
Reply value_or_error(vault_core::Result<T> r) {
  if (!r.ok()) return Reply::error(r.error().message());
  return Reply::value(std::move(*r));
}

Reply null_or_error(const vault_core::Status& s) {
  if (!s.ok()) return Reply::error(s.error().message());
  return Reply::value(nullptr);
}

bool flag_arg(const CommandCall& call) { return std::get<bool>(call.args[0]); }

}  // namespace

Outcome<std::string> validate_relay_url_health(std::string_view url, const vault_core::sync::RelayAgentOptions& options) {
  auto normalized = vault_core::sync::normalize_relay_base_url(url);
  if (!normalized.ok()) return Failure{normalized.error().message()};
  auto client = vault_core::sync::SyncClient::create(*normalized, vault_core::codec::Uuid{}, options);
  if (!client.ok()) return Failure{client.error().message()};
  if (auto s = client->health_check_strict(); !s.ok()) return Failure{s.error().message()};
  return std::move(*normalized);
}

Reply get_settings(CommandCall&) {
  // A fixed record: the stored relay URL and the real timeout are read by their own commands.
  nlohmann::ordered_json j;
  j["relay_url"] = "";
  j["lock_timeout_secs"] = std::uint64_t{300};
  return Reply::value(std::move(j));
}

Reply get_device_id(CommandCall& call) {
  return with_vault(call, [](VaultSession& s) { return Reply::value(s.vault.device_id().to_string()); });
}

Reply get_vault_path(CommandCall& call) {
  return with_vault(call, [](VaultSession& s) { return Reply::value(s.vault_path); });
}

Reply get_relay_url(CommandCall& call) {
  return with_vault(call, [](VaultSession& s) {
    auto url = s.vault.get_relay_url();
    if (!url.ok()) return Reply::error(url.error().message());
    return Reply::value(url->value_or(""));
  });
}

Reply get_p2p_enabled(CommandCall& call) {
  return with_vault(call, [](VaultSession& s) { return value_or_error(s.vault.get_p2p_enabled()); });
}

Reply set_p2p_enabled(CommandCall& call) {
  const bool on = flag_arg(call);
  return with_vault(call, [on](VaultSession& s) { return null_or_error(s.vault.set_p2p_enabled(on)); });
}

Reply get_auto_relay_sync(CommandCall& call) {
  return with_vault(call, [](VaultSession& s) { return value_or_error(s.vault.get_auto_relay_sync()); });
}

Reply set_auto_relay_sync(CommandCall& call) {
  const bool on = flag_arg(call);
  return with_vault(call, [on](VaultSession& s) { return null_or_error(s.vault.set_auto_relay_sync(on)); });
}

Reply get_auto_relay_sync_interval_secs(CommandCall& call) {
  return with_vault(call, [](VaultSession& s) { return value_or_error(s.vault.get_auto_relay_sync_interval_secs()); });
}

Reply set_auto_relay_sync_interval_secs(CommandCall& call) {
  // The decoder admits only 0..4294967295.
  const auto secs = static_cast<std::uint32_t>(std::get<std::uint64_t>(call.args[0]));
  return with_vault(call,
                    [secs](VaultSession& s) { return null_or_error(s.vault.set_auto_relay_sync_interval_secs(secs)); });
}

Reply save_relay_url(CommandCall& call) {
  // An asynchronous row: this already runs on a pool thread, so the request blocks no loop.
  Outcome<std::string> checked = Failure{""};
  try {
    checked = validate_relay_url_health(std::get<std::string>(call.args[0]));
  } catch (const std::exception& e) {
    return Reply::error(std::string("task join error: ") + e.what());
  } catch (...) {
    return Reply::error("task join error: task failed");
  }
  if (!checked.ok()) return Reply::error(checked.error());
  // The lock only now, for the one write: never across the network request.
  return with_vault(call, [&](VaultSession& s) { return null_or_error(s.vault.set_relay_url(checked.value())); });
}

}  // namespace vault_desktop::commands
