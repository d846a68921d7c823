// Admission of a peer's operation: already held, known signer, signature, sequence, clock bound,
// revoked device; then the handler of its kind inside a savepoint.
#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sync/engine.hpp"
#include "core/sync/engine_internal.hpp"

namespace vault_core::sync {

using namespace detail;

namespace {

constexpr std::string_view kOpExistsSql = "SELECT EXISTS(SELECT 1 FROM op_log WHERE device_id = ?1 AND seq = ?2)";
constexpr std::string_view kLoggedTrackingSql = "SELECT tracking_id FROM op_log WHERE device_id = ?1 AND seq = ?2";
constexpr std::string_view kIsolateSql =
    "INSERT OR IGNORE INTO isolated_ops\n"
    "         (tracking_id, device_id, seq, reason, isolated_at, op_blob)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr std::string_view kIsolatedAtSql = "SELECT op_blob FROM isolated_ops WHERE device_id = ?1 AND seq = ?2";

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

// ---- Dispatch ----

// Whether this operation waits already, perhaps under another tracking id: the id is not signed,
// so a relay can offer one operation under any number of them.
Result<bool> set_aside_already(store::VaultDb& db, const Operation& op) {
  QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kIsolatedAtSql));
  QB_TRY(s.bind_text(1, op.device_id.to_string()));
  QB_TRY(s.bind_u64(2, op.seq));
  for (;;) {
    QB_ASSIGN_OR_RETURN(const bool row, s.step());
    if (!row) return false;
    QB_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> blob, s.column_blob(0));
    auto held = crdt::decode_operation(blob);
    if (held.ok() && held->signature == op.signature) return true;
  }
}

Result<ApplyResult> isolate(store::VaultDb& db, const Operation& op, const std::string& reason, const Clock& time) {
  const ApplyResult refused = ApplyResult::failed("isolated: " + reason);
  QB_ASSIGN_OR_RETURN(const bool waiting, set_aside_already(db, op));
  if (waiting) return refused;
  const std::vector<std::uint8_t> blob = crdt::encode_operation(op);
  QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kIsolateSql));
  QB_TRY(s.bind_text(1, op.tracking_id.to_string()));
  QB_TRY(s.bind_text(2, op.device_id.to_string()));
  QB_TRY(s.bind_u64(3, op.seq));
  QB_TRY(s.bind_text(4, reason));
  QB_TRY(s.bind_u64(5, time.wall_ms()));
  QB_TRY(s.bind_blob(6, blob));
  QB_TRY(s.execute());
  return refused;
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

}  // namespace

namespace detail {

Result<ApplyResult> apply_one(store::VaultDb& db, const platform::Key32& key, const codec::Uuid& local,
                              const Operation& op, DeviceKeyMap& keys, crdt::VersionVector& vv, HLC& clock,
                              const Clock& time, crdt::VersionVector* verified, SignaturesAhead* ahead,
                              std::size_t index) {
  if (own_op_without_own_key(op, local, keys)) return ApplyResult::duplicate();
  QB_ASSIGN_OR_RETURN(const bool known_op, exists_sql(db, kOpExistsSql, op.device_id, op.seq));
  if (known_op) return ApplyResult::duplicate();

  std::optional<RevokedSigner> revoked;
  std::array<std::uint8_t, 32> signer{};
  if (const auto it = keys.find(op.device_id); it != keys.end()) {
    signer = it->second;
  } else {
    QB_ASSIGN_OR_RETURN(revoked, revoked_signer(db, op.device_id, op.seq));
    if (!revoked) return ApplyResult::failed("unknown device " + op.device_id.to_string());
    signer = revoked->key;
  }
  const bool authentic = ahead != nullptr ? ahead->verifies(index, signer) : op.verify(signer).ok();
  if (!authentic) return ApplyResult::failed("invalid signature");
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
      QB_ASSIGN_OR_RETURN(const std::optional<std::uint64_t> bound, revocation_bound(db, op.device_id, op.seq));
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

}  // namespace detail

}  // namespace vault_core::sync
