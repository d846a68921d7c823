// The trash: deleting into tombstones, bringing them back, listing and purging them, and the
// audit rows of each of these.
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/audit_log.hpp"
#include "core/vault/op_writer.hpp"
#include "core/vault/vault.hpp"

namespace vault_core {

namespace {

// Does not look at the deleted flag, so a tombstone counts as existing: deleting it again is
// accepted and gives it a new stamp and deletion time.
constexpr std::string_view kEntryExistsSql = "SELECT 1 FROM entries WHERE id = ?1";
// A tombstone carries its Delete's stamp, so replicas that merge by the greatest stamp agree.
constexpr std::string_view kDeleteEntrySql =
    "UPDATE entries SET deleted = 1, deleted_at = ?1, hlc_wall = ?1, hlc_logical = ?3, hlc_device = ?4 WHERE id = ?2";
// Reads what recover needs to decide, in the column order read_state relies on.
constexpr std::string_view kTrashStateSql = "SELECT deleted, encrypted_blob, deleted_at FROM entries WHERE id = ?1";
// Leaves encrypted_blob alone: the sealed content stayed in the row while it was a tombstone, so
// clearing the flag and the time is enough to bring it back.
constexpr std::string_view kRecoverEntrySql =
    "UPDATE entries SET deleted = 0, deleted_at = NULL, hlc_wall = ?1, hlc_logical = ?2, hlc_device = ?3 WHERE id = ?4";
// A tombstone whose content is gone is left out, since recover would refuse it anyway.
constexpr std::string_view kListTrashSql =
    "SELECT id, deleted_at FROM entries WHERE deleted = 1 AND length(encrypted_blob) > 0 ORDER BY deleted_at DESC";
// A NULL deletion time makes the comparison NULL, so such a row is kept, as is one at zero or
// below. A tombstone exactly at the cutoff stays too.
constexpr std::string_view kPurgeSql = "DELETE FROM entries WHERE deleted = 1 AND deleted_at < ?1 AND deleted_at > 0";
// The lower bound is inclusive because kPurgeSql spares a row exactly at that cutoff, so no row is
// both purged and counted.
constexpr std::string_view kCountPhase2Sql =
    "SELECT COUNT(*) FROM entries WHERE deleted = 1 AND deleted_at < ?1 AND deleted_at >= ?2";

// The local user and its one session in the agent audit log.
constexpr codec::Uuid filled_uuid(std::uint8_t b) {
  codec::Uuid u;
  u.bytes.fill(b);
  return u;
}
constexpr codec::Uuid kLocalUserAgentId = filled_uuid(0x11);
constexpr codec::Uuid kLocalUserSessionId = filled_uuid(0x22);

struct TrashState {
  bool deleted = false;
  // The entry's content as sealed in the row; empty means it has been purged.
  std::vector<std::uint8_t> blob;
  std::optional<std::int64_t> deleted_at;
};

// Age of a tombstone; a missing or negative deletion time counts as the epoch.
std::uint64_t tombstone_age(std::uint64_t now, std::optional<std::int64_t> deleted_at) {
  const std::int64_t at = deleted_at.value_or(0);
  const std::uint64_t from = at < 0 ? 0 : static_cast<std::uint64_t>(at);
  // A deletion time ahead of this clock gives age 0 instead of wrapping: with now 1000, a time of
  // 400 gives 600 and 1500 gives 0. A missing time gives 1000, the greatest possible age.
  return from >= now ? 0 : now - from;
}

// Keeps a cutoff from wrapping when the period is longer than the clock's value: 5 - 10 gives 0,
// and a purge with cutoff 0 matches nothing.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

Status Vault::delete_entry(const codec::Uuid& id) {
  QB_TRY(guard());
  const std::string id_text = id.to_string();
  const Status written = write_under_ops(*this, [&](OpContext& ctx) -> Status {
    {
      // Checked before numbering, so that a mistyped id consumes no sequence number.
      QB_ASSIGN_OR_RETURN(store::Statement s, ctx.db().prepare_cached(kEntryExistsSql));
      QB_TRY(s.bind_text(1, id_text));
      QB_ASSIGN_OR_RETURN(const bool row, s.step());
      if (!row) return VaultError::entry_not_found(id);
    }
    // Emitted before the row changes, because the tombstone takes its stamp from this operation.
    QB_ASSIGN_OR_RETURN(const crdt::Operation op, ctx.emit(crdt::OpType::Delete, id, std::nullopt, {}));
    QB_ASSIGN_OR_RETURN(store::Statement s, ctx.db().prepare_cached(kDeleteEntrySql));
    // Parameter 1 fills both deleted_at and hlc_wall, so the age of a tombstone counts from the
    // operation's stamp, which may run ahead of the wall clock.
    QB_TRY(s.bind_u64(1, op.hlc.wall_time));
    QB_TRY(s.bind_text(2, id_text));
    QB_TRY(s.bind_i64(3, op.hlc.logical));
    QB_TRY(s.bind_text(4, op.hlc.device_id.to_string()));
    QB_TRY(s.execute());
    return {};
  });
  QB_TRY(written);
  record_delete_lifecycle_audit("delete", id, std::nullopt);
  return {};
}

Status Vault::recover_entry(const codec::Uuid& id) { return recover(id, false); }

// Lifts only the limit at kTrashPhase1Ms; an expired or purged entry is refused here as well.
Status Vault::recover_entry_advanced(const codec::Uuid& id) { return recover(id, true); }

Status Vault::recover(const codec::Uuid& id, bool advanced) {
  QB_TRY(guard());
  const std::string id_text = id.to_string();

  auto read_state = [&](store::VaultDb& db) -> Result<TrashState> {
    QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kTrashStateSql));
    QB_TRY(s.bind_text(1, id_text));
    QB_ASSIGN_OR_RETURN(const bool row, s.step());
    if (!row) return VaultError::entry_not_found(id);
    TrashState st;
    QB_ASSIGN_OR_RETURN(st.deleted, s.column_bool(0));
    QB_ASSIGN_OR_RETURN(st.blob, s.column_blob(1));
    QB_ASSIGN_OR_RETURN(st.deleted_at, s.column_opt_i64(2));
    return st;
  };

