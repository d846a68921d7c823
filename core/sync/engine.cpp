#include "core/sync/engine.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <sodium.h>
#include <string>
#include <string_view>

#include "core/agent/labels.hpp"
#include "core/codec/json.hpp"
#include "core/codec/text.hpp"
#include "core/codec/white_space.hpp"
#include "core/crypto/cipher.hpp"
#include "core/rekey/rekey.hpp"
#include "core/sync/labels.hpp"
#include "core/vault/entry.hpp"
#include "core/vault/meta.hpp"
#include "core/vault/op_log.hpp"

namespace vault_core::sync {

namespace {

using crdt::HLC;
using crdt::Operation;
using crdt::OpType;

constexpr std::string_view kInsertOpSql =
    "INSERT OR IGNORE INTO op_log (device_id, seq, tracking_id, hlc_wall, hlc_logical,\n"
    "         op_type, entry_id, field_key, encrypted_delta, signature)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";
constexpr std::string_view kOpExistsSql = "SELECT EXISTS(SELECT 1 FROM op_log WHERE device_id = ?1 AND seq = ?2)";
constexpr std::string_view kLoggedTrackingSql = "SELECT tracking_id FROM op_log WHERE device_id = ?1 AND seq = ?2";
constexpr std::string_view kIsRevokedSql = "SELECT EXISTS(SELECT 1 FROM devices WHERE device_id = ?1 AND revoked = 1)";
constexpr std::string_view kRevokedKeySql = "SELECT signing_key FROM devices WHERE device_id = ?1 AND revoked = 1";
constexpr std::string_view kRevokedDevicesSql = "SELECT device_id FROM devices WHERE revoked = 1";
constexpr std::string_view kHeldDeleteAtSql =
    "SELECT EXISTS(SELECT 1 FROM pending_delete_reviews WHERE source_device_id = ?1 AND source_seq = ?2)";
constexpr std::string_view kIsolateSql =
    "INSERT OR IGNORE INTO isolated_ops\n"
    "         (tracking_id, device_id, seq, reason, isolated_at, op_blob)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

constexpr std::string_view kLoadEntrySql =
    "SELECT encrypted_blob, hlc_wall, hlc_logical, hlc_device, deleted, deleted_at, created_at FROM entries "
    "WHERE id = ?1";
constexpr std::string_view kInsertEntrySql =
    "INSERT INTO entries (id, encrypted_blob, hlc_wall, hlc_logical, hlc_device, created_at, deleted, deleted_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
constexpr std::string_view kWriteEntrySql =
    "UPDATE entries SET encrypted_blob = ?1, hlc_wall = ?2, hlc_logical = ?3, hlc_device = ?4, deleted = ?5, "
    "deleted_at = ?6, created_at = ?7 WHERE id = ?8";
constexpr std::string_view kTombstoneSql =
    "UPDATE entries SET deleted = 1, deleted_at = ?1, hlc_wall = ?2, hlc_logical = ?3, hlc_device = ?4 WHERE id = ?5";
constexpr std::string_view kSettleReviewsSql =
    "UPDATE pending_delete_reviews\n"
    "         SET status = 'approved',\n"
    "             decided_at = COALESCE(decided_at, ?1),\n"
    "             decided_by_device = COALESCE(decided_by_device, ?2),\n"
    "             decision_tracking_id = COALESCE(decision_tracking_id, ?3)\n"
    "         WHERE entry_id = ?4 AND status = 'pending'";
constexpr std::string_view kConflictSql =
    "INSERT INTO conflict_history (id, entry_id, field_key, old_value, resolved_at, source_op)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
// Everything logged about one entry that a Create re-applies; held deletes stay held.
constexpr std::string_view kEntryHistorySql =
    "SELECT device_id, seq, tracking_id, hlc_wall, hlc_logical, op_type, entry_id, field_key, encrypted_delta, "
    "signature FROM op_log WHERE entry_id = ?1 AND op_type IN (1, 2, 9) AND tracking_id NOT IN "
    "(SELECT source_tracking_id FROM pending_delete_reviews WHERE entry_id = ?1)";
constexpr std::string_view kOpsOfTargetSql =
    "SELECT device_id, seq, tracking_id, hlc_wall, hlc_logical, op_type, entry_id, field_key, encrypted_delta, "
    "signature FROM op_log WHERE entry_id = ?1 AND op_type IN (?2, ?3)";

constexpr std::string_view kDeviceRowSql = "SELECT exchange_key, signing_key, revoked FROM devices WHERE device_id = ?1";
constexpr std::string_view kRaiseLastSeenSql =
    "UPDATE devices\nSET last_seen = CASE\nWHEN COALESCE(last_seen, 0) >= ?2 THEN last_seen\nELSE ?2\nEND\n"
    "WHERE device_id = ?1";
constexpr std::string_view kInsertDeviceSql =
    "INSERT INTO devices (device_id, exchange_key, signing_key, last_seen, revoked)\nVALUES (?1, ?2, ?3, ?4, ?5)";
constexpr std::string_view kRevokeDeviceSql = "UPDATE devices SET revoked = 1 WHERE device_id = ?1";

constexpr std::string_view kWriteAgentSql =
    "INSERT OR REPLACE INTO agents (agent_id, name_enc, agent_type, policy_id, created_by, created_at, status)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr std::string_view kAgentStatusSql = "UPDATE agents SET status = ?1 WHERE agent_id = ?2";
constexpr std::string_view kExpireSessionsSql =
    "UPDATE agent_sessions SET expires_at = ?1 WHERE agent_id = ?2 AND expires_at > ?1";

constexpr std::string_view kPolicyExistsSql = "SELECT EXISTS(SELECT 1 FROM policies WHERE policy_id = ?1)";
constexpr std::string_view kInsertPolicySql =
    "INSERT INTO policies (policy_id, name, config_enc, created_at, updated_at)\nVALUES (?1, ?2, ?3, ?4, ?5)";
constexpr std::string_view kPolicyConfigSql = "UPDATE policies SET config_enc = ?1, updated_at = ?2 WHERE policy_id = ?3";
constexpr std::string_view kPolicyNameSql = "UPDATE policies SET name = ?1, created_at = ?2 WHERE policy_id = ?3";

constexpr std::string_view kHoldDeleteSql =
    "INSERT INTO pending_delete_reviews (review_id, entry_id, source_device_id, source_seq, source_tracking_id, "
    "requested_at, status) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'pending') ON CONFLICT(source_tracking_id) DO NOTHING";
constexpr std::string_view kDecideReviewSql =
    "INSERT INTO pending_delete_reviews (review_id, entry_id, source_device_id, source_seq, source_tracking_id, "
    "requested_at, status, decided_at, decided_by_device, decision_tracking_id) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) ON CONFLICT(source_tracking_id) DO UPDATE SET "
    "status = excluded.status, decided_at = excluded.decided_at, decided_by_device = excluded.decided_by_device, "
    "decision_tracking_id = excluded.decision_tracking_id";

constexpr std::string_view kUndecryptableReason = "delta does not open under this device's vault key";

// Reads the same instant twice: the drift bound and the merge must agree on "now".
class FrozenClock final : public Clock {
 public:
  FrozenClock(std::uint64_t wall, std::chrono::steady_clock::time_point mono) : wall_(wall), mono_(mono) {}
  std::uint64_t wall_ms() const override { return wall_; }
  std::chrono::steady_clock::time_point monotonic() const override { return mono_; }

 private:
  std::uint64_t wall_;
  std::chrono::steady_clock::time_point mono_;
};

std::span<const std::uint8_t> no_ad() { return {}; }

// The keys other than the vault key that a delta of the batch being applied may be sealed under:
// the earlier keys of the ring (logged operations keep the bytes they were signed with) and a new
// key announced by another device and not yet completed here. Set for the length of
// apply_remote_ops on its thread; elsewhere only the vault key opens.
thread_local const std::vector<platform::Key32>* t_other_keys = nullptr;

constexpr std::string_view kMetaBlobSql = "SELECT value FROM vault_meta WHERE key = ?1";

// The pending new key (when one opens under the vault key), then the ring's earlier keys. A ring
// that does not open is left out: only its deltas stay unreadable.
Status load_other_keys(store::VaultDb& db, const platform::Key32& vault_key, std::vector<platform::Key32>& out) {
  out.clear();
  {
    QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kMetaBlobSql));
    QB_TRY(s.bind_text(1, meta::kRekeyPendingWrappedNewVaultKey));
    QB_ASSIGN_OR_RETURN(const bool row, s.step());
    if (row) {
      if (Result<std::vector<std::uint8_t>> wrapped = s.column_blob(0); wrapped.ok()) {
        auto plain = crypto::cipher::decrypt(vault_key, *wrapped, codec::bytes_of(rekey::kRekeyWrapLabel));
        if (plain.ok() && plain->size() == platform::Key32::size())
          out.emplace_back(plain->bytes().first<platform::Key32::size()>());
      }
    }
  }
  if (Result<std::vector<rekey::EarlierKey>> ring = rekey::load_earlier_keys(db, vault_key); ring.ok())
    for (const rekey::EarlierKey& e : *ring) out.push_back(e.key);
  return {};
}

