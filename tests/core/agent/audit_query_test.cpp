/*
 * Checks filtered reads of the audit log, the CSV and JSON exports, and the query plans of two
 * statements. The query tests append rows through the real writer at chosen times into an
 * in-memory database and recognise them by timestamp. The export tests need no database: they
 * build entries by hand and compare the exact text.
 */
#include "core/agent/audit_query.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "core/agent/audit_sql.hpp"
#include "core/store/store_fixture.hpp"

namespace vault_core::agent::audit_log {
namespace {

using store::VaultDb;
using store::test::must;

const Uuid kQueryAgent = *Uuid::parse("7d444840-9dc0-41d1-b245-5ffdce74fad2");
const Uuid kQueryOther = *Uuid::parse("8e555951-0ed1-42e2-8356-6aaedf85ab03");
const Uuid kQuerySession = *Uuid::parse("3b241101-e2bb-4255-8caf-4136c566a962");
const Uuid kQueryEntry = *Uuid::parse("11111111-2222-4333-8444-555555555555");

// An in-memory log with rows at the given times, each appended through the real writer.
class AuditQueryTest : public ::testing::Test {
 protected:
  // Each row gets its own clock, so its timestamp is exactly the value given.
  void add(std::uint64_t at, const Uuid& agent, std::optional<Uuid> entry = std::nullopt) {
    ManualClock clock(at);
    must(record_access_with_source(db_, agent, kQuerySession, "read", entry, std::nullopt, std::nullopt, std::nullopt,
                                   std::nullopt, "ok", std::nullopt, std::nullopt, clock));
  }
  // Reduces a result to its timestamps, in the order returned. Rows can be told apart only if a
  // test adds each time once.
  std::vector<std::uint64_t> times(const AuditQuery& q) {
    std::vector<std::uint64_t> out;
    for (const AuditEntry& e : must(query_filtered(db_, q))) out.push_back(e.timestamp);
    return out;
  }
  // GoogleTest builds a new fixture object for each test, so every test starts with its own empty
  // log.
  VaultDb db_ = must(VaultDb::open_in_memory(store::test::key_of(4)));
};

TEST_F(AuditQueryTest, FiltersBoundsAndLimit) {
  add(100, kQueryAgent);
  add(200, kQueryAgent, kQueryEntry);
  add(300, kQueryOther, kQueryEntry);
  add(400, kQueryAgent);
  add(500, kQueryOther);
  using T = std::vector<std::uint64_t>;
  // Too large for SQLite's signed 64-bit integers. Reinterpreted bit for bit it would be -1, an
  // upper bound that none of these rows meets, yet the case using it expects all five rows.
  const std::uint64_t big = UINT64_MAX;
  const struct {
    const char* name;
    // Filled by position: lower time bound, upper time bound, limit, agent, entry. Both bounds are
    // inclusive and an empty optional means no filter.
    AuditQuery q;
    T want;
  } cases[] = {
      {"limit 3 gives the newest three", {std::nullopt, std::nullopt, 3, std::nullopt, std::nullopt}, T{500, 400, 300}},
      {"bounds equal to row times include them", {200, 400, 10, std::nullopt, std::nullopt}, T{400, 300, 200}},
      {"agent", {std::nullopt, std::nullopt, 10, kQueryAgent, std::nullopt}, T{400, 200, 100}},
      {"agent and entry", {std::nullopt, std::nullopt, 10, kQueryAgent, kQueryEntry}, T{200}},
      {"agent without rows", {std::nullopt, std::nullopt, 10, kQuerySession, std::nullopt}, T{}},
      {"limit beyond the signed range",
       {std::nullopt, big, big, std::nullopt, std::nullopt},
       T{500, 400, 300, 200, 100}},
      {"limit 0", {std::nullopt, std::nullopt, 0, std::nullopt, std::nullopt}, T{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Vector equality checks the order as well, newest first.
    EXPECT_EQ(times(c.q), c.want);
  }
}

// Sets the five required fields and leaves the optional ones empty, so each export test adds only
// what it is about.
AuditEntry entry_with(std::string action) {
  AuditEntry e;
  e.id = *Uuid::parse("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa");
  e.timestamp = 1700000000123;
  e.agent_id = kQueryAgent;
  e.session_id = kQuerySession;
  e.action = std::move(action);
  return e;
}

TEST(AuditExport, CsvQuotesNeutralisesAndKeepsEmptyCells) {
  EXPECT_EQ(must(export_entries({}, true)),
            "id,timestamp,agent_id,session_id,action,entry_id,fields_accessed,purpose,approval_method,approved_by,"
            "result,process_info,ip_source,prev_hash\n");
  // The header's length with its newline. The test below cuts it off with substr(141), so a
  // changed column name means changing both numbers.
  EXPECT_EQ(must(export_entries({}, true)).size(), 141u);

  // A comma or a quote forces quoting, and inner quotes are doubled. The line break in purpose
  // below also forces quotes and is kept as it is.
  AuditEntry full = entry_with("say \"hi\",now");
  full.entry_id = kQueryEntry;
  full.purpose = "line one\nline two";
  // A semicolon or an apostrophe inside the text needs no quoting, so this cell must come out
  // unchanged.
  full.result = "a;b'c";
  // Spreadsheets may run a cell that starts with = as a formula, so the export puts an apostrophe
  // in front. The cells starting with -, @ and a tab below get the same prefix.
  full.approved_by = "=cmd|' /C calc'!A0";
  full.process_info = "-2+3";
  full.prev_hash = std::vector<std::uint8_t>(32, 0xab);
  AuditEntry bare = entry_with("@sum");
  bare.ip_source = "\tx";
  std::string hex64;
  // Each byte becomes two hex digits, so 32 bytes give 64 characters.
  for (int i = 0; i < 32; ++i) hex64 += "ab";
  const std::string doc = must(export_entries({full, bare}, true));
  const std::string lines = doc.substr(141);
  EXPECT_EQ(lines,
            "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa,1700000000123,7d444840-9dc0-41d1-b245-5ffdce74fad2,"
            "3b241101-e2bb-4255-8caf-4136c566a962,\"say \"\"hi\"\",now\",11111111-2222-4333-8444-555555555555,,"
            "\"line one\nline two\",,'=cmd|' /C calc'!A0,a;b'c,'-2+3,," +
                hex64 +
                "\n"
                "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa,1700000000123,7d444840-9dc0-41d1-b245-5ffdce74fad2,"
                "3b241101-e2bb-4255-8caf-4136c566a962,'@sum,,,,,,,,'\tx,\n");
  // The apostrophe belongs to CSV only; JSON must carry the value as stored.
  EXPECT_NE(must(export_entries({full}, false)).find("\"approved_by\": \"=cmd"), std::string::npos)
      << "the JSON export is unchanged";
}

TEST(AuditExport, JsonIsPrettyWithNullsAndHex) {
  EXPECT_EQ(must(export_entries({}, false)), "[]");
  AuditEntry empty_hash = entry_with("get");
  // A present but empty hash exports as an empty string, while an absent one exports as null, so
  // the two stay distinguishable.
  empty_hash.prev_hash = std::vector<std::uint8_t>{};
  AuditEntry no_hash = entry_with("get");
  no_hash.prev_hash.reset();
  no_hash.entry_id = kQueryEntry;
  no_hash.purpose = "p";
  // Two-space indent, every key present, and no newline after the closing bracket. The hash is a
  // hex string here, unlike the number array of audit_entry_to_json.
  EXPECT_EQ(must(export_entries({empty_hash, no_hash}, false)),
            "[\n"
            "  {\n"
            "    \"id\": \"aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa\",\n"
            "    \"timestamp\": 1700000000123,\n"
            "    \"agent_id\": \"7d444840-9dc0-41d1-b245-5ffdce74fad2\",\n"
            "    \"session_id\": \"3b241101-e2bb-4255-8caf-4136c566a962\",\n"
            "    \"action\": \"get\",\n"
            "    \"entry_id\": null,\n"
            "    \"fields_accessed\": null,\n"
            "    \"purpose\": null,\n"
            "    \"approval_method\": null,\n"
            "    \"approved_by\": null,\n"
            "    \"result\": null,\n"
            "    \"process_info\": null,\n"
            "    \"ip_source\": null,\n"
            "    \"prev_hash\": \"\"\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa\",\n"
            "    \"timestamp\": 1700000000123,\n"
            "    \"agent_id\": \"7d444840-9dc0-41d1-b245-5ffdce74fad2\",\n"
            "    \"session_id\": \"3b241101-e2bb-4255-8caf-4136c566a962\",\n"
            "    \"action\": \"get\",\n"
            "    \"entry_id\": \"11111111-2222-4333-8444-555555555555\",\n"
            "    \"fields_accessed\": null,\n"
            "    \"purpose\": \"p\",\n"
            "    \"approval_method\": null,\n"
            "    \"approved_by\": null,\n"
            "    \"result\": null,\n"
            "    \"process_info\": null,\n"
            "    \"ip_source\": null,\n"
            "    \"prev_hash\": null\n"
            "  }\n"
            "]");
}

// The alerts run both statements every 15 s over a log that only grows: the window along the time
// index, stopping at its limit; the first accesses in index order. Neither sorts the log.
TEST_F(AuditQueryTest, TheAlertStatementsWalkIndexesWithoutSorting) {
  const struct {
    std::string_view statement;
    std::string_view expected;
  } cases[] = {
      {audit_sql::kFilteredQuery, "SCAN agent_audit_log USING INDEX idx_audit_timestamp"},
      {audit_sql::kFirstAccess, "SCAN agent_audit_log USING COVERING INDEX idx_audit_agent_entry"},
  };
  for (const auto& c : cases) {
    // EXPLAIN QUERY PLAN returns the plan without running the statement, and its fourth column,
    // index 3, holds the readable step.
    auto s = must(db_.prepare("EXPLAIN QUERY PLAN " + std::string(c.statement)));
    std::string plan;
    while (must(s.step())) plan += must(s.column_text(3)) + "\n";
    // Puts the whole plan into the failure message, as a mismatch is hard to understand without
    // it.
    SCOPED_TRACE(plan);
    EXPECT_NE(plan.find(c.expected), std::string::npos);
    // SQLite reports a separate sorting step as USE TEMP B-TREE, so its absence means the index
    // already supplies the order.
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos);
  }
}

}  // namespace
}  // namespace vault_core::agent::audit_log
