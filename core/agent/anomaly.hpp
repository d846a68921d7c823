#pragma once
// Alerts over a time window of the agent audit log: bursts of sensitive reads per agent, a burst
// of deletes, recoveries and purges, sensitive access outside 08:00-20:00 UTC, and an agent's
// first access to an entry. Thresholds come from the caller; the word lists are fixed here.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/uuid.hpp"
#include "core/error.hpp"
#include "core/store/db.hpp"

namespace vault_core::agent::anomaly {

using codec::Uuid;

struct AnomalyThresholds {
  std::uint64_t since_ms = 0;  // inclusive
  std::uint64_t until_ms = 0;  // inclusive
  std::uint64_t burst_read_count = 20;  // 0 counts as 1
  std::uint64_t burst_read_window_ms = 300'000;
  std::uint64_t burst_delete_count = 8;  // 0 counts as 1
  std::uint64_t burst_delete_window_ms = 300'000;
  std::uint64_t max_alerts = 50;
  std::uint64_t scan_limit = 10'000;  // newest rows of the window examined
};

struct AuditAnomaly {
  std::string code;      // "burst_read", "burst_delete", "off_hours_access", "first_time_entry_access"
  std::string severity;  // "high", "medium"
  std::string message;
  std::uint64_t timestamp = 0;
  std::optional<Uuid> agent_id;
  std::optional<Uuid> entry_id;
  std::optional<Uuid> event_id;

  bool operator==(const AuditAnomaly&) const = default;
};

// "get", "read", "vault_totp", "vault_inject", "vault_get_credential" (exact bytes).
bool is_sensitive_action(std::string_view action);

// Newest first, at most max_alerts. until_ms < since_ms gives nothing without reading the
// database. Failure: Database.
Result<std::vector<AuditAnomaly>> detect_anomalies(store::VaultDb& db, const AnomalyThresholds& t);

// The JSON object the alerts command returns: keys in field order, absent UUIDs null.
Result<std::string> anomaly_to_json(const AuditAnomaly& a);

}  // namespace vault_core::agent::anomaly
