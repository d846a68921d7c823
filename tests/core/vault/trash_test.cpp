/*
 * Deletes, lists, recovers and purges entries through vault_ and checks what each step leaves in
 * the entry row, the operation log and the audit log. Time is the fixture's manual clock: advance
 * also lets idle time pass, while set_wall_ms moves only the date, so a tombstone that is aged and
 * then recovered needs the latter. Ages count from the row's deleted_at, and the purge is handed
 * the same limits, kP and kE. Emptied and undated tombstones are made with direct SQL.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/vault/entries_fixture.hpp"

namespace vault_core::entries_test {
namespace {

using crdt::OpType;
using Trash = VaultFixture;

// 30 and 60 days in milliseconds: 30 * 86'400'000 = 2'592'000'000, and twice that. The
// static_assert ties the vault's own limits to these literals, so changing a limit stops the build
// here instead of silently moving the boundaries under test. kE does not fit in 32 bits.
constexpr std::uint64_t kP = 2'592'000'000;
constexpr std::uint64_t kE = 5'184'000'000;
static_assert(kTrashPhase1Ms == kP && kTrashExpiryMs == kE);

// Literals on purpose: a change to the agent or session id stored for local changes then shows up
// as a failure.
const std::string kLocalAgent = "11111111-1111-1111-1111-111111111111";
const std::string kLocalSession = "22222222-2222-2222-2222-222222222222";

// Folds success and failure into one string, so that a single table column can hold either
// outcome.
std::string refusal(const Status& s) { return s.ok() ? "ok" : s.error().message(); }

// Checks one delete-lifecycle row against the fixed values of the local user.
void expect_lifecycle_row(const agent::audit_log::AuditEntry& a, const std::string& action,
                          const std::optional<codec::Uuid>& entry, const std::optional<std::string>& detail,
                          const Vault& vault, std::uint64_t now) {
  EXPECT_EQ(a.action, action);
  EXPECT_EQ(a.agent_id.to_string(), kLocalAgent);
  EXPECT_EQ(a.session_id.to_string(), kLocalSession);
  EXPECT_EQ(a.entry_id, entry);
  EXPECT_FALSE(a.fields_accessed.has_value());
  // The detail text is stored in the purpose column; a delete has none, so it passes nullopt.
  EXPECT_EQ(a.purpose, detail);
  EXPECT_EQ(a.approval_method, "local_user");
  EXPECT_EQ(a.approved_by, "local_owner");
  EXPECT_EQ(a.result, "ok");
  EXPECT_EQ(a.process_info, "source_device=" + vault.device_id().to_string());
  EXPECT_FALSE(a.ip_source.has_value());
  EXPECT_EQ(a.timestamp, now);
  // Holds for the first row of a log too, as the delete and purge tests check audit[0] with it.
  EXPECT_TRUE(a.prev_hash.has_value());
}

TEST_F(Trash, DeleteKeepsContentTakesTheDeleteStampAndWritesOneDeleteOperation) {
  const codec::Uuid id = new_entry();
  const EntryRow before = *row(id);
  // Separates the delete from the creation at kT0; otherwise deleted_at could hold the creation
  // time and still pass.
  clock_.advance(std::chrono::milliseconds(7));
  must_ok(vault_.delete_entry(id));

  const EntryRow after = *row(id);
  const auto ops = ops_of(id);
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[1].op_type, OpType::Delete);
  EXPECT_TRUE(ops[1].encrypted_delta.empty());
  EXPECT_FALSE(ops[1].field_key.has_value());
  EXPECT_TRUE(ops[1].verify(vault_.signing_key().public_key()).ok());
  EXPECT_EQ(after.deleted, 1);
  // The row must carry the wall time of the operation's own stamp, so that row and log agree on
  // when the entry was deleted.
  EXPECT_EQ(after.deleted_at, static_cast<std::int64_t>(ops[1].hlc.wall_time));
  EXPECT_EQ(after.deleted_at, static_cast<std::int64_t>(kT0 + 7));
  EXPECT_EQ(after.blob, before.blob);
  EXPECT_EQ(after.stamp, ops[1].hlc);  // replicas order a tombstone by its Delete
  EXPECT_GT(after.stamp, before.stamp);

  const auto audit = audit_rows();
  ASSERT_EQ(audit.size(), 1u);
  expect_lifecycle_row(audit[0], "delete", id, std::nullopt, vault_, kT0 + 7);

  // Again: a second Delete, and the phases restart at the new time.
  clock_.set_wall_ms(clock_.wall_ms() + kP);
  must_ok(vault_.delete_entry(id));
  EXPECT_EQ(ops_of(id).size(), 3u);
  EXPECT_EQ(row(id)->deleted_at, static_cast<std::int64_t>(kT0 + 7 + kP));
  EXPECT_EQ(audit_rows().size(), 2u);
  // Counted from the first delete the age would be kP, which ordinary recovery refuses; counted
  // from the second it is 0. Success here proves the restart.
  must_ok(vault_.recover_entry(id));
}

TEST_F(Trash, DeletingAnIdWithoutARowWritesNothing) {
  const codec::Uuid missing = codec::Uuid::new_v4();
  const std::int64_t ops = op_count();
  // The cursor is compared as well as the log, since a number could be used up without an
  // operation being written.
  const std::uint64_t cursor = vault_.sequence_cursor();
  auto r = vault_.delete_entry(missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), VaultError::entry_not_found(missing));
  EXPECT_EQ(op_count(), ops);
  EXPECT_EQ(vault_.sequence_cursor(), cursor);
  EXPECT_TRUE(audit_rows().empty());
}

TEST_F(Trash, RecoveryWritesTheStoredBlobAsACreateAndRestampsTheRow) {
  const codec::Uuid id = new_entry();
  // Gives favorite and last_accessed values of their own, so that a recovery which reset them
  // would be noticed below.
  must(vault_.toggle_favorite(id));
  must_ok(vault_.record_access(id));
  const EntryRow before = *row(id);
  must_ok(vault_.delete_entry(id));
  clock_.advance(std::chrono::milliseconds(1000));
  must_ok(vault_.recover_entry(id));

  const auto ops = ops_of(id);
  // Creation, delete and recovery. The favorite toggle and the recorded access add no operation
  // for the entry.
  ASSERT_EQ(ops.size(), 3u);
  const crdt::Operation& create = ops[2];
  EXPECT_EQ(create.op_type, OpType::Create);
  EXPECT_EQ(create.encrypted_delta, before.blob);  // byte for byte, not sealed again
  EXPECT_FALSE(create.field_key.has_value());
  EXPECT_TRUE(create.verify(vault_.signing_key().public_key()).ok());

  const EntryRow after = *row(id);
  EXPECT_EQ(after.deleted, 0);
  EXPECT_FALSE(after.deleted_at.has_value());
  EXPECT_EQ(after.stamp, create.hlc);
  EXPECT_EQ(after.blob, before.blob);
  EXPECT_EQ(after.created_at, before.created_at);
  EXPECT_EQ(after.favorite, before.favorite);
  EXPECT_EQ(after.last_accessed, before.last_accessed);
  EXPECT_TRUE(must(vault_.read_entry(id)).has_value());

  const auto audit = audit_rows();
  ASSERT_EQ(audit.size(), 2u);
  expect_lifecycle_row(audit[1], "recover", id, "mode=phase1;advanced=false", vault_, kT0 + 1000);
}

// One tombstone per use, all deleted at the same instant, looked at `offset` ms later.
struct WindowCase {
  std::uint64_t offset;
  bool phase1_listed;     // listed without phase 2; ordinary recovery works
  bool phase2_listed;     // listed with phase 2; advanced recovery works
  const char* ordinary;   // message of the ordinary recovery ("ok" when it works)
  const char* advanced;   // message of the advanced recovery
  // Read only after a successful recovery, so the expired cases leave it empty.
  const char* phase;      // recovery detail's mode
  bool purged;            // removed by the purge with the command layer's values
  bool candidate;         // counted as a phase-2 candidate by it
};

constexpr const char* kWindow =
    "invalid header: entry is in advanced-recovery window (30-60 days); use advanced recover";
constexpr const char* kExpired = "invalid header: entry tombstone expired and cannot be recovered";

// Each WindowCase runs on a fresh fixture, so no case sees tombstones of another.
class TrashWindows : public VaultFixture, public ::testing::WithParamInterface<WindowCase> {};

// A successful recovery uses up its tombstone, so ordinary and advanced recovery each get one of
// their own, and the third stays untouched for the purge.
TEST_P(TrashWindows, RecoveryListingAndPurgeFollowTheAge) {
  const WindowCase& c = GetParam();
  const codec::Uuid listed = new_entry();
  const codec::Uuid ordinary = new_entry();
  const codec::Uuid advanced = new_entry();
  for (const auto& id : {listed, ordinary, advanced}) must_ok(vault_.delete_entry(id));
  const std::int64_t deleted_at = *row(listed)->deleted_at;
  // Only the wall time may jump here. Moving the clock with advance would exceed the idle timeout,
  // and both recoveries would answer auto_locked instead of the outcome in the table.
  clock_.set_wall_ms(static_cast<std::uint64_t>(deleted_at) + c.offset);
  const std::uint64_t now = clock_.wall_ms();

  const auto phase1 = must(vault_.list_deleted_entries_with_phase(false));
  const auto both = must(vault_.list_deleted_entries_with_phase(true));
  EXPECT_EQ(phase1.size(), c.phase1_listed ? 3u : 0u);
  ASSERT_EQ(both.size(), c.phase2_listed ? 3u : 0u);
  for (const DeletedEntry& d : both) {
    EXPECT_EQ(d.deleted_at, deleted_at);
    EXPECT_EQ(d.in_phase2, c.phase2_listed && !c.phase1_listed);
  }

  // Running expectations: raised by one only when a recovery succeeds, so a refused one must leave
  // both logs as they were.
  std::size_t audits = audit_rows().size();
  std::int64_t ops = op_count();
  const Status ord = vault_.recover_entry(ordinary);
  EXPECT_EQ(refusal(ord), c.ordinary);
  if (ord.ok()) {
    expect_lifecycle_row(audit_rows().back(), "recover", ordinary, std::string("mode=") + c.phase + ";advanced=false",
                         vault_, now);
    ++audits;
    ++ops;
  }
  EXPECT_EQ(audit_rows().size(), audits);
  EXPECT_EQ(op_count(), ops);

  // The detail's mode tells the age and its advanced flag tells which call was made, so advanced
  // recovery of a fresh tombstone gives "mode=phase1;advanced=true".
  const Status adv = vault_.recover_entry_advanced(advanced);
  EXPECT_EQ(refusal(adv), c.advanced);
  if (adv.ok()) {
    expect_lifecycle_row(audit_rows().back(), "recover", advanced, std::string("mode=") + c.phase + ";advanced=true",
                         vault_, now);
    ++audits;
    ++ops;
  }
  EXPECT_EQ(audit_rows().size(), audits);
  EXPECT_EQ(op_count(), ops);

  // The listed tombstone plus one for each refused recovery. At kP + 1 only the ordinary one is
  // refused, so 1 + 1 + 0 = 2 candidates; at kE + 1 both are, so 3 are removed.
  const std::uint64_t left = 1 + (ord.ok() ? 0 : 1) + (adv.ok() ? 0 : 1);
  const PurgeResult purged = must(vault_.purge_tombstones(kP, kE));
  EXPECT_EQ(purged.removed, c.purged ? left : 0u);
  EXPECT_EQ(purged.phase2_candidates, c.candidate ? left : 0u);
  EXPECT_EQ(row(listed).has_value(), !c.purged);
  EXPECT_EQ(op_count(), ops);  // purging writes no operation, nor removes any
  const std::string detail = "phase2_candidates=" + std::to_string(purged.phase2_candidates) +
                             ";permanent=" + std::to_string(purged.removed);
  expect_lifecycle_row(audit_rows().back(), "purge", std::nullopt, detail, vault_, now);
}

// Each limit is tried one millisecond below, on it and one above, because recovery switches at the
// limit and the purge only after it. Test names come from the offset, such as age_2592000000, so
// offsets must stay distinct.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, TrashWindows,
    ::testing::Values(
        WindowCase{0, true, true, "ok", "ok", "phase1", false, false},
        WindowCase{kP - 1, true, true, "ok", "ok", "phase1", false, false},
        // At exactly 30 days the tombstone is in phase 2, though the purge's strict cutoff does
        // not count it yet.
        WindowCase{kP, false, true, kWindow, "ok", "phase2", false, false},
        WindowCase{kP + 1, false, true, kWindow, "ok", "phase2", false, true},
        WindowCase{kE - 1, false, true, kWindow, "ok", "phase2", false, true},
        // Expired at exactly 60 days, yet kept (and counted) until it is older than that.
        WindowCase{kE, false, false, kExpired, kExpired, "", false, true},
        WindowCase{kE + 1, false, false, kExpired, kExpired, "", true, false}),
    [](const ::testing::TestParamInfo<WindowCase>& param_info) { return "age_" + std::to_string(param_info.param.offset); });

TEST_F(Trash, RecoveryRefusalsWriteNothing) {
  const codec::Uuid live = new_entry();
  const codec::Uuid purged = new_entry();
  const codec::Uuid missing = codec::Uuid::new_v4();
  must_ok(vault_.delete_entry(purged));
  // Leaves a deleted row without content, which recovery must tell apart from both a live entry
  // and an unknown id.
  exec("UPDATE entries SET encrypted_blob = x'' WHERE id = '" + purged.to_string() + "'");
  const std::int64_t ops = op_count();
  const std::size_t audits = audit_rows().size();
  const std::uint64_t cursor = vault_.sequence_cursor();

  // Both recovery calls must give the same refusals, so the checks run once for each.
  for (bool adv : {false, true}) {
    auto rec = [&](const codec::Uuid& id) { return adv ? vault_.recover_entry_advanced(id) : vault_.recover_entry(id); };
    EXPECT_EQ(refusal(rec(live)), "invalid header: entry is not deleted");
    EXPECT_EQ(refusal(rec(purged)), "invalid header: entry data has been purged, cannot recover");
    auto r = rec(missing);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), VaultError::entry_not_found(missing));
  }
  EXPECT_EQ(op_count(), ops);
  EXPECT_EQ(audit_rows().size(), audits);
  EXPECT_EQ(vault_.sequence_cursor(), cursor);

  // The emptied tombstone is never listed, and goes once it is past the retention.
  EXPECT_TRUE(must(vault_.list_deleted_entries_with_phase(true)).empty());
  // The age becomes kE + 1, just past the strict cutoff. This also exceeds the idle timeout, which
  // does not matter as only the unguarded purge follows.
  clock_.advance(std::chrono::milliseconds(kE + 1));
  EXPECT_EQ(must(vault_.purge_tombstones(kP, kE)).removed, 1u);
  EXPECT_FALSE(row(purged).has_value());
}

TEST_F(Trash, ATombstoneWithoutDeletionTimeIsSkippedWithAWarning) {
  const codec::Uuid broken = new_entry();
  const codec::Uuid zero = new_entry();
  const codec::Uuid fine = new_entry();
  for (const auto& id : {broken, zero, fine}) must_ok(vault_.delete_entry(id));
  exec("UPDATE entries SET deleted_at = NULL WHERE id = '" + broken.to_string() + "'");
  exec("UPDATE entries SET deleted_at = 0 WHERE id = '" + zero.to_string() + "'");

  ::testing::internal::CaptureStderr();
  const auto listed = must(vault_.list_deleted_entries_with_phase(true));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].entry_id, fine);
  // The comparison is with the whole output, so the tombstone dated 0 must be left out without a
  // warning of its own.
  EXPECT_EQ(err, "trash listing warning: entry " + broken.to_string() + " has no deletion time; skipped\n");

  // Without a positive deletion time a tombstone counts as expired and is never purged.
  EXPECT_EQ(refusal(vault_.recover_entry_advanced(broken)), kExpired);
  EXPECT_EQ(refusal(vault_.recover_entry_advanced(zero)), kExpired);
  clock_.advance(std::chrono::milliseconds(kE + 1));
  // Only the dated tombstone goes. Were 0 taken as a real time, that row would be far older than
  // kE and be removed too.
  EXPECT_EQ(must(vault_.purge_tombstones(kP, kE)).removed, 1u);
  EXPECT_TRUE(row(broken).has_value());
  EXPECT_TRUE(row(zero).has_value());
}

TEST_F(Trash, PurgingAnEmptyTrashStillRecordsIt) {
  // A live entry, so that the purge has a row it must not count.
  new_entry();
  const PurgeResult r = must(vault_.purge_tombstones(kP, kE));
  EXPECT_EQ(r.phase2_candidates, 0u);
  EXPECT_EQ(r.removed, 0u);
  const auto audit = audit_rows();
  ASSERT_EQ(audit.size(), 1u);
  expect_lifecycle_row(audit[0], "purge", std::nullopt, "phase2_candidates=0;permanent=0", vault_, kT0);
}

TEST_F(Trash, AFailedAuditWriteDoesNotFailTheChange) {
  const codec::Uuid id = new_entry();
  // Makes every insert into the audit table fail. Being TEMP, the trigger belongs to its
  // connection and leaves the schema on disk alone.
  exec("CREATE TEMP TRIGGER no_audit BEFORE INSERT ON agent_audit_log BEGIN SELECT RAISE(ABORT, 'no'); END");
  must_ok(vault_.delete_entry(id));
  EXPECT_EQ(row(id)->deleted, 1);
  must_ok(vault_.recover_entry(id));
  EXPECT_TRUE(vault_.purge_tombstones(kP, kE).ok());
  exec("DROP TRIGGER no_audit");
  // Shows that the trigger did fire: three audited changes succeeded and none left a row.
  EXPECT_TRUE(audit_rows().empty());
}

TEST_F(Trash, DeleteAndRecoveryLockAfterTheIdleTimeout) {
  const codec::Uuid live = new_entry();
  const codec::Uuid gone = new_entry();
  must_ok(vault_.delete_entry(gone));
  // One millisecond over the timeout, since exactly 300 seconds of idling is still allowed.
  clock_.advance(std::chrono::seconds(300) + std::chrono::milliseconds(1));
  const std::int64_t ops = op_count();
  EXPECT_EQ(vault_.delete_entry(live).error(), VaultError::auto_locked());
  EXPECT_EQ(vault_.recover_entry(gone).error(), VaultError::auto_locked());
  EXPECT_EQ(vault_.recover_entry_advanced(gone).error(), VaultError::auto_locked());
  EXPECT_EQ(op_count(), ops);
  EXPECT_EQ(row(live)->deleted, 0);
  // Listing and purging are not guarded.
  EXPECT_EQ(must(vault_.list_deleted_entries_with_phase(false)).size(), 1u);
  EXPECT_TRUE(vault_.purge_tombstones(kP, kE).ok());
  // Still locked: the listing and the purge did not count as activity.
  EXPECT_EQ(vault_.recover_entry(gone).error(), VaultError::auto_locked());
}

}  // namespace
}  // namespace vault_core::entries_test
