#pragma once
// Statement texts of the audit query, for its source and the tests that read their plans.
#include <string_view>

namespace vault_core::agent::audit_log::sql {

// Newest first within an optional agent, entry and time window.
inline constexpr std::string_view kFilteredQuery =
    "SELECT id, timestamp, agent_id, session_id, action, entry_id, fields_accessed, purpose, approval_method, "
    "approved_by, result, process_info, ip_source, prev_hash FROM agent_audit_log "
    "WHERE (?1 IS NULL OR agent_id = ?1) AND (?2 IS NULL OR entry_id = ?2) AND (?3 IS NULL OR timestamp >= ?3) "
    "AND (?4 IS NULL OR timestamp <= ?4) ORDER BY timestamp DESC LIMIT ?5";

}  // namespace vault_core::agent::audit_log::sql