  // Lives outside the lambda because the audit detail below reports the phase that the checks saw.
  std::uint64_t age = 0;
  const Status written = write_under_ops(*this, [&](OpContext& ctx) -> Status {
    // The checks read the row under the write lock and refuse before any number is taken.
    Result<TrashState> state = read_state(ctx.db());
    if (!state.ok()) return VaultError::entry_not_found(id);
    // Must come before the age check: a live row normally has no deletion time, which
    // tombstone_age would take for the epoch and report as expired.
    if (!state->deleted) return VaultError::invalid_header("entry is not deleted");
    if (state->blob.empty()) return VaultError::invalid_header("entry data has been purged, cannot recover");
    age = tombstone_age(time_source().wall_ms(), state->deleted_at);
    if (age >= kTrashExpiryMs) return VaultError::invalid_header("entry tombstone expired and cannot be recovered");
    // Both limits are inclusive: an age equal to kTrashPhase1Ms already needs the advanced call,
    // and one equal to kTrashExpiryMs is refused to both calls.
    if (!advanced && age >= kTrashPhase1Ms)
      return VaultError::invalid_header("entry is in advanced-recovery window (30-60 days); use advanced recover");

    // Peers receive the entry as a new creation of its current content, sealed as stored.
    QB_ASSIGN_OR_RETURN(const crdt::Operation op, ctx.emit(crdt::OpType::Create, id, std::nullopt, state->blob));
    // The row takes the Create's stamp in place of the Delete's, so a merge by the greatest stamp
    // keeps the recovery over the deletion it undoes.
    QB_ASSIGN_OR_RETURN(store::Statement s, ctx.db().prepare_cached(kRecoverEntrySql));
    QB_TRY(s.bind_u64(1, op.hlc.wall_time));
    QB_TRY(s.bind_i64(2, op.hlc.logical));
    QB_TRY(s.bind_text(3, op.hlc.device_id.to_string()));
    QB_TRY(s.bind_text(4, id_text));
    QB_TRY(s.execute());
    return {};
  });
  QB_TRY(written);

  // An advanced call on a young tombstone gives "mode=phase1;advanced=true"; phase2 can only
  // appear with advanced=true, as the plain call was refused above.
  const std::string detail = std::string("mode=") + (age < kTrashPhase1Ms ? "phase1" : "phase2") +
                             ";advanced=" + (advanced ? "true" : "false");
  record_delete_lifecycle_audit("recover", id, detail);
  return {};
}

