// A device catching up with itself after its folder was put back from an older copy: what it
// holds back while it cannot know, what it takes back from a peer, and the re-issue of its own
// operations whose numbers its later history had already used.
#include "core/vault/self_catchup.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/cbor.hpp"
#include "core/crdt/op.hpp"
#include "core/crdt/vv.hpp"
#include "core/sync/checkpoint.hpp"
#include "core/vault/meta.hpp"
#include "core/vault/op_log.hpp"
#include "core/vault/vault.hpp"

namespace vault_core {

namespace {

constexpr std::string_view kOtherLiveDeviceSql =
    "SELECT EXISTS(SELECT 1 FROM devices WHERE device_id != ?1 AND revoked = 0)";
constexpr std::string_view kMetaValueSql = "SELECT value FROM vault_meta WHERE key = ?1";
constexpr std::string_view kMetaKeepSql = "INSERT OR IGNORE INTO vault_meta (key, value) VALUES (?1, ?2)";
constexpr std::string_view kMetaSetSql = "INSERT OR REPLACE INTO vault_meta (key, value) VALUES (?1, ?2)";
constexpr std::string_view kMetaDeleteSql = "DELETE FROM vault_meta WHERE key = ?1";
constexpr std::string_view kTrackingAtSql = "SELECT tracking_id FROM op_log WHERE device_id = ?1 AND seq = ?2";
constexpr std::string_view kDeleteOwnAboveSql = "DELETE FROM op_log WHERE device_id = ?1 AND seq > ?2";

constexpr std::string_view kUnsettledStatus =
    "This device has not synced since it was opened. Its folder may be an older copy of itself, so "
    "changes made now stay on this device until it has synced once with another device or the relay.";

Result<std::optional<std::vector<std::uint8_t>>> meta_value(store::VaultDb& db, std::string_view key) {
  QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kMetaValueSql));
  QB_TRY(s.bind_text(1, key));
  QB_ASSIGN_OR_RETURN(const bool row, s.step());
  if (!row) return std::optional<std::vector<std::uint8_t>>{};
  QB_ASSIGN_OR_RETURN(std::vector<std::uint8_t> v, s.column_blob(0));
  return std::optional<std::vector<std::uint8_t>>(std::move(v));
}

Status meta_write(store::VaultDb& db, std::string_view sql, std::string_view key, std::span<const std::uint8_t> v) {
  QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(sql));
  QB_TRY(s.bind_text(1, key));
  QB_TRY(s.bind_blob(2, v));
  QB_TRY(s.execute());
  return {};
}

Status meta_delete(store::VaultDb& db, std::string_view key) {
  QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kMetaDeleteSql));
  QB_TRY(s.bind_text(1, key));
  QB_TRY(s.execute());
  return {};
}

std::vector<std::uint8_t> decimal(std::uint64_t n) {
  const std::string t = std::to_string(n);
  return {t.begin(), t.end()};
}

Result<std::uint64_t> own_max(store::VaultDb& db, const codec::Uuid& own) {
  std::uint64_t top = 0;
  QB_TRY(align_seq_cursor_with_db(db, own, top));
  return top;
}

std::uint64_t declared_of(const crdt::VersionVector& vv, const codec::Uuid& device) {
  const auto it = vv.entries.find(device);
  return it == vv.entries.end() ? 0 : it->second;
}

Result<std::vector<crdt::Operation>> read_set_aside(store::VaultDb& db) {
  QB_ASSIGN_OR_RETURN(const auto stored, meta_value(db, meta::kOwnOpsToReissue));
  if (!stored || stored->empty()) return std::vector<crdt::Operation>{};
  codec::CborReader r(*stored);
  auto ops = crdt::read_operations(r);
  if (!ops.ok()) return VaultError::serialization("own ops to reissue: " + ops.error().message);
  return std::move(ops).value();
}

}  // namespace

Result<bool> opens_unsettled(store::VaultDb& db, const codec::Uuid& own) {
  QB_ASSIGN_OR_RETURN(const auto from, meta_value(db, meta::kOwnSeqUnsettledFrom));
  if (from) return true;
  QB_ASSIGN_OR_RETURN(const auto waiting, meta_value(db, meta::kOwnOpsToReissue));
  if (waiting) return true;
  QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kOtherLiveDeviceSql));
  QB_TRY(s.bind_text(1, own.to_string()));
  QB_ASSIGN_OR_RETURN(const bool row, s.step());
  if (!row) return false;
  return s.column_bool(0);
}

Status mark_unsettled_from(store::VaultDb& db, std::uint64_t from) {
  return meta_write(db, kMetaKeepSql, meta::kOwnSeqUnsettledFrom, decimal(from));
}

