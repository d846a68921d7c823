/*
 * Exercises the operation log against a real database file: inserting signed operations, turning
 * rows back into operations, and bringing a device's sequence cursor into line with what is
 * stored. The fixture opens the database for each test and supplies one device id and one signing
 * key, so operations built by its helper share an author and differ mainly by sequence number.
 * Tests write through the plain insert or the one inside a caller's transaction, then read rows
 * back through the same column list and row converter. Damaged rows are made with raw SQL, because
 * the insert path takes only well-typed operations.
 */
#include "core/vault/op_log.hpp"

#include <gtest/gtest.h>

#include "core/crdt/test_util.hpp"
#include "core/store/store_fixture.hpp"

namespace vault_core {
namespace {

using crdt::HLC;
using crdt::Operation;
using crdt::OpType;
using store::test::must;
using store::test::must_ok;
using test::uuid_of;

// The database sits in an optional because it can be opened only once the base fixture has run its
// own set-up, and must be closed at a chosen moment in tear-down.
class OpLogTest : public store::test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    db_.emplace(must(store::VaultDb::open(db_path(), key_)));
  }
  void TearDown() override {
    // Closes the database before the base fixture's tear-down runs; the member would otherwise
    // outlive it, until the fixture object is destroyed.
    db_.reset();
    StoreTest::TearDown();
  }

  // The wall time grows with seq, so seq 2 is stamped 1'700'000'000'002 with logical counter 2,
  // and later operations also carry later stamps. Without the optional arguments the operation has
  // no entry, no field and an empty payload.
  Operation make(std::uint64_t seq, std::optional<codec::Uuid> entry = std::nullopt,
                 std::optional<std::string> field = std::nullopt, std::vector<std::uint8_t> payload = {}) const {
    return must(Operation::new_signed(device_, seq, HLC{1'700'000'000'000ULL + seq, 2, device_}, OpType::Update, entry,
                                      std::move(field), std::move(payload), key_pair_));
  }

  // Every operation of one device in ascending seq, read with row_to_op.
  Result<std::vector<Operation>> read_all(const codec::Uuid& device) {
    QB_ASSIGN_OR_RETURN(store::Statement s, db_->prepare("SELECT " + std::string(kOpLogColumns) +
                                                         " FROM op_log WHERE device_id = ?1 ORDER BY seq"));
    QB_TRY(s.bind_text(1, device.to_string()));
    std::vector<Operation> out;
    for (;;) {
      // A false step means the rows are used up, which is the normal way out. A step or conversion
      // error returns at once and drops the operations gathered so far.
      QB_ASSIGN_OR_RETURN(bool row, s.step());
      if (!row) return out;
      QB_ASSIGN_OR_RETURN(Operation op, row_to_op(s));
      out.push_back(std::move(op));
    }
  }

  // Takes the cursor by value, so the alignment changes a local copy and the caller's number stays
  // as it was. The result is the number the next operation would get.
  std::uint64_t next_seq(std::uint64_t cursor) {
    must_ok(align_seq_cursor_with_db(*db_, device_, cursor));
    return cursor + 1;
  }

  std::optional<store::VaultDb> db_;
  // The seed is a first byte of 1 followed by zeros, so the key pair is the same in every run,
  // while the device id is new for each test.
  const crypto::keys::SigningKeyPair key_pair_ = crypto::keys::SigningKeyPair::from_seed(std::array<std::uint8_t, 32>{1});
  const codec::Uuid device_ = codec::Uuid::new_v4();
};

