#include <string>
#include <string_view>

#include "core/crdt/vv.hpp"
#include "core/sync/checkpoint.hpp"
#include "core/vault/meta.hpp"
#include "core/vault/vault.hpp"

namespace vault_core {

namespace {

constexpr std::string_view kMaxSeqSql = "SELECT device_id, MAX(seq) FROM op_log GROUP BY device_id";
constexpr std::string_view kMetaValueSql = "SELECT value FROM vault_meta WHERE key = ?1";

}  // namespace

Result<crdt::VersionVector> Vault::version_vector() {
  crdt::VersionVector vv;
  {
    QB_ASSIGN_OR_RETURN(store::Statement s, db_.prepare_cached(kMaxSeqSql));
    for (;;) {
      QB_ASSIGN_OR_RETURN(const bool row, s.step());
      if (!row) break;
      QB_ASSIGN_OR_RETURN(const std::string text, s.column_text(0));
      const std::optional<codec::Uuid> device = codec::Uuid::parse(text);
      if (!device) return VaultError::invalid_header("bad device UUID: invalid UUID text `" + text + "`");
      QB_ASSIGN_OR_RETURN(const std::uint64_t seq, s.column_u64(1));
      auto& held = vv.entries.try_emplace(*device, 0).first->second;
      if (seq > held) held = seq;
    }
  }
  QB_ASSIGN_OR_RETURN(store::Statement s, db_.prepare_cached(kMetaValueSql));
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

}  // namespace vault_core