Result<std::optional<std::uint64_t>> unsettled_from(store::VaultDb& db) {
  QB_ASSIGN_OR_RETURN(const auto stored, meta_value(db, meta::kOwnSeqUnsettledFrom));
  if (!stored) return std::optional<std::uint64_t>{};
  const std::string text(stored->begin(), stored->end());
  std::uint64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10)
      return VaultError::serialization("invalid own_seq_unsettled_from: " + text);
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (text.empty()) return VaultError::serialization("invalid own_seq_unsettled_from: ");
  return std::optional<std::uint64_t>(n);
}

std::string Vault::own_history_status() const { return own_unsettled_ ? std::string(kUnsettledStatus) : std::string(); }

Result<crdt::VersionVector> Vault::shareable_version_vector() {
  QB_ASSIGN_OR_RETURN(crdt::VersionVector vv, version_vector());
  if (!own_unsettled_) return vv;
  QB_ASSIGN_OR_RETURN(const std::optional<std::uint64_t> from, unsettled_from(db_));
  if (!from) return vv;
  const auto it = vv.entries.find(device_id_);
  if (it != vv.entries.end() && it->second > *from) {
    if (*from == 0) {
      vv.entries.erase(it);
    } else {
      it->second = *from;
    }
  }
  return vv;
}

Status Vault::hold_back_provisional(std::vector<crdt::Operation>& ops, crdt::VersionVector& vv) {
  if (!own_unsettled_) return {};
  QB_ASSIGN_OR_RETURN(const std::optional<std::uint64_t> from, unsettled_from(db_));
  if (!from) return {};
  std::erase_if(ops, [&](const crdt::Operation& op) { return op.device_id == device_id_ && op.seq > *from; });
  const auto it = vv.entries.find(device_id_);
  if (it != vv.entries.end() && it->second > *from) {
    if (*from == 0) {
      vv.entries.erase(it);
    } else {
      it->second = *from;
    }
  }
  return {};
}

Result<std::vector<crdt::Operation>> Vault::shareable_ops_since(const crdt::VersionVector& peer) {
  QB_ASSIGN_OR_RETURN(std::vector<crdt::Operation> ops, ops_since(peer));
  crdt::VersionVector unused;
  QB_TRY(hold_back_provisional(ops, unused));
  return ops;
}

Status Vault::set_aside_colliding_own_ops(std::span<const crdt::Operation> ops, const crdt::VersionVector& peer) {
  if (!own_unsettled_) return {};
  QB_ASSIGN_OR_RETURN(const std::optional<std::uint64_t> from, unsettled_from(db_));
  if (!from) return {};
  QB_ASSIGN_OR_RETURN(store::Transaction tx, db_.transaction(store::TransactionBehavior::Immediate));
  QB_ASSIGN_OR_RETURN(const std::uint64_t top, own_max(tx.db(), device_id_));
  if (top <= *from) return {};
  // The peer holds own numbers this copy never reached, or holds one of ours with other bytes:
  // the provisional numbers were used before, by the history this copy lost.
  bool collides = declared_of(peer, device_id_) > top;
  for (const crdt::Operation& op : ops) {
    if (collides) break;
    if (op.device_id != device_id_ || op.seq <= *from || op.seq > top) continue;
    QB_ASSIGN_OR_RETURN(store::Statement s, tx.db().prepare_cached(kTrackingAtSql));
    QB_TRY(s.bind_text(1, device_id_.to_string()));
    QB_TRY(s.bind_u64(2, op.seq));
    QB_ASSIGN_OR_RETURN(const bool row, s.step());
    if (!row) continue;
    QB_ASSIGN_OR_RETURN(const std::string logged, s.column_text(0));
    collides = logged != op.tracking_id.to_string();
  }
  if (!collides) return {};

  QB_ASSIGN_OR_RETURN(std::vector<crdt::Operation> waiting, read_set_aside(tx.db()));
  {
    QB_ASSIGN_OR_RETURN(store::Statement s,
                        tx.db().prepare("SELECT " + std::string(kOpLogColumns) +
                                        " FROM op_log WHERE device_id = ?1 AND seq > ?2 ORDER BY seq"));
    QB_TRY(s.bind_text(1, device_id_.to_string()));
    QB_TRY(s.bind_u64(2, *from));
    for (;;) {
      QB_ASSIGN_OR_RETURN(const bool row, s.step());
      if (!row) break;
      QB_ASSIGN_OR_RETURN(crdt::Operation op, row_to_op(s));
      waiting.push_back(std::move(op));
    }
  }
  codec::CborWriter w;
  crdt::write_operations(w, waiting);
  QB_TRY(meta_write(tx.db(), kMetaSetSql, meta::kOwnOpsToReissue, w.take()));
  {
    QB_ASSIGN_OR_RETURN(store::Statement s, tx.db().prepare_cached(kDeleteOwnAboveSql));
    QB_TRY(s.bind_text(1, device_id_.to_string()));
    QB_TRY(s.bind_u64(2, *from));
    QB_TRY(s.execute());
  }
  QB_TRY(tx.commit());
  // The numbers above `from` now belong to the history coming back; ours are issued after it.
  seq_cursor_ = *from;
  return {};
}

