/*
 * Exercises VaultDb against real SQLCipher files and private in-memory databases: opening with
 * right and wrong keys, changing the key, transactions, strict value conversions, cached
 * statements and lock waits. Rows go in and come back through put_meta and get_meta on vault_meta,
 * so these two helpers carry much of the evidence. File tests often write in an inner scope, let
 * the connection close, and open the path again to see what really reached the disk. Expected
 * failures are checked by error kind, and in places by SQLite code or exact text.
 */
#include "core/store/db.hpp"

#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "core/codec/hex.hpp"
#include "core/store/migrations.hpp"
#include "store_fixture.hpp"

namespace vault_core::store::test {
namespace {

// Writing a key twice replaces its value, and the count is still 1, because SQLite does not count
// the row that REPLACE deletes. The value is bound as text, and the BLOB column leaves it as text,
// which the strict column_text in get_meta relies on.
void put_meta(VaultDb& db, std::string_view key, std::string_view value) {
  Statement s = must(db.prepare_cached("INSERT OR REPLACE INTO vault_meta (key, value) VALUES (?1, ?2)"));
  must_ok(s.bind_text(1, key));
  must_ok(s.bind_text(2, value));
  EXPECT_EQ(must(s.execute()), 1);
}

// An absent key gives nullopt. A value stored as a blob would fail the test, since column_text
// does not convert blobs.
std::optional<std::string> get_meta(VaultDb& db, std::string_view key) {
  Statement s = must(db.prepare_cached("SELECT value FROM vault_meta WHERE key = ?1"));
  must_ok(s.bind_text(1, key));
  if (!must(s.step())) return std::nullopt;
  return must(s.column_text(0));
}

TEST_F(StoreTest, WrongKeyIsInvalidPasswordAndLeavesTheFileAsItWas) {
  {
    VaultDb db = must(VaultDb::open(db_path(), key_));
    put_meta(db, "k", "v");
  }
  const auto garbage = dir_ / "garbage.db";
  {
    std::ofstream out(garbage, std::ios::binary);
    // The pattern is fixed, so a failure can be repeated. The cast keeps the low eight bits: i = 8
    // gives 1048 ^ 1 = 1049, stored as 25.
    for (int i = 0; i < 8192; ++i) out.put(static_cast<char>((i * 131) ^ (i >> 3)));
  }
  // One path is a real database under another key, the other was never a database. Both must give
  // the same error kind and message.
  for (const auto& path : {db_path(), garbage}) {
    SCOPED_TRACE(path.filename().string());
    // The copy is taken before the attempt, so a write made by the failed opening would show in
    // the comparison.
    const auto before = file_bytes(path);
    auto r = VaultDb::open(path, key_of(2));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidPassword);
    EXPECT_EQ(r.error().message(), "incorrect master password or header tampered");
    EXPECT_EQ(file_bytes(path), before);
  }
  VaultDb db = must(VaultDb::open(db_path(), key_));
  EXPECT_EQ(get_meta(db, "k"), "v");
}

TEST_F(StoreTest, APlainSqlcipherConnectionReadsTheFileWithTheRawKey) {
  // Agent processes read vault.db with nothing but the library and PRAGMA key.
  {
    VaultDb db = must(VaultDb::open(db_path(), key_));
    put_meta(db, "probe", "42");
  }
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db_path().c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  // The x'...' form inside the double quotes tells SQLCipher to use the hex digits as the key
  // itself, with no passphrase derivation.
  const std::string pragma = "PRAGMA key = \"x'" + codec::hex_lower(key_) + "'\"";
  // The key must be set before the first statement that reads the file. SQLCipher does not check
  // it here; a wrong key would show up only at the prepare below.
  ASSERT_EQ(sqlite3_exec(raw, pragma.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT CAST(value AS TEXT), (SELECT user_version FROM pragma_user_version) "
                                    "FROM vault_meta WHERE key = 'probe'",
                               -1, &s, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(raw);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "42");
  EXPECT_EQ(sqlite3_column_int(s, 1), kSchemaVersion);
  // The statement is finalized first, because sqlite3_close refuses with SQLITE_BUSY while a
  // prepared statement is left.
  sqlite3_finalize(s);
  sqlite3_close(raw);
}

TEST_F(StoreTest, OpenFailuresAreDatabaseErrors) {
  // SQLite can create a missing file but not a missing directory. The mask below reduces an
  // extended result code to its primary one: 526 & 0xff is 14, SQLITE_CANTOPEN.
  auto r = VaultDb::open(dir_ / "missing" / "vault.db", key_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Database);
  EXPECT_EQ(r.error().sqlite_code() & 0xff, SQLITE_CANTOPEN);
  EXPECT_EQ(r.error().text(), "unable to open database file");
}

// URI names are enabled; a relative file name that looks like a URI still names a file.
TEST_F(StoreTest, RelativeNameStartingWithFileColonIsAPlainFile) {
  // The working directory belongs to the whole process, so it is put back below for the code that
  // runs afterwards.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  {
    VaultDb db = must(VaultDb::open("file:vault.db?mode=memory", key_));
    put_meta(db, "k", "v");
  }
  std::filesystem::current_path(cwd);
  // Had the name been read as a URI, mode=memory would have made a database in memory and left no
  // file here.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "file:vault.db?mode=memory"));
  VaultDb db = must(VaultDb::open(dir_ / "file:vault.db?mode=memory", key_));
  EXPECT_EQ(get_meta(db, "k"), "v");
}

TEST_F(StoreTest, RekeyMovesTheFileToTheNewKey) {
  const KeyBytes new_key = key_of(9);
  {
    VaultDb db = must(VaultDb::open(db_path(), key_));
    put_meta(db, "before", "1");
    // The open connection must go on reading old rows and writing new ones after the change,
    // without being opened again.
    must_ok(db.rekey(new_key));
    EXPECT_EQ(get_meta(db, "before"), "1");
    put_meta(db, "after", "2");
  }
  auto old = VaultDb::open(db_path(), key_);
  ASSERT_FALSE(old.ok());
  EXPECT_EQ(old.error().kind(), ErrorKind::InvalidPassword);
  VaultDb db = must(VaultDb::open(db_path(), new_key));
  EXPECT_EQ(get_meta(db, "before"), "1");
  EXPECT_EQ(get_meta(db, "after"), "2");
}

// SQLCipher itself reports success when its commit times out on another
// connection's lock; the rekey must fail cleanly and keep the old key working.
TEST_F(StoreTest, RekeyBlockedByAnotherConnectionFailsAndChangesNothing) {
  VaultDb db = must(VaultDb::open(db_path(), key_));
  put_meta(db, "k", "v");
  {
    // A rekey inside a transaction of its own connection is refused. The transaction is never
    // committed, so leaving the scope rolls it back and frees the connection for the next block.
    Transaction tx = must(db.transaction());
    auto inside = db.rekey(key_of(9));
    ASSERT_FALSE(inside.ok());
    EXPECT_EQ(inside.error().kind(), ErrorKind::Database);
  }
  {
    VaultDb reader = must(VaultDb::open(db_path(), key_));
    Transaction read_tx = must(reader.transaction());
    EXPECT_EQ(get_meta(reader, "k"), "v");  // holds the shared lock until read_tx ends
    auto r = db.rekey(key_of(9));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Database);
    EXPECT_EQ(r.error().sqlite_code() & 0xff, SQLITE_BUSY);
  }
  // The failed attempts must leave this connection able to write, and a fresh opening with the old
  // key must be able to read what it wrote.
  put_meta(db, "k2", "v2");
  VaultDb again = must(VaultDb::open(db_path(), key_));
  EXPECT_EQ(get_meta(again, "k2"), "v2");
}

