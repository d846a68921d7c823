#pragma once
// Statement texts over agent_audit_log that grow with the log, for their sources and for the tests
// that read their plans (namespace vault_core::agent::audit_sql).
#include <string_view>

namespace vault_core::agent::audit_sql {

// Newest first within an optional agent, entry and time window.
inline constexpr std::string_view kFilteredQuery =
    "SELECT id, timestamp, agent_id, session_id, action, entry_id, fields_accessed, purpose, approval_method, "
    "approved_by, result, process_info, ip_source, prev_hash FROM agent_audit_log "
    "WHERE (?1 IS NULL OR agent_id = ?1) AND (?2 IS NULL OR entry_id = ?2) AND (?3 IS NULL OR timestamp >= ?3) "
    "AND (?4 IS NULL OR timestamp <= ?4) ORDER BY timestamp DESC LIMIT ?5";

// Each agent's first access to each entry, over the whole log.
inline constexpr std::string_view kFirstAccess =
    "SELECT agent_id, entry_id, MIN(timestamp) FROM agent_audit_log WHERE entry_id IS NOT NULL "
    "GROUP BY agent_id, entry_id";

}  // namespace vault_core::agent::audit_sql
