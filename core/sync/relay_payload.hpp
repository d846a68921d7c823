#pragma once
// What one relay sync pushes and the cursors its pull starts from, and what applying a pull
// reports. Plain values; nothing serialises them as a whole.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/crdt/op.hpp"
#include "core/crdt/vv.hpp"
#include "core/sync/client.hpp"
#include "core/sync/engine.hpp"

namespace vault_core::sync {

inline constexpr std::size_t kRelayChainTail = kPushCheckpointsMax;

struct RelaySyncPayload {
  std::vector<crdt::Operation> ops;  // this device's whole log, ascending seq
  std::vector<std::string> approvals;
  std::vector<std::string> audits;  // the newest 5,000 audit rows
  std::optional<std::vector<std::uint8_t>> checkpoint;
  // This device's newest checkpoints (at most kRelayChainTail), oldest first, the newest being
  // `checkpoint`. A relay holding only the newest of each push has gaps in the chain whenever a
  // device checkpoints more than once between pushes (any peer exchange does), and a puller that
  // learnt the skipped ones elsewhere refuses the next as an unlinked checkpoint.
  std::vector<std::vector<std::uint8_t>> checkpoint_chain;
  std::optional<std::vector<std::uint8_t>> snapshot;  // only when the relay registered the vault
  std::map<std::string, std::uint64_t> checkpoint_cursor_map;
  crdt::VersionVector version_vector;
};

// A relay may keep envelopes of a device revoked since, or a corrupt one; those are passed over
// one by one and counted here instead of failing every later pull.
struct RelayPullOutcome {
  SyncOutcome outcome;
  std::uint64_t approvals_skipped = 0;
  std::uint64_t audits_skipped = 0;
};

}  // namespace vault_core::sync
