/*
 * Writes hand-timed audit rows into an in-memory vault database, runs detect_anomalies over one
 * day and compares the alerts with exact expected text. The table test builds its rows with reads,
 * join and with_result; alerts_for stores them, runs the detector and flattens each alert to a
 * string, so code, time, message and order are all checked at once. Two further tests cover the
 * empty time window and the JSON form of an alert.
 */
#include "core/agent/anomaly.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/agent/audit_log.hpp"
#include "core/store/store_fixture.hpp"

namespace vault_core::agent::anomaly {
namespace {

using store::VaultDb;
using store::test::must;
using store::test::must_ok;

const Uuid kA = *Uuid::parse("aaaaaaaa-0000-4000-8000-000000000001");
const Uuid kB = *Uuid::parse("bbbbbbbb-0000-4000-8000-000000000002");
const Uuid kSession = *Uuid::parse("3b241101-e2bb-4255-8caf-4136c566a962");
const Uuid kEntry = *Uuid::parse("11111111-2222-4333-8444-555555555555");
constexpr std::uint64_t kMidnight = 1699920000000;  // 2023-11-14 00:00:00 UTC
// Noon lies inside the 08:00-20:00 hours, so rows placed near it raise no off_hours_access alert
// that would clutter the burst and first-access cases.
constexpr std::uint64_t kNoon = kMidnight + 12 * 3'600'000;

// An aggregate whose defaults describe a successful read by kA with no entry; a case spells out
// only the fields up to the last one it changes.
struct Row {
  std::uint64_t at;
  const char* action = "read";
  Uuid agent = kA;
  const char* result = "ok";
  std::optional<Uuid> entry = std::nullopt;
};

// Row i is stamped from + i * step_ms, so reads(20, 1000) runs from noon to noon + 19000 ms.
std::vector<Row> reads(int n, std::uint64_t step_ms, Uuid agent = kA, std::uint64_t from = kNoon) {
  std::vector<Row> out;
  for (int i = 0; i < n; ++i) out.push_back({from + static_cast<std::uint64_t>(i) * step_ms, "read", agent});
  return out;
}

// Appends the parts in argument order and does not sort by time, so rows of two interleaved agents
// are stored one agent after the other.
template <class... V>
std::vector<Row> join(V... parts) {
  std::vector<Row> out;
  (out.insert(out.end(), parts.begin(), parts.end()), ...);
  return out;
}

// Each alert as "code@ms-after-noon: message".
std::vector<std::string> alerts_for(const std::vector<Row>& rows, std::uint64_t max_alerts = 50,
                                    std::uint64_t since = kMidnight) {
  VaultDb db = must(VaultDb::open_in_memory(store::test::key_of(5)));
  for (const Row& r : rows) {
    // The log takes a row's time from the clock it is given, so each row gets its own clock set to
    // r.at.
    ManualClock clock(r.at);
    must(audit_log::record_access_with_source(db, r.agent, kSession, r.action, r.entry, std::nullopt, std::nullopt,
                                              std::nullopt, std::nullopt, r.result, std::nullopt, std::nullopt, clock));
  }
  AnomalyThresholds t;
  t.since_ms = since;
  // The last millisecond of the test day.
  t.until_ms = kMidnight + 86'400'000 - 1;
  t.max_alerts = max_alerts;
  std::vector<std::string> out;
  for (const AuditAnomaly& a : must(detect_anomalies(db, t))) {
    // The unsigned difference is cast to signed so that times before noon print as negative: 08:00
    // less 1 ms gives -14400001.
    out.push_back(a.code + "@" + std::to_string(static_cast<std::int64_t>(a.timestamp - kNoon)) + ": " + a.message);
  }
  return out;
}

// Works on its own copy of the rows; i must be below rows.size(), as the index is unchecked.
std::vector<Row> with_result(std::vector<Row> rows, std::size_t i, const char* result) {
  rows[i].result = result;
  return rows;
}

TEST(Anomalies, TheAlertTable) {
  using S = std::vector<std::string>;
  const std::string burst20 = ": agent " + kA.to_string() + " performed 20 sensitive reads within 300 seconds";
  // Nineteen reads at 0 to 18000 ms plus one at 300000 span exactly 300 seconds and still count as
  // 20. One millisecond later the first read drops out, which leaves 19 and no alert.
  const std::vector<Row> spaced_exact = join(reads(19, 1000), std::vector<Row>{{kNoon + 300'000}});
  const std::vector<Row> spaced_over = join(reads(19, 1000), std::vector<Row>{{kNoon + 300'001}});
  const struct {
    const char* name;
    std::vector<Row> rows;
    S want;
    std::uint64_t max_alerts = 50;
  } cases[] = {
      {"19 reads", reads(19, 1000), S{}},
      {"20 reads", reads(20, 1000), S{"burst_read@19000" + burst20}},
      {"40 reads alert once, at the 20th", reads(40, 1000), S{"burst_read@19000" + burst20}},
      {"span equal to the window", spaced_exact, S{"burst_read@300000" + burst20}},
      {"span one ms longer", spaced_over, S{}},
      {"a failed read does not count", with_result(reads(20, 1000), 3, "error"), S{}},
      {"ERROR is not a failure", with_result(reads(20, 1000), 3, "ERROR"), S{"burst_read@19000" + burst20}},
      {"Read is not sensitive", [] { auto r = reads(20, 1000); r[0].action = "Read"; return r; }(), S{}},
      {"two agents",
       join(reads(20, 1000), reads(20, 1000, kB, kNoon + 1)),
       S{"burst_read@19001: agent " + kB.to_string() + " performed 20 sensitive reads within 300 seconds",
         "burst_read@19000" + burst20}},
      {"deletes of two agents together",
       std::vector<Row>{{kNoon, "delete"}, {kNoon + 1, "delete"}, {kNoon + 2, "delete"}, {kNoon + 3, "delete"},
                        {kNoon + 4, "recover", kB}, {kNoon + 5, "recover", kB}, {kNoon + 6, "purge", kB},
                        {kNoon + 7, "recover", kB}},
       S{"burst_delete@7: 8 delete/recover/purge actions within 300 seconds"}},
      {"off hours at the edges",
       std::vector<Row>{{kMidnight + 8 * 3'600'000 - 1}, {kMidnight + 8 * 3'600'000},
                        {kMidnight + 20 * 3'600'000 - 1}, {kMidnight + 20 * 3'600'000},
                        {kMidnight + 20 * 3'600'000 + 1, "read", kA, "error"}},
       S{"off_hours_access@28800000: sensitive access occurred at 20:00 UTC (outside 08:00-20:00)",
         "off_hours_access@-14400001: sensitive access occurred at 07:00 UTC (outside 08:00-20:00)"}},
      {"first access in the window, even failed and not sensitive",
       std::vector<Row>{{kNoon, "update", kA, "error", kEntry}, {kNoon + 5, "read", kA, "ok", kEntry}},
       S{"first_time_entry_access@0: agent accessed an entry it had never accessed before"}},
      {"first access before the window", std::vector<Row>{{kMidnight - 1, "read", kA, "ok", kEntry},
                                                          {kNoon, "read", kA, "ok", kEntry}},
       S{}},
      {"max 2 keeps the two newest",
       std::vector<Row>{{kMidnight + 1}, {kMidnight + 2}, {kMidnight + 3}, {kMidnight + 4}, {kMidnight + 5}},
       S{"off_hours_access@-43199995: sensitive access occurred at 00:00 UTC (outside 08:00-20:00)",
         "off_hours_access@-43199996: sensitive access occurred at 00:00 UTC (outside 08:00-20:00)"},
       2},
      {"max 0", reads(20, 1000), S{}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing whole vectors also fixes the order, newest alert first, and fails on any extra
    // alert.
    EXPECT_EQ(alerts_for(c.rows, c.max_alerts), c.want);
  }
}

TEST(Anomalies, AnEmptyWindowReadsNoTable) {
  VaultDb db = must(VaultDb::open_in_memory(store::test::key_of(5)));
  // Without the table any query on it fails, so an empty result shows that none was made.
  must_ok(db.execute_batch("DROP TABLE agent_audit_log"));
  AnomalyThresholds t;
  t.since_ms = 1000;
  t.until_ms = 999;
  EXPECT_TRUE(must(detect_anomalies(db, t)).empty());
  // Both ends belong to the window: equal bounds still cover one millisecond, so the query runs
  // and hits the dropped table.
  t.until_ms = 1000;
  Result<std::vector<AuditAnomaly>> r = detect_anomalies(db, t);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Database);
}

TEST(Anomalies, JsonFormNullsAbsentIds) {
  const AuditAnomaly a{"burst_delete", "high", "m", 5, std::nullopt, kEntry, std::nullopt};
  EXPECT_EQ(must(anomaly_to_json(a)),
            R"({"code":"burst_delete","severity":"high","message":"m","timestamp":5,"agent_id":null,)"
            R"("entry_id":"11111111-2222-4333-8444-555555555555","event_id":null})");
}

}  // namespace
}  // namespace vault_core::agent::anomaly
