#pragma once
// One relay sync of the open vault, its result record and the classifier of its failures
// (namespace vault_desktop::commands).
//
// A sync takes the sync gate (waiting its turn when another runs), copies the vault id and key out
// of the session, checks the relay's health and registers the vault, prepares the push under the
// session lock, pushes and pulls (with the checkpoint backfill), then applies the pull and rebuilds
// the search index under the session lock. The session lock is never held across a relay call;
// each session step checks that the same vault is still open. Syncs leave the session's
// last-activity time alone: only a person's commands keep the vault open.
//
// Standard-error lines (each ends with a line feed):
//   "[Quillborn] relay sync waiting for in-flight sync to finish: {url}"
//   "[Quillborn] relay sync start: {url}"
//   "[Quillborn] relay sync succeeded in {ms}ms: {a} applied, {s} superseded, {d} duplicates"
//   "[Quillborn] relay sync failed in {ms}ms: {message} ({error_code})"
// The duration counts from the call's entry, so a wait at the gate is included.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/sync/engine.hpp"
#include "core/sync/http_agent.hpp"
#include "desktop/commands/reply.hpp"
#include "desktop/session.hpp"
#include "desktop/shared_state.hpp"

namespace vault_desktop::commands {

// The counts of one sync; "rejected" holds "{tracking id}: {reason}" per failed operation.
struct SyncResult {
  std::uint64_t applied = 0;
  std::uint64_t superseded = 0;
  std::uint64_t duplicates = 0;
  std::vector<std::string> rejected;

  static SyncResult from_outcome(const vault_core::sync::SyncOutcome& outcome);
  nlohmann::ordered_json to_json() const;
};

// The record for a failure that arrived as a core or relay-client text: a bracketed relay health
// code, the untrusted-relay text, or an untrusted snapshot signer (join required, with the signer's
// id when it can be read); anything else is generic. The message is kept unchanged.
SyncError classify_sync_error(std::string message);

// At most this many checkpoint-only pulls follow the first pull of one sync.
inline constexpr int kMaxBackfillPulls = 1000;

struct RelaySyncOptions {
  vault_core::sync::RelayAgentOptions relay;  // the relay clients' timeouts and trust
};

using RelaySyncOutcome = std::variant<SyncResult, SyncError>;

// A vault's opening: its id and the session's serial.
struct SyncOpening {
  vault_core::codec::Uuid vault_id;
  std::uint64_t serial = 0;
};

// The opening of the vault open now, if any.
std::optional<SyncOpening> current_opening(SessionSlot& slot);

// One relay sync of `relay_url` (trimmed; nothing else is checked here) for `for_opening`, by
// default the vault open when it is called. Each step runs only under that opening: once the
// vault is locked, or another vault or the same folder is opened again (even while the sync waits
// for the gate), the next step fails ("Vault is locked", or the context-changed text) and the
// relay hears nothing more. A call whose `stop` is requested gives up at its next step, releasing
// the gate and printing no finishing line.
RelaySyncOutcome run_relay_sync(std::string_view relay_url, SessionSlot& slot, SyncGate& gate,
                                const RelaySyncOptions& options = {}, std::stop_token stop = {},
                                std::optional<SyncOpening> for_opening = std::nullopt);

}  // namespace vault_desktop::commands
