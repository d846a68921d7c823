/*
 * Checks the hash of a vault's shared state: rows of devices, entries, agents and policies become
 * leaves, neighbours are hashed in pairs, and a lone last node rises as it is. The fixture tests
 * compare compute_state_hash with trees built by hand, or with its own value before a column was
 * changed. The last test keeps one connection open through a series of writes and compares each
 * result with compute_state_hash_from_rows, its reference. Its steps build on the rows left by
 * earlier ones, so their order matters.
 */
#include "core/sync/state_hash.hpp"

#include <gtest/gtest.h>

#include "core/crypto/blake3.hpp"
#include "core/store/db.hpp"
#include "core/sync/labels.hpp"
#include "support/cbor_build.hpp"
#include "support/must.hpp"
#include "support/temp_dir.hpp"

namespace vault_core::sync {
namespace {

using testing::Bytes;
using testing::cat;
using testing::hx;
using vault_core::test::must;
using vault_core::test::must_ok;
using Leaf = std::array<std::uint8_t, 32>;

Leaf h(const Bytes& b) { return crypto::blake3::hash(b); }
// An inner node is the hash of its two children's 64 bytes, left child first, with no tag or
// length between them, so swapping two different children gives another hash.
Leaf h2(const Leaf& a, const Leaf& b) {
  Bytes both(a.begin(), a.end());
  both.insert(both.end(), b.begin(), b.end());
  return h(both);
}

// Takes one-digit numbers only: the first group must be eight characters long for the id to have
// the 36 that device_record announces. For 3 it begins 00000003-0000.
std::string device_id(int i) { return "0000000" + std::to_string(i) + "-0000-4000-8000-000000000000"; }

// One devices record written out by hand: 136 bytes for an active device.
Bytes device_record(const std::string& id, std::uint8_t exchange, std::uint8_t signing) {
  // The heads are CBOR: 83 opens a list of tag, table name and columns, 72 and 67 announce 18 and
  // 7 bytes of text, 84 opens four columns, 7824 announces 36 bytes of id, each 5820 a 32-byte
  // key, and f4 is false for revoked. In all 20 + 8 + 3 + 36 + 34 + 34 + 1 = 136 bytes.
  return cat({hx("83 72"), Bytes(kStateHashTag.begin(), kStateHashTag.end()), hx("67"), Bytes{'d', 'e', 'v', 'i', 'c', 'e', 's'},
              hx("84 7824"), Bytes(id.begin(), id.end()), hx("5820"), Bytes(32, exchange), hx("5820"),
              Bytes(32, signing), hx("f4")});
}

class StateHashTest : public ::testing::Test {
 protected:
  void exec(const std::string& sql) { must_ok(db_.execute_batch(sql)); }
  void add_device(int i) {
    // Sixty-four hex digits give 32 bytes of 0xAA. device_leaf repeats both key values, so a
    // change here must be made there too.
    exec("INSERT INTO devices (device_id, exchange_key, signing_key, last_seen, revoked) VALUES ('" + device_id(i) +
         "', zeroblob(32), x'" + std::string(64, 'a') + "', 1, 0)");
  }
  Leaf device_leaf(int i) { return h(device_record(device_id(i), 0x00, 0xAA)); }
  Leaf hash() { return must(compute_state_hash(db_)); }

