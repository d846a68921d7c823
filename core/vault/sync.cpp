#include <map>
#include <set>
#include <string>
#include <string_view>

#include "core/crdt/vv.hpp"
#include "core/sync/checkpoint.hpp"
#include "core/sync/engine.hpp"
#include "core/vault/meta.hpp"
#include "core/vault/op_log.hpp"
#include "core/vault/op_writer.hpp"
#include "core/vault/self_catchup.hpp"
#include "core/vault/sql.hpp"
#include "core/vault/vault.hpp"

namespace vault_core {

namespace {

constexpr std::string_view kSyncMetaValueSql = "SELECT value FROM vault_meta WHERE key = ?1";
constexpr std::string_view kSetMetaSql = "INSERT OR REPLACE INTO vault_meta (key, value) VALUES (?1, ?2)";
constexpr std::string_view kOpsSinceSql =
    "SELECT device_id, seq, tracking_id, hlc_wall, hlc_logical,\n"
    "                        op_type, entry_id, field_key, encrypted_delta, signature\n"
    "                 FROM op_log\n"
    "                 WHERE device_id = ?1 AND seq > ?2\n"
    "                 ORDER BY seq";
constexpr std::size_t kCheckpointAfterApplied = 10;
constexpr std::string_view kP2pChannelPrefix = "p2p:";

// A revoke whose writer held less of the device than this vault does would leave the rest here
// alone: a revoke of our own at what we hold lets every replica take them, as the highest bound
// of a device's revokes counts.
Status answer_short_revokes(Vault& v) {
  QB_ASSIGN_OR_RETURN(const crdt::VersionVector held, v.version_vector());
  QB_ASSIGN_OR_RETURN(const auto due, sync::revokes_to_answer(v.db(), v.device_id(), held));
  if (due.empty()) return {};
  return write_under_ops(v, [&](OpContext& ctx) -> Status {
    QB_ASSIGN_OR_RETURN(const crdt::VersionVector now, v.version_vector());
    QB_ASSIGN_OR_RETURN(const auto still, sync::revokes_to_answer(ctx.db(), v.device_id(), now));
    for (const auto& [device, seq] : still) {
      QB_ASSIGN_OR_RETURN(const crdt::Operation op,
                          ctx.emit(crdt::OpType::DeviceRevoke, device, sync::revoke_field_key(seq), {}));
      (void)op;
    }
    return {};
  });
}

bool declares_less_of_itself(const std::map<codec::Uuid, std::uint64_t>& marks, const crdt::VersionVector& peer,
                             const codec::Uuid& device) {
  const auto m = marks.find(device);
  if (m == marks.end()) return false;
  const auto d = peer.entries.find(device);
  return (d == peer.entries.end() ? 0 : d->second) < m->second;
}

}  // namespace

Result<crdt::VersionVector> Vault::version_vector() {
  crdt::VersionVector vv;
  {
    QB_ASSIGN_OR_RETURN(store::Statement s, db_.prepare_cached(sql::kMaxSeqPerDevice));
    for (;;) {
      QB_ASSIGN_OR_RETURN(const bool row, s.step());
      if (!row) break;
      QB_ASSIGN_OR_RETURN(const DeviceSeqRow max, read_device_seq_row(s));
      auto& held = vv.entries.try_emplace(max.device, 0).first->second;
      if (max.seq > held) held = max.seq;
    }
  }
  QB_ASSIGN_OR_RETURN(store::Statement s, db_.prepare_cached(kSyncMetaValueSql));
  QB_TRY(s.bind_text(1, meta::kSyncVvFloor));
  QB_ASSIGN_OR_RETURN(const bool row, s.step());
  if (!row) return vv;
  QB_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> floor_bytes, s.column_blob(0));
  if (floor_bytes.empty()) return vv;
  auto floor = crdt::VersionVector::from_bytes(floor_bytes);
  if (!floor.ok()) return VaultError::serialization(floor.error().message);
  vv.merge(*floor);
  return vv;
}

Result<sync::Checkpoint> Vault::create_checkpoint() {
  // Its chain may go on elsewhere from a link this copy lacks; a new link now would fork it.
  if (own_unsettled_) return VaultError::invalid_header(own_history_status());
  // One write: another Vault of this device must not link a second checkpoint to the same
  // predecessor or give it the same time.
  QB_ASSIGN_OR_RETURN(store::Transaction tx, db_.transaction(store::TransactionBehavior::Immediate));
  QB_ASSIGN_OR_RETURN(const crdt::VersionVector vv, version_vector());
  QB_ASSIGN_OR_RETURN(const sync::Hash32 prev, sync::load_latest_checkpoint_hash_impl(tx.db(), device_id_));
  QB_ASSIGN_OR_RETURN(sync::Checkpoint cp,
                      sync::Checkpoint::create_with_prev_hash(tx.db(), device_id_, vv, signing_key_, prev, *time_));
  QB_TRY(tx.commit());
  return cp;
}