TEST_F(OpLogTest, InsertedOperationsReadBackEqualAndVerify) {
  const Operation bare = make(1);
  // The payload holds a zero byte before its end and the largest byte value, so a binding that
  // stopped at a zero, as C strings do, would fail the comparison.
  const Operation full = make(2, codec::Uuid::new_v4(), std::string("password"), {1, 2, 3, 0, 255});
  must_ok(insert_op(*db_, bare));
  {
    auto tx = must(db_->transaction(store::TransactionBehavior::Immediate));
    must_ok(insert_op_tx(tx, full));
    must_ok(tx.commit());
  }
  const auto ops = must(read_all(device_));
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0], bare);
  EXPECT_EQ(ops[1], full);
  for (const auto& op : ops) EXPECT_TRUE(op.verify(key_pair_.public_key()).ok());

  // Absent ids and keys are NULL; the empty payload is a zero-length blob; ids are lower-case text.
  auto s = must(db_->prepare(
      "SELECT entry_id IS NULL, field_key IS NULL, typeof(encrypted_delta), length(encrypted_delta), device_id "
      "FROM op_log WHERE seq = 1"));
  ASSERT_TRUE(must(s.step()));
  EXPECT_EQ(must(s.column_i64(0)), 1);
  EXPECT_EQ(must(s.column_i64(1)), 1);
  EXPECT_EQ(must(s.column_text(2)), "blob");
  EXPECT_EQ(must(s.column_i64(3)), 0);
  EXPECT_EQ(must(s.column_text(4)), device_.to_string());
  EXPECT_TRUE(ops[0].encrypted_delta.empty());
  EXPECT_FALSE(ops[0].entry_id.has_value());
  EXPECT_FALSE(ops[0].field_key.has_value());
}

TEST_F(OpLogTest, TheStampReadsBackWithTheRowsDevice) {
  Operation op = make(1);
  op.hlc.device_id = uuid_of(0x77);  // no operation of ours looks like this; the log does not keep it
  must_ok(insert_op(*db_, op));
  const auto ops = must(read_all(device_));
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].hlc, (HLC{op.hlc.wall_time, op.hlc.logical, device_}));
}

TEST_F(OpLogTest, DuplicatesAreRefused) {
  const Operation op = make(1);
  must_ok(insert_op(*db_, op));
  const Status again = insert_op(*db_, op);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), ErrorKind::Database);

  // Repeating the whole operation clashes on more than one value. Here seq 2 is unused and only
  // the tracking id is copied, so the refusal shows that tracking ids must be unique by
  // themselves.
  Operation same_tracking = make(2);
  same_tracking.tracking_id = op.tracking_id;
  const Status tracked = insert_op(*db_, same_tracking);
  ASSERT_FALSE(tracked.ok());
  EXPECT_EQ(tracked.error().kind(), ErrorKind::Database);
  EXPECT_NE(tracked.error().text().find("UNIQUE"), std::string::npos) << tracked.error().text();

  // Inside a transaction the failure leaves the caller's transaction to abandon.
  {
    auto tx = must(db_->transaction(store::TransactionBehavior::Immediate));
    must_ok(insert_op_tx(tx, make(3)));
    EXPECT_FALSE(insert_op_tx(tx, op).ok());
  }  // rolled back
  // Only seq 1 remains: seq 3 was inserted successfully, but went away when the transaction was
  // destroyed without a commit.
  EXPECT_EQ(must(read_all(device_)).size(), 1u);

  // A seq the log could not give back is refused at binding time.
  EXPECT_EQ(insert_op(*db_, make(std::uint64_t{1} << 63)).error().kind(), ErrorKind::Database);
}

