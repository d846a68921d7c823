// The Vault's checkpoint chains: the schedule, transport slices, the comparison with another
// device's newest checkpoint and ingestion.
#include <limits>
#include <map>
#include <string>
#include <string_view>

#include "core/codec/cbor.hpp"
#include "core/crdt/vv.hpp"
#include "core/sync/checkpoint.hpp"
#include "core/vault/sql.hpp"
#include "core/vault/vault.hpp"

namespace vault_core {

namespace {

// MAX over no rows still yields one row holding NULL; COALESCE turns it into 0, so a device
// without checkpoints reads as one whose last was at time 0.
constexpr std::string_view kNewestOwnSql = "SELECT COALESCE(MAX(timestamp), 0) FROM checkpoints WHERE device_id = ?1";
constexpr std::string_view kCursorSql = "SELECT device_id, MAX(timestamp) FROM checkpoints GROUP BY device_id";
constexpr std::string_view kTrustedKeySql = "SELECT signing_key FROM devices WHERE device_id = ?1 AND revoked = 0";
// Reaching either limit is enough to make a checkpoint due: the age in milliseconds or the number
// of own operations.
constexpr std::uint64_t kCheckpointMaxAgeMs = 3'600'000;
constexpr std::int64_t kCheckpointMaxOps = 50;

Result<sync::Checkpoint> decode_blob(std::span<const std::uint8_t> blob) {
  auto cp = sync::decode_checkpoint(blob);
  if (!cp) return VaultError::serialization("checkpoint decode: " + cp.error().message);
  return std::move(*cp);
}

// The count's failure counts as no operations: only the age can make a checkpoint due then.
std::int64_t own_ops_after(store::VaultDb& db, const std::string& device, std::int64_t last) {
  auto s = db.prepare_cached(sql::kOwnOpsAfter);
  if (!s || !s->bind_text(1, device) || !s->bind_i64(2, last)) return 0;
  auto row = s->step();
  if (!row || !*row) return 0;
  auto n = s->column_i64(0);
  return n ? *n : 0;
}

}  // namespace

// An empty result means that nothing was due or that the own history is not settled.
Result<std::optional<sync::Checkpoint>> Vault::maybe_create_checkpoint() {
  if (!own_history_settled()) return std::optional<sync::Checkpoint>{};
  const std::string own = device_id_.to_string();
  std::int64_t last = 0;
  {
    QB_ASSIGN_OR_RETURN(store::Statement s, db_.prepare_cached(kNewestOwnSql));
    QB_TRY(s.bind_text(1, own));
    QB_ASSIGN_OR_RETURN(const bool row, s.step());
    if (row) {
      QB_ASSIGN_OR_RETURN(last, s.column_i64(0));
    }
  }
  const std::uint64_t now = time_->wall_ms();
  const std::uint64_t last_ms = last < 0 ? 0 : static_cast<std::uint64_t>(last);
  // A clock set behind the last checkpoint gives age 0; a plain subtraction would wrap to a huge
  // age and make a checkpoint due at once.
  const std::uint64_t age = now > last_ms ? now - last_ms : 0;
  // The operations are counted only when the age has not decided already. With last at 9,000,000
  // and now at 12,000,000 the age is 3,000,000, so 49 operations still wait and 50 create a
  // checkpoint.
  if (age < kCheckpointMaxAgeMs && own_ops_after(db_, own, last) < kCheckpointMaxOps)
    return std::optional<sync::Checkpoint>{};
  QB_ASSIGN_OR_RETURN(sync::Checkpoint cp, create_checkpoint());
  return std::optional<sync::Checkpoint>(std::move(cp));
}

Result<std::optional<std::vector<std::uint8_t>>> Vault::latest_checkpoint_bytes() {
  QB_ASSIGN_OR_RETURN(const std::optional<sync::Checkpoint> cp, sync::load_latest_checkpoint(db_, device_id_));
  if (!cp) return std::optional<std::vector<std::uint8_t>>{};
  return std::optional<std::vector<std::uint8_t>>(sync::encode_checkpoint(*cp));
}

// Walks the own chain in the order the loader gives and collects encoded checkpoints newer than
// after_timestamp until a limit is hit. has_more is set only when a further checkpoint was found
// and left out, so a chain that just fits reports false.
Result<sync::CheckpointChainSegment> Vault::checkpoint_chain_segment_after_timestamp(
    std::optional<std::uint64_t> after_timestamp, std::size_t max_checkpoints, std::size_t max_bytes) {
  QB_ASSIGN_OR_RETURN(const std::vector<sync::Checkpoint> chain, sync::load_checkpoints_for_device(db_, device_id_));
  sync::CheckpointChainSegment segment;
  std::uint64_t total = 0;
  for (const sync::Checkpoint& cp : chain) {
    if (after_timestamp && cp.timestamp <= *after_timestamp) continue;
    std::vector<std::uint8_t> blob = sync::encode_checkpoint(cp);
    const std::uint64_t n = blob.size();
    // The sum saturates, since a wrapped total would look small and let the slice grow past
    // max_bytes.
    total = total > std::numeric_limits<std::uint64_t>::max() - n ? std::numeric_limits<std::uint64_t>::max() : total + n;
    // The first checkpoint goes in whatever its size, or one larger than max_bytes would give an
    // empty slice on every try. With max_bytes 100 and blobs of 150 and 10 bytes, the first is
    // taken and the second, at total 160, sets has_more.
    if (segment.checkpoints.empty()) {
      if (max_checkpoints == 0) {
        segment.has_more = true;
        return segment;
      }
    } else if (segment.checkpoints.size() >= max_checkpoints || total > max_bytes) {
      segment.has_more = true;
      return segment;
    }
    segment.checkpoints.push_back(std::move(blob));
  }
  return segment;
}

// Devices without checkpoints are absent from the map, not listed with 0.
Result<std::map<std::string, std::uint64_t>> Vault::checkpoint_cursor_map() {
  QB_ASSIGN_OR_RETURN(store::Statement s, db_.prepare_cached(kCursorSql));
  std::map<std::string, std::uint64_t> out;
  for (;;) {
    QB_ASSIGN_OR_RETURN(const bool row, s.step());
    if (!row) return out;
    QB_ASSIGN_OR_RETURN(std::string device, s.column_text(0));
    QB_ASSIGN_OR_RETURN(const std::int64_t newest, s.column_i64(1));
    out[std::move(device)] = newest < 0 ? 0 : static_cast<std::uint64_t>(newest);
  }
}

Result<sync::CheckpointSyncDecision> Vault::checkpoint_sync_decision(
    std::optional<std::span<const std::uint8_t>> remote) {
  using sync::CheckpointSyncDecision;
  if (!remote) return CheckpointSyncDecision::NotComparable;
  QB_ASSIGN_OR_RETURN(const sync::Checkpoint cp, decode_blob(*remote));
  if (cp.device_id == device_id_) return CheckpointSyncDecision::SameState;
  std::vector<std::uint8_t> key;
  {
    QB_ASSIGN_OR_RETURN(store::Statement s, db_.prepare_cached(kTrustedKeySql));
    QB_TRY(s.bind_text(1, cp.device_id.to_string()));
    QB_ASSIGN_OR_RETURN(const bool row, s.step());
    // A revoked device gives no row, just like an unknown one.
    if (!row) return CheckpointSyncDecision::NotComparable;
    QB_ASSIGN_OR_RETURN(key, s.column_blob(0));
  }
  // The span below has a fixed extent of 32, so a stored key of another length must be turned away
  // first.
  if (key.size() != 32)
    return VaultError::invalid_header("remote checkpoint signer key length invalid: " + std::to_string(key.size()));
  QB_TRY(cp.verify(std::span<const std::uint8_t, 32>(key.data(), 32)));
  QB_ASSIGN_OR_RETURN(const std::optional<sync::Checkpoint> local, sync::load_latest_checkpoint(db_, device_id_));
  if (!local) return CheckpointSyncDecision::NotComparable;
  // Hashes of different versions cannot be compared, so this must come before the hash test.
  if (local->state_hash_version != cp.state_hash_version) return CheckpointSyncDecision::Diverged;
  // Equal hashes settle the matter before the version vectors are read. With vectors {A:5, B:2}
  // and {A:3, B:4} neither side dominates, and the answer is Diverged.
  if (local->state_hash == cp.state_hash) return CheckpointSyncDecision::SameState;
  if (local->version_vector.dominates(cp.version_vector)) return CheckpointSyncDecision::LocalAhead;
  if (cp.version_vector.dominates(local->version_vector)) return CheckpointSyncDecision::RemoteAhead;
  return CheckpointSyncDecision::Diverged;
}

Result<bool> Vault::ingest_remote_checkpoint_bytes(std::span<const std::uint8_t> blob) {
  QB_ASSIGN_OR_RETURN(const sync::Checkpoint cp, decode_blob(blob));
  if (cp.device_id == device_id_) return ingest_own_checkpoint(cp);
  // Another connection of this vault may ingest the same author: read, check and insert as one.
  QB_ASSIGN_OR_RETURN(store::Transaction tx, db_.transaction(store::TransactionBehavior::Immediate));
  QB_ASSIGN_OR_RETURN(const DeviceKeyMap keys, load_device_keys());
  const auto key = keys.find(cp.device_id);
  // False is not a failure here: the author is unknown or revoked, and nothing has been written
  // that would need a commit.
  if (key == keys.end()) return false;
  QB_ASSIGN_OR_RETURN(const bool stored, sync::ingest_remote_checkpoint(tx.db(), cp, key->second));
  QB_TRY(tx.commit());
  return stored;
}

// Keeps the newest known timestamp for each author, read from the database once and raised after
// each stored blob. With 500 stored, a blob at 400 is skipped, while 500 and 700 go on to
// ingestion, because only strictly older ones are dropped. The first error ends the loop, but
// remote checkpoints ingested before it stay, as each was committed in its own transaction.
Status Vault::ingest_ordered_checkpoint_chain(std::span<const std::vector<std::uint8_t>> blobs) {
  std::map<codec::Uuid, std::uint64_t> newest;
  for (const std::vector<std::uint8_t>& blob : blobs) {
    QB_ASSIGN_OR_RETURN(const sync::Checkpoint cp, decode_blob(blob));
    auto known = newest.find(cp.device_id);
    if (known == newest.end()) {
      QB_ASSIGN_OR_RETURN(const std::optional<sync::Checkpoint> stored,
                          sync::load_latest_checkpoint(db_, cp.device_id));
      known = newest.emplace(cp.device_id, stored ? stored->timestamp : 0).first;
    }
    if (cp.timestamp < known->second) continue;
    QB_ASSIGN_OR_RETURN(const bool stored, ingest_remote_checkpoint_bytes(blob));
    if (stored) known->second = cp.timestamp;
  }
  return {};
}

}  // namespace vault_core