Status Vault::reissue_set_aside_ops(const crdt::VersionVector& peer) {
  QB_ASSIGN_OR_RETURN(store::Transaction tx, db_.transaction(store::TransactionBehavior::Immediate));
  QB_ASSIGN_OR_RETURN(const std::vector<crdt::Operation> waiting, read_set_aside(tx.db()));
  QB_ASSIGN_OR_RETURN(const auto stored, meta_value(tx.db(), meta::kOwnOpsToReissue));
  if (!stored) return {};
  QB_ASSIGN_OR_RETURN(const std::uint64_t logged, own_max(tx.db(), device_id_));
  const std::uint64_t known = std::max(logged, declared_of(peer, device_id_));
  std::uint64_t next = known;
  for (const crdt::Operation& old : waiting) {
    // Same content and stamp under a new number; the tracking id is not signed and the old row is
    // gone, so the rows that name it (conflicts, reviews) still find it.
    QB_ASSIGN_OR_RETURN(crdt::Operation op,
                        crdt::Operation::new_signed(device_id_, ++next, old.hlc, old.op_type, old.entry_id,
                                                    old.field_key, old.encrypted_delta, signing_key_));
    op.tracking_id = old.tracking_id;
    QB_TRY(insert_op_tx(tx, op));
  }
  QB_TRY(meta_delete(tx.db(), meta::kOwnOpsToReissue));
  if (own_unsettled_) {
    QB_TRY(meta_write(tx.db(), kMetaSetSql, meta::kOwnSeqUnsettledFrom, decimal(known)));
  }
  QB_TRY(tx.commit());
  seq_cursor_ = std::max(seq_cursor_, next);
  return {};
}

Status Vault::settle_own_history() {
  if (!own_unsettled_) return {};
  QB_TRY(reissue_set_aside_ops(crdt::VersionVector{}));
  QB_TRY(meta_delete(db_, meta::kOwnSeqUnsettledFrom));
  own_unsettled_ = false;
  return {};
}

Result<bool> Vault::ingest_own_checkpoint(const sync::Checkpoint& cp) {
  const auto& key = signing_key_.public_key();
  if (!cp.verify(std::span<const std::uint8_t, 32>(key.data(), key.size())).ok()) return false;
  QB_ASSIGN_OR_RETURN(store::Transaction tx, db_.transaction(store::TransactionBehavior::Immediate));
  // One that does not extend the chain (older, or off another branch) is passed over: refusing the
  // whole message would keep this device from catching up at all.
  Result<bool> stored = sync::ingest_remote_checkpoint(tx.db(), cp, key);
  if (!stored.ok() || !*stored) return false;
  QB_TRY(tx.commit());
  return true;
}

Result<std::vector<std::vector<std::uint8_t>>> Vault::own_chain_for_requester(const codec::Uuid& requester,
                                                                              const crdt::VersionVector& declared,
                                                                              std::size_t max_bytes) {
  std::vector<std::vector<std::uint8_t>> out;
  if (requester == device_id_) return out;
  QB_ASSIGN_OR_RETURN(const std::optional<sync::Checkpoint> newest, sync::load_latest_checkpoint(db_, requester));
  if (!newest || newest->version_vector == declared) return out;
  // Checkpoints stating less of the requester than it declares were made before what it holds,
  // so it has them; from there on it may not.
  const std::uint64_t held = declared_of(declared, requester);
  QB_ASSIGN_OR_RETURN(const std::vector<sync::Checkpoint> chain, sync::load_checkpoints_for_device(db_, requester));
  std::size_t total = 0;
  for (const sync::Checkpoint& cp : chain) {
    if (declared_of(cp.version_vector, requester) < held) continue;
    std::vector<std::uint8_t> blob = sync::encode_checkpoint(cp);
    if (!out.empty() && total + blob.size() > max_bytes) break;
    total += blob.size();
    out.push_back(std::move(blob));
  }
  return out;
}

}  // namespace vault_core
