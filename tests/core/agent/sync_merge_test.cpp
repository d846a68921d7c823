/*
 * Checks how devices exchange audit rows and approval records: one side exports, the other merges,
 * and the tests compare what the receiver then holds. Audit rows go into an in-memory database,
 * where a merge inserts the ids it lacks, links them onto the end of the local hash chain and
 * undoes the whole batch on failure. Approval records lie below a temporary directory, where a
 * merge weighs a received record against the stored one and keeps what it wrote before a failure.
 * Both merges return how many records they wrote, so repeating one must give zero.
 */
#include "core/agent/sync_merge.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/store/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vault_core::agent {
namespace {

using audit_log::AuditEntry;
using codec::Uuid;
using store::Statement;
using store::VaultDb;
using store::test::must;
using store::test::must_ok;

const Uuid kAgent = *Uuid::parse("7d444840-9dc0-41d1-b245-5ffdce74fad2");

// Puts n in the first byte, so ids sort by n and a test can read n back from there. Bytes 6 and 8
// carry the version 4 and variant bits of a well-formed UUID. The cast keeps eight bits, so n must
// stay within 0 to 255 for ids to be distinct.
Uuid id_n(int n) {
  Uuid u{};
  u.bytes[0] = static_cast<std::uint8_t>(n);
  u.bytes[6] = 0x40;
  u.bytes[8] = 0x80;
  return u;
}

// Agent, session and action are the same in each row, so between two rows only the id and the time
// can change the entry hash.
AuditEntry row(int n, std::uint64_t at) {
  AuditEntry e;
  e.id = id_n(n);
  e.timestamp = at;
  e.agent_id = kAgent;
  e.session_id = kAgent;
  e.action = "read";
  e.prev_hash = std::vector<std::uint8_t>(32, 0xee);  // the sender's value, never stored
  return e;
}

class AuditSyncTest : public ::testing::Test {
 protected:
  // Reduces an export to the n of each id_n id, in the order returned, so one comparison checks
  // both which rows came out and their order.
  std::vector<int> exported(std::uint64_t limit) {
    std::vector<int> out;
    for (const AuditEntry& e : must(audit_log::export_entries_for_sync(db_, limit))) out.push_back(e.id.bytes[0]);
    return out;
  }
  std::int64_t count() { return store::test::query_i64(db_, "SELECT COUNT(*) FROM agent_audit_log"); }
  // Reads the stored chain value of one row as raw bytes. The expectation on step() reports an id
  // that has no row, rather than leaving only a puzzling hash mismatch.
  std::vector<std::uint8_t> hash_of(const Uuid& id) {
    Statement s = must(db_.prepare("SELECT prev_hash FROM agent_audit_log WHERE id = ?1"));
    must_ok(s.bind_text(1, id.to_string()));
    EXPECT_TRUE(must(s.step()));
    return must(s.column_blob(0));
  }
  VaultDb db_ = must(VaultDb::open_in_memory(store::test::key_of(6)));
};

TEST_F(AuditSyncTest, ExportGivesTheNewestRowsOldestFirst) {
  EXPECT_TRUE(exported(0).empty());
  // The three rows at time 10 arrive as 5, 3, 4, so the order 3, 4, 5 in the export can come only
  // from sorting on the id within one timestamp.
  EXPECT_EQ(must(audit_log::merge_entries_from_sync(db_, {row(5, 10), row(3, 10), row(4, 10), row(1, 30), row(2, 20)})),
            5u);
  EXPECT_EQ(exported(100), (std::vector<int>{3, 4, 5, 2, 1}));
  // A limit above the signed 64-bit range must still give the whole log and not wrap into some
  // smaller number.
  EXPECT_EQ(exported(UINT64_MAX), (std::vector<int>{3, 4, 5, 2, 1}));
  // With room for four of five rows, the newest are taken first: 1 at time 30, 2 at 20, then 5 and
  // 4 at 10. Row 3 falls out, and the rest is turned round to run oldest first.
  EXPECT_EQ(exported(4), (std::vector<int>{4, 5, 2, 1})) << "the cut drops the smallest ids of the oldest time";
}

TEST_F(AuditSyncTest, MergeInsertsNewIdsOnceAndChainsAfterTheLocalEnd) {
  EXPECT_EQ(must(audit_log::merge_entries_from_sync(db_, {})), 0u);
  ManualClock clock(5000);
  const audit_log::RecordedAccess local = must(audit_log::record_access_with_source(
      db_, kAgent, kAgent, "get", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "ok",
      std::nullopt, std::nullopt, clock));

  // The batch is out of time order and holds row 1 twice. The merge must sort it and count the
  // duplicate once, giving 2; merging it again finds both ids present and gives 0. With the local
  // row that makes three.
  const std::vector<AuditEntry> batch = {row(2, 200), row(1, 100), row(1, 100)};
  EXPECT_EQ(must(audit_log::merge_entries_from_sync(db_, batch)), 2u);
  EXPECT_EQ(must(audit_log::merge_entries_from_sync(db_, batch)), 0u);
  EXPECT_EQ(count(), 3);

  // Older than the local row, yet chained after it, in (timestamp, id) order.
  const audit_log::EntryHash h1 = audit_log::compute_entry_hash(local.hash, id_n(1), 100, kAgent, "read");
  // A row's prev_hash column is expected to hold a hash over the preceding row's hash and this
  // row's own id, time, agent and action. So h2 builds on h1, and h1 on the local row's hash,
  // while the 0xee bytes set by row() play no part.
  const audit_log::EntryHash h2 = audit_log::compute_entry_hash(h1, id_n(2), 200, kAgent, "read");
  EXPECT_EQ(hash_of(id_n(1)), std::vector<std::uint8_t>(h1.begin(), h1.end()));
  EXPECT_EQ(hash_of(id_n(2)), std::vector<std::uint8_t>(h2.begin(), h2.end()));
}

TEST_F(AuditSyncTest, AnEmptyLogOrANullEndStartsANewChain) {
  must_ok(db_.execute_batch(
      "INSERT INTO agent_audit_log (id, timestamp, agent_id, session_id, action, prev_hash) "
      "VALUES ('x', 1, 'a', 's', 'get', NULL)"));
  // The row already in the log has a NULL hash, so there is nothing to link to, and the new row
  // must be hashed as the first of a chain, with no predecessor.
  EXPECT_EQ(must(audit_log::merge_entries_from_sync(db_, {row(1, UINT64_MAX)})), 1u);
  const audit_log::EntryHash fresh = audit_log::compute_entry_hash(std::nullopt, id_n(1), UINT64_MAX, kAgent, "read");
  EXPECT_EQ(hash_of(id_n(1)), std::vector<std::uint8_t>(fresh.begin(), fresh.end()));
  EXPECT_EQ(must(audit_log::export_entries_for_sync(db_, 10)).back().timestamp, UINT64_MAX)
      << "a timestamp beyond the signed range is stored as the same 64 bits";
}

// The trigger refuses an insert while two rows are present, so rows 1 and 2 go in and row 3 fails.
// A final count of zero shows that the merge rolled the first two back.
TEST_F(AuditSyncTest, AFailingInsertLeavesNothingOfTheBatch) {
  must_ok(db_.execute_batch(
      "CREATE TEMP TRIGGER third BEFORE INSERT ON agent_audit_log "
      "WHEN (SELECT COUNT(*) FROM agent_audit_log) = 2 BEGIN SELECT RAISE(ABORT, 'third insert refused'); END"));
  Result<std::uint64_t> r = audit_log::merge_entries_from_sync(db_, {row(1, 1), row(2, 2), row(3, 3)});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Database);
  EXPECT_EQ(count(), 0);
}