TEST_F(StoreTest, InMemoryDatabasesAreKeyedPrivateAndFullyMigrated) {
  VaultDb a = must(VaultDb::open_in_memory(key_));
  VaultDb b = must(VaultDb::open_in_memory(key_));
  EXPECT_EQ(must(a.user_version()), kSchemaVersion);
  // A version 9 schema does not have this table yet, so its presence shows that the migrations ran
  // in memory too.
  EXPECT_EQ(query_i64(a, "SELECT count(*) FROM sqlite_master WHERE name = 'transport_watermarks'"), 1);
  put_meta(a, "k", "v");
  EXPECT_EQ(get_meta(a, "k"), "v");
  EXPECT_EQ(get_meta(b, "k"), std::nullopt);
}

// The third insert repeats key 'a', so QB_TRY returns before commit is reached. The Transaction is
// then destroyed unfinished, and that must roll back the first two inserts.
Status insert_two_then_fail(VaultDb& db) {
  QB_ASSIGN_OR_RETURN(Transaction tx, db.transaction(TransactionBehavior::Immediate));
  QB_TRY(db.execute_batch("INSERT INTO vault_meta (key, value) VALUES ('a', 1)"));
  QB_TRY(db.execute_batch("INSERT INTO vault_meta (key, value) VALUES ('b', 2)"));
  QB_TRY(db.execute_batch("INSERT INTO vault_meta (key, value) VALUES ('a', 3)"));  // duplicate key
  return tx.commit();
}