// Installs the other keys for a handler called outside apply_remote_ops (a writer of these kinds
// applying its own operation), so that the earlier logged deltas it reads open there too.
class OtherKeysScope {
 public:
  OtherKeysScope(store::VaultDb& db, const platform::Key32& key) {
    if (t_other_keys != nullptr || !load_other_keys(db, key, keys_).ok()) return;
    installed_ = true;
    t_other_keys = &keys_;
  }
  OtherKeysScope(const OtherKeysScope&) = delete;
  OtherKeysScope& operator=(const OtherKeysScope&) = delete;
  ~OtherKeysScope() {
    if (installed_) t_other_keys = nullptr;
  }

 private:
  std::vector<platform::Key32> keys_;
  bool installed_ = false;
};

// The delta opened with the vault key or, failing that, with one of the other keys.
Result<platform::SecureBytes> open_delta(const platform::Key32& key, std::span<const std::uint8_t> sealed) {
  Result<platform::SecureBytes> plain = crypto::cipher::decrypt(key, sealed, no_ad());
  if (plain.ok() || t_other_keys == nullptr) return plain;
  for (const platform::Key32& other : *t_other_keys) {
    Result<platform::SecureBytes> p = crypto::cipher::decrypt(other, sealed, no_ad());
    if (p.ok()) return p;
  }
  return plain;
}

// The plaintext of one operation's delta, in a locked buffer that the thread keeps: locking and
// unlocking fresh memory for every operation of a batch costs more than the decryption itself.
// The bytes are wiped when the holder goes; deltas larger than the buffer get their own.
class LockedPlain {
 public:
  static constexpr std::size_t kScratchBytes = 64 * 1024;

  // False when the box opens neither under the key nor under one of the batch's other keys (or
  // is too short to be one).
  bool open(const platform::Key32& key, std::span<const std::uint8_t> sealed) {
    if (open_with(key, sealed)) return true;
    if (t_other_keys == nullptr) return false;
    for (const platform::Key32& other : *t_other_keys)
      if (open_with(other, sealed)) return true;
    return false;
  }
  std::span<const std::uint8_t> bytes() const { return view_; }

  LockedPlain() = default;
  LockedPlain(const LockedPlain&) = delete;
  LockedPlain& operator=(const LockedPlain&) = delete;
  ~LockedPlain() {
    if (used_ == nullptr) return;
    platform::secure_wipe(used_->bytes.data(), view_.size());
    used_->busy = false;
  }

 private:
  bool open_with(const platform::Key32& key, std::span<const std::uint8_t> sealed) {
    if (sealed.size() < crypto::cipher::kOverheadBytes) return false;
    const std::size_t n = sealed.size() - crypto::cipher::kOverheadBytes;
    Scratch& s = scratch();
    if (n > kScratchBytes || s.busy) {
      auto plain = crypto::cipher::decrypt(key, sealed, no_ad());
      if (!plain.ok()) return false;
      own_ = std::move(plain).value();
      view_ = own_.bytes();
      return true;
    }
    if (sodium_init() < 0) return false;
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(s.bytes.data(), &written, nullptr,
                                                   sealed.data() + crypto::cipher::kNonceBytes,
                                                   sealed.size() - crypto::cipher::kNonceBytes, nullptr, 0,
                                                   sealed.data(), key.data()) != 0) {
      platform::secure_wipe(s.bytes.data(), n);
      return false;
    }
    used_ = &s;
    s.busy = true;
    view_ = std::span<const std::uint8_t>(s.bytes.data(), n);
    return true;
  }

  struct Scratch {
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(kScratchBytes);
    std::optional<platform::SensitiveMemoryGuard> guard =
        platform::SensitiveMemoryGuard::create(bytes.data(), bytes.size());
    bool busy = false;
  };
  // One per thread; an opened delta that finds it taken gets its own buffer.
  static Scratch& scratch() {
    thread_local Scratch s;
    return s;
  }
  Scratch* used_ = nullptr;
  platform::SecureBytes own_;
  std::span<const std::uint8_t> view_;
};

Result<ApplyResult> logged(store::VaultDb& db, const Operation& op, ApplyResult r) {
  QB_TRY(insert_remote_op(db, op));
  return r;
}

// Operations of one kind pair about one target, read back from the log.
Result<std::vector<Operation>> ops_of_target(store::VaultDb& db, const codec::Uuid& target, OpType a, OpType b) {
  QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kOpsOfTargetSql));
  QB_TRY(s.bind_text(1, target.to_string()));
  QB_TRY(s.bind_i64(2, crdt::op_type_index(a)));
  QB_TRY(s.bind_i64(3, crdt::op_type_index(b)));
  std::vector<Operation> out;
  for (;;) {
    QB_ASSIGN_OR_RETURN(const bool row, s.step());
    if (!row) break;
    QB_ASSIGN_OR_RETURN(Operation op, row_to_op(s));
    out.push_back(std::move(op));
  }
  return out;
}

// ---- Entries ----

struct EntryState {
  EntryContent content;
  HLC clock;
  bool deleted = false;
  std::optional<std::int64_t> deleted_at;
  std::int64_t created_at = 0;
  bool clock_device_ok = true;
};

Result<EntryContent> open_content(const platform::Key32& key, std::span<const std::uint8_t> blob) {
  if (blob.empty()) return EntryContent{};  // purged data: nothing left to merge into
  QB_ASSIGN_OR_RETURN(const platform::SecureBytes plain, crypto::cipher::decrypt(key, blob, no_ad()));
  return EntryContent::from_bytes(plain.bytes());
}

// `key` null: the row without its content.
Result<std::optional<EntryState>> load_entry(store::VaultDb& db, const platform::Key32* key, const std::string& id) {
  QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kLoadEntrySql));
  QB_TRY(s.bind_text(1, id));
  QB_ASSIGN_OR_RETURN(const bool row, s.step());
  if (!row) return std::optional<EntryState>{};
  EntryState st;
  if (key != nullptr) {
    QB_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> blob, s.column_blob(0));
    QB_ASSIGN_OR_RETURN(st.content, open_content(*key, blob));
  }
  QB_ASSIGN_OR_RETURN(const std::int64_t wall, s.column_i64(1));
  QB_ASSIGN_OR_RETURN(const std::int64_t logical, s.column_i64(2));
  QB_ASSIGN_OR_RETURN(const std::string device, s.column_text(3));
  st.clock.wall_time = wall < 0 ? 0 : static_cast<std::uint64_t>(wall);
  st.clock.logical = logical < 0 ? 0 : static_cast<std::uint32_t>(std::min<std::int64_t>(logical, UINT32_MAX));
  const std::optional<codec::Uuid> dev = codec::Uuid::parse(device);
  st.clock_device_ok = dev.has_value();
  if (dev) st.clock.device_id = *dev;
  QB_ASSIGN_OR_RETURN(const std::optional<std::int64_t> deleted, s.column_opt_i64(4));
  st.deleted = deleted.value_or(0) != 0;
  QB_ASSIGN_OR_RETURN(st.deleted_at, s.column_opt_i64(5));
  QB_ASSIGN_OR_RETURN(st.created_at, s.column_i64(6));
  return std::optional<EntryState>(std::move(st));
}

Status bind_state(store::Statement& s, int first, const EntryState& st) {
  QB_TRY(s.bind_u64(first, st.clock.wall_time));
  QB_TRY(s.bind_i64(first + 1, st.clock.logical));
  return s.bind_text(first + 2, st.clock.device_id.to_string());
}

