#pragma once
// The database and file sides of agent-data replication: which audit rows (namespace
// agent::audit_log) and approval records (namespace agent::approval) go out, and folding received
// ones into this device's log and record files.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/agent/approval.hpp"
#include "core/agent/audit_log.hpp"
#include "core/error.hpp"
#include "core/store/db.hpp"

namespace vault_core::agent::audit_log {

// The newest `limit` rows (by timestamp, then id), returned oldest first; limit 0 reads nothing.
// Failure: Database.
Result<std::vector<AuditEntry>> export_entries_for_sync(store::VaultDb& db, std::uint64_t limit);

// Appends the received rows whose id is new, in (timestamp, id) order, each chained after the last
// row of this log; the received chain values are discarded. One IMMEDIATE transaction: the whole
// batch or nothing. Returns the number of rows inserted. Failure: Database.
Result<std::uint64_t> merge_entries_from_sync(store::VaultDb& db, const std::vector<AuditEntry>& entries);

}  // namespace vault_core::agent::audit_log

namespace vault_core::agent::approval {

// Every record of both places, oldest created first.
Result<std::vector<ApprovalRecord>> export_records_for_sync(const std::filesystem::path& vault_dir);

// For each received record in order: the reconcile rule against this device's record (a local
// decision is never replaced); when the received one wins and differs, it is written to both
// places. Returns the number written; stops at the first failure (earlier writes stay).
Result<std::uint64_t> merge_records_from_sync(const std::filesystem::path& vault_dir,
                                              const std::vector<ApprovalRecord>& records);

}  // namespace vault_core::agent::approval
