// The Vault's snapshot methods and the two sides of a join.
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <stdlib.h>

#include "core/codec/cbor.hpp"
#include "core/fs.hpp"
#include "core/rekey/rekey.hpp"
#include "core/crdt/vv.hpp"
#include "core/sync/checkpoint.hpp"
#include "core/sync/snapshot.hpp"
#include "core/vault/op_log.hpp"
#include "core/vault/sql.hpp"
#include "core/vault/staging.hpp"
#include "core/vault/vault.hpp"

namespace vault_core {

namespace {

namespace fsys = std::filesystem;

constexpr std::string_view kSignerRowSql = "SELECT signing_key, revoked FROM devices WHERE device_id = ?1";

// Per device, the first logged operation whose effect the rows of a snapshot cannot carry: the
// registry kinds (their merges read the log), entry operations for entries without a row (they
// wait for the Create), and deletes held for review.
constexpr std::string_view kFirstUnsettledSql =
    "SELECT device_id, MIN(seq) FROM op_log o\n"
    "WHERE op_type IN (4, 5, 6, 7, 8, 9)\n"
    "   OR (op_type IN (0, 1, 2) AND NOT EXISTS (SELECT 1 FROM entries e WHERE e.id = o.entry_id))\n"
    "   OR EXISTS (SELECT 1 FROM pending_delete_reviews p WHERE p.source_tracking_id = o.tracking_id)\n"
    "GROUP BY device_id";

}  // namespace

// What a device built from a snapshot of this vault holds without the operations: per device, the
// vector up to (not including) its first unsettled operation. The joiner's floor is this, so
// that every operation a later merge must read reaches its log again.

Result<crdt::VersionVector> settled_vector(store::VaultDb& db, crdt::VersionVector vv) {
  QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare(kFirstUnsettledSql));
  for (;;) {
    QB_ASSIGN_OR_RETURN(const bool row, s.step());
    if (!row) break;
    QB_ASSIGN_OR_RETURN(const DeviceSeqRow first, read_device_seq_row(s));
    const auto it = vv.entries.find(first.device);
    if (it == vv.entries.end()) continue;
    it->second = std::min(it->second, first.seq == 0 ? 0 : first.seq - 1);
    if (it->second == 0) vv.entries.erase(it);
  }
  return vv;
}

Result<sync::Snapshot> Vault::create_snapshot() {
  // The rows hold provisional edits that must not leave yet: a put-back copy may still lose them.
  if (own_unsettled_) return VaultError::invalid_header(own_history_status());
  QB_ASSIGN_OR_RETURN(store::Transaction tx, db_.transaction(store::TransactionBehavior::Immediate));
  QB_ASSIGN_OR_RETURN(const crdt::VersionVector vv, version_vector());
  const platform::Key32 key = vault_key();
  QB_ASSIGN_OR_RETURN(sync::Snapshot snap, sync::Snapshot::create(tx.db(), device_id_, vv, key, signing_key_, *time_));
  QB_TRY(tx.commit());
  return snap;
}

Result<std::optional<std::vector<std::uint8_t>>> Vault::latest_snapshot_bytes() {
  QB_ASSIGN_OR_RETURN(const std::optional<sync::Snapshot> snap, sync::Snapshot::load_latest(db_, device_id_));
  if (!snap) return std::optional<std::vector<std::uint8_t>>{};
  return std::optional<std::vector<std::uint8_t>>(sync::encode_snapshot(*snap));
}

Result<std::optional<sync::Snapshot>> Vault::snapshot_bootstrap_for_peer(const crdt::VersionVector& peer) {
  QB_ASSIGN_OR_RETURN(const std::optional<crdt::VersionVector> latest, sync::Snapshot::load_latest_vv(db_));
  if (own_unsettled_ || !latest || peer.dominates(*latest)) return std::optional<sync::Snapshot>{};
  QB_ASSIGN_OR_RETURN(sync::Snapshot fresh, create_snapshot());
  return std::optional<sync::Snapshot>(std::move(fresh));
}