// `as_received`: the content's bytes when they are exactly what arrived, sealed again as they are.
Status write_entry(store::VaultDb& db, const platform::Key32& key, const std::string& id, const EntryState& st,
                   bool insert, std::optional<std::span<const std::uint8_t>> as_received = std::nullopt) {
  std::vector<std::uint8_t> blob;
  if (as_received) {
    QB_ASSIGN_OR_RETURN(blob, crypto::cipher::encrypt(key, *as_received, no_ad()));
  } else {
    QB_ASSIGN_OR_RETURN(const platform::SecureBytes plain, st.content.to_bytes());
    QB_ASSIGN_OR_RETURN(blob, crypto::cipher::encrypt(key, plain.bytes(), no_ad()));
  }
  if (insert) {
    QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kInsertEntrySql));
    QB_TRY(s.bind_text(1, id));
    QB_TRY(s.bind_blob(2, blob));
    QB_TRY(bind_state(s, 3, st));
    QB_TRY(s.bind_i64(6, st.created_at));
    QB_TRY(s.bind_i64(7, st.deleted ? 1 : 0));
    if (st.deleted_at) {
      QB_TRY(s.bind_i64(8, *st.deleted_at));
    } else {
      QB_TRY(s.bind_null(8));
    }
    QB_TRY(s.execute());
    return {};
  }
  QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kWriteEntrySql));
  QB_TRY(s.bind_blob(1, blob));
  QB_TRY(bind_state(s, 2, st));
  QB_TRY(s.bind_i64(5, st.deleted ? 1 : 0));
  if (st.deleted_at) {
    QB_TRY(s.bind_i64(6, *st.deleted_at));
  } else {
    QB_TRY(s.bind_null(6));
  }
  QB_TRY(s.bind_i64(7, st.created_at));
  QB_TRY(s.bind_text(8, id));
  QB_TRY(s.execute());
  return {};
}

Status record_conflict(store::VaultDb& db, const platform::Key32& key, const std::string& entry_id,
                       const std::string& field, std::span<const std::uint8_t> value, const Operation& op) {
  QB_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> sealed, crypto::cipher::encrypt(key, value, no_ad()));
  QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kConflictSql));
  QB_TRY(s.bind_text(1, codec::Uuid::new_v4().to_string()));
  QB_TRY(s.bind_text(2, entry_id));
  QB_TRY(s.bind_text(3, field));
  QB_TRY(s.bind_blob(4, sealed));
  QB_TRY(s.bind_u64(5, op.hlc.wall_time));
  QB_TRY(s.bind_text(6, op.tracking_id.to_string()));
  QB_TRY(s.execute());
  return {};
}

// A newer stamp becomes the row clock and brings a tombstone back.
bool raise_live(EntryState& st, const HLC& stamp) {
  if (!(stamp > st.clock)) return false;
  st.clock = stamp;
  st.deleted = false;
  st.deleted_at.reset();
  return true;
}

// A stamp not lower than the row clock deletes (ties go to the delete).
bool raise_deleted(EntryState& st, const HLC& stamp) {
  if (stamp < st.clock) return false;
  st.clock = stamp;
  st.deleted = true;
  st.deleted_at = static_cast<std::int64_t>(stamp.wall_time);
  return true;
}

struct OpenedDelta {
  std::string field;
  FieldBytes value;
};

// Nothing when the delta does not open or does not read: such an op was refused for its content.
std::optional<OpenedDelta> open_update(const platform::Key32& key, const Operation& op) {
  auto plain = open_delta(key, op.encrypted_delta);
  if (!plain.ok()) return std::nullopt;
  auto delta = FieldDelta::from_bytes(plain->bytes());
  if (!delta.ok()) return std::nullopt;
  return OpenedDelta{op.field_key.value_or(delta->field_key), std::move(delta->value)};
}

std::optional<DeleteReviewDecisionPayload> approving_review(const Operation& op) {
  if (!op.field_key || !op.entry_id) return std::nullopt;
  auto p = DeleteReviewDecisionPayload::from_json(*op.field_key);
  if (!p.ok() || p->entry_id != *op.entry_id || p->decision != DeleteReviewDecision::Approve) return std::nullopt;
  return *p;
}

// Re-applies what the log holds about an entry that was absent until now; false when it held
// nothing.
Result<bool> replay_history(store::VaultDb& db, const platform::Key32& key, const std::string& id, EntryState& st) {
  bool any = false;
  QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kEntryHistorySql));
  QB_TRY(s.bind_text(1, id));
  for (;;) {
    QB_ASSIGN_OR_RETURN(const bool row, s.step());
    if (!row) break;
    QB_ASSIGN_OR_RETURN(const Operation op, row_to_op(s));
    any = true;
    if (op.op_type == OpType::Update) {
      if (auto d = open_update(key, op)) {
        st.content.apply_lww(d->field, std::move(d->value), op.hlc);
        raise_live(st, op.hlc);
      }
    } else if (op.op_type == OpType::Delete || approving_review(op)) {
      raise_deleted(st, op.hlc);
    }
  }
  return any;
}

// A Delete at `stamp` (a plain one, or an approval) applied to an entry row, when there is one.
Result<bool> tombstone_at(store::VaultDb& db, const std::string& id, const HLC& stamp, const Operation& op,
                          bool settle_reviews) {
  QB_ASSIGN_OR_RETURN(std::optional<EntryState> row, load_entry(db, nullptr, id));
  if (!row) return false;
  if (!raise_deleted(*row, stamp)) return false;
  {
    QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kTombstoneSql));
    QB_TRY(s.bind_u64(1, stamp.wall_time));
    QB_TRY(bind_state(s, 2, *row));
    QB_TRY(s.bind_text(5, id));
    QB_TRY(s.execute());
  }
  if (settle_reviews) {
    QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kSettleReviewsSql));
    QB_TRY(s.bind_u64(1, stamp.wall_time));
    QB_TRY(s.bind_text(2, op.device_id.to_string()));
    QB_TRY(s.bind_text(3, op.tracking_id.to_string()));
    QB_TRY(s.bind_text(4, id));
    QB_TRY(s.execute());
  }
  return true;
}

// ---- Registry helpers ----

bool valid_revoke_payload(const Operation& op) {
  if (!op.field_key) return true;
  const std::string_view rest = codec::trim_white_space(*op.field_key);
  if (rest.empty() || rest.front() != '{') return true;
  return codec::parse_json(*op.field_key).ok();
}

std::optional<std::uint64_t> revoke_bound(const Operation& op) {
  if (!op.field_key) return std::nullopt;
  auto v = codec::parse_json(*op.field_key);
  if (!v.ok()) return std::nullopt;
  const codec::JsonValue* n = v->find(kRevokeAdmittedSeqKey);
  if (n == nullptr || n->kind() != codec::JsonValue::Kind::Unsigned) return std::nullopt;
  return n->get_u64();
}

// The valid revokes of a device the log holds.
Result<std::vector<Operation>> revokes_of(store::VaultDb& db, const codec::Uuid& device) {
  QB_ASSIGN_OR_RETURN(std::vector<Operation> ops, ops_of_target(db, device, OpType::DeviceRevoke, OpType::DeviceRevoke));
  std::erase_if(ops, [](const Operation& op) { return !valid_revoke_payload(op); });
  return ops;
}

// The highest admitted seq any recorded revoke of the device carries.
Result<std::optional<std::uint64_t>> revocation_bound(store::VaultDb& db, const codec::Uuid& device) {
  QB_ASSIGN_OR_RETURN(const std::vector<Operation> revokes, revokes_of(db, device));
  std::optional<std::uint64_t> bound;
  for (const Operation& op : revokes)
    if (auto b = revoke_bound(op); b && (!bound || *b > *bound)) bound = b;
  return bound;
}

struct RevokedSigner {
  std::array<std::uint8_t, 32> key{};
  std::uint64_t bound = 0;
};

// A revoked device whose revoke carries a bound: its stored key still verifies what it signed.
Result<std::optional<RevokedSigner>> revoked_signer(store::VaultDb& db, const codec::Uuid& device) {
  std::vector<std::uint8_t> key;
  {
    QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kRevokedKeySql));
    QB_TRY(s.bind_text(1, device.to_string()));
    QB_ASSIGN_OR_RETURN(const bool row, s.step());
    if (!row) return std::optional<RevokedSigner>{};
    QB_ASSIGN_OR_RETURN(key, s.column_blob(0));
  }
  if (key.size() != 32) return std::optional<RevokedSigner>{};
  QB_ASSIGN_OR_RETURN(const std::optional<std::uint64_t> bound, revocation_bound(db, device));
  if (!bound) return std::optional<RevokedSigner>{};
  RevokedSigner r;
  std::copy(key.begin(), key.end(), r.key.begin());
  r.bound = *bound;
  return std::optional<RevokedSigner>(r);
}

