#pragma once
// Reading the agent audit log back (namespace agent::audit_log): the filtered query, newest
// first, and the CSV and JSON export documents.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/agent/audit_log.hpp"
#include "core/codec/uuid.hpp"
#include "core/error.hpp"
#include "core/store/db.hpp"

namespace vault_core::agent::audit_log {

struct AuditQuery {
  std::optional<std::uint64_t> from_ms;  // inclusive
  std::optional<std::uint64_t> to_ms;    // inclusive
  // Above the signed 64-bit range means no limit.
  std::uint64_t limit = 0;
  std::optional<Uuid> agent_id;
  std::optional<Uuid> entry_id;
};

// The matching rows, newest timestamp first, at most `limit`; one statement over the indexes.
// Failure: Database.
Result<std::vector<AuditEntry>> query_filtered(store::VaultDb& db, const AuditQuery& query);

// The rows in the order given, as CSV (header line, LF line ends, RFC 4180 quoting; a text an
// agent wrote that begins with "=", "+", "-", "@", a tab or a carriage return gets a leading "'"
// so that a spreadsheet does not run it) or as a pretty JSON array (two blanks of indent, absent
// values null, prev_hash as hex, no final newline). JSON failure: Serialization
// "audit export json: ...".
Result<std::string> export_entries(const std::vector<AuditEntry>& entries, bool csv);

}  // namespace vault_core::agent::audit_log