Status Vault::set_sync_vv_floor(const crdt::VersionVector& floor) {
  QB_ASSIGN_OR_RETURN(store::Statement s, db_.prepare_cached(kSetMetaSql));
  QB_TRY(s.bind_text(1, meta::kSyncVvFloor));
  QB_TRY(s.bind_blob(2, floor.to_bytes()));
  QB_TRY(s.execute());
  return {};
}

Result<std::vector<crdt::Operation>> Vault::ops_since(const crdt::VersionVector& peer) {
  QB_ASSIGN_OR_RETURN(const crdt::VersionVector local, version_vector());
  std::vector<crdt::Operation> out;
  for (const auto& [device, from] : local.missing_from(peer)) {
    QB_ASSIGN_OR_RETURN(store::Statement s, db_.prepare_cached(kOpsSinceSql));
    QB_TRY(s.bind_text(1, device.to_string()));
    QB_TRY(s.bind_u64(2, from));
    for (;;) {
      QB_ASSIGN_OR_RETURN(const bool row, s.step());
      if (!row) break;
      QB_ASSIGN_OR_RETURN(crdt::Operation op, row_to_op(s));
      out.push_back(std::move(op));
    }
  }
  return out;
}

Result<sync::SyncOutcome> Vault::apply_remote_ops_with_peer_vv(std::span<const crdt::Operation> ops,
                                                               const crdt::VersionVector& peer,
                                                               std::string_view source) {
  if (peer.entries.empty() && !ops.empty())
    return VaultError::serialization("missing peer version vector for non-empty op batch");
  for (const crdt::Operation& op : ops) {
    // A peer hands back this device's own operations it holds only set apart, above its vector.
    if (op.device_id == device_id_) continue;
    const auto d = peer.entries.find(op.device_id);
    const std::uint64_t declared = d == peer.entries.end() ? 0 : d->second;
    if (declared < op.seq)
      return VaultError::serialization("peer version vector under-reports device " + op.device_id.to_string() +
                                       ": declared " + std::to_string(declared) + ", op seq " +
                                       std::to_string(op.seq));
  }

  QB_ASSIGN_OR_RETURN(const auto marks, sync::load_transport_watermark(db_));
  std::set<codec::Uuid> evidence;
  const auto own_declared = peer.entries.find(device_id_);
  for (const crdt::Operation& op : ops) {
    // Own operations handed back from a peer's set-apart ones stand above what it declares of
    // this device: they show nothing it withholds.
    if (op.device_id == device_id_ && op.seq > (own_declared == peer.entries.end() ? 0 : own_declared->second))
      continue;
    const auto m = marks.find(op.device_id);
    if (op.seq > (m == marks.end() ? 0 : m->second)) evidence.insert(op.device_id);
  }
  if (source.size() >= kP2pChannelPrefix.size() && source.substr(0, kP2pChannelPrefix.size()) == kP2pChannelPrefix) {
    if (auto peer_device = codec::Uuid::parse(source.substr(kP2pChannelPrefix.size()))) {
      // A peer that declares less of itself than it once sent was put back from an older copy of
      // its folder: it is answered so that it can take its own history back.
      if (!declares_less_of_itself(marks, peer, *peer_device)) evidence.insert(*peer_device);
    }
  }
  QB_TRY(sync::check_transport_rollback(db_, peer, evidence));
  QB_TRY(set_aside_colliding_own_ops(ops, peer));

  sync::SyncOutcome outcome;
  crdt::VersionVector verified;
  if (!ops.empty()) {
    QB_ASSIGN_OR_RETURN(crdt::VersionVector vv, version_vector());
    // Own operations come back only to an unsettled copy, and one that fills a hole in its own
    // numbers is still to be taken, not a duplicate.
    if (own_unsettled_) {
      QB_ASSIGN_OR_RETURN(const std::uint64_t unbroken, own_unbroken(db_, device_id_));
      if (unbroken == 0) {
        vv.entries.erase(device_id_);
      } else {
        vv.entries[device_id_] = unbroken;
      }
    }
    QB_ASSIGN_OR_RETURN(const DeviceKeyMap keys, load_device_keys());
    {
      const platform::Key32 key = vault_key_.unmask();
      QB_ASSIGN_OR_RETURN(outcome,
                          sync::apply_remote_ops(db_, key, device_id_, ops, keys, vv, clock_, *time_, &verified));
    }
    QB_TRY(align_seq_cursor_with_db(db_, device_id_, seq_cursor_));
  }
  // What the peer holds of this device: the history is back only once the log runs up to it.
  if (own_unsettled_ && own_declared != peer.entries.end()) {
    QB_TRY(note_held_elsewhere(db_, own_declared->second));
  }
  QB_TRY(reissue_set_aside_ops(peer));
  if (!ops.empty()) {
    QB_TRY(answer_short_revokes(*this));
    if (outcome.applied >= kCheckpointAfterApplied) (void)create_checkpoint();
  }
  QB_TRY(sync::update_transport_watermark_for_evidence(db_, source, verified, evidence));
  return outcome;
}

}  // namespace vault_core