std::optional<nlohmann::ordered_json> open_json(const platform::Key32& key, const Operation& op, bool& undecryptable) {
  auto plain = open_delta(key, op.encrypted_delta);
  undecryptable = !plain.ok();
  if (!plain.ok()) return std::nullopt;
  auto j = nlohmann::ordered_json::parse(codec::text_of(plain->bytes()), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::string json_str_or(const nlohmann::ordered_json& j, const char* member, std::string fallback) {
  if (!j.is_object()) return fallback;
  const auto it = j.find(member);
  if (it == j.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

struct AgentRecord {
  std::string name, agent_type, policy_id;
};

std::optional<AgentRecord> read_agent(const platform::Key32& key, const Operation& op) {
  bool undecryptable = false;
  auto j = open_json(key, op, undecryptable);
  if (!j) return std::nullopt;
  return AgentRecord{json_str_or(*j, "name", "unknown"), json_str_or(*j, "agent_type", "mcp"),
                     json_str_or(*j, "policy_id", "")};
}

std::optional<PolicyUpdatePayload> read_policy(const platform::Key32& key, const Operation& op) {
  auto plain = open_delta(key, op.encrypted_delta);
  if (!plain.ok()) return std::nullopt;
  auto p = PolicyUpdatePayload::from_json(codec::text_of(plain->bytes()));
  if (!p.ok()) return std::nullopt;
  return std::move(p).value();
}

std::vector<std::uint8_t> agent_name_ad(const codec::Uuid& agent) {
  std::vector<std::uint8_t> ad(agent::kAgentNameLabel.begin(), agent::kAgentNameLabel.end());
  ad.insert(ad.end(), agent.bytes.begin(), agent.bytes.end());
  return ad;
}

// ---- JSON readers ----

std::optional<std::vector<std::uint8_t>> json_bytes(const codec::JsonValue& v) {
  if (const std::string* s = v.get_string()) return std::vector<std::uint8_t>(s->begin(), s->end());
  const codec::JsonValue::Array* a = v.get_array();
  if (a == nullptr) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(a->size());
  for (const codec::JsonValue& e : *a) {
    const std::optional<std::uint64_t> n = e.get_u64();  // any integer kind, never a float
    if (!n || *n > 255) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(*n));
  }
  return out;
}

std::optional<codec::Uuid> json_uuid(const codec::JsonValue& v) {
  const std::string* s = v.get_string();
  if (s == nullptr) return std::nullopt;
  return codec::Uuid::parse_any(*s);
}

// Walks an object (members in any order, unknown ones skipped) or an array (values in field
// order, the last `optional_tail` may be left out) and hands each known value to `take`, which
// answers false for a value it refuses.
template <class Take>
Status read_fields(const codec::JsonValue& root, std::span<const std::string_view> names, std::size_t optional_tail,
                   Take&& take) {
  if (const codec::JsonValue::Array* a = root.get_array()) {
    if (a->size() > names.size() || a->size() + optional_tail < names.size())
      return VaultError::serialization("invalid length " + std::to_string(a->size()) + ", expected " +
                                       std::to_string(names.size()) + " values");
    for (std::size_t i = 0; i < a->size(); ++i)
      if (!take(i, (*a)[i])) return VaultError::serialization("invalid value for field `" + std::string(names[i]) + "`");
    return {};
  }
  const codec::JsonValue::Object* o = root.get_object();
  if (o == nullptr) return VaultError::serialization("invalid type: " + root.describe() + ", expected a map");
  std::vector<bool> seen(names.size(), false);
  for (const codec::JsonValue::Member& m : *o) {
    const auto it = std::find(names.begin(), names.end(), m.key);
    if (it == names.end()) continue;
    const std::size_t i = static_cast<std::size_t>(it - names.begin());
    if (seen[i]) return VaultError::serialization("duplicate field `" + m.key + "`");
    seen[i] = true;
    if (!take(i, m.value)) return VaultError::serialization("invalid value for field `" + m.key + "`");
  }
  for (std::size_t i = 0; i + optional_tail < names.size(); ++i)
    if (!seen[i]) return VaultError::serialization("missing field `" + std::string(names[i]) + "`");
  return {};
}

// ---- Dispatch ----

Result<ApplyResult> isolate(store::VaultDb& db, const Operation& op, const std::string& reason, const Clock& time) {
  const std::vector<std::uint8_t> blob = crdt::encode_operation(op);
  QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kIsolateSql));
  QB_TRY(s.bind_text(1, op.tracking_id.to_string()));
  QB_TRY(s.bind_text(2, op.device_id.to_string()));
  QB_TRY(s.bind_u64(3, op.seq));
  QB_TRY(s.bind_text(4, reason));
  QB_TRY(s.bind_u64(5, time.wall_ms()));
  QB_TRY(s.bind_blob(6, blob));
  QB_TRY(s.execute());
  return ApplyResult::failed("isolated: " + reason);
}

Result<bool> exists_sql(store::VaultDb& db, std::string_view sql, const codec::Uuid& device,
                        std::optional<std::uint64_t> seq) {
  QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(sql));
  QB_TRY(s.bind_text(1, device.to_string()));
  if (seq) QB_TRY(s.bind_u64(2, *seq));
  QB_ASSIGN_OR_RETURN(const bool row, s.step());
  if (!row) return false;
  return s.column_bool(0);
}

// Runs one handler inside a savepoint. An op that ends up not logged under its own tracking id
// (its id collides with another operation's) is refused and rolled back.
template <class Handler>
Result<ApplyResult> in_savepoint(store::VaultDb& db, const Operation& op, const Clock& time, Handler&& handler) {
  QB_ASSIGN_OR_RETURN(store::Transaction sp, db.transaction());
  QB_ASSIGN_OR_RETURN(ApplyResult r, handler());
  if (r.isolate_as) {
    QB_TRY(sp.rollback());
    return isolate(db, op, *r.isolate_as, time);
  }
  if (r.kind == ApplyResult::Kind::Applied || r.kind == ApplyResult::Kind::Superseded) {
    QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kLoggedTrackingSql));
    QB_TRY(s.bind_text(1, op.device_id.to_string()));
    QB_TRY(s.bind_u64(2, op.seq));
    QB_ASSIGN_OR_RETURN(const bool row, s.step());
    std::optional<std::string> tracking;
    if (row) {
      QB_ASSIGN_OR_RETURN(tracking, s.column_text(0));
    }
    s.reset();
    if (tracking != op.tracking_id.to_string()) {
      QB_TRY(sp.rollback());
      return ApplyResult::failed("tracking id " + op.tracking_id.to_string() + " collides with another operation");
    }
  }
  QB_TRY(sp.commit());
  return r;
}

Result<ApplyResult> dispatch(store::VaultDb& db, const platform::Key32& key, const Operation& op,
                             DeviceKeyMap& keys) {
  switch (op.op_type) {
    case OpType::Create: return apply_create(db, key, op);
    case OpType::Update: return apply_update(db, key, op);
    case OpType::Delete: return apply_delete(db, op);
    case OpType::DeviceAuth: return apply_device_auth(db, key, op, keys);
    case OpType::DeviceRevoke: return apply_device_revoke(db, op);
    case OpType::AgentRegister: return apply_agent_register(db, key, op);
    case OpType::AgentRevoke: return apply_agent_revoke(db, key, op);
    case OpType::PolicyUpdate: return apply_policy_update(db, key, op);
    case OpType::RekeyComplete: return apply_rekey_complete(db, key, op);
    case OpType::DeleteReview: return apply_delete_review_decision(db, op);
  }
  return ApplyResult::failed("unknown operation kind");
}

// This device's own operations come back only to a copy of its folder that lacks them; one not
// in the log is then taken like a peer's, under this device's own key. Without that key (a
// vault whose own row is missing or revoked) they stay duplicates.
bool own_op_without_own_key(const Operation& op, const codec::Uuid& local, const DeviceKeyMap& keys) {
  return op.device_id == local && keys.find(local) == keys.end();
}

