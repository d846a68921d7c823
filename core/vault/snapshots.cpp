// The Vault's snapshot methods and the two sides of a join.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/codec/cbor.hpp"
#include "core/crdt/vv.hpp"
#include "core/sync/checkpoint.hpp"
#include "core/sync/snapshot.hpp"
#include "core/vault/sql.hpp"
#include "core/vault/vault.hpp"

namespace vault_core {

namespace {

namespace fsys = std::filesystem;

constexpr std::string_view kSignerRowSql = "SELECT signing_key, revoked FROM devices WHERE device_id = ?1";

// Removes what a failed join wrote, and the directory when the join made it.
class JoinUndo {
 public:
  JoinUndo(fsys::path dir, bool made_dir) : dir_(std::move(dir)), made_dir_(made_dir) {}
  JoinUndo(const JoinUndo&) = delete;
  JoinUndo& operator=(const JoinUndo&) = delete;
  ~JoinUndo() {
    if (done_) return;
    std::error_code ec;
    if (made_dir_) {
      fsys::remove_all(dir_, ec);
      return;
    }
    for (const auto& e : fsys::directory_iterator(dir_, ec)) fsys::remove_all(e.path(), ec);
  }
  void release() { done_ = true; }

 private:
  fsys::path dir_;
  bool made_dir_;
  bool done_ = false;
};

}  // namespace

Result<sync::Snapshot> Vault::create_snapshot() {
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
  if (!latest || peer.dominates(*latest)) return std::optional<sync::Snapshot>{};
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
                                        const sync::Snapshot& snapshot, const Clock& time) {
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

  std::error_code ec;
  const bool existed = fsys::exists(dir, ec);
  if (existed && !fsys::is_empty(dir, ec))
    return VaultError::invalid_header("join target directory is not empty: " + dir.string());
  if (!existed && !fsys::create_directories(dir, ec)) return VaultError::io(ec.value());
  JoinUndo undo(dir, !existed);

  VaultHeader header = host_header;
  header.device_id = device_id;
  QB_TRY(save_device_key(dir, vault_key, signing_key));
  QB_TRY(save_device_exchange_key(dir, vault_key, exchange_secret));
  {
    QB_ASSIGN_OR_RETURN(store::VaultDb db, store::VaultDb::open(dir / kDatabaseFileName, vault_key.bytes()));
    QB_TRY(sync::Snapshot::apply(bundle, db, vault_key));
  }
  // The header last: without it the directory is no vault, so an interrupted join opens as none.
  QB_TRY(header.write_to_file(dir / kHeaderFileName));
  QB_ASSIGN_OR_RETURN(Vault vault, open_with_vault_key(dir, vault_key, time));
  QB_TRY(vault.set_sync_vv_floor(snapshot.version_vector));
  auto first = vault.create_checkpoint();
  if (!first) return std::move(first).error();
  undo.release();
  return vault;
}

}  // namespace vault_core