// Builds a record for the approval tests. Leaving out decided_at gives an undecided request;
// giving it adds an Approved decision by the named approver at that time.
approval::ApprovalRecord rec(const Uuid& id, std::uint64_t created, std::uint64_t expires = 99,
                             std::optional<std::uint64_t> decided_at = std::nullopt, std::string approver = "a") {
  approval::ApprovalRecord r;
  r.request.request_id = id;
  r.request.created_at_ms = created;
  r.request.expires_at_ms = expires;
  r.request.tool_name = "t";
  r.request.operation = "o";
  if (decided_at) r.decision = approval::ApprovalDecision{approval::ApprovalDecisionKind::Approved, approver, "c", *decided_at};
  return r;
}

class ApprovalSyncTest : public ::testing::Test {
 protected:
  // The tests look for records below the temporary directory, so a bus directory inherited from
  // the environment must not apply.
  void SetUp() override { ::unsetenv("QUILLBORN_APPROVAL_BUS_DIR"); }
  testing::TempDir tmp_{"qb-approval-sync"};
  const std::filesystem::path& vault() const { return tmp_.path(); }
};

// The cases fix the ranking a merge uses. A decision beats no decision, whatever the creation
// times; between two decisions the later one wins, and at equal times the approver that ranks
// higher. Between undecided records an older one never replaces a newer one, and at equal creation
// the later expiry wins. A record equal to the stored one is not written.
TEST_F(ApprovalSyncTest, MergeTable) {
  const Uuid id = id_n(1);
  const struct {
    const char* name;
    std::optional<approval::ApprovalRecord> local;
    approval::ApprovalRecord received;
    bool written;
  } cases[] = {
      {"never seen", std::nullopt, rec(id, 5), true},
      {"undecided against decided", rec(id, 1, 99, 10), rec(id, 50), false},
      {"decided against undecided, even created earlier", rec(id, 9), rec(id, 1, 99, 10), true},
      {"both decided, received earlier", rec(id, 1, 99, 10), rec(id, 1, 99, 5, "b"), false},
      {"both decided, received later", rec(id, 1, 99, 10), rec(id, 1, 99, 20, "b"), true},
      {"both decided at one time, the received approver ranks higher", rec(id, 1, 99, 10), rec(id, 1, 99, 10, "b"),
       true},
      {"both decided at one time, the local approver ranks higher", rec(id, 1, 99, 10, "b"), rec(id, 1, 99, 10),
       false},
      {"both undecided, same creation, later expiry received", rec(id, 1, 99), rec(id, 1, 120), true},
      {"both undecided, same creation, earlier expiry received", rec(id, 1, 99), rec(id, 1, 77), false},
      {"both undecided, received older", rec(id, 5), rec(id, 1), false},
      {"identical", rec(id, 1, 99, 10), rec(id, 1, 99, 10), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one id and one vault, so a record left by the case before would stand in as
    // the local one.
    std::filesystem::remove_all(vault() / ".quillborn");
    if (c.local) must_ok(approval::write_record(vault(), *c.local));
    EXPECT_EQ(must(approval::merge_records_from_sync(vault(), {c.received})), c.written ? 1u : 0u);
    // Both arms become an optional record, so the comparison checks the whole record, and also
    // that one is present.
    EXPECT_EQ(must(approval::read_record(vault(), id)), c.written ? c.received : c.local);
  }
}

// Two devices answer one request in opposite ways, each before hearing of the other; whichever
// side merges first, both end on the same record.
TEST_F(ApprovalSyncTest, OppositeDecisionsOnTwoDevicesConverge) {
  const Uuid id = id_n(1);
  // Both answers keep the same request fields, so the merge has only the decision to choose by.
  auto answer = [&](std::uint64_t at, approval::ApprovalDecisionKind kind, std::string approver) {
    approval::ApprovalRecord r = rec(id, 1, 99, at, std::move(approver));
    r.decision->kind = kind;
    return r;
  };
  using K = approval::ApprovalDecisionKind;
  const struct {
    const char* name;
    approval::ApprovalRecord a, b;
  } cases[] = {
      {"approved first, denied later", answer(10, K::Approved, "alice"), answer(20, K::Denied, "bob")},
      {"denied first, approved later", answer(10, K::Denied, "alice"), answer(20, K::Approved, "bob")},
      {"both at one millisecond", answer(10, K::Approved, "alice"), answer(10, K::Denied, "bob")},
      {"same kind and time, other approvers", answer(10, K::Approved, "alice"), answer(10, K::Approved, "bob")},
  };
  const std::filesystem::path a = vault() / "a";
  const std::filesystem::path b = vault() / "b";
  for (const auto& c : cases) {
    for (const bool a_first : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (a_first ? ", a merges first" : ", b merges first"));
      std::filesystem::remove_all(a);
      std::filesystem::remove_all(b);
      must_ok(approval::write_record(a, c.a));
      must_ok(approval::write_record(b, c.b));
      // Both exports are taken before either merge. Taken later, the second merge would receive
      // the outcome of the first instead of the other device's own answer, and the two orders
      // would no longer be tested.
      const auto from_a = must(approval::export_records_for_sync(a));
      const auto from_b = must(approval::export_records_for_sync(b));
      if (a_first) {
        must(approval::merge_records_from_sync(a, from_b));
        must(approval::merge_records_from_sync(b, from_a));
      } else {
        must(approval::merge_records_from_sync(b, from_a));
        must(approval::merge_records_from_sync(a, from_b));
      }
      const auto on_a = must(approval::read_record(a, id));
      EXPECT_EQ(on_a, must(approval::read_record(b, id)));
      // In the cases with different times, b is the later answer and must win. At equal times the
      // test asks only that both sides agree.
      if (c.a.decision->decided_at_ms != c.b.decision->decided_at_ms) {
        EXPECT_EQ(on_a, c.b) << "the later answer";
      }
      // A further round changes nothing on either side.
      EXPECT_EQ(must(approval::merge_records_from_sync(a, must(approval::export_records_for_sync(b)))), 0u);
      EXPECT_EQ(must(approval::merge_records_from_sync(b, must(approval::export_records_for_sync(a)))), 0u);
    }
  }
}