Result<ApplyResult> apply_one(store::VaultDb& db, const platform::Key32& key, const codec::Uuid& local,
                              const Operation& op, DeviceKeyMap& keys, crdt::VersionVector& vv, HLC& clock,
                              const Clock& time, crdt::VersionVector* verified) {
  if (own_op_without_own_key(op, local, keys)) return ApplyResult::duplicate();
  QB_ASSIGN_OR_RETURN(const bool known_op, exists_sql(db, kOpExistsSql, op.device_id, op.seq));
  if (known_op) return ApplyResult::duplicate();

  std::optional<RevokedSigner> revoked;
  std::array<std::uint8_t, 32> signer{};
  if (const auto it = keys.find(op.device_id); it != keys.end()) {
    signer = it->second;
  } else {
    QB_ASSIGN_OR_RETURN(revoked, revoked_signer(db, op.device_id));
    if (!revoked) return ApplyResult::failed("unknown device " + op.device_id.to_string());
    signer = revoked->key;
  }
  if (!op.verify(signer).ok()) return ApplyResult::failed("invalid signature");
  if (verified != nullptr) {
    auto& high = verified->entries[op.device_id];
    high = std::max(high, op.seq);
  }

  const auto k = vv.entries.find(op.device_id);
  const std::uint64_t known = k == vv.entries.end() ? 0 : k->second;
  if (op.seq <= known) return ApplyResult::duplicate();
  const std::uint64_t expected = known == std::numeric_limits<std::uint64_t>::max() ? known : known + 1;
  if (op.seq > expected)
    return isolate(db, op,
                   "causal gap: expected seq <= " + std::to_string(expected) + " for device " +
                       op.device_id.to_string() + ", got " + std::to_string(op.seq),
                   time);

  const FrozenClock now(time.wall_ms(), time.monotonic());
  const std::string drift = "clock drift: op wall_time " + std::to_string(op.hlc.wall_time) + " > local " +
                            std::to_string(now.wall_ms()) + " + max_drift";
  if (op.hlc.wall_time > now.wall_ms() + crdt::kMaxClockDriftMs) return isolate(db, op, drift, time);
  const std::optional<HLC> merged = HLC::merge(clock, op.hlc, local, now);
  if (!merged) return isolate(db, op, drift, time);
  clock = *merged;

  if (!revoked) {
    QB_ASSIGN_OR_RETURN(const bool is_revoked, exists_sql(db, kIsRevokedSql, op.device_id, std::nullopt));
    if (is_revoked) {
      QB_ASSIGN_OR_RETURN(const std::optional<std::uint64_t> bound, revocation_bound(db, op.device_id));
      revoked = RevokedSigner{signer, bound.value_or(0)};
    }
  }
  if (revoked && op.seq > revoked->bound) {
    if (op.op_type == OpType::Delete)
      return in_savepoint(db, op, time, [&] { return apply_delete_from_revoked_device(db, op); });
    return ApplyResult::failed("device " + op.device_id.to_string() + " is revoked");
  }
  if (op.op_type != OpType::DeviceAuth)
    return in_savepoint(db, op, time, [&] { return dispatch(db, key, op, keys); });
  // The key map changes only with an authorisation that stays.
  DeviceKeyMap working = keys;
  QB_ASSIGN_OR_RETURN(ApplyResult r, in_savepoint(db, op, time, [&] { return dispatch(db, key, op, working); }));
  if (r.kind == ApplyResult::Kind::Applied || r.kind == ApplyResult::Kind::Superseded) keys.swap(working);
  return r;
}

}  // namespace

// ---- Revoke bounds ----

std::string revoke_field_key(std::uint64_t admitted_seq) {
  return "{\"" + std::string(kRevokeAdmittedSeqKey) + "\":" + std::to_string(admitted_seq) + "}";
}

Result<std::vector<std::pair<codec::Uuid, std::uint64_t>>> revokes_to_answer(store::VaultDb& db,
                                                                             const codec::Uuid& local,
                                                                             const crdt::VersionVector& held) {
  std::vector<std::pair<codec::Uuid, std::uint64_t>> out;
  // A revoked device's answers would be refused everywhere.
  QB_ASSIGN_OR_RETURN(const bool self_revoked, exists_sql(db, kIsRevokedSql, local, std::nullopt));
  if (self_revoked) return out;
  std::vector<codec::Uuid> revoked;
  {
    QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kRevokedDevicesSql));
    for (;;) {
      QB_ASSIGN_OR_RETURN(const bool row, s.step());
      if (!row) break;
      QB_ASSIGN_OR_RETURN(const std::string text, s.column_text(0));
      if (auto id = codec::Uuid::parse(text)) revoked.push_back(*id);
    }
  }
  for (const codec::Uuid& device : revoked) {
    const auto h = held.entries.find(device);
    if (device == local || h == held.entries.end() || h->second == 0) continue;
    QB_ASSIGN_OR_RETURN(const std::vector<Operation> revokes, revokes_of(db, device));
    if (revokes.empty()) continue;  // revoked by a snapshot's mark; its revoke is still on the way
    std::uint64_t bound = 0;
    for (const Operation& op : revokes) bound = std::max(bound, revoke_bound(op).value_or(0));
    // Deletes held for review arrived after the revoke: logged, but not taken.
    std::uint64_t top = h->second;
    while (top > bound) {
      QB_ASSIGN_OR_RETURN(const bool held_delete, exists_sql(db, kHeldDeleteAtSql, device, top));
      if (!held_delete) break;
      --top;
    }
    if (top > bound) out.emplace_back(device, top);
  }
  return out;
}

// ---- Op-log writers ----

Result<bool> insert_remote_op(store::VaultDb& db, const Operation& op) {
  QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kInsertOpSql));
  QB_TRY(bind_op_row(s, op));
  QB_ASSIGN_OR_RETURN(const std::int64_t changed, s.execute());
  return changed > 0;
}

Result<bool> insert_remote_op_tx(store::Transaction& tx, const Operation& op) { return insert_remote_op(tx.db(), op); }

// ---- Batch ----

Result<SyncOutcome> apply_remote_ops(store::VaultDb& db, const platform::Key32& vault_key,
                                     const codec::Uuid& local_device, std::span<const Operation> ops,
                                     const DeviceKeyMap& signer_keys, crdt::VersionVector& vv, HLC& clock,
                                     const Clock& time, crdt::VersionVector* verified) {
  DeviceKeyMap keys = signer_keys;
  std::vector<platform::Key32> other_keys;
  QB_TRY(load_other_keys(db, vault_key, other_keys));
  struct Scope {
    explicit Scope(const std::vector<platform::Key32>* k) : saved(t_other_keys) { t_other_keys = k; }
    ~Scope() { t_other_keys = saved; }
    const std::vector<platform::Key32>* saved;
  } scope(&other_keys);
  SyncOutcome out;
  std::optional<store::Transaction> tx;
  std::size_t in_tx = 0;
  auto finish = [&]() -> Status {
    if (!tx) return {};
    store::Transaction t = std::move(*tx);
    tx.reset();
    return t.commit();
  };
  for (const Operation& op : ops) {
    if (!tx) {
      QB_ASSIGN_OR_RETURN(store::Transaction t, db.transaction(store::TransactionBehavior::Immediate));
      tx.emplace(std::move(t));
    }
    Result<ApplyResult> r = apply_one(db, vault_key, local_device, op, keys, vv, clock, time, verified);
    if (!r.ok()) {
      (void)finish();  // what came before the failing operation stays
      return std::move(r).error();
    }
    switch (r->kind) {
      case ApplyResult::Kind::Applied:
      case ApplyResult::Kind::Superseded: {
        (r->kind == ApplyResult::Kind::Applied ? out.applied : out.superseded) += 1;
        auto& held = vv.entries[op.device_id];
        held = std::max(held, op.seq);
        // The rest of the batch may be sealed under the key it announces.
        if (op.op_type == OpType::RekeyComplete) QB_TRY(load_other_keys(db, vault_key, other_keys));
        break;
      }
      case ApplyResult::Kind::Duplicate: ++out.duplicates; break;
      case ApplyResult::Kind::Failed: out.failed.emplace_back(op.tracking_id, r->message); break;
    }
    if (++in_tx >= kOpsPerTransaction) {
      QB_TRY(finish());
      in_tx = 0;
    }
  }
  QB_TRY(finish());
  return out;
}

// ---- Entries ----

namespace {
constexpr std::string_view kSnapshotEntrySql =
    "INSERT INTO entries (id, encrypted_blob, hlc_wall, hlc_logical, hlc_device, deleted, deleted_at, created_at)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
}  // namespace

