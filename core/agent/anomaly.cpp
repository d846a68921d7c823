/*
 * Scans a time window of the agent audit log and turns suspicious patterns into alerts, newest
 * first. The filtered rows feed three checks: bursts of sensitive reads per agent, bursts of
 * deletions over all agents together, and sensitive access outside daytime hours in UTC. First
 * access to an entry comes from a separate SQL query, to which the scan limit is not passed. All
 * checks append to one list, which is sorted and cut to the maximum only at the end. The last two
 * can add an alert per row, so they also stop at a work cap.
 */
#include "core/agent/anomaly.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>

#include "core/agent/audit_query.hpp"
#include "core/agent/audit_sql.hpp"
#include "core/codec/json.hpp"

namespace vault_core::agent::anomaly {

namespace {

using audit_log::AuditEntry;

bool is_delete_action(std::string_view a) { return a == "delete" || a == "recover" || a == "purge"; }
// An entry with no recorded result counts as successful.
bool failed(const AuditEntry& e) { return e.result && *e.result == "error"; }

// The time and size of the first burst of at least `count` times within `window` ms (sorted times).
std::optional<std::pair<std::uint64_t, std::uint64_t>> first_burst(const std::vector<std::uint64_t>& times,
                                                                  std::uint64_t count, std::uint64_t window) {
  // A count of 0 is treated as 1, so an empty list never yields a burst.
  const std::uint64_t need = std::max<std::uint64_t>(count, 1);
  std::size_t l = 0;
  for (std::size_t k = 0; k < times.size(); ++k) {
    while (times[k] - times[l] > window) ++l;
    // The times from l to k all lie within the window. For times 0, 10, 50, 55, 58 with count 3
    // and window 10, l moves to 50 and the result is (58, 3). As n grows by at most one per step,
    // the size returned equals the threshold, not the full length of the burst.
    const std::uint64_t n = k - l + 1;
    if (n >= need) return std::make_pair(times[k], n);
  }
  return std::nullopt;
}

// The cap on collected alerts before the two per-row steps stop; none when 3 × max overflows.
std::optional<std::uint64_t> work_cap(std::uint64_t max_alerts) {
  if (max_alerts > UINT64_MAX / 3) return std::nullopt;
  return 3 * max_alerts;
}

}  // namespace

bool is_sensitive_action(std::string_view a) {
  // Names are matched exactly; an action not listed here counts in neither the read burst nor the
  // off-hours check.
  return a == "get" || a == "read" || a == "vault_totp" || a == "vault_inject" || a == "vault_get_credential";
}

Result<std::vector<AuditAnomaly>> detect_anomalies(store::VaultDb& db, const AnomalyThresholds& t) {
  std::vector<AuditAnomaly> alerts;
  // A reversed window gives an empty list, not an error. Equal bounds are still searched.
  if (t.until_ms < t.since_ms) return alerts;

  audit_log::AuditQuery q;
  q.from_ms = t.since_ms;
  q.to_ms = t.until_ms;
  q.limit = t.scan_limit;
  QB_ASSIGN_OR_RETURN(std::vector<AuditEntry> rows, audit_log::query_filtered(db, q));
  std::stable_sort(rows.begin(), rows.end(),
                   [](const AuditEntry& a, const AuditEntry& b) { return a.timestamp < b.timestamp; });

  // The map's key order makes the order of the agents' alerts repeatable, and the stable sort at
  // the end keeps it for equal times.
  std::map<Uuid, std::vector<std::uint64_t>> reads;
  std::vector<std::uint64_t> deletes;
  for (const AuditEntry& e : rows) {
    if (failed(e)) continue;
    if (is_sensitive_action(e.action)) reads[e.agent_id].push_back(e.timestamp);
    if (is_delete_action(e.action)) deletes.push_back(e.timestamp);
  }
  for (auto& [agent, times] : reads) {
    std::sort(times.begin(), times.end());
    // Each agent gets at most one alert, dated at the read that reached the threshold.
    if (auto hit = first_burst(times, t.burst_read_count, t.burst_read_window_ms)) {
      alerts.push_back({"burst_read", "high",
                        "agent " + agent.to_string() + " performed " + std::to_string(hit->second) +
                            " sensitive reads within " + std::to_string(t.burst_read_window_ms / 1000) + " seconds",
                        hit->first, agent, std::nullopt, std::nullopt});
    }
  }
  std::sort(deletes.begin(), deletes.end());
  // Deletions are pooled over all agents, so the alert names none.
  if (auto hit = first_burst(deletes, t.burst_delete_count, t.burst_delete_window_ms)) {
    alerts.push_back({"burst_delete", "high",
                      std::to_string(hit->second) + " delete/recover/purge actions within " +
                          std::to_string(t.burst_delete_window_ms / 1000) + " seconds",
                      hit->first, std::nullopt, std::nullopt, std::nullopt});
  }

  const std::optional<std::uint64_t> cap = work_cap(t.max_alerts);
  for (const AuditEntry& e : rows) {
    if (!is_sensitive_action(e.action) || failed(e)) continue;
    // Milliseconds become the second of the UTC day, then its hour: 1,700,000,000,000 gives second
    // 80,000 and hour 22, which is reported. An access at 08:00:00 is inside the day and one at
    // 20:00:00 is outside.
    const std::uint64_t hour = (e.timestamp / 1000) % 86'400 / 3600;
    if (hour < 8 || hour >= 20) {
      char hh[3];
      std::snprintf(hh, sizeof hh, "%02u", static_cast<unsigned>(hour));
      alerts.push_back({"off_hours_access", "medium",
                        std::string("sensitive access occurred at ") + hh + ":00 UTC (outside 08:00-20:00)",
                        e.timestamp, e.agent_id, e.entry_id, e.id});
    }
    if (cap && alerts.size() >= *cap) break;
  }

  {
    QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(audit_sql::kFirstAccess));
    for (;;) {
      QB_ASSIGN_OR_RETURN(const bool more, s.step());
      if (!more) break;
      QB_ASSIGN_OR_RETURN(const std::string agent, s.column_text(0));
      QB_ASSIGN_OR_RETURN(const std::string entry, s.column_text(1));
      QB_ASSIGN_OR_RETURN(const std::int64_t min_ts, s.column_i64(2));
      // A negative time is raised to 0 first, since the cast would turn it into a huge value.
      const std::uint64_t first = min_ts < 0 ? 0 : static_cast<std::uint64_t>(min_ts);
      // A first access before the window is not new within it, so the pair is passed over.
      if (first < t.since_ms || first > t.until_ms) continue;
      alerts.push_back({"first_time_entry_access", "medium", "agent accessed an entry it had never accessed before",
                        first, Uuid::parse(agent), Uuid::parse(entry), std::nullopt});
      if (cap && alerts.size() >= *cap) break;
    }
  }

  // At equal times the burst alerts stay ahead of the per-row ones, so the cut below drops them
  // last.
  std::stable_sort(alerts.begin(), alerts.end(),
                   [](const AuditAnomaly& a, const AuditAnomaly& b) { return a.timestamp > b.timestamp; });
  if (alerts.size() > t.max_alerts) alerts.resize(static_cast<std::size_t>(t.max_alerts));
  return alerts;
}

Result<std::string> anomaly_to_json(const AuditAnomaly& a) {
  using nlohmann::ordered_json;
  // An absent id is written as null, so all the keys are present in each object, in the order set
  // here.
  const auto id = [](const std::optional<Uuid>& u) { return u ? ordered_json(u->to_string()) : ordered_json(nullptr); };
  ordered_json o = ordered_json::object();
  o["code"] = a.code;
  o["severity"] = a.severity;
  o["message"] = a.message;
  o["timestamp"] = a.timestamp;
  o["agent_id"] = id(a.agent_id);
  o["entry_id"] = id(a.entry_id);
  o["event_id"] = id(a.event_id);
  return codec::dump_compact(o);
}

}  // namespace vault_core::agent::anomaly
