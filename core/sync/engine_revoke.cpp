// Revocation bounds: the seq a revoke admits, the revokes to answer and the held deletes a raised
// bound releases.
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/json.hpp"
#include "core/codec/white_space.hpp"
#include "core/sync/engine.hpp"
#include "core/sync/engine_internal.hpp"
#include "core/vault/op_log.hpp"

namespace vault_core::sync {

using namespace detail;

namespace {

constexpr std::string_view kRevokedKeySql = "SELECT signing_key FROM devices WHERE device_id = ?1 AND revoked = 1";
constexpr std::string_view kRevokedDevicesSql = "SELECT device_id FROM devices WHERE revoked = 1";
constexpr std::string_view kHeldDeleteAtSql =
    "SELECT EXISTS(SELECT 1 FROM pending_delete_reviews WHERE source_device_id = ?1 AND source_seq = ?2)";
constexpr std::string_view kRevokeDeviceSql = "UPDATE devices SET revoked = 1 WHERE device_id = ?1";

constexpr std::string_view kHeldWithinBoundSql =
    "SELECT review_id, entry_id, source_seq FROM pending_delete_reviews "
    "WHERE source_device_id = ?1 AND source_seq <= ?2 AND status = 'pending'";
constexpr std::string_view kDropReviewSql = "DELETE FROM pending_delete_reviews WHERE review_id = ?1";
// Operations held only because an earlier one of their device is missing (signature and signer
// were checked before they were set apart) whose bytes hold ?1, the target's 16 bytes: only
// those are decoded.
constexpr std::string_view kGapHeldSql =
    "SELECT i.op_blob FROM isolated_ops i WHERE i.reason LIKE 'causal gap:%' AND instr(i.op_blob, ?1) > 0 "
    "AND NOT EXISTS (SELECT 1 FROM op_log o WHERE o.device_id = i.device_id AND o.seq = i.seq)";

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

namespace detail {

// The valid revokes of a device the log holds.
Result<std::vector<Operation>> revokes_of(store::VaultDb& db, const codec::Uuid& device) {
  QB_ASSIGN_OR_RETURN(std::vector<Operation> ops, ops_of_target(db, device, OpType::DeviceRevoke, OpType::DeviceRevoke));
  std::erase_if(ops, [](const Operation& op) { return !valid_revoke_payload(op); });
  return ops;
}

// Revokes of the device that wait behind a gap in the sequence of a device still trusted. A bound
// only ever admits what its writer held, so it counts before its turn: the operations before it
// may be sealed under a key that only an operation within that bound announces.
Result<std::vector<Operation>> gap_held_revokes_of(store::VaultDb& db, const codec::Uuid& device) {
  std::vector<Operation> out;
  QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kGapHeldSql));
  QB_TRY(s.bind_blob(1, device.bytes));
  std::vector<std::vector<std::uint8_t>> blobs;
  for (;;) {
    QB_ASSIGN_OR_RETURN(const bool row, s.step());
    if (!row) break;
    QB_ASSIGN_OR_RETURN(std::vector<std::uint8_t> blob, s.column_blob(0));
    blobs.push_back(std::move(blob));
  }
  s.reset();
  for (const auto& blob : blobs) {
    auto op = crdt::decode_operation(blob);
    if (!op.ok() || op->op_type != OpType::DeviceRevoke || op->entry_id != device || !valid_revoke_payload(*op))
      continue;
    QB_ASSIGN_OR_RETURN(const bool writer_revoked, exists_sql(db, kIsRevokedSql, op->device_id, std::nullopt));
    if (!writer_revoked) out.push_back(std::move(op).value());
  }
  return out;
}

// The highest admitted seq any recorded revoke of the device carries, or one held behind a gap.
// Held revokes only ever raise the bound, and finding them reads every operation set apart, so
// with `deciding` (a seq the caller only asks to admit) they are read only when the logged
// revokes alone would refuse it.
Result<std::optional<std::uint64_t>> revocation_bound(store::VaultDb& db, const codec::Uuid& device,
                                                      std::optional<std::uint64_t> deciding) {
  QB_ASSIGN_OR_RETURN(const std::vector<Operation> revokes, revokes_of(db, device));
  if (revokes.empty()) return std::optional<std::uint64_t>{};
  std::optional<std::uint64_t> bound;
  auto raise = [&bound](const std::vector<Operation>& ops) {
    for (const Operation& op : ops)
      if (auto b = revoke_bound(op); b && (!bound || *b > *bound)) bound = b;
  };
  raise(revokes);
  if (deciding && bound && *deciding <= *bound) return bound;
  QB_ASSIGN_OR_RETURN(const std::vector<Operation> held, gap_held_revokes_of(db, device));
  raise(held);
  return bound;
}

// A revoked device whose revoke carries a bound: its stored key still verifies what it signed.
Result<std::optional<RevokedSigner>> revoked_signer(store::VaultDb& db, const codec::Uuid& device,
                                                    std::uint64_t seq) {
  std::vector<std::uint8_t> key;
  {
    QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kRevokedKeySql));
    QB_TRY(s.bind_text(1, device.to_string()));
    QB_ASSIGN_OR_RETURN(const bool row, s.step());
    if (!row) return std::optional<RevokedSigner>{};
    QB_ASSIGN_OR_RETURN(key, s.column_blob(0));
  }
  if (key.size() != 32) return std::optional<RevokedSigner>{};
  QB_ASSIGN_OR_RETURN(const std::optional<std::uint64_t> bound, revocation_bound(db, device, seq));
  if (!bound) return std::optional<RevokedSigner>{};
  RevokedSigner r;
  std::copy(key.begin(), key.end(), r.key.begin());
  r.bound = *bound;
  return std::optional<RevokedSigner>(r);
}

}  // namespace detail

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
    QB_ASSIGN_OR_RETURN(const std::optional<std::uint64_t> raised, revocation_bound(db, device, h->second));
    const std::uint64_t bound = raised.value_or(0);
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

Result<bool> revoke_logged(store::VaultDb& db, const codec::Uuid& device) {
  QB_ASSIGN_OR_RETURN(const std::vector<Operation> revokes, revokes_of(db, device));
  return !revokes.empty();
}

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

}  // namespace vault_core::sync