Status merge_snapshot_entry(store::VaultDb& db, const platform::Key32& key, const SnapshotEntry& in) {
  QB_ASSIGN_OR_RETURN(std::optional<EntryState> row, load_entry(db, nullptr, in.id));
  if (!row) {
    QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kSnapshotEntrySql));
    QB_TRY(s.bind_text(1, in.id));
    QB_TRY(s.bind_blob(2, in.encrypted_blob));
    QB_TRY(s.bind_i64(3, in.hlc_wall));
    QB_TRY(s.bind_i64(4, in.hlc_logical));
    QB_TRY(s.bind_text(5, in.hlc_device));
    QB_TRY(s.bind_i64(6, in.deleted ? 1 : 0));
    if (in.deleted_at) {
      QB_TRY(s.bind_i64(7, *in.deleted_at));
    } else {
      QB_TRY(s.bind_null(7));
    }
    QB_TRY(s.bind_i64(8, in.created_at));
    QB_TRY(s.execute());
    // Updates and Deletes logged while the row was missing are in the vector already and will
    // not come again: they settle on the new row now, as a Create's arrival would settle them.
    bool logged_ahead = false;
    {
      QB_ASSIGN_OR_RETURN(store::Statement h, db.prepare_cached(kEntryHistorySql));
      QB_TRY(h.bind_text(1, in.id));
      QB_ASSIGN_OR_RETURN(logged_ahead, h.step());
    }
    if (!logged_ahead) return {};
    QB_ASSIGN_OR_RETURN(std::optional<EntryState> inserted, load_entry(db, &key, in.id));
    if (!inserted) return VaultError::invalid_header("snapshot entry " + in.id + " missing after insert");
    QB_ASSIGN_OR_RETURN(const bool replayed, replay_history(db, key, in.id, *inserted));
    if (replayed) QB_TRY(write_entry(db, key, in.id, *inserted, false));
    return {};
  }
  const std::optional<codec::Uuid> device = codec::Uuid::parse(in.hlc_device);
  if (!device) return VaultError::invalid_header("snapshot entry " + in.id + " clock device invalid");
  HLC stamp;
  stamp.wall_time = in.hlc_wall < 0 ? 0 : static_cast<std::uint64_t>(in.hlc_wall);
  stamp.logical = in.hlc_logical < 0 ? 0 : static_cast<std::uint32_t>(std::min<std::int64_t>(in.hlc_logical, UINT32_MAX));
  stamp.device_id = *device;
  auto incoming = open_content(key, in.encrypted_blob);
  if (!incoming) return VaultError::invalid_header("snapshot entry " + in.id + " does not open");
  QB_ASSIGN_OR_RETURN(row, load_entry(db, &key, in.id));
  EntryState& st = *row;
  bool changed = false;
  for (auto& [name, field] : incoming->fields) changed |= st.content.apply_lww(name, std::move(field.value), field.hlc);
  if (stamp > st.clock) {
    st.clock = stamp;
    st.deleted = in.deleted;
    st.deleted_at = in.deleted ? in.deleted_at : std::nullopt;
    changed = true;
  } else if (stamp == st.clock && in.deleted && !st.deleted) {
    st.deleted = true;
    st.deleted_at = in.deleted_at;
    changed = true;
  }
  if (in.created_at < st.created_at) {
    st.created_at = in.created_at;
    changed = true;
  }
  if (changed) QB_TRY(write_entry(db, key, in.id, st, false));
  return {};
}

Result<ApplyResult> apply_create(store::VaultDb& db, const platform::Key32& key, const Operation& op) {
  const OtherKeysScope other_keys(db, key);
  if (!op.entry_id) return logged(db, op, ApplyResult::superseded());
  LockedPlain plain;
  if (!plain.open(key, op.encrypted_delta)) return ApplyResult::isolate(std::string(kUndecryptableReason));
  auto incoming = EntryContent::from_bytes(plain.bytes());
  if (!incoming.ok()) return logged(db, op, ApplyResult::superseded());
  const std::string id = op.entry_id->to_string();
  const auto created = static_cast<std::int64_t>(op.hlc.wall_time);

  QB_ASSIGN_OR_RETURN(std::optional<EntryState> row, load_entry(db, &key, id));
  if (!row) {
    EntryState st;
    st.content = std::move(*incoming);
    st.clock = op.hlc;
    st.created_at = created;
    QB_ASSIGN_OR_RETURN(const bool replayed, replay_history(db, key, id, st));
    if (replayed) {
      QB_TRY(write_entry(db, key, id, st, true));
    } else {
      QB_TRY(write_entry(db, key, id, st, true, plain.bytes()));
    }
    return logged(db, op, ApplyResult::applied());
  }
  EntryState& st = *row;
  const bool was_deleted = st.deleted;
  bool changed = false;
  for (auto& [name, field] : incoming->fields) changed |= st.content.apply_lww(name, std::move(field.value), field.hlc);
  if (created < st.created_at) {
    st.created_at = created;
    changed = true;
  }
  const bool newer = raise_live(st, op.hlc);
  if (changed || newer) QB_TRY(write_entry(db, key, id, st, false));
  const bool wins = newer || (changed && !was_deleted);
  return logged(db, op, wins ? ApplyResult::applied() : ApplyResult::superseded());
}

Result<ApplyResult> apply_update(store::VaultDb& db, const platform::Key32& key, const Operation& op) {
  const OtherKeysScope other_keys(db, key);
  if (!op.entry_id) return logged(db, op, ApplyResult::superseded());
  LockedPlain plain;
  if (!plain.open(key, op.encrypted_delta)) return ApplyResult::isolate(std::string(kUndecryptableReason));
  auto delta = FieldDelta::from_bytes(plain.bytes());
  if (!delta.ok()) return logged(db, op, ApplyResult::superseded());
  const std::string id = op.entry_id->to_string();
  const std::string field = op.field_key.value_or(delta->field_key);

  QB_ASSIGN_OR_RETURN(std::optional<EntryState> row, load_entry(db, &key, id));
  // Logged only: the Create that brings the entry re-applies it.
  if (!row) return logged(db, op, ApplyResult::applied());
  EntryState& st = *row;
  const bool was_deleted = st.deleted;
  std::optional<FieldBytes> old;
  if (auto f = st.content.get_field(field)) old = field_bytes(*f);
  const FieldBytes incoming = delta->value;
  const bool won = st.content.apply_lww(field, std::move(delta->value), op.hlc);
  const bool newer = raise_live(st, op.hlc);
  if (won || newer) QB_TRY(write_entry(db, key, id, st, false));
  if (won && old) QB_TRY(record_conflict(db, key, id, field, *old, op));
  if (!won) QB_TRY(record_conflict(db, key, id, field, incoming, op));
  const bool wins = newer || (won && !was_deleted);
  return logged(db, op, wins ? ApplyResult::applied() : ApplyResult::superseded());
}

Result<ApplyResult> apply_delete(store::VaultDb& db, const Operation& op) {
  if (!op.entry_id) return logged(db, op, ApplyResult::superseded());
  const std::string id = op.entry_id->to_string();
  QB_ASSIGN_OR_RETURN(std::optional<EntryState> row, load_entry(db, nullptr, id));
  if (row && !row->clock_device_ok) return ApplyResult::failed("entry has invalid hlc_device UUID");
  if (!row) return logged(db, op, ApplyResult::applied());
  QB_ASSIGN_OR_RETURN(const bool deleted, tombstone_at(db, id, op.hlc, op, true));
  return logged(db, op, deleted ? ApplyResult::applied() : ApplyResult::superseded());
}

// ---- Devices ----

Result<ApplyResult> apply_device_auth(store::VaultDb& db, const platform::Key32& key, const Operation& op,
                                      DeviceKeyMap& signer_keys) {
  const OtherKeysScope other_keys(db, key);
  // The creating device's own first operation: nothing to register.
  if (op.encrypted_delta.empty()) return logged(db, op, ApplyResult::applied());
  auto plain = open_delta(key, op.encrypted_delta);
  if (!plain.ok()) return ApplyResult::isolate(std::string(kUndecryptableReason));
  auto payload = DeviceAuthPayload::from_json(codec::text_of(plain->bytes()));
  if (!payload.ok() || payload->exchange_key.size() != 32 || payload->signing_key.size() != 32 ||
      (op.entry_id && *op.entry_id != payload->device_id))
    return logged(db, op, ApplyResult::superseded());
  const std::string device = payload->device_id.to_string();
  const std::uint64_t last_seen = payload->last_seen.value_or(op.hlc.wall_time);

  std::optional<bool> revoked;
  bool same_keys = false;
  {
    QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kDeviceRowSql));
    QB_TRY(s.bind_text(1, device));
    QB_ASSIGN_OR_RETURN(const bool row, s.step());
    if (row) {
      QB_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> xk, s.column_blob(0));
      QB_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> sk, s.column_blob(1));
      QB_ASSIGN_OR_RETURN(revoked, s.column_bool(2));
      same_keys = xk == payload->exchange_key && sk == payload->signing_key;
    }
  }
  std::array<std::uint8_t, 32> signing{};
  std::copy(payload->signing_key.begin(), payload->signing_key.end(), signing.begin());
  if (revoked.has_value()) {
    // Revoked is final; an active device's keys never change.
    if (*revoked || !same_keys) return logged(db, op, ApplyResult::superseded());
    QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kRaiseLastSeenSql));
    QB_TRY(s.bind_text(1, device));
    QB_TRY(s.bind_u64(2, last_seen));
    QB_TRY(s.execute());
    signer_keys[payload->device_id] = signing;
    return logged(db, op, ApplyResult::applied());
  }
  // A revoke may have arrived before the authorisation it undoes.
  QB_ASSIGN_OR_RETURN(const std::vector<Operation> revokes, revokes_of(db, payload->device_id));
  const bool revoked_before = !revokes.empty();
  {
    QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kInsertDeviceSql));
    QB_TRY(s.bind_text(1, device));
    QB_TRY(s.bind_blob(2, payload->exchange_key));
    QB_TRY(s.bind_blob(3, payload->signing_key));
    QB_TRY(s.bind_u64(4, last_seen));
    QB_TRY(s.bind_i64(5, revoked_before ? 1 : 0));
    QB_TRY(s.execute());
  }
  if (!revoked_before) signer_keys[payload->device_id] = signing;
  return logged(db, op, ApplyResult::applied());
}