Result<std::vector<DeletedEntry>> Vault::list_deleted_entries_with_phase(bool include_phase2) {
  // Read once, so that all rows are aged against the same instant.
  const std::uint64_t now = time_source().wall_ms();
  QB_ASSIGN_OR_RETURN(store::Statement s, db_.prepare_cached(kListTrashSql));
  std::vector<DeletedEntry> out;
  for (;;) {
    QB_ASSIGN_OR_RETURN(const bool row, s.step());
    if (!row) break;
    QB_ASSIGN_OR_RETURN(const std::string id_text, s.column_text(0));
    QB_ASSIGN_OR_RETURN(const std::optional<std::int64_t> deleted_at, s.column_opt_i64(1));
    if (!deleted_at) {
      // One damaged row should not hide the rest of the trash.
      const std::string line = "trash listing warning: entry " + id_text + " has no deletion time; skipped\n";
      std::fputs(line.c_str(), stderr);
      continue;
    }
    // Matches the purge, which does not touch such rows either.
    if (*deleted_at <= 0) continue;
    const std::uint64_t age = tombstone_age(now, deleted_at);
    // Uses the same limits as recover, so the phase flag set below tells the caller which of the
    // two recover calls an entry needs.
    const bool listed = age < kTrashPhase1Ms || (include_phase2 && age < kTrashExpiryMs);
    if (!listed) continue;
    const std::optional<codec::Uuid> id = codec::Uuid::parse(id_text);
    if (!id) continue;
    out.push_back(DeletedEntry{*id, *deleted_at, age >= kTrashPhase1Ms});
  }
  return out;
}

// Removes rows from this database only and emits no operation for them. With now 100, phase1_ms 30
// and retention_ms 60 the cutoffs are 70 and 40: deletion times 1 to 39 are removed, 40 to 69
// counted as candidates, and 70 onwards neither. If retention_ms is not greater than phase1_ms,
// the count is 0.
Result<PurgeResult> Vault::purge_tombstones(std::uint64_t phase1_ms, std::uint64_t retention_ms) {
  const std::uint64_t now = time_source().wall_ms();
  const std::uint64_t retention_cutoff = saturating_sub(now, retention_ms);
  const std::uint64_t phase1_cutoff = saturating_sub(now, phase1_ms);

  PurgeResult result;
  {
    // Immediate takes the write lock at the start, so no other writer can change the trash between
    // the removal and the count. Each statement has its own block and is gone before the commit.
    QB_ASSIGN_OR_RETURN(store::Transaction tx, db_.transaction(store::TransactionBehavior::Immediate));
    {
      QB_ASSIGN_OR_RETURN(store::Statement s, tx.db().prepare_cached(kPurgeSql));
      QB_TRY(s.bind_u64(1, retention_cutoff));
      QB_ASSIGN_OR_RETURN(const std::int64_t removed, s.execute());
      // A negative count would turn into a huge number in the unsigned cast.
      result.removed = removed < 0 ? 0 : static_cast<std::uint64_t>(removed);
    }
    {
      QB_ASSIGN_OR_RETURN(store::Statement s, tx.db().prepare_cached(kCountPhase2Sql));
      QB_TRY(s.bind_u64(1, phase1_cutoff));
      QB_TRY(s.bind_u64(2, retention_cutoff));
      QB_ASSIGN_OR_RETURN(const bool row, s.step());
      if (row) {
        QB_ASSIGN_OR_RETURN(const std::int64_t count, s.column_i64(0));
        result.phase2_candidates = count < 0 ? 0 : static_cast<std::uint64_t>(count);
      }
    }
    QB_TRY(tx.commit());
  }

  const std::string detail = "phase2_candidates=" + std::to_string(result.phase2_candidates) +
                             ";permanent=" + std::to_string(result.removed);
  // Written even when nothing was removed, and without an entry id because a purge concerns no
  // single entry.
  record_delete_lifecycle_audit("purge", std::nullopt, detail);
  return result;
}

// Call it only after the change has been committed: it returns nothing, so a caller cannot learn
// that the row failed to be written.
void Vault::record_delete_lifecycle_audit(std::string_view action, const std::optional<codec::Uuid>& entry_id,
                                          std::optional<std::string_view> detail) {
  const std::string source = "source_device=" + device_id().to_string();
  // The change it records has committed; a missing audit row must not turn it into a failure.
  (void)agent::audit_log::record_access_with_source(db_, kLocalUserAgentId, kLocalUserSessionId, action, entry_id,
                                                    std::nullopt, detail, "local_user", "local_owner", "ok", source,
                                                    std::nullopt, time_source());
}

}  // namespace vault_core