  store::VaultDb db_ = must(store::VaultDb::open_in_memory(std::array<std::uint8_t, 32>{}));
};

TEST_F(StateHashTest, AnEmptyStateHashesItsLabelAndOneRowIsItsOwnLeaf) {
  // With no rows there is no leaf to serve as root, so the label is hashed instead. With one row
  // the leaf itself is the root and is not hashed again.
  EXPECT_EQ(hash(), h(Bytes(kEmptyStateLabel.begin(), kEmptyStateLabel.end())));
  add_device(1);
  ASSERT_EQ(device_record(device_id(1), 0x00, 0xAA).size(), 136u);
  EXPECT_EQ(hash(), device_leaf(1));
}

TEST_F(StateHashTest, AnOddLastNodeIsCarriedUpUnchanged) {
  for (int i : {3, 1, 2}) add_device(i);  // rows come back in id order whatever the insert order
  const Leaf a = device_leaf(1), b = device_leaf(2), c = device_leaf(3);
  EXPECT_EQ(hash(), h2(h2(a, b), c));
  // Rules out the other common tree shape, where a lone node is paired with a copy of itself.
  EXPECT_NE(hash(), h2(h2(a, b), h2(c, c)));
  for (int i : {5, 4}) add_device(i);
  const Leaf d = device_leaf(4), e = device_leaf(5);
  // With five leaves the carry spans two levels: e is alone beside ab and cd, alone again beside
  // abcd, and joins only at the root.
  EXPECT_EQ(hash(), h2(h2(h2(a, b), h2(c, d)), e));
}

TEST_F(StateHashTest, OnlyTheSharedColumnsCount) {
  add_device(1);
  // The entry starts with deleted = 1 and a NULL deleted_at, so that the cases can set 1 against 2
  // and NULL against 0.
  exec("INSERT INTO entries (id, encrypted_blob, hlc_wall, hlc_logical, hlc_device, deleted, deleted_at, created_at) "
       "VALUES ('e1', x'01', 5, 0, 'd', 1, NULL, 3)");
  exec("INSERT INTO agents (agent_id, name_enc, agent_type, policy_id, created_by, created_at, status) VALUES "
       "('a1', x'00', 'cli', 'p1', 'me', 1, 'active')");
  exec("INSERT INTO policies VALUES ('p1', 'n', x'02', 1, 2)");
  const Leaf base = hash();
  struct Case {
    const char* sql;
    bool changes;
  };
  const Case cases[] = {
      {"UPDATE devices SET last_seen = 99, name_enc = x'07'", false},
      {"UPDATE agents SET name_enc = x'08', created_at = 42", false},
      {"UPDATE policies SET created_at = 7, updated_at = 8", false},
      {"UPDATE entries SET favorite = 1, last_accessed = 5, password_changed_at = 6", false},
      {"UPDATE entries SET deleted = 2", false},  // any non-zero value is true
      {"UPDATE entries SET deleted_at = 0", true},
      {"UPDATE entries SET hlc_logical = 1", true},
      {"UPDATE devices SET revoked = 1", true},
      {"UPDATE agents SET status = 'revoked'", true},
      {"UPDATE policies SET config_enc = x'03'", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    // The savepoint keeps each case measured against base alone. ROLLBACK TO undoes the change but
    // leaves the savepoint open, hence the RELEASE after it.
    exec("SAVEPOINT s");
    exec(c.sql);
    EXPECT_EQ(hash() != base, c.changes);
    exec("ROLLBACK TO s; RELEASE s");
  }
  EXPECT_EQ(hash(), base);
}

TEST_F(StateHashTest, ValuesOfAnotherTypeFailWithADatabaseError) {
  // The rows hold a NULL where a flag is read, text whose byte ff is not valid UTF-8, and text
  // where a blob is read. SQLite accepts all three inserts, so the error has to come from the
  // hash.
  for (const char* sql : {"INSERT INTO devices (device_id, exchange_key, signing_key, revoked) VALUES ('d', x'', x'', NULL)",
                          "INSERT INTO policies VALUES (CAST(x'ff' AS TEXT), 'n', x'', 1, 2)",
                          "INSERT INTO policies VALUES ('p', 'n', 'text, not a blob', 1, 2)"}) {
    SCOPED_TRACE(sql);
    exec("SAVEPOINT s");
    exec(sql);
    auto r = compute_state_hash(db_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Database);
    exec("ROLLBACK TO s; RELEASE s");
  }
}

// The tree a connection keeps between calls gives the value of every row read afresh after
// each kind of write: inserts anywhere in the order, updates, key changes, deletes, rollbacks
// over a call, and commits by a second connection to the same file.
TEST(StateHashKeptTree, FollowsEveryWriteRollbackAndOtherConnection) {
  testing::TempDir dir("qb-state-tree");
  const std::array<std::uint8_t, 32> key{};
  store::VaultDb db = must(store::VaultDb::open(dir / "v.db", key));
  store::VaultDb other = must(store::VaultDb::open(dir / "v.db", key));
  const auto entry = [](int i) {
    return "INSERT INTO entries (id, encrypted_blob, hlc_wall, hlc_logical, hlc_device, created_at) VALUES ('e" +
           std::to_string(i) + "', randomblob(40 + " + std::to_string(i) + "), " + std::to_string(i) + ", 0, 'd', 1)";
  };
  struct Step {
    const char* what;
    std::string sql;
    bool on_other = false;
  };
  std::vector<Step> steps;
  for (int i : {50, 10, 90, 30, 70, 20, 80, 40, 60}) steps.push_back({"insert", entry(i)});
  // As text, 'e0' sorts before 'e10', so this row goes ahead of the entries already there.
  steps.push_back({"insert first", entry(0)});
  steps.push_back({"insert last", "INSERT INTO policies VALUES ('p', 'n', x'02', 1, 2)"});
  steps.push_back({"update one", "UPDATE entries SET encrypted_blob = x'09' WHERE id = 'e30'"});
  steps.push_back({"update unhashed", "UPDATE entries SET favorite = 1 WHERE id = 'e40'"});
  steps.push_back({"update all", "UPDATE entries SET hlc_logical = hlc_logical + 1"});
  // The row leaves its place near the front and becomes the last entry, so one statement both
  // removes a key and adds one.
  steps.push_back({"key change", "UPDATE entries SET id = 'e99' WHERE id = 'e10'"});
  steps.push_back({"delete", "DELETE FROM entries WHERE id IN ('e0', 'e50')"});
  steps.push_back({"replace", "INSERT OR REPLACE INTO policies VALUES ('p', 'm', x'03', 1, 2)"});
  // 'e20' already exists, so the conflict branch runs: only deleted and deleted_at change, and the
  // blob in VALUES is not stored.
  steps.push_back({"upsert", "INSERT INTO entries (id, encrypted_blob, hlc_wall, hlc_logical, hlc_device, "
                             "created_at) VALUES ('e20', x'01', 1, 0, 'd', 1) ON CONFLICT(id) DO UPDATE SET "
                             "deleted = 1, deleted_at = 5"});
  steps.push_back({"other connection", entry(55), true});
  steps.push_back({"other connection update", "UPDATE entries SET hlc_wall = 7 WHERE id = 'e55'", true});
  steps.push_back({"device and agent", "INSERT INTO devices (device_id, exchange_key, signing_key) VALUES ('d1', "
                                       "x'01', x'02'); INSERT INTO agents (agent_id, agent_type, policy_id, "
                                       "created_by, created_at) VALUES ('a1', 't', 'p', 'd1', 1)"});
  steps.push_back({"delete all", "DELETE FROM entries"});
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    // Whichever connection writes, the hash below is taken through db, so a step on other reaches
    // its kept tree only by way of the file.
    must_ok((st.on_other ? other : db).execute_batch(st.sql));
    EXPECT_EQ(must(compute_state_hash(db)), must(compute_state_hash_from_rows(db)));
  }

  // begin and end must together leave the rows as they were. Hashing between them makes the kept
  // tree take in uncommitted rows, which it has to give up again after end.
  const auto rolled_back = [&](const std::string& begin, const std::string& end) {
    SCOPED_TRACE(begin + " ... " + end);
    const Leaf before = must(compute_state_hash(db));
    must_ok(db.execute_batch(begin));
    must_ok(db.execute_batch(entry(5) + "; UPDATE policies SET name = 'x'"));
    const Leaf inside = must(compute_state_hash(db));
    EXPECT_EQ(inside, must(compute_state_hash_from_rows(db)));
    EXPECT_NE(inside, before);
    must_ok(db.execute_batch(end));
    EXPECT_EQ(must(compute_state_hash(db)), before);
    EXPECT_EQ(must(compute_state_hash_from_rows(db)), before);
  };
  rolled_back("BEGIN", "ROLLBACK");
  rolled_back("SAVEPOINT s", "ROLLBACK TO s; RELEASE s");
  // Here the transaction commits, but its savepoint was undone first, so the old hash must return
  // without a full rollback.
  rolled_back("BEGIN; SAVEPOINT s", "ROLLBACK TO s; RELEASE s; COMMIT");

  // A row whose key is no text fails like a full read, and the next good state hashes again.
  must_ok(db.execute_batch("INSERT INTO policies VALUES (x'00', 'n', x'02', 1, 2)"));
  auto bad = compute_state_hash(db);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::Database);
  // In SQLite a blob never equals text, so this removes the bad row and leaves the policy 'p' in
  // place.
  must_ok(db.execute_batch("DELETE FROM policies WHERE policy_id = x'00'"));
  EXPECT_EQ(must(compute_state_hash(db)), must(compute_state_hash_from_rows(db)));
}

}  // namespace
}  // namespace vault_core::sync