namespace {

constexpr std::string_view kHeldWithinBoundSql =
    "SELECT review_id, entry_id, source_seq FROM pending_delete_reviews "
    "WHERE source_device_id = ?1 AND source_seq <= ?2 AND status = 'pending'";
constexpr std::string_view kDropReviewSql = "DELETE FROM pending_delete_reviews WHERE review_id = ?1";

// Deletes of the device held for review while its bound was lower: within the raised bound they
// count as the deletes they are, as on the replicas that took them before the revoke.
Status release_held_deletes(store::VaultDb& db, const codec::Uuid& device) {
  QB_ASSIGN_OR_RETURN(const std::optional<std::uint64_t> bound, revocation_bound(db, device));
  if (!bound) return {};
  struct Held {
    std::string review, entry;
    std::uint64_t seq;
  };
  std::vector<Held> held;
  {
    QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kHeldWithinBoundSql));
    QB_TRY(s.bind_text(1, device.to_string()));
    QB_TRY(s.bind_u64(2, *bound));
    for (;;) {
      QB_ASSIGN_OR_RETURN(const bool row, s.step());
      if (!row) break;
      Held h;
      QB_ASSIGN_OR_RETURN(h.review, s.column_text(0));
      QB_ASSIGN_OR_RETURN(h.entry, s.column_text(1));
      QB_ASSIGN_OR_RETURN(h.seq, s.column_u64(2));
      held.push_back(std::move(h));
    }
  }
  static const std::string kLoggedOpSql =
      "SELECT " + std::string(kOpLogColumns) + " FROM op_log WHERE device_id = ?1 AND seq = ?2";
  for (const Held& h : held) {
    std::optional<Operation> del;
    {
      QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kLoggedOpSql));
      QB_TRY(s.bind_text(1, device.to_string()));
      QB_TRY(s.bind_u64(2, h.seq));
      QB_ASSIGN_OR_RETURN(const bool row, s.step());
      if (row) {
        QB_ASSIGN_OR_RETURN(Operation op, row_to_op(s));
        del = std::move(op);
      }
    }
    if (del && del->op_type == OpType::Delete) {
      QB_ASSIGN_OR_RETURN(const std::optional<EntryState> entry, load_entry(db, nullptr, h.entry));
      if (entry && entry->clock_device_ok) {
        QB_ASSIGN_OR_RETURN(const bool tombstoned, tombstone_at(db, h.entry, del->hlc, *del, true));
        (void)tombstoned;
      }
    }
    QB_ASSIGN_OR_RETURN(store::Statement d, db.prepare_cached(kDropReviewSql));
    QB_TRY(d.bind_text(1, h.review));
    QB_TRY(d.execute());
  }
  return {};
}

}  // namespace

Result<ApplyResult> apply_device_revoke(store::VaultDb& db, const Operation& op) {
  if (!valid_revoke_payload(op)) return logged(db, op, ApplyResult::superseded());
  if (op.entry_id) {
    QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kRevokeDeviceSql));
    QB_TRY(s.bind_text(1, op.entry_id->to_string()));
    QB_TRY(s.execute());
  }
  QB_ASSIGN_OR_RETURN(const ApplyResult r, logged(db, op, ApplyResult::applied()));
  if (op.entry_id) QB_TRY(release_held_deletes(db, *op.entry_id));
  return r;
}

// ---- Agents ----

namespace {

// The agent row as the valid registers and the revokes of the log, plus `incoming`, decide it.
// Applied when `incoming` is the newest register or the newest of both kinds.
Result<ApplyResult> settle_agent(store::VaultDb& db, const platform::Key32& key, const Operation& incoming) {
  const codec::Uuid agent = *incoming.entry_id;
  QB_ASSIGN_OR_RETURN(std::vector<Operation> ops,
                      ops_of_target(db, agent, OpType::AgentRegister, OpType::AgentRevoke));
  std::erase_if(ops, [&](const Operation& op) { return op.tracking_id == incoming.tracking_id; });
  ops.push_back(incoming);
  const Operation* newest_register = nullptr;
  const Operation* newest = nullptr;
  std::optional<AgentRecord> record;
  for (const Operation& op : ops) {
    if (op.op_type == OpType::AgentRegister) {
      if (auto r = read_agent(key, op)) {
        if (newest_register == nullptr || op.hlc > newest_register->hlc) {
          newest_register = &op;
          record = std::move(r);
        }
      } else {
        continue;
      }
    }
    if (newest == nullptr || op.hlc > newest->hlc) newest = &op;
  }
  const bool revoked = newest->op_type == OpType::AgentRevoke;
  if (incoming.op_type == OpType::AgentRegister && newest_register == &ops.back()) {
    QB_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> name_enc,
                        crypto::cipher::encrypt(key, codec::bytes_of(record->name), agent_name_ad(agent)));
    QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kWriteAgentSql));
    QB_TRY(s.bind_text(1, agent.to_string()));
    QB_TRY(s.bind_blob(2, name_enc));
    QB_TRY(s.bind_text(3, record->agent_type));
    QB_TRY(s.bind_text(4, record->policy_id));
    QB_TRY(s.bind_text(5, incoming.device_id.to_string()));
    QB_TRY(s.bind_u64(6, incoming.hlc.wall_time));
    QB_TRY(s.bind_text(7, revoked ? "revoked" : "active"));
    QB_TRY(s.execute());
    return ApplyResult::applied();
  }
  if (newest == &ops.back()) {
    QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kAgentStatusSql));
    QB_TRY(s.bind_text(1, revoked ? "revoked" : "active"));
    QB_TRY(s.bind_text(2, agent.to_string()));
    QB_TRY(s.execute());
    return ApplyResult::applied();
  }
  return ApplyResult::superseded();
}

}  // namespace

Result<ApplyResult> apply_agent_register(store::VaultDb& db, const platform::Key32& key, const Operation& op) {
  const OtherKeysScope other_keys(db, key);
  if (!op.entry_id) return logged(db, op, ApplyResult::superseded());
  bool undecryptable = false;
  if (!open_json(key, op, undecryptable)) {
    if (undecryptable) return ApplyResult::isolate(std::string(kUndecryptableReason));
    return logged(db, op, ApplyResult::superseded());
  }
  QB_ASSIGN_OR_RETURN(ApplyResult r, settle_agent(db, key, op));
  return logged(db, op, r);
}

Result<ApplyResult> apply_agent_revoke(store::VaultDb& db, const platform::Key32& key, const Operation& op) {
  const OtherKeysScope other_keys(db, key);
  if (!op.entry_id) return logged(db, op, ApplyResult::superseded());
  {
    // Sessions only ever get shorter, so every revoke cuts them whatever its order.
    QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kExpireSessionsSql));
    QB_TRY(s.bind_u64(1, op.hlc.wall_time));
    QB_TRY(s.bind_text(2, op.entry_id->to_string()));
    QB_TRY(s.execute());
  }
  QB_ASSIGN_OR_RETURN(ApplyResult r, settle_agent(db, key, op));
  return logged(db, op, r);
}

// ---- Policies ----