TEST_F(OpLogTest, CorruptRowsDoNotRead) {
  struct Case {
    const char* what;
    const char* corruption;  // applied to the one row
    // Null means that only the error kind is checked, not the wording.
    const char* text = nullptr;
  };
  // Each UPDATE itself succeeds, since SQLite lets a column hold a value of another type; the
  // refusal has to come from reading. 4294967296 is one more than 32 bits can hold, 256 would
  // become 0 if cut to a byte, and the tracking id is one digit short. Index 4 counts from zero:
  // device_id, seq, tracking_id, hlc_wall, hlc_logical.
  const Case cases[] = {
      {"seq -1", "UPDATE op_log SET seq = -1"},
      {"hlc_wall -1", "UPDATE op_log SET hlc_wall = -1"},
      {"hlc_logical 2^32", "UPDATE op_log SET hlc_logical = 4294967296", "Integer 4294967296 is out of range at index 4"},
      {"hlc_logical -1", "UPDATE op_log SET hlc_logical = -1"},
      {"op_type 10", "UPDATE op_log SET op_type = 10", "op_log column op_type holds 10, which is no operation kind"},
      {"op_type 255", "UPDATE op_log SET op_type = 255"},
      {"op_type 256", "UPDATE op_log SET op_type = 256"},
      {"seq as text", "UPDATE op_log SET seq = 'one'"},
      {"hlc_wall as real", "UPDATE op_log SET hlc_wall = 1.5"},
      {"device_id not a UUID", "UPDATE op_log SET device_id = 'not-a-uuid'", "op_log column device_id is not a UUID"},
      {"tracking_id not a UUID", "UPDATE op_log SET tracking_id = '00000000-0000-0000-0000-00000000000'"},
      {"entry_id not a UUID", "UPDATE op_log SET entry_id = 'x'"},
      {"entry_id as blob", "UPDATE op_log SET entry_id = x'00112233445566778899aabbccddeeff'"},
      {"field_key as blob", "UPDATE op_log SET field_key = x'6b'"},
      {"encrypted_delta NULL", "UPDATE op_log SET encrypted_delta = NULL"},
      {"signature as text", "UPDATE op_log SET signature = 'sig'"},
  };
  for (const auto& c : cases) {
    // Starts each case from a single sound row, so damage does not add up and the UPDATE needs no
    // WHERE. The entry, field and payload are all filled in, leaving the corrupted column as the
    // sole reason to fail.
    must_ok(db_->execute_batch("DELETE FROM op_log"));
    must_ok(insert_op(*db_, make(1, uuid_of(0x21), std::string("k"), {1})));
    must_ok(db_->execute_batch(c.corruption));
    auto s = must(db_->prepare("SELECT " + std::string(kOpLogColumns) + " FROM op_log"));
    ASSERT_TRUE(must(s.step())) << c.what;
    const auto op = row_to_op(s);
    ASSERT_FALSE(op.ok()) << c.what;
    EXPECT_EQ(op.error().kind(), ErrorKind::Database) << c.what;
    if (c.text) {
      EXPECT_EQ(op.error().text(), c.text);
    }
  }

  // NOT NULL keeps a NULL signature out of the table; a query that yields one does not read.
  must_ok(db_->execute_batch("DELETE FROM op_log"));
  must_ok(insert_op(*db_, make(1)));
  // The literal NULL stands tenth, at index 9, where the converter expects the signature; SQLite
  // names that column after its text, hence the name in the message.
  auto s = must(db_->prepare(
      "SELECT device_id, seq, tracking_id, hlc_wall, hlc_logical, op_type, entry_id, field_key, encrypted_delta, NULL "
      "FROM op_log"));
  ASSERT_TRUE(must(s.step()));
  const auto op = row_to_op(s);
  ASSERT_FALSE(op.ok());
  EXPECT_EQ(op.error().kind(), ErrorKind::Database);
  EXPECT_EQ(op.error().text(), "Invalid column type Null at index: 9, name: NULL");
}

TEST_F(OpLogTest, SequenceCursor) {
  // Empty log, cursor 0.
  EXPECT_EQ(next_seq(0), 1u);
  for (std::uint64_t seq = 1; seq <= 12; ++seq) must_ok(insert_op(*db_, make(seq)));
  // Another device's higher numbers do not count.
  Operation other = must(Operation::new_signed(uuid_of(0x99), 50, HLC{1, 0, uuid_of(0x99)}, OpType::Create, std::nullopt,
                                               std::nullopt, {}, key_pair_));
  must_ok(insert_op(*db_, other));

  struct Case {
    std::uint64_t cursor, next;
  };
  // The larger of the cursor and the device's highest stored seq wins, plus one. With 12 stored,
  // cursors 3, 0 and 12 all give 13, while 20 is ahead of the log and gives 21. The other device's
  // 50 would have given 51.
  for (const Case c : {Case{3, 13}, Case{0, 13}, Case{12, 13}, Case{20, 21}}) EXPECT_EQ(next_seq(c.cursor), c.next) << c.cursor;

  // A gap left by a change that failed after numbering: the cursor is what counts then.
  std::uint64_t cursor = 15;
  {
    // Aligning through the transaction's own handle puts the read and the insert in one immediate
    // transaction, so no other writer can add a row between them.
    auto tx = must(db_->transaction(store::TransactionBehavior::Immediate));
    must_ok(align_seq_cursor_with_db(tx.db(), device_, cursor));
    EXPECT_EQ(cursor, 15u);
    must_ok(insert_op_tx(tx, make(cursor + 1)));
    must_ok(tx.commit());
  }
  // The log now holds 1 to 12 and 16. Counting its 13 rows would give 14; 17 shows that the
  // highest number decides and that the gap from 13 to 15 is not filled.
  EXPECT_EQ(next_seq(0), 17u);
}

}  // namespace
}  // namespace vault_core