TEST_F(ApprovalSyncTest, LaterRecordsOfOneBatchMeetWhatEarlierOnesWrote) {
  EXPECT_EQ(must(approval::merge_records_from_sync(vault(), {})), 0u);
  EXPECT_FALSE(std::filesystem::exists(vault() / ".quillborn"));
  const Uuid id = id_n(1);
  must_ok(approval::write_record(vault(), rec(id, 1)));
  // The record decided at 20 replaces the undecided one, then the record decided at 10 loses to
  // it, so the count is 1. Comparing both with the state before the batch would write twice and
  // leave "second" in place.
  EXPECT_EQ(must(approval::merge_records_from_sync(vault(), {rec(id, 1, 99, 20, "first"), rec(id, 1, 99, 10, "second")})),
            1u);
  EXPECT_EQ(must(approval::read_record(vault(), id))->decision->approver, "first");
}

TEST_F(ApprovalSyncTest, ExportIsOrderedAndAFailureKeepsEarlierWrites) {
  EXPECT_TRUE(must(approval::export_records_for_sync(vault())).empty());
  std::filesystem::create_directories(approval::record_path(vault(), id_n(3)));  // a directory: unusable
  // Unlike the audit merge, this one is not undone: records 1 and 2 precede the failing third and
  // stay.
  Result<std::uint64_t> r = approval::merge_records_from_sync(vault(), {rec(id_n(1), 7), rec(id_n(2), 3), rec(id_n(3), 5)});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  std::vector<std::uint64_t> created;
  for (const auto& x : must(approval::export_records_for_sync(vault()))) created.push_back(x.request.created_at_ms);
  // Record 2 was created at 3 and record 1 at 7, so the export follows creation time, not id. The
  // directory in place of record 3 does not make the export fail.
  EXPECT_EQ(created, (std::vector<std::uint64_t>{3, 7}));
}

}  // namespace
}  // namespace vault_core::agent