TEST_F(StoreTest, TransactionsCommitOrRollBack) {
  VaultDb db = must(VaultDb::open(db_path(), key_));
  const Status failed = insert_two_then_fail(db);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), ErrorKind::Database);
  // This is the extended code, not plain SQLITE_CONSTRAINT. SQLite words the message as a UNIQUE
  // failure even though the primary key was violated.
  EXPECT_EQ(failed.error().sqlite_code(), SQLITE_CONSTRAINT_PRIMARYKEY);
  EXPECT_EQ(failed.error().text(), "UNIQUE constraint failed: vault_meta.key");
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(query_i64(db, "SELECT count(*) FROM vault_meta"), 0);

  {
    Transaction tx = must(db.transaction());
    put_meta(db, "x", "1");
    must_ok(tx.rollback());
  }
  {
    Transaction tx = must(db.transaction());
    put_meta(db, "y", "2");
    must_ok(tx.commit());
    EXPECT_FALSE(tx.commit().ok());  // already finished
  }
  // Inside a transaction a second one is a savepoint: its rollback undoes only its own writes,
  // and the outer transaction decides what stays.
  auto outer = db.transaction();
  ASSERT_TRUE(outer.ok());
  put_meta(db, "z", "3");
  {
    Transaction inner = must(db.transaction());
    put_meta(db, "w", "4");
    must_ok(inner.rollback());
  }
  {
    Transaction inner = must(db.transaction());
    put_meta(db, "v", "5");
    must_ok(inner.commit());
  }
  EXPECT_TRUE(db.in_transaction());
  // The inner commit only merged "v" into the outer transaction; this commit is what makes "z" and
  // "v" permanent.
  must_ok(outer->commit());

  // A second connection sees only committed data, so it tells what reached the file: "y", "z" and
  // "v", but not the rolled back "x" and "w".
  VaultDb again = must(VaultDb::open(db_path(), key_));
  EXPECT_EQ(get_meta(again, "x"), std::nullopt);
  EXPECT_EQ(get_meta(again, "y"), "2");
  EXPECT_EQ(get_meta(again, "z"), "3");
  EXPECT_EQ(get_meta(again, "w"), std::nullopt);
  EXPECT_EQ(get_meta(again, "v"), "5");
}

