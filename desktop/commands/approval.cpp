// Agent approval requests: the pending list for the approvals screen and the user's decision,
// written back into the request's record files where the agent side reads it.
#include <cstdio>
#include <optional>
#include <string>

#include "core/agent/approval.hpp"
#include "core/codec/white_space.hpp"
#include "desktop/commands/guarded.hpp"
#include "desktop/commands/handlers.hpp"
#include "desktop/commands/relay_sync.hpp"
#include "desktop/runtime.hpp"

namespace vault_desktop::commands {

namespace approval = vault_core::agent::approval;

namespace {

constexpr std::string_view kChannel = "desktop_channel";
constexpr std::string_view kDefaultApprover = "desktop-user";

}  // namespace

void start_approval_follow_up_sync(SharedState& shared, TaskPool& pool, std::string relay_url, SyncOpening opening) {
  // So the decision reaches the other devices. The pool finishes its tasks before the slot and
  // the gate go (start-up destroys it first).
  pool.post([&slot = shared.state, &gate = shared.sync_gate, url = std::move(relay_url), opening] {
    std::fputs(("[Quillborn] approval follow-up relay sync start: " + url + "\n").c_str(), stderr);
    const RelaySyncOutcome outcome = run_relay_sync(url, slot, gate, {}, {}, opening);
    if (const auto* e = std::get_if<SyncError>(&outcome))
      std::fputs(("approval resolve relay sync failed: " + e->message + "\n").c_str(), stderr);
    else
      std::fputs("[Quillborn] approval follow-up relay sync finished\n", stderr);
  });
}

Reply list_pending_approvals(CommandCall& call) {
  Opened o = open_guarded(call);
  if (o.session == nullptr) return Reply::error(o.error);
  auto pending = approval::list_pending_requests(o.session->vault_path, o.holding->clock());
  if (!pending.ok()) return Reply::error("approval list: " + pending.error().message());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const approval::ApprovalRequest& r : *pending) {
    nlohmann::ordered_json j;
    j["request_id"] = r.request_id.to_string();
    j["created_at_ms"] = r.created_at_ms;
    j["expires_at_ms"] = r.expires_at_ms;
    j["tool_name"] = r.tool_name;
    j["operation"] = r.operation;
    j["purpose"] = r.purpose ? nlohmann::ordered_json(*r.purpose) : nlohmann::ordered_json(nullptr);
    out.push_back(std::move(j));
  }
  return Reply::value(std::move(out));
}

Reply resolve_approval(CommandCall& call) {
  const std::string& id_text = std::get<std::string>(call.args[0]);
  const bool approved = std::get<bool>(call.args[1]);
  const auto* approver_arg = std::get_if<std::string>(&call.args[2]);
  std::optional<std::string> relay_url;
  SyncOpening opening;  // the vault whose relay the decision goes to
  {
    Opened o = open_guarded(call);
    if (o.session == nullptr) return Reply::error(o.error);
    auto id = parse_uuid_text(id_text);
    if (!id.ok()) return Reply::error("invalid request UUID: " + id.error());
    const bool named = approver_arg != nullptr && !vault_core::codec::trim_white_space(*approver_arg).empty();
    const std::string approver = named ? *approver_arg : std::string(kDefaultApprover);
    if (auto s = approval::resolve_request(o.session->vault_path, id.value(), approved, approver, kChannel,
                                           o.holding->clock());
        !s.ok())
      return Reply::error("approval resolve: " + s.error().message());
    if (auto url = o.session->vault.get_relay_url(); url.ok()) relay_url = *url;
    opening = {o.session->vault.header().vault_id, o.session->serial};
  }  // the slot is free before the follow-up starts
  if (relay_url && !vault_core::codec::trim_white_space(*relay_url).empty() && call.runtime != nullptr)
    start_approval_follow_up_sync(call.shared, *call.runtime, *relay_url, opening);
  return Reply::value(nullptr);
}

}  // namespace vault_desktop::commands
