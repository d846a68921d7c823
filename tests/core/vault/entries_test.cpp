/*
 * Drives the entry operations of a vault (create, update, read, delete, favourites, access times,
 * stale passwords) and checks what they leave behind. The tests write through vault_, then compare
 * views of one state: the decrypted content, the row in entries and the operations in op_log.
 * Stamps and sequence numbers tie these together: a logged write takes the next ones, and a write
 * that fails in the database has to leave row and log as they were. Time comes from clock_, which
 * the tests move by hand, so ages, orderings and the idle timeout are exact. The last test asks
 * SQLite for query plans instead of results.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/vault/entries_fixture.hpp"
#include "core/vault/sql.hpp"

namespace vault_core::entries_test {
namespace {

using crdt::HLC;
using crdt::OpType;
using Entries = VaultFixture;

// Creation draws two stamps: the fields share the first, and the Create operation and the row
// share the second. That gives before < field_stamp < op.hlc, with op.hlc equal to the clock
// afterwards.
TEST_F(Entries, CreateStampsFieldsOnceAndRowAndOperationWithTheNextStamp) {
  const codec::Uuid id = codec::Uuid::new_v4();
  const HLC before = vault_.clock();
  // Three pairs but two names, so two fields are stored.
  must_ok(vault_.create_entry_fields(id, fields({{"title", "mail"}, {"password", "old"}, {"password", "pw"}})));

  const EntryContent content = *must(vault_.read_entry_content(id));
  ASSERT_EQ(content.fields.size(), 2u);
  const HLC field_stamp = content.fields.at("title").hlc;
  EXPECT_GT(field_stamp, before);
  EXPECT_EQ(content.fields.at("password").hlc, field_stamp);
  EXPECT_EQ(text_of(content.fields.at("password").value), "pw");  // a repeated name keeps the later value

  const auto ops = ops_of(id);
  ASSERT_EQ(ops.size(), 1u);
  const crdt::Operation& op = ops[0];
  EXPECT_EQ(op.op_type, OpType::Create);
  EXPECT_EQ(op.seq, 2u);  // after the device's own DeviceAuth
  // A Create carries the whole entry in one delta, so it names no single field; only Updates do.
  EXPECT_FALSE(op.field_key.has_value());
  EXPECT_GT(op.hlc, field_stamp);
  EXPECT_EQ(op.hlc, vault_.clock());
  EXPECT_TRUE(op.verify(vault_.signing_key().public_key()).ok());

  const EntryRow r = *row(id);
  EXPECT_EQ(r.stamp, op.hlc);
  // The creation time is the wall part of the row's stamp, not a second reading of the clock.
  EXPECT_EQ(r.created_at, static_cast<std::int64_t>(r.stamp.wall_time));
  EXPECT_EQ(r.deleted, 0);
  EXPECT_FALSE(r.deleted_at.has_value());
  EXPECT_EQ(r.favorite, 0);
  EXPECT_FALSE(r.last_accessed.has_value());

  // Two seals of the same bytes with their own nonces.
  EXPECT_NE(op.encrypted_delta, r.blob);
  EXPECT_EQ(open_box(op.encrypted_delta), open_box(r.blob));
  // Row and operation both hold the full encoding of the content, so the entry can be rebuilt from
  // the Create alone.
  const auto expected = must(content.to_bytes());
  EXPECT_EQ(open_box(r.blob), std::vector<std::uint8_t>(expected.bytes().begin(), expected.bytes().end()));
}

// The id clash surfaces as a plain Database error. Blob, operation count and cursor are taken
// beforehand, because the proof is that none of them moved.
TEST_F(Entries, CreateWithAnIdInUseFailsAndLeavesNothingBehind) {
  const codec::Uuid id = new_entry();
  const auto blob = row(id)->blob;
  const std::int64_t ops = op_count();
  const std::uint64_t cursor = vault_.sequence_cursor();
  auto again = vault_.create_entry_fields(id, fields({{"title", "other"}}));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), ErrorKind::Database);
  EXPECT_EQ(row(id)->blob, blob);
  EXPECT_EQ(op_count(), ops);
  EXPECT_EQ(vault_.sequence_cursor(), cursor);  // never logged, so the number is not spent
}

// Each named field becomes its own Update with its own stamp, in the order given. Fields that are
// not named keep their old stamps.
TEST_F(Entries, UpdateWritesOneOperationPerFieldAndTheRowTakesTheLastStamp) {
  const codec::Uuid id = new_entry({{"title", "mail"}, {"password", "p1"}, {"notes", "keep"}});
  const HLC notes_stamp = must(vault_.read_entry_content(id))->fields.at("notes").hlc;
  const std::uint64_t cursor = vault_.sequence_cursor();

  // "title" keeps its value and is still written.
  must_ok(vault_.update_entry_fields(id, fields({{"password", "p2"}, {"title", "mail"}, {"url", "https://x"}})));

  auto ops = ops_of(id);
  // One Create from new_entry plus three Updates.
  ASSERT_EQ(ops.size(), 4u);
  ops.erase(ops.begin());  // the Create
  const EntryContent content = *must(vault_.read_entry_content(id));
  const char* names[] = {"password", "title", "url"};
  const char* values[] = {"p2", "mail", "https://x"};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(ops[i].op_type, OpType::Update);
    // The cursor is the last number spent. With DeviceAuth at 1 and the Create at 2, the three
    // Updates get 3, 4 and 5.
    EXPECT_EQ(ops[i].seq, cursor + 1 + i);
    EXPECT_EQ(ops[i].field_key, names[i]);
    if (i > 0) {
      EXPECT_GT(ops[i].hlc, ops[i - 1].hlc);
    }
    EXPECT_EQ(content.fields.at(names[i]).hlc, ops[i].hlc);
    EXPECT_EQ(text_of(content.fields.at(names[i]).value), values[i]);
    // The field name is stored twice, as a column of the operation and inside the sealed delta,
    // and the two have to agree.
    const FieldDelta delta = must(FieldDelta::from_bytes(open_box(ops[i].encrypted_delta)));
    EXPECT_EQ(delta.field_key, names[i]);
    EXPECT_EQ(text_of(delta.value), values[i]);
    EXPECT_TRUE(ops[i].verify(vault_.signing_key().public_key()).ok());
  }
  EXPECT_EQ(content.fields.at("notes").hlc, notes_stamp);
  // ops[2] is the last of the three, so the row carries the greatest of the new stamps.
  EXPECT_EQ(row(id)->stamp, ops[2].hlc);
  EXPECT_EQ(vault_.sequence_cursor(), cursor + 3);
}

TEST_F(Entries, RowStampIsTheGreatestFieldStampEvenWhenUntouched) {
  // A field stamped ahead of this device (as replication may leave it) outranks a local edit.
  const codec::Uuid id = codec::Uuid::new_v4();
  EntryContent c;
  // 1,000,000 ms is over 16 minutes ahead of the fixture's clock, so the password update below
  // gets a lower stamp than "title" already has.
  const HLC ahead{kT0 + 1'000'000, 7, codec::Uuid::new_v4()};
  c.fields["title"] = FieldValue{field_bytes("t"), ahead};
  must_ok(vault_.create_entry_content(id, c));
  must_ok(vault_.update_entry_fields(id, fields({{"password", "p"}})));
  // The row takes the maximum over all fields, not the stamp of the latest edit. Otherwise its
  // stamp would fall behind a field it contains.
  EXPECT_EQ(row(id)->stamp, ahead);
}

// A multi-field update is one transaction: a failure halfway also undoes the fields that were
// already written.
TEST_F(Entries, AFailureAtTheSecondFieldLeavesRowAndLogAsBeforeAndItsNumbersFree) {
  const codec::Uuid id = new_entry({{"a", "1"}, {"b", "2"}});
  const auto before = *row(id);
  const std::int64_t ops = op_count();
  const std::uint64_t cursor = vault_.sequence_cursor();

  // The trigger fires for "b" only, so the operation for "a" is inserted first and "c" is not
  // reached. RAISE(ABORT) undoes just the failing statement and leaves the transaction open, so
  // removing the operation for "a" is up to the vault's own rollback.
  exec("CREATE TEMP TRIGGER fail_b BEFORE INSERT ON op_log WHEN NEW.field_key = 'b' "
       "BEGIN SELECT RAISE(ABORT, 'boom'); END");
  auto failed = vault_.update_entry_fields(id, fields({{"a", "x"}, {"b", "y"}, {"c", "z"}}));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), ErrorKind::Database);
  EXPECT_NE(failed.error().message().find("boom"), std::string::npos);
  const auto after = *row(id);
  EXPECT_EQ(after.blob, before.blob);
  EXPECT_EQ(after.stamp, before.stamp);
  EXPECT_EQ(op_count(), ops);
  // A transaction left open here would take in later writes and lose them with the next rollback.
  EXPECT_FALSE(vault_.db().in_transaction());

  exec("DROP TRIGGER fail_b");
  must_ok(vault_.update_entry_fields(id, fields({{"a", "x"}})));
  const auto now = ops_of(id);
  // The failed call had used cursor + 1 for "a"; after the rollback the same number goes to the
  // next write.
  EXPECT_EQ(now.back().seq, cursor + 1);  // the log keeps no gap where the failed write was
  EXPECT_EQ(text_of(must(vault_.read_entry_content(id))->fields.at("a").value), "x");
}

// An update without fields still rewrites the row: the blob is sealed again and the stamp
// recomputed, but nothing is logged.
TEST_F(Entries, AnEmptyUpdateResealsTheRowWithoutAnOperation) {
  const codec::Uuid id = new_entry();
  const auto before = *row(id);
  const EntryContent content = *must(vault_.read_entry_content(id));
  const std::int64_t ops = op_count();
  must_ok(vault_.update_entry_fields(id, {}));
  const auto after = *row(id);
  EXPECT_EQ(op_count(), ops);
  // A new nonce changes the sealed bytes while the plaintext stays the same, which the next check
  // confirms.
  EXPECT_NE(after.blob, before.blob);
  EXPECT_EQ(open_box(after.blob), open_box(before.blob));
  EXPECT_EQ(*must(vault_.read_entry_content(id)), content);
  // The stamp comes from the fields, not from a fresh reading of the clock.
  EXPECT_EQ(after.stamp, content.latest_hlc());

  // No fields at all: the row takes the vault's clock.
  const codec::Uuid empty = codec::Uuid::new_v4();
  must_ok(vault_.create_entry_content(empty, EntryContent{}));
  must_ok(vault_.update_entry_fields(empty, {}));
  EXPECT_EQ(row(empty)->stamp, vault_.clock());
}

// An unknown id and a deleted one cannot be told apart by the caller: reads return an empty
// optional, writes fail with entry_not_found for that id.
TEST_F(Entries, MissingAndDeletedEntriesReadAsAbsent) {
  const codec::Uuid missing = codec::Uuid::new_v4();
  const codec::Uuid gone = new_entry();
  const codec::Uuid live = new_entry();
  must_ok(vault_.delete_entry(gone));
  for (const codec::Uuid& id : {missing, gone}) {
    EXPECT_FALSE(must(vault_.read_entry(id)).has_value());
    EXPECT_FALSE(must(vault_.read_entry_content(id)).has_value());
    auto update = vault_.update_entry_fields(id, fields({{"title", "x"}}));
    ASSERT_FALSE(update.ok());
    EXPECT_EQ(update.error(), VaultError::entry_not_found(id));
    auto toggle = vault_.toggle_favorite(id);
    ASSERT_FALSE(toggle.ok());
    EXPECT_EQ(toggle.error(), VaultError::entry_not_found(id));
  }
  EXPECT_EQ(must(vault_.list_entries()), std::vector<codec::Uuid>{live});

  // Access times are kept for tombstones too, but they never show up as recent.
  must_ok(vault_.record_access(gone));
  // An unknown id is no error here; there is simply no row to mark.
  must_ok(vault_.record_access(missing));
  // The clock has not been moved in this test, so the access time is exactly the start time kT0.
  EXPECT_EQ(row(gone)->last_accessed, static_cast<std::int64_t>(kT0));
  EXPECT_TRUE(must(vault_.list_recent(10)).empty());
}

TEST_F(Entries, ABlobThatDoesNotUnsealIsInvalidPassword) {
  const codec::Uuid id = new_entry();
  // There is one entry, so no WHERE is needed. Authentication of these 64 zero bytes fails, and a
  // damaged blob looks the same as a wrong key, hence the password error.
  exec("UPDATE entries SET encrypted_blob = zeroblob(64)");
  auto r = vault_.read_entry(id);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), VaultError::invalid_password());
}

// Favourites are ordered by row stamp, newest first, so what counts is when the content changed
// and not when the mark was set.
TEST_F(Entries, FavouritesToggleLocallyAndListByContentChange) {
  const codec::Uuid a = new_entry();
  // Gives b a later wall time than a, which puts b first in the list.
  clock_.advance(std::chrono::milliseconds(10));
  const codec::Uuid b = new_entry();
  const auto stamp = row(a)->stamp;
  const std::int64_t ops = op_count();

  EXPECT_TRUE(must(vault_.toggle_favorite(a)));
  EXPECT_FALSE(must(vault_.toggle_favorite(a)));
  // A NULL mark has to count as "not a favourite", so that toggling it gives true. Negating NULL
  // in SQL would give NULL again.
  exec("UPDATE entries SET favorite = NULL WHERE id = '" + b.to_string() + "'");
  EXPECT_TRUE(must(vault_.toggle_favorite(b)));
  EXPECT_EQ(must(vault_.list_favorites()), std::vector<codec::Uuid>{b});
  EXPECT_TRUE(must(vault_.toggle_favorite(a)));
  // a was marked last but still comes second, because its row stamp is 10 ms older.
  EXPECT_EQ(must(vault_.list_favorites()), (std::vector<codec::Uuid>{b, a}));

  // Marking is local: no operation, no new row stamp.
  EXPECT_EQ(op_count(), ops);
  EXPECT_EQ(row(a)->stamp, stamp);

  // Changing a's content moves it first.
  clock_.advance(std::chrono::milliseconds(10));
  must_ok(vault_.update_entry_fields(a, fields({{"notes", "n"}})));
  EXPECT_EQ(must(vault_.list_favorites()), (std::vector<codec::Uuid>{a, b}));
}

TEST_F(Entries, ListsOrderByCreationAndByLastAccess) {
  std::vector<codec::Uuid> ids;
  // Five milliseconds between entries give each its own creation time, so the expected order does
  // not rest on a tie.
  for (int i = 0; i < 3; ++i) {
    ids.push_back(new_entry());
    clock_.advance(std::chrono::milliseconds(5));
  }
  // Newest creation first.
  EXPECT_EQ(must(vault_.list_entries()), (std::vector<codec::Uuid>{ids[2], ids[1], ids[0]}));

  const std::int64_t ops = op_count();
  const auto stamp = row(ids[2])->stamp;
  // ids[2] is accessed before ids[0], so access order and creation order differ and the two lists
  // cannot be confused.
  must_ok(vault_.record_access(ids[2]));
  clock_.advance(std::chrono::milliseconds(5));
  must_ok(vault_.record_access(ids[0]));
  EXPECT_EQ(op_count(), ops);
  EXPECT_EQ(row(ids[2])->stamp, stamp);

  EXPECT_TRUE(must(vault_.list_recent(0)).empty());
  EXPECT_EQ(must(vault_.list_recent(1)), std::vector<codec::Uuid>{ids[0]});
  EXPECT_EQ(must(vault_.list_recent(10)), (std::vector<codec::Uuid>{ids[0], ids[2]}));  // ids[1] never accessed
  // This limit does not fit SQLite's signed 64-bit integers. It still has to return all accessed
  // entries, not fail or come back empty.
  EXPECT_EQ(must(vault_.list_recent(UINT64_MAX)), (std::vector<codec::Uuid>{ids[0], ids[2]}));
}

// An entry is reported when its password is valid UTF-8 and at least the given number of whole
// days old. Age is counted from the password field's own stamp, so other edits do not reset it.
TEST_F(Entries, StalePasswordsReportWholeDaysOfUtf8PasswordsOnly) {
  constexpr std::uint64_t kDay = 86'400'000;
  const codec::Uuid named = new_entry({{"title", "Bank"}, {"password", "p"}});
  // A title that is not UTF-8 is shown as "(untitled)". The empty password is valid text and is
  // reported like another.
  const codec::Uuid untitled = new_entry({{"title", "\xff\xfe"}, {"password", ""}});
  new_entry({{"title", "no password"}, {"username", "u"}});
  // 0xC3 opens a two-byte sequence but 0x28 is no continuation byte, so this password is not text
  // and the entry is left out.
  new_entry({{"title", "binary password"}, {"password", "\xc3\x28"}});
  const codec::Uuid gone = new_entry();
  must_ok(vault_.delete_entry(gone));

  // A threshold of 0 takes in passwords changed just now. Of the five entries, two remain: the
  // others have no password, a binary one, or are deleted.
  auto zero = must(vault_.get_stale_passwords(0));
  ASSERT_EQ(zero.size(), 2u);
  for (const auto& s : zero) {
    EXPECT_TRUE(s.entry_id == named || s.entry_id == untitled);
    EXPECT_EQ(s.title, s.entry_id == named ? "Bank" : "(untitled)");
    EXPECT_EQ(s.days_since_change, 0u);
  }

  // 89.9 days later: 89 whole days.
  // Wall time only: the idle timer is not what this is about.
  clock_.set_wall_ms(clock_.wall_ms() + 89 * kDay + 9 * kDay / 10);
  must_ok(vault_.update_entry_fields(untitled, fields({{"password", "new"}})));
  must_ok(vault_.update_entry_fields(named, fields({{"title", "Bank 2"}})));  // not a password change
  auto stale = must(vault_.get_stale_passwords(89));
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(stale[0].entry_id, named);
  EXPECT_EQ(stale[0].title, "Bank 2");
  EXPECT_EQ(stale[0].days_since_change, 89u);
  // 89.9 days are not rounded up to 90.
  EXPECT_TRUE(must(vault_.get_stale_passwords(90)).empty());

  // Oldest change first.
  clock_.set_wall_ms(clock_.wall_ms() + kDay);
  auto both = must(vault_.get_stale_passwords(0));
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].entry_id, named);
  EXPECT_EQ(both[0].days_since_change, 90u);
  EXPECT_EQ(both[1].entry_id, untitled);
  EXPECT_EQ(both[1].days_since_change, 1u);
}

// A damaged id fails the whole stale-password report instead of silently shortening it.
TEST_F(Entries, StalePasswordsRefuseAnIdThatIsNoUuid) {
  new_entry();
  exec("INSERT INTO entries (id, encrypted_blob, hlc_wall, hlc_logical, hlc_device, created_at) "
       "VALUES ('not-a-uuid', x'00', 1, 0, 'x', 1)");
  auto r = vault_.get_stale_passwords(0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Serialization);
  // The lists leave such a row out.
  EXPECT_EQ(must(vault_.list_entries()).size(), 1u);
}

// Guarded calls compare the time since the last activity with the timeout: exactly 300 s passes
// and restarts the count, 300.001 s is refused.
TEST_F(Entries, GuardedOperationsLockAfterTheIdleTimeout) {
  const codec::Uuid id = new_entry();
  clock_.advance(std::chrono::seconds(300));
  EXPECT_TRUE(vault_.list_entries().ok());  // exactly the timeout still passes, and refreshes

  clock_.advance(std::chrono::seconds(300) + std::chrono::milliseconds(1));
  const std::int64_t ops = op_count();
  const auto blob = row(id)->blob;
  const HLC before = vault_.clock();
  // Generic, so that it takes both the plain Status of the writes and the Results of the reads.
  auto locked = [](const auto& r) { return !r.ok() && r.error() == VaultError::auto_locked(); };
  EXPECT_TRUE(locked(vault_.create_entry_fields(codec::Uuid::new_v4(), fields({{"title", "x"}}))));
  EXPECT_TRUE(locked(vault_.create_entry_content(codec::Uuid::new_v4(), EntryContent{})));
  EXPECT_TRUE(locked(vault_.update_entry_fields(id, fields({{"title", "x"}}))));
  EXPECT_TRUE(locked(vault_.read_entry(id)));
  EXPECT_TRUE(locked(vault_.read_entry_content(id)));
  EXPECT_TRUE(locked(vault_.list_entries()));
  EXPECT_TRUE(locked(vault_.get_stale_passwords(0)));
  EXPECT_EQ(op_count(), ops);
  EXPECT_EQ(row(id)->blob, blob);
  EXPECT_GT(vault_.clock(), before);  // the refused create had already stamped its fields

  // Unguarded operations neither check nor refresh.
  EXPECT_TRUE(vault_.list_recent(5).ok());
  EXPECT_TRUE(vault_.list_favorites().ok());
  EXPECT_TRUE(vault_.toggle_favorite(id).ok());
  // Still locked after the three unguarded calls above, so none of them restarted the timer.
  EXPECT_TRUE(locked(vault_.read_entry(id)));

  // Recording an access refreshes without the check.
  must_ok(vault_.record_access(id));
  // The lock is worked out from elapsed time and is not a state that sticks: once record_access
  // has restarted the timer, reading works again.
  EXPECT_TRUE(must(vault_.read_entry(id)).has_value());
}

TEST_F(Entries, FieldNamesThatAreNotTextAreRefusedBeforeAnythingIsTaken) {
  const codec::Uuid id = new_entry();
  // The byte 0xFF does not occur in valid UTF-8.
  const std::string bad = "pass\xffword";
  const VaultError refused = VaultError::serialization("entry encode: field name is not valid UTF-8");
  const crdt::HLC clock = vault_.clock();
  const std::uint64_t cursor = vault_.sequence_cursor();
  const std::int64_t ops = op_count();

  // The good name comes first, so writing field by field without checking all names beforehand
  // would leave "title" behind.
  FieldList with_bad = fields({{"title", "x"}});
  with_bad.emplace_back(bad, field_bytes("v"));
  EntryContent content;
  content.fields[bad] = FieldValue{field_bytes("v"), clock};

  // All three calls run while this list is being built. The state checks after the loop therefore
  // cover the three together.
  const std::vector<std::pair<const char*, Status>> cases = {
      {"create_entry_fields", vault_.create_entry_fields(codec::Uuid::new_v4(), with_bad)},
      {"create_entry_content", vault_.create_entry_content(codec::Uuid::new_v4(), content)},
      {"update_entry_fields", vault_.update_entry_fields(id, with_bad)},
  };
  for (const auto& [what, status] : cases) {
    SCOPED_TRACE(what);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), refused);
  }
  // Unlike the create refused by the idle lock, this refusal comes before any stamp is drawn.
  EXPECT_EQ(vault_.clock(), clock);
  EXPECT_EQ(vault_.sequence_cursor(), cursor);
  EXPECT_EQ(op_count(), ops);
  EXPECT_EQ(must(vault_.read_entry_content(id))->get_field_str("title"), "t");
  EXPECT_EQ(must(vault_.get_stale_passwords(0)).size(), 1u);

  // The encoders refuse such a name too, so no operation can carry one.
  EXPECT_EQ(content.to_bytes().error(), refused);
  EXPECT_EQ((FieldDelta{bad, field_bytes("v")}.to_bytes().error()), refused);
}

// The plan of a statement, one detail line per step.
std::string query_plan(store::VaultDb& db, std::string_view statement) {
  // EXPLAIN QUERY PLAN does not run the statement, so its parameters can stay unbound. Column 3 of
  // each row is the readable detail text.
  auto s = must(db.prepare("EXPLAIN QUERY PLAN " + std::string(statement)));
  std::string plan;
  while (must(s.step())) plan += must(s.column_text(3)) + "\n";
  return plan;
}

// Results alone would not show a lost index, only slowness in a large vault, so the plans
// themselves are checked.
TEST_F(Entries, StatementsThatGrowWithTheVaultUseIndexes) {
  // All expected fragments have to occur in the plan and no forbidden one may. "SCAN" on a table
  // means walking it, "TEMP B-TREE" means sorting.
  struct Case {
    std::string_view statement;
    std::vector<std::string_view> expected;
    std::vector<std::string_view> forbidden;
  };
  const std::vector<Case> cases = {
      // Every live entry is read anyway; the lookup per entry must not walk the log.
      {sql::kStalePasswords,
       {"SEARCH o USING COVERING INDEX idx_op_log_entry_field (entry_id=? AND field_key=? AND op_type=?)"},
       {"idx_op_log_hlc", "SCAN o"}},
      {sql::kMaxEntryStamp,
       {"SEARCH entries USING INDEX idx_entries_updated (hlc_wall=?)", "SEARCH entries USING COVERING INDEX idx_entries_updated"},
       {"SCAN entries", "TEMP B-TREE"}},
      // Read backwards along the index; LIMIT 1 stops at the first row.
      {sql::kMaxOpStamp, {"SCAN op_log USING COVERING INDEX idx_op_log_hlc"}, {"TEMP B-TREE"}},
      // One seek per device, not a walk of the log.
      {sql::kMaxSeqPerDevice,
       {"SEARCH op_log USING COVERING INDEX idx_op_log_device", "(device_id>?)", "(device_id=?)"},
       {"SCAN op_log"}},
      {sql::kOwnOpsAfter,
       {"SEARCH op_log USING COVERING INDEX idx_op_log_device_wall (device_id=? AND hlc_wall>?)"},
       {"SCAN op_log"}},
  };
  // Matching is by substring on wording that SQLite chooses, so a different SQLite release may
  // need new fragments even if the plan is as good. The trace prints the actual plan on failure.
  for (const auto& c : cases) {
    const std::string plan = query_plan(vault_.db(), c.statement);
    SCOPED_TRACE(plan);
    for (std::string_view e : c.expected) EXPECT_NE(plan.find(e), std::string::npos) << e;
    for (std::string_view f : c.forbidden) EXPECT_EQ(plan.find(f), std::string::npos) << f;
  }
}

}  // namespace
}  // namespace vault_core::entries_test
