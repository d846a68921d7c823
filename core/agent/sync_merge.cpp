/*
 * Carries agent audit rows and approval records from one device to another. Each half has an
 * export that reads local state into a vector in time order, and a merge that folds a received
 * vector in. The audit merge runs inside a single database transaction and computes the hash chain
 * anew while inserting, handing each new hash to the next row. The approval merge works on record
 * files, one request at a time, and counts only the records it had to write.
 */
#include "core/agent/sync_merge.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

namespace vault_core::agent::audit_log {

namespace {

using store::Statement;

// The descending order makes LIMIT keep the newest rows: with times 1, 2, 3 and a limit of 2 the
// query yields 3, 2, which the export then sorts to 2, 3.
constexpr std::string_view kExport =
    "SELECT id, timestamp, agent_id, session_id, action, entry_id, fields_accessed, purpose, approval_method, "
    "approved_by, result, process_info, ip_source, prev_hash FROM agent_audit_log "
    "ORDER BY timestamp DESC, id DESC LIMIT ?1";
// The binds in merge_entries_from_sync use these parameter numbers, so a column added here needs a
// bind there.
constexpr std::string_view kMergeInsert =
    "INSERT INTO agent_audit_log (id, timestamp, agent_id, session_id, action, entry_id, fields_accessed, purpose, "
    "approval_method, approved_by, result, process_info, ip_source, prev_hash) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)";

// The id settles equal timestamps, so the order in which rows are chained does not depend on the
// order in which they arrived.
bool by_time_then_id(const AuditEntry& a, const AuditEntry& b) {
  if (a.timestamp != b.timestamp) return a.timestamp < b.timestamp;
  return a.id < b.id;
}

Status bind_opt_text(Statement& s, int index, const std::optional<std::string>& v) {
  return v ? s.bind_text(index, *v) : s.bind_null(index);
}


}  // namespace

Result<std::vector<AuditEntry>> export_entries_for_sync(store::VaultDb& db, std::uint64_t limit) {
  std::vector<AuditEntry> out;
  if (limit == 0) return out;
  QB_ASSIGN_OR_RETURN(Statement s, db.prepare_cached(kExport));
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // SQLite integers are signed. Without the clamp a limit of 2^64-1 would be cast to -1, and a
  // negative LIMIT means no limit at all.
  QB_TRY(s.bind_i64(1, static_cast<std::int64_t>(std::min(limit, kMax))));
  QB_ASSIGN_OR_RETURN(out, rows_to_entries(s));
  std::sort(out.begin(), out.end(), by_time_then_id);
  return out;
}

Result<std::uint64_t> merge_entries_from_sync(store::VaultDb& db, const std::vector<AuditEntry>& entries) {
  if (entries.empty()) return std::uint64_t{0};
  std::vector<AuditEntry> sorted = entries;
  std::stable_sort(sorted.begin(), sorted.end(), by_time_then_id);

  // IMMEDIATE, and the chain's end read inside: an agent process appending meanwhile waits
  // instead of chaining from the same row as this batch.
  QB_ASSIGN_OR_RETURN(store::Transaction tx, db.transaction(store::TransactionBehavior::Immediate));
  QB_ASSIGN_OR_RETURN(std::optional<std::vector<std::uint8_t>> prev, last_chain_hash(db));
  std::uint64_t inserted = 0;
  for (const AuditEntry& e : sorted) {
    const std::string id = e.id.to_string();
    // Asked inside the transaction, so an id that occurs twice in the batch is found the second
    // time. A skipped row leaves prev as it was.
    QB_ASSIGN_OR_RETURN(const bool present, audit_entry_exists(db, e.id));
    if (present) continue;
    const EntryHash hash = compute_entry_hash(
        prev ? std::optional<std::span<const std::uint8_t>>(*prev) : std::nullopt, e.id, e.timestamp, e.agent_id,
        e.action);
    QB_ASSIGN_OR_RETURN(Statement s, db.prepare_cached(kMergeInsert));
    QB_TRY(s.bind_text(1, id));
    // The same 64 bits as a signed integer, as the row reader turns them back.
    QB_TRY(s.bind_i64(2, static_cast<std::int64_t>(e.timestamp)));
    QB_TRY(s.bind_text(3, e.agent_id.to_string()));
    QB_TRY(s.bind_text(4, e.session_id.to_string()));
    QB_TRY(s.bind_text(5, e.action));
    QB_TRY(e.entry_id ? s.bind_text(6, e.entry_id->to_string()) : s.bind_null(6));
    QB_TRY(bind_opt_text(s, 7, e.fields_accessed));
    QB_TRY(bind_opt_text(s, 8, e.purpose));
    QB_TRY(bind_opt_text(s, 9, e.approval_method));
    QB_TRY(bind_opt_text(s, 10, e.approved_by));
    QB_TRY(bind_opt_text(s, 11, e.result));
    QB_TRY(bind_opt_text(s, 12, e.process_info));
    QB_TRY(bind_opt_text(s, 13, e.ip_source));
    QB_TRY(s.bind_blob(14, hash));
    QB_TRY(s.execute());
    // The next row chains from here without reading the log again. If A and C are new and B
    // between them is known, C is chained from A's hash.
    prev = std::vector<std::uint8_t>(hash.begin(), hash.end());
    ++inserted;
  }
  QB_TRY(tx.commit());
  return inserted;
}

}  // namespace vault_core::agent::audit_log

namespace vault_core::agent::approval {

Result<std::vector<ApprovalRecord>> export_records_for_sync(const std::filesystem::path& vault_dir) {
  QB_ASSIGN_OR_RETURN(std::vector<ApprovalRecord> records, read_all_records(vault_dir));
  std::stable_sort(records.begin(), records.end(), [](const ApprovalRecord& a, const ApprovalRecord& b) {
    return a.request.created_at_ms < b.request.created_at_ms;
  });
  return records;
}

Result<std::uint64_t> merge_records_from_sync(const std::filesystem::path& vault_dir,
                                              const std::vector<ApprovalRecord>& records) {
  std::uint64_t written = 0;
  for (const ApprovalRecord& received : records) {
    // Read afresh in each round, so a second received record with the same request id is judged
    // against what the first one left behind.
    QB_ASSIGN_OR_RETURN(const std::optional<ApprovalRecord> local, read_record(vault_dir, received.request.request_id));
    const ApprovalRecord& winner = local ? replication_winner(*local, received) : received;
    // Covers a local win as well as a received copy equal to the local one; neither touches the
    // files or the count.
    if (local && winner == *local) continue;
    QB_TRY(write_record(vault_dir, winner));
    ++written;
  }
  return written;
}

}  // namespace vault_core::agent::approval