Result<ApplyResult> apply_policy_update(store::VaultDb& db, const platform::Key32& key, const Operation& op) {
  const OtherKeysScope other_keys(db, key);
  if (!op.entry_id) return logged(db, op, ApplyResult::superseded());
  bool undecryptable = false;
  (void)open_json(key, op, undecryptable);
  if (undecryptable) return ApplyResult::isolate(std::string(kUndecryptableReason));
  std::optional<PolicyUpdatePayload> incoming = read_policy(key, op);
  if (!incoming) return logged(db, op, ApplyResult::superseded());

  const codec::Uuid policy = *op.entry_id;
  QB_ASSIGN_OR_RETURN(const std::vector<Operation> earlier,
                      ops_of_target(db, policy, OpType::PolicyUpdate, OpType::PolicyUpdate));
  bool newest = true;
  bool oldest = true;
  for (const Operation& e : earlier) {
    if (!read_policy(key, e)) continue;
    if (e.hlc > op.hlc) newest = false;
    if (e.hlc < op.hlc) oldest = false;
  }
  const std::string id = policy.to_string();
  QB_ASSIGN_OR_RETURN(const bool exists, exists_sql(db, kPolicyExistsSql, policy, std::nullopt));
  std::vector<std::uint8_t> config_enc;
  if (newest || !exists) {
    QB_ASSIGN_OR_RETURN(config_enc, agent::policy::encrypt_policy_config(key.bytes(), incoming->config));
  }
  if (!exists) {
    QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kInsertPolicySql));
    QB_TRY(s.bind_text(1, id));
    QB_TRY(s.bind_text(2, incoming->name));
    QB_TRY(s.bind_blob(3, config_enc));
    QB_TRY(s.bind_u64(4, op.hlc.wall_time));
    QB_TRY(s.bind_u64(5, op.hlc.wall_time));
    QB_TRY(s.execute());
    return logged(db, op, ApplyResult::applied());
  }
  if (newest) {
    QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kPolicyConfigSql));
    QB_TRY(s.bind_blob(1, config_enc));
    QB_TRY(s.bind_u64(2, op.hlc.wall_time));
    QB_TRY(s.bind_text(3, id));
    QB_TRY(s.execute());
  }
  if (oldest) {
    QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kPolicyNameSql));
    QB_TRY(s.bind_text(1, incoming->name));
    QB_TRY(s.bind_u64(2, op.hlc.wall_time));
    QB_TRY(s.bind_text(3, id));
    QB_TRY(s.execute());
  }
  return logged(db, op, newest || oldest ? ApplyResult::applied() : ApplyResult::superseded());
}

// ---- Delete reviews ----

Result<ApplyResult> apply_delete_from_revoked_device(store::VaultDb& db, const Operation& op) {
  if (!op.entry_id) return logged(db, op, ApplyResult::superseded());
  QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kHoldDeleteSql));
  QB_TRY(s.bind_text(1, codec::Uuid::new_v4().to_string()));
  QB_TRY(s.bind_text(2, op.entry_id->to_string()));
  QB_TRY(s.bind_text(3, op.device_id.to_string()));
  QB_TRY(s.bind_u64(4, op.seq));
  QB_TRY(s.bind_text(5, op.tracking_id.to_string()));
  QB_TRY(s.bind_u64(6, op.hlc.wall_time));
  QB_TRY(s.execute());
  return logged(db, op, ApplyResult::applied());
}

Result<ApplyResult> apply_delete_review_decision(store::VaultDb& db, const Operation& op) {
  if (!op.field_key) return logged(db, op, ApplyResult::superseded());
  auto payload = DeleteReviewDecisionPayload::from_json(*op.field_key);
  if (!payload.ok() || (op.entry_id && *op.entry_id != payload->entry_id))
    return logged(db, op, ApplyResult::superseded());
  const std::string entry = payload->entry_id.to_string();

  bool changed = false;
  if (payload->decision == DeleteReviewDecision::Approve) {
    QB_ASSIGN_OR_RETURN(changed, tombstone_at(db, entry, op.hlc, op, false));
  }
  // The newest decision about this review holds, whatever order decisions arrive in.
  QB_ASSIGN_OR_RETURN(const std::vector<Operation> earlier,
                      ops_of_target(db, payload->entry_id, OpType::DeleteReview, OpType::DeleteReview));
  bool newest = true;
  for (const Operation& e : earlier) {
    if (!e.field_key) continue;
    auto p = DeleteReviewDecisionPayload::from_json(*e.field_key);
    if (p.ok() && p->source_tracking_id == payload->source_tracking_id && e.hlc > op.hlc) newest = false;
  }
  if (newest) {
    QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kDecideReviewSql));
    QB_TRY(s.bind_text(1, codec::Uuid::new_v4().to_string()));
    QB_TRY(s.bind_text(2, entry));
    QB_TRY(s.bind_text(3, op.device_id.to_string()));
    QB_TRY(s.bind_u64(4, op.seq));
    QB_TRY(s.bind_text(5, payload->source_tracking_id.to_string()));
    QB_TRY(s.bind_u64(6, op.hlc.wall_time));
    QB_TRY(s.bind_text(7, payload->decision == DeleteReviewDecision::Approve ? "approved" : "rejected"));
    QB_TRY(s.bind_u64(8, payload->decided_at_ms));
    QB_TRY(s.bind_text(9, op.device_id.to_string()));
    QB_TRY(s.bind_text(10, op.tracking_id.to_string()));
    QB_TRY(s.execute());
  }
  return logged(db, op, newest || changed ? ApplyResult::applied() : ApplyResult::superseded());
}

// ---- Payload records ----

Result<DeviceAuthPayload> DeviceAuthPayload::from_json(std::string_view text) {
  auto root = codec::parse_json(text);
  if (!root.ok()) return std::move(root).error();
  static constexpr std::string_view kNames[] = {"device_id", "exchange_key", "signing_key", "last_seen"};
  DeviceAuthPayload p;
  QB_TRY(read_fields(*root, kNames, 1, [&](std::size_t i, const codec::JsonValue& v) {
    switch (i) {
      case 0: {
        auto id = json_uuid(v);
        if (id) p.device_id = *id;
        return id.has_value();
      }
      case 1:
      case 2: {
        auto b = json_bytes(v);
        if (b) (i == 1 ? p.exchange_key : p.signing_key) = std::move(*b);
        return b.has_value();
      }
      default:
        if (v.is_null()) return true;
        p.last_seen = v.get_u64();
        return p.last_seen.has_value();
    }
  }));
  return p;
}

std::string DeleteReviewDecisionPayload::to_json() const {
  return "{\"source_tracking_id\":\"" + source_tracking_id.to_string() + "\",\"entry_id\":\"" + entry_id.to_string() +
         "\",\"decision\":\"" + (decision == DeleteReviewDecision::Approve ? "approve" : "reject") +
         "\",\"decided_at_ms\":" + std::to_string(decided_at_ms) + ",\"decided_by_device\":\"" +
         decided_by_device.to_string() + "\"}";
}

Result<DeleteReviewDecisionPayload> DeleteReviewDecisionPayload::from_json(std::string_view text) {
  auto root = codec::parse_json(text);
  if (!root.ok()) return std::move(root).error();
  static constexpr std::string_view kNames[] = {"source_tracking_id", "entry_id", "decision", "decided_at_ms",
                                                "decided_by_device"};
  DeleteReviewDecisionPayload p;
  auto decision_of = [](std::string_view name) -> std::optional<DeleteReviewDecision> {
    if (name == "approve") return DeleteReviewDecision::Approve;
    if (name == "reject") return DeleteReviewDecision::Reject;
    return std::nullopt;
  };
  QB_TRY(read_fields(*root, kNames, 0, [&](std::size_t i, const codec::JsonValue& v) {
    switch (i) {
      case 0:
      case 1:
      case 4: {
        auto id = json_uuid(v);
        if (id) (i == 0 ? p.source_tracking_id : i == 1 ? p.entry_id : p.decided_by_device) = *id;
        return id.has_value();
      }
      case 2: {
        std::optional<DeleteReviewDecision> d;
        if (const std::string* s = v.get_string()) {
          d = decision_of(*s);
        } else if (const codec::JsonValue::Object* o = v.get_object(); o && o->size() == 1 && o->front().value.is_null()) {
          d = decision_of(o->front().key);
        }
        if (d) p.decision = *d;
        return d.has_value();
      }
      default:
        if (v.kind() != codec::JsonValue::Kind::Unsigned) return false;
        p.decided_at_ms = *v.get_u64();
        return true;
    }
  }));
  return p;
}

Result<PolicyUpdatePayload> PolicyUpdatePayload::from_json(std::string_view text) {
  auto parsed = codec::parse_json(text);
  if (!parsed.ok()) return VaultError::serialization("policy update payload: " + parsed.error().text());
  // A generic parser keeps the last of repeated members.
  const codec::JsonValue doc = agent::policy::last_members_win(*parsed);
  const codec::JsonValue* config = doc.find("config");
  if (config == nullptr) return VaultError::serialization("policy update payload missing `config`");
  auto decoded = agent::policy::policy_config_from_json(*config);
  if (!decoded.ok()) return VaultError::serialization("policy update payload config: " + decoded.error().message);
  PolicyUpdatePayload p;
  const codec::JsonValue* name = doc.find("name");
  p.name = name != nullptr && name->get_string() != nullptr ? *name->get_string() : "default";
  p.config = std::move(decoded).value();
  return p;
}

}  // namespace vault_core::sync