TEST_F(StoreTest, StatementValuesRoundTripAndConversionsAreStrict) {
  VaultDb db = must(VaultDb::open_in_memory(key_));
  must_ok(db.execute_batch("CREATE TABLE t (i INTEGER, s TEXT, b BLOB)"));
  {
    Statement ins = must(db.prepare_cached("INSERT INTO t (i, s, b) VALUES (?1, ?2, ?3)"));
    const std::vector<std::uint8_t> bytes = {0, 1, 0xff};
    struct Row {
      std::int64_t i;
      const char* s;
      std::vector<std::uint8_t> b;
    };
    // The rows cover both ends of the signed 64-bit range, empty text with an empty blob, and a
    // negative number with non-ASCII text.
    for (const Row& r : {Row{INT64_MIN, "x", bytes}, Row{INT64_MAX, "", {}}, Row{-1, "ü", bytes}}) {
      must_ok(ins.bind_i64(1, r.i));
      must_ok(ins.bind_text(2, r.s));
      must_ok(ins.bind_blob(3, r.b));
      EXPECT_EQ(must(ins.execute()), 1);
      // SQLite rejects new bindings on a statement that has been stepped and not reset, so each
      // row ends with a reset.
      ins.reset();
    }
    must_ok(ins.bind_u64(1, static_cast<std::uint64_t>(INT64_MAX)));
    must_ok(ins.bind_null(2));
    must_ok(ins.bind_null(3));
    EXPECT_EQ(must(ins.execute()), 1);
    ins.reset();
    // SQLite integers are signed 64-bit, so 9223372036854775808 must be refused at the bind; a
    // plain cast would turn it into INT64_MIN.
    auto big = ins.bind_u64(1, static_cast<std::uint64_t>(INT64_MAX) + 1);
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error().kind(), ErrorKind::Database);
  }
  // Empty text and blob are values, not NULL.
  EXPECT_EQ(query_i64(db, "SELECT count(*) FROM t WHERE typeof(s) = 'text' AND typeof(b) = 'blob'"), 3);

  // Rowid order is insertion order here, so the checks below walk the three looped rows and then
  // the one with NULLs.
  Statement q = must(db.prepare("SELECT i, s, b FROM t ORDER BY rowid"));
  ASSERT_TRUE(must(q.step()));
  EXPECT_EQ(must(q.column_i64(0)), INT64_MIN);
  EXPECT_FALSE(q.column_u64(0).ok());
  EXPECT_EQ(must(q.column_text(1)), "x");
  EXPECT_EQ(must(q.column_blob(2)), (std::vector<std::uint8_t>{0, 1, 0xff}));
  EXPECT_FALSE(q.column_text(2).ok());  // a blob is not text
  EXPECT_FALSE(q.column_blob(1).ok());
  ASSERT_TRUE(must(q.step()));
  EXPECT_EQ(must(q.column_u64(0)), static_cast<std::uint64_t>(INT64_MAX));
  EXPECT_FALSE(q.column_u32(0).ok());
  EXPECT_EQ(must(q.column_text(1)), "");
  // An empty blob comes back as a present value of length zero; the fourth row's NULL comes back
  // as nullopt.
  EXPECT_EQ(must(q.column_opt_blob(2)), std::vector<std::uint8_t>{});
  ASSERT_TRUE(must(q.step()));
  // The row holds -1, which has no unsigned 8-bit value, while as a bool it counts as true because
  // it is not zero.
  EXPECT_FALSE(q.column_u8(0).ok());
  EXPECT_EQ(must(q.column_bool(0)), true);
  EXPECT_EQ(must(q.column_text(1)), "ü");
  ASSERT_TRUE(must(q.step()));
  EXPECT_EQ(must(q.column_opt_text(1)), std::nullopt);
  EXPECT_EQ(must(q.column_opt_blob(2)), std::nullopt);
  auto null_int = q.column_i64(1);
  ASSERT_FALSE(null_int.ok());
  EXPECT_EQ(null_int.error().kind(), ErrorKind::Database);
  EXPECT_EQ(null_int.error().text(), "Invalid column type Null at index: 1, name: s");
  EXPECT_FALSE(q.column_text(3).ok());  // no such column
  EXPECT_FALSE(must(q.step()));

  // Each limit is paired with the first value past it: 4294967295 fits 32 bits and 4294967296 does
  // not, 255 fits 8 bits and 256 does not.
  Statement ranges = must(db.prepare("SELECT 4294967295, 4294967296, 255, 256"));
  ASSERT_TRUE(must(ranges.step()));
  EXPECT_EQ(must(ranges.column_u32(0)), 4294967295u);
  EXPECT_FALSE(ranges.column_u32(1).ok());
  EXPECT_EQ(must(ranges.column_u8(2)), 255);
  EXPECT_FALSE(ranges.column_u8(3).ok());
}