Status Vault::apply_snapshot_with_trust_override(const sync::Snapshot& snapshot) {
  const std::string signer = snapshot.device_id.to_string();
  // The trust read and the write are one unit: a revoke landing in between must not let it in.
  QB_ASSIGN_OR_RETURN(store::Transaction tx, db_.transaction(store::TransactionBehavior::Immediate));
  std::optional<std::vector<std::uint8_t>> key_bytes;
  {
    QB_ASSIGN_OR_RETURN(store::Statement s, tx.db().prepare_cached(kSignerRowSql));
    QB_TRY(s.bind_text(1, signer));
    QB_ASSIGN_OR_RETURN(const bool row, s.step());
    if (row) {
      QB_ASSIGN_OR_RETURN(const std::optional<std::int64_t> revoked, s.column_opt_i64(1));
      if (revoked.value_or(0) == 0) {
        QB_ASSIGN_OR_RETURN(std::vector<std::uint8_t> k, s.column_blob(0));
        key_bytes = std::move(k);
      }
    }
  }
  if (!key_bytes) return VaultError::invalid_header("snapshot signer " + signer + " is not trusted locally");
  const platform::Key32 key = vault_key();
  QB_ASSIGN_OR_RETURN(const sync::SnapshotBundle bundle, snapshot.verify_and_decrypt(key, *key_bytes));
  QB_TRY(sync::Snapshot::apply(bundle, tx.db(), key));
  // The rows may carry stamps ahead of this device's clock. A local write stamped below them
  // would lose to them here and, through a recover's Create, lower created_at on the peers.
  std::optional<crdt::HLC> raised;
  {
    QB_ASSIGN_OR_RETURN(store::Statement s, tx.db().prepare(sql::kMaxEntryStamp));
    QB_ASSIGN_OR_RETURN(const bool row, s.step());
    if (row) {
      crdt::HLC stored{0, 0, device_id_};
      QB_ASSIGN_OR_RETURN(stored.wall_time, s.column_u64(0));
      QB_ASSIGN_OR_RETURN(stored.logical, s.column_u32(1));
      if (stored > clock_) raised = stored;
    }
  }
  QB_TRY(tx.commit());
  if (raised) clock_ = *raised;
  return {};
}

Result<Vault> Vault::join_from_snapshot(const fsys::path& dir, const VaultHeader& host_header,
                                        const platform::Key32& vault_key, const codec::Uuid& device_id,
                                        const crypto::keys::SigningKeyPair& signing_key,
                                        const platform::Key32& exchange_secret, const codec::Uuid& paired_host,
                                        const sync::Snapshot& snapshot,
                                        const std::optional<std::vector<std::uint8_t>>& key_ring, const Clock& time) {
  if (snapshot.device_id != paired_host)
    return VaultError::invalid_header("snapshot signer " + snapshot.device_id.to_string() + " is not the paired host " +
                                      paired_host.to_string());
  // Everything is proved before anything is written.
  QB_ASSIGN_OR_RETURN(const sync::SnapshotBundle bundle,
                      snapshot.verify_and_decrypt_with_bundle_signer(vault_key, paired_host));
  const std::string own = device_id.to_string();
  bool listed = false;
  for (const sync::SnapshotDevice& d : bundle.devices) listed |= d.device_id == own && !d.revoked;
  if (!listed) return VaultError::invalid_header("joined device " + own + " missing from snapshot devices");

  // The whole vault is built and finished in a directory of its own beside the target and
  // moved there with one rename, which takes a missing or empty target: a join killed at any
  // point leaves the target as it was, so the next join into it works.
  fsys::path target = dir;
  if (!target.has_filename()) target = target.parent_path();
  std::error_code ec;
  if (fsys::exists(target, ec) && !fsys::is_empty(target, ec))
    return VaultError::invalid_header("join target directory is not empty: " + dir.string());
  const fsys::path parent = target.has_parent_path() ? target.parent_path() : fsys::path(".");
  fsys::create_directories(parent, ec);
  if (ec) return VaultError::io(ec.value());
  // A killed join's staging directory holds the vault key's key files: gone at the next join.
  remove_stale_staging(target, kJoinStagingKind);
  QB_ASSIGN_OR_RETURN(StagingDir staging, StagingDir::create(target, kJoinStagingKind));
  const fsys::path work = staging.path();

  VaultHeader header = host_header;
  header.device_id = device_id;
  QB_TRY(save_device_key(work, vault_key, signing_key));
  QB_TRY(save_device_exchange_key(work, vault_key, exchange_secret));
  {
    QB_ASSIGN_OR_RETURN(store::VaultDb db, store::VaultDb::open(work / kDatabaseFileName, vault_key.bytes()));
    QB_TRY(sync::Snapshot::apply(bundle, db, vault_key));
    // Operations sealed before a rotation reach this device too, so it keeps the earlier keys.
    if (key_ring) QB_TRY(rekey::adopt_key_ring(db, vault_key, *key_ring));
  }
  QB_TRY(header.write_to_file(work / kHeaderFileName));
  {
    QB_ASSIGN_OR_RETURN(Vault staged, open_with_vault_key(work, vault_key, time));
    staged.own_unsettled_ = false;  // a new device: no earlier history of its own to collide with
    QB_TRY(staged.set_sync_vv_floor(snapshot.version_vector));
    auto first = staged.create_checkpoint();
    if (!first) return std::move(first).error();
  }
  if (::rename(work.c_str(), target.c_str()) != 0) {
    const int err = errno;
    if (err == ENOTEMPTY || err == EEXIST)
      return VaultError::invalid_header("join target directory is not empty: " + dir.string());
    return VaultError::io(err);
  }
  staging.release();
  QB_TRY(fs::sync_directory_of(target));
  QB_ASSIGN_OR_RETURN(Vault vault, open_with_vault_key(target, vault_key, time));
  vault.own_unsettled_ = false;
  return vault;
}

}  // namespace vault_core