TEST_F(StoreTest, CachedStatementsStayIndependentAndSurviveEviction) {
  VaultDb db = must(VaultDb::open_in_memory(key_));
  must_ok(db.execute_batch("CREATE TABLE n (v INTEGER); INSERT INTO n VALUES (1), (2), (3);"));
  constexpr std::string_view kAll = "SELECT v FROM n ORDER BY v";
  // The same text used twice at once gives two cursors.
  {
    Statement outer = must(db.prepare_cached(kAll));
    std::int64_t pairs = 0;
    while (must(outer.step())) {
      Statement inner = must(db.prepare_cached(kAll));
      while (must(inner.step())) ++pairs;
    }
    // Three outer rows times three inner rows. If both handles shared one cursor, the inner loop
    // would use up the outer one's rows and the count would be lower.
    EXPECT_EQ(pairs, 9);
  }
  // A statement comes back from the cache reset, with its bindings cleared.
  for (int round = 0; round < 2; ++round) {
    // Four more texts than the cache can hold forces evictions, so the second round has to prepare
    // some of them again.
    for (int i = 0; i < static_cast<int>(kStatementCacheCapacity) + 4; ++i) {
      const std::string sql = "SELECT ?1 + " + std::to_string(i);
      Statement s = must(db.prepare_cached(sql));
      EXPECT_TRUE(must(s.step()));
      // An unbound ?1 is NULL, and NULL plus a number is NULL. A binding left from earlier use
      // would show: with i = 3 it would give 103.
      EXPECT_TRUE(s.column_is_null(0)) << sql;
      s.reset();
      must_ok(s.bind_i64(1, 100));
      EXPECT_TRUE(must(s.step()));
      EXPECT_EQ(must(s.column_i64(0)), 100 + i);
    }
  }
  Statement again = must(db.prepare_cached(kAll));
  EXPECT_TRUE(must(again.step()));
  EXPECT_EQ(must(again.column_i64(0)), 1);

  // SQLite's own prepare compiles the first statement and only points at the rest, so without this
  // error the second SELECT would be dropped unnoticed.
  auto two = db.prepare_cached("SELECT 1; SELECT 2");
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.error().kind(), ErrorKind::Database);
  auto bad = db.prepare("SELEC 1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().sqlite_code(), SQLITE_ERROR);
  EXPECT_EQ(bad.error().text(), "near \"SELEC\": syntax error");
  Statement rows = must(db.prepare("SELECT 1"));
  EXPECT_FALSE(rows.execute().ok());  // execute is for statements without rows
}

// A second connection waits for a lock held briefly instead of failing at once.
TEST_F(StoreTest, BusyConnectionWaitsForTheLock) {
  VaultDb holder = must(VaultDb::open(db_path(), key_));
  VaultDb waiter = must(VaultDb::open(db_path(), key_));
  // Immediate takes the write lock at once, before the helper thread starts its delay.
  Transaction tx = must(holder.transaction(TransactionBehavior::Immediate));
  put_meta(holder, "first", "1");
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    must_ok(tx.commit());
  });
  put_meta(waiter, "second", "2");
  // The join comes before the reads below because the other thread commits on holder's connection.
  release.join();
  EXPECT_EQ(get_meta(waiter, "first"), "1");
  EXPECT_EQ(get_meta(holder, "second"), "2");
}

}  // namespace
}  // namespace vault_core::store::test
