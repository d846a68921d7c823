/*
 * Checks how agent audit rows are hashed, appended, read back, converted to and from JSON, and
 * covered by anchors. The fixture opens a database file under a random key; rows go in through
 * record_access_with_source and come back through rows_to_entries, so the append tests compare
 * what the writer returned with what the reader rebuilds. compute_entry_hash is first pinned to
 * vectors from a fixture file, and the append tests then use it to recompute each link. Columns
 * are matched by position, so the SELECT list, the literal test rows and the fields of AuditEntry
 * must keep one shared order.
 */
#include "core/agent/audit_log.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/codec/hex.hpp"
#include "core/store/store_fixture.hpp"

namespace vault_core::agent::audit_log {
namespace {

using store::Statement;
using store::VaultDb;
using store::test::must;
using store::test::must_ok;
using store::test::query_i64;
using Bytes = std::vector<std::uint8_t>;

// Ordered by rowid because the chain follows insertion order: timestamps may run backwards and ids
// are random. rows_to_entries goes by column position, so a new or moved column here has to be
// matched there.
constexpr std::string_view kSelectAll =
    "SELECT id, timestamp, agent_id, session_id, action, entry_id, fields_accessed, purpose, approval_method, "
    "approved_by, result, process_info, ip_source, prev_hash FROM agent_audit_log ORDER BY rowid";

// A version 1 UUID, so the tests also show that agent ids need not be version 4, unlike the row
// ids the writer makes.
const Uuid kAgent = *Uuid::parse("7d444840-9dc0-11d1-b245-5ffdce74fad2");
const Uuid kSession = *Uuid::parse("3b241101-e2bb-4255-8caf-4136c566a962");
const Uuid kEntry = *Uuid::parse("11111111-2222-4333-8444-555555555555");

Bytes hex(std::string_view h) { return codec::hex_decode(h).value(); }
// Copies the fixed-size hash into a vector so that it compares directly with a prev_hash read from
// the database or the fixture.
Bytes bytes_of(const EntryHash& h) { return Bytes(h.begin(), h.end()); }

// A vault database file under a fresh random key.
class AuditLogTest : public store::test::StoreTest {
 protected:
  // The base goes first because db_path() comes from it, and the key must be filled before open()
  // uses it.
  void SetUp() override {
    StoreTest::SetUp();
    randombytes_buf(rkey_.data(), rkey_.size());
    db_.emplace(must(VaultDb::open(db_path(), rkey_)));
  }
  // Reverse of SetUp: the database is destroyed while the base fixture is still set up.
  void TearDown() override {
    db_.reset();
    StoreTest::TearDown();
  }
  VaultDb& db() { return *db_; }

  // Fills in only what every row needs and leaves the seven optional values absent. The Result is
  // returned unopened so that the failure tests can inspect the error; other callers wrap it in
  // must().
  Result<RecordedAccess> append(std::string_view action, const Clock& clock) {
    return record_access_with_source(db(), kAgent, kSession, action, std::nullopt, std::nullopt, std::nullopt,
                                     std::nullopt, std::nullopt, "ok", std::nullopt, std::nullopt, clock);
  }
  // Reads the whole log in insertion order. One bad row makes the entire read fail, and must()
  // then reports it.
  std::vector<AuditEntry> rows() {
    Statement s = must(db().prepare(kSelectAll));
    return must(rows_to_entries(s));
  }

  store::test::KeyBytes rkey_{};
  // Optional because the database can be opened only once SetUp has a path and key, and TearDown
  // has to close it early.
  std::optional<VaultDb> db_;
};

// ---- chain hash -----------------------------------------------------------

struct Vector {
  // Empty for the first row of a chain, which has no predecessor.
  std::optional<Bytes> prev;
  Uuid id, agent;
  std::uint64_t timestamp;
  std::string action;
  // Length in bytes of what is fed to the hash, kept to document the layout. It is not an argument
  // of compute_entry_hash.
  std::size_t input_len;
  Bytes hash;
};

// Produced once by an independent BLAKE3 (see the fixture's note).
std::vector<Vector> chain_vectors() {
  // QB_SOURCE_DIR has to be defined by the build, so the fixture is found whatever the working
  // directory.
  std::ifstream in(std::string(QB_SOURCE_DIR) + "/tests/fixtures/audit_chain_vectors.json");
  // A failed EXPECT does not stop the function. With a missing file the text stays empty and goes
  // on to the JSON parser, so this line is what names the real cause.
  EXPECT_TRUE(in.good());
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const codec::JsonValue doc = must(codec::parse_json(text));
  std::vector<Vector> out;
  for (const codec::JsonValue& v : *doc.find("vectors")->get_array()) {
    // The lookups below are dereferenced unchecked, so every vector must carry all the keys. Only
    // prev_hash may be null, and it must still be present.
    const codec::JsonValue* prev = v.find("prev_hash");
    out.push_back({prev->is_null() ? std::nullopt : std::optional<Bytes>(hex(*prev->get_string())),
                   *Uuid::parse(*v.find("id")->get_string()), *Uuid::parse(*v.find("agent_id")->get_string()),
                   *v.find("timestamp")->get_u64(), *v.find("action")->get_string(),
                   static_cast<std::size_t>(*v.find("input_len")->get_u64()), hex(*v.find("hash")->get_string())});
  }
  return out;
}

// The returned span points into the storage of b, so the optional must outlive every use of the
// span. No bytes are copied.
std::optional<std::span<const std::uint8_t>> span_of(const std::optional<Bytes>& b) {
  if (!b) return std::nullopt;
  return std::span<const std::uint8_t>(*b);
}

// Compares with stored hashes rather than with a second call, so a change to field order, integer
// width or byte order that stays consistent with itself would still be caught.
TEST(AuditChainHash, MatchesIndependentVectors) {
  const auto vectors = chain_vectors();
  // ASSERT rather than EXPECT, because the next lines index into the vector.
  ASSERT_EQ(vectors.size(), 3u);
  EXPECT_FALSE(vectors[0].prev.has_value());
  EXPECT_EQ(vectors[0].input_len, 43u);  // 16 + 8 + 16 + "get": no zero block for a first row
  // The second vector continues from the first, so the fixture itself forms a chain.
  EXPECT_EQ(vectors[1].prev, vectors[0].hash);
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.action);
    EXPECT_EQ(bytes_of(compute_entry_hash(span_of(v.prev), v.id, v.timestamp, v.agent, v.action)), v.hash);
  }
}

// Changes one input at a time and expects a different hash. Vector 1 is used because it has a
// previous hash, which the two cases about the predecessor need.
TEST(AuditChainHash, EveryCoveredInputChangesIt) {
  const Vector v = chain_vectors().at(1);
  const Bytes base = bytes_of(compute_entry_hash(span_of(v.prev), v.id, v.timestamp, v.agent, v.action));
  // Proves the baseline right before anything is compared with it; otherwise a wrong baseline
  // would make every inequality below pass.
  ASSERT_EQ(base, v.hash);
  Uuid other = v.id;
  // Flips the lowest bit of the last byte, so the id case differs from the baseline by a single
  // bit. The agent case reuses the same value as a foreign agent id.
  other.bytes[15] ^= 1;
  Bytes prev = *v.prev;
  prev[0] ^= 1;
  const std::vector<std::pair<const char*, EntryHash>> changed = {
      {"action byte", compute_entry_hash(span_of(v.prev), v.id, v.timestamp, v.agent, "delets")},
      {"no previous", compute_entry_hash(std::nullopt, v.id, v.timestamp, v.agent, v.action)},
      {"previous byte", compute_entry_hash(std::span<const std::uint8_t>(prev), v.id, v.timestamp, v.agent, v.action)},
      {"id", compute_entry_hash(span_of(v.prev), other, v.timestamp, v.agent, v.action)},
      {"agent", compute_entry_hash(span_of(v.prev), v.id, v.timestamp, other, v.action)},
      {"timestamp", compute_entry_hash(span_of(v.prev), v.id, v.timestamp + 1, v.agent, v.action)},
  };
  // Compares each variant with the baseline only, not with the other variants.
  for (const auto& [what, h] : changed) EXPECT_NE(bytes_of(h), base) << what;
}

// ---- appending --------------------------------------------------------------

TEST_F(AuditLogTest, AppendedRowsChainInInsertionOrderNotByTime) {
  ManualClock clock(1'700'000'000'123ULL);
  const RecordedAccess first = must(append("get", clock));
  clock.set_wall_ms(1'699'999'999'000ULL);  // earlier than the first row
  const RecordedAccess second = must(append("delete", clock));

  // The id is generated during the append, so the expected hash has to be rebuilt from the
  // returned one. The first row passes no previous hash at all.
  EXPECT_EQ(first.hash, compute_entry_hash(std::nullopt, first.id, 1'700'000'000'123ULL, kAgent, "get"));
  // The second link takes first.hash although its own time is 1123 ms earlier. Picking the
  // predecessor by the latest timestamp would pass here too, but the read-back below also fixes
  // the row order.
  EXPECT_EQ(second.hash,
            compute_entry_hash(std::span<const std::uint8_t>(first.hash), second.id, 1'699'999'999'000ULL, kAgent,
                               "delete"));
  EXPECT_NE(first.id, second.id);
  EXPECT_EQ(first.id.bytes[6] >> 4, 4);  // version 4

  const auto entries = rows();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].id, first.id);
  EXPECT_EQ(entries[0].timestamp, 1'700'000'000'123ULL);
  // Despite its name, the prev_hash column holds the row's own chain hash. The next append reads
  // it from the last row and uses it as its previous hash.
  EXPECT_EQ(entries[0].prev_hash, bytes_of(first.hash));
  EXPECT_EQ(entries[1].id, second.id);
  EXPECT_EQ(entries[1].prev_hash, bytes_of(second.hash));

  // Stored forms: lower-case hyphenated UUID text, result as text, absent texts as NULL, a 32-byte blob.
  Statement s = must(db().prepare(
      "SELECT id, agent_id, typeof(result), typeof(fields_accessed), typeof(entry_id), typeof(prev_hash), "
      "length(prev_hash), typeof(timestamp) FROM agent_audit_log ORDER BY rowid LIMIT 1"));
  // Column values are available only after a step that yielded a row, so the test stops here if
  // there is none.
  ASSERT_TRUE(must(s.step()));
  EXPECT_EQ(must(s.column_text(0)), first.id.to_string());
  EXPECT_EQ(must(s.column_text(1)), "7d444840-9dc0-11d1-b245-5ffdce74fad2");
  EXPECT_EQ(must(s.column_text(2)), "text");
  EXPECT_EQ(must(s.column_text(3)), "null");
  EXPECT_EQ(must(s.column_text(4)), "null");
  EXPECT_EQ(must(s.column_text(5)), "blob");
  // BLAKE3 gives 32 bytes by default, and they are stored raw. As hex text the length would be 64.
  EXPECT_EQ(must(s.column_i64(6)), 32);
  EXPECT_EQ(must(s.column_text(7)), "integer");
}

// Sets every optional value and expects the same hash as without them. The hash takes only the
// previous hash, id, timestamp, agent and action, so session, result and the remaining columns are
// not covered by it.
TEST_F(AuditLogTest, OptionalValuesAreStoredButNotHashed) {
  ManualClock clock(1'700'000'000'000ULL);
  const Uuid other_session = *Uuid::parse("99999999-8888-4777-8666-555555555555");
  const RecordedAccess r =
      must(record_access_with_source(db(), kAgent, other_session, "read", kEntry, "password,totp", "login",
                                     "prompt", "user", "ok", "firefox (pid 42)", "127.0.0.1", clock));
  EXPECT_EQ(r.hash, compute_entry_hash(std::nullopt, r.id, 1'700'000'000'000ULL, kAgent, "read"));

  const auto entries = rows();
  ASSERT_EQ(entries.size(), 1u);
  // Initialised by position, so this list must follow the field order of AuditEntry. Several
  // neighbours are all text, and swapping two of them would still compile.
  const AuditEntry expected{r.id,        1'700'000'000'000ULL, kAgent,    other_session, "read",
                            kEntry,      "password,totp",      "login",   "prompt",      "user",
                            "ok",        "firefox (pid 42)",   "127.0.0.1", bytes_of(r.hash)};
  EXPECT_EQ(entries[0], expected);
  EXPECT_TRUE(must(audit_entry_exists(db(), r.id)));
  // kEntry is stored in this row as its entry_id, so a false result shows that the lookup matches
  // the row's own id and not the entry it refers to.
  EXPECT_FALSE(must(audit_entry_exists(db(), kEntry)));
}

TEST_F(AuditLogTest, LastRowWithoutABlobHashStartsANewChain) {
  struct Case {
    const char* prev_sql;
    // The previous hash the next append is expected to use; empty means it starts a new chain.
    std::optional<Bytes> chained_from;
  };
  const std::vector<Case> cases = {
      {"NULL", std::nullopt},
      {"'c05e4e41'", std::nullopt},  // text is not a hash
      {"42", std::nullopt},
      {"X'0102030405'", Bytes{1, 2, 3, 4, 5}},  // any blob counts, whatever its length
  };
  ManualClock clock(1'700'000'000'500ULL);
  // Puts a row with a real hash in first. A writer that skipped back past a bad last row to the
  // nearest usable hash would find one and fail the test.
  must(append("get", clock));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prev_sql);
    // Adds a row behind the writer's back, and it becomes the last one. The value is spliced in as
    // an SQL expression, so NULL, text, integer and blob each keep their storage type. The random
    // id keeps the inserted rows distinct.
    must_ok(db().execute_batch(std::string("INSERT INTO agent_audit_log (id, timestamp, agent_id, session_id, action, "
                                           "result, prev_hash) VALUES (lower(hex(randomblob(16))), 1, 'a', 's', "
                                           "'merged', 'ok', ") +
                               c.prev_sql + ")"));
    // Each append leaves a proper hash in last place again, and the next case covers it with its
    // own row. The cases therefore share one log without affecting each other.
    const RecordedAccess r = must(append("get", clock));
    EXPECT_EQ(r.hash, compute_entry_hash(span_of(c.chained_from), r.id, 1'700'000'000'500ULL, kAgent, "get"));
  }
}

// The append must join a transaction that is already open. If it committed on its own, the row
// would survive the rollback and the count would be 1.
TEST_F(AuditLogTest, RunsInsideTheCallersTransaction) {
  ManualClock clock;
  {
    auto tx = must(db().transaction());
    must(append("delete", clock));
    must_ok(tx.rollback());
  }
  EXPECT_EQ(query_i64(db(), "SELECT count(*) FROM agent_audit_log"), 0);
}

// The log is replaced by a view over another table whose INSTEAD OF trigger
// takes inserts, so an insert alone would succeed: only the read of the last
// hash can fail.
TEST_F(AuditLogTest, FailedReadOfTheLastHashIsAnErrorAndInsertsNothing) {
  struct Case {
    const char* name;
    const char* view;
  };
  const std::vector<Case> cases = {
      // A view has no rowid: the read does not prepare.
      {"prepare", "CREATE VIEW agent_audit_log AS SELECT * FROM audit_rows"},
      // abs() of the smallest integer overflows: the read fails while stepping.
      {"step", "CREATE VIEW agent_audit_log AS SELECT rowid AS rowid, id, timestamp, agent_id, session_id, action, "
               "entry_id, fields_accessed, purpose, approval_method, approved_by, result, process_info, ip_source, "
               "abs(-9223372036854775807 - 1) AS prev_hash FROM audit_rows"},
  };
  // SQLite keeps tables and views in one namespace, so the table has to go before a view can take
  // its name.
  must_ok(db().execute_batch("DROP TABLE agent_audit_log"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case, view before the table it reads. The trigger goes with its view, so
    // the same trigger name can be created again. On the first pass neither object exists, hence
    // IF EXISTS.
    must_ok(db().execute_batch("DROP VIEW IF EXISTS agent_audit_log; DROP TABLE IF EXISTS audit_rows;"));
    must_ok(db().execute_batch(
        "CREATE TABLE audit_rows (id TEXT PRIMARY KEY, timestamp INTEGER, agent_id TEXT, session_id TEXT, action "
        "TEXT, entry_id TEXT, fields_accessed TEXT, purpose TEXT, approval_method TEXT, approved_by TEXT, result "
        "TEXT, process_info TEXT, ip_source TEXT, prev_hash BLOB)"));
    must_ok(db().execute_batch(c.view));
    // Plain views reject inserts; this trigger forwards each new row to the table beneath. Its
    // VALUES list is positional and must match the columns of audit_rows.
    must_ok(db().execute_batch(
        "CREATE TRIGGER audit_rows_in INSTEAD OF INSERT ON agent_audit_log BEGIN "
        "INSERT INTO audit_rows VALUES (NEW.id, NEW.timestamp, NEW.agent_id, NEW.session_id, NEW.action, "
        "NEW.entry_id, NEW.fields_accessed, NEW.purpose, NEW.approval_method, NEW.approved_by, NEW.result, "
        "NEW.process_info, NEW.ip_source, NEW.prev_hash); END"));
    // The insert path works through the view.
    must_ok(db().execute_batch("INSERT INTO agent_audit_log (id, timestamp, agent_id, session_id, action, result) "
                               "VALUES ('x', 1, 'a', 's', 'get', 'ok')"));
    // Baseline of one row. Without it, an append that failed because the insert path was broken
    // would look like the failure being tested.
    ASSERT_EQ(query_i64(db(), "SELECT count(*) FROM audit_rows"), 1);

    // Kept as a Result, since an error is the expected outcome.
    auto r = append("get", ManualClock());
    EXPECT_FALSE(r.ok());
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind(), ErrorKind::Database);
    }
    // Still 1: the writer stopped at the failed read instead of treating it as an empty log and
    // starting a new chain.
    EXPECT_EQ(query_i64(db(), "SELECT count(*) FROM audit_rows"), 1);
  }
}

TEST_F(AuditLogTest, FailedInsertIsAnErrorAndLeavesNoRow) {
  // One more than INT64_MAX, that is 9223372036854775808, which SQLite's signed 64-bit integer
  // cannot hold. The append has to fail rather than store a wrapped negative time.
  const ManualClock too_late(static_cast<std::uint64_t>(INT64_MAX) + 1);
  auto r = append("get", too_late);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Database);

  // RAISE(ABORT) makes SQLite itself refuse the insert, so this second failure comes from the
  // database and not from the range of the timestamp.
  must_ok(db().execute_batch("CREATE TRIGGER no_audit BEFORE INSERT ON agent_audit_log "
                             "BEGIN SELECT RAISE(ABORT, 'audit refused'); END"));
  r = append("get", ManualClock());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Database);
  // The text given to RAISE reaches the caller after the prefix, so the reason for a refusal is
  // not lost.
  EXPECT_EQ(r.error().message(), "database error: audit refused");
  // Covers both failed attempts at once.
  EXPECT_EQ(query_i64(db(), "SELECT count(*) FROM agent_audit_log"), 0);
}

// ---- reading rows back ------------------------------------------------------

TEST_F(AuditLogTest, UnparseableUuidTextReadsAsNilOrNone) {
  // Written with raw SQL because the writer could not produce such values. The first row is odd in
  // nearly every column; the second has a valid id, entry and result with an empty blob as hash.
  must_ok(db().execute_batch(
      "INSERT INTO agent_audit_log (id, timestamp, agent_id, session_id, action, entry_id, result, prev_hash) VALUES "
      "('not-a-uuid', -5, '7D444840-9DC0-11D1-B245-5FFDCE74FAD2', '', 'get', 'nope', NULL, NULL), "
      "('0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0', 7, 'x', 'y', 'read', '11111111-2222-4333-8444-555555555555', "
      "'error', X'')"));
  const auto entries = rows();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries[0].id.is_nil());
  // As an unsigned number this is 2^64 - 5, or 18446744073709551611.
  EXPECT_EQ(entries[0].timestamp, static_cast<std::uint64_t>(-5));  // the signed value kept bit for bit
  EXPECT_EQ(entries[0].agent_id, kAgent);                           // either letter case parses
  EXPECT_TRUE(entries[0].session_id.is_nil());
  // An optional id that does not parse becomes absent, whereas the required ids above become the
  // nil UUID. Neither makes the read fail.
  EXPECT_EQ(entries[0].entry_id, std::nullopt);
  EXPECT_EQ(entries[0].result, std::nullopt);
  EXPECT_EQ(entries[0].prev_hash, std::nullopt);
  EXPECT_EQ(entries[1].entry_id, kEntry);
  EXPECT_EQ(entries[1].result, "error");
  // An empty blob stays a present but empty hash, distinct from the NULL in the first row.
  EXPECT_EQ(entries[1].prev_hash, Bytes{});
}

// Bad UUID text is tolerated, but a value of the wrong storage type, a NULL in a required column
// or invalid UTF-8 is an error for the whole result.
TEST_F(AuditLogTest, ValueOfTheWrongTypeFailsTheWholeRead) {
  // Column texts for one good row; each case replaces one of them.
  const std::vector<std::string> good = {"'0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0'",
                                         "7",
                                         "'7d444840-9dc0-11d1-b245-5ffdce74fad2'",
                                         "'3b241101-e2bb-4255-8caf-4136c566a962'",
                                         "'get'",
                                         "NULL",
                                         "NULL",
                                         "'why'",
                                         "NULL",
                                         "NULL",
                                         "'ok'",
                                         "NULL",
                                         "NULL",
                                         "X'00'"};
  // Builds a SELECT of bare literals with column col replaced. An index past the end replaces
  // nothing, so select_of(99, "") gives the unchanged good row.
  auto select_of = [&](std::size_t col, const std::string& value) {
    std::string sql = "SELECT ";
    for (std::size_t i = 0; i < good.size(); ++i) sql += (i ? ", " : "") + (i == col ? value : good[i]);
    return sql;
  };
  // Each pair is a zero-based column in the order of kSelectAll and the SQL value put there.
  // Column 1 is the timestamp, where numeric text such as '7' is refused just like 1.5, so nothing
  // is converted quietly.
  const std::vector<std::pair<std::size_t, std::string>> cases = {
      {0, "NULL"}, {0, "X'00'"}, {1, "'7'"},   {1, "NULL"},      {1, "1.5"},    {2, "5"},       {3, "NULL"},
      {4, "NULL"}, {4, "X'676574'"}, {5, "5"}, {7, "X'00'"},    {12, "3"},     {13, "'c05e'"}, {13, "1"},
      {4, "CAST(X'FF' AS TEXT)"},    // not UTF-8
      {7, "CAST(X'C0AF' AS TEXT)"},  // overlong form
  };
  for (const auto& [col, value] : cases) {
    SCOPED_TRACE(select_of(col, value));
    // A good row first: what was read before the bad row is dropped.
    Statement s = must(db().prepare(select_of(99, "") + " UNION ALL " + select_of(col, value)));
    auto r = rows_to_entries(s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Database);
  }
  // Counterpart to the two bad encodings: valid two-byte UTF-8 is accepted and comes back
  // unchanged. In the C++ literal the letter t ends the hex escape before it, as it is not a hex
  // digit.
  Statement ok = must(db().prepare(select_of(7, "'purpose \xC3\xA9t\xC3\xA9'")));
  const auto entries = must(rows_to_entries(ok));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].purpose, "purpose \xC3\xA9t\xC3\xA9");
  EXPECT_EQ(entries[0].prev_hash, Bytes{0});
}

// ---- JSON form --------------------------------------------------------------

AuditEntry sample_entry() {
  // Positional, in the field order of AuditEntry. It mixes present and absent optionals, and the
  // hash bytes include both ends of the range, 0 and 255.
  return {*Uuid::parse("0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0"),
          1'700'000'000'123ULL,
          kAgent,
          kSession,
          "get",
          kEntry,
          "password",
          std::nullopt,
          "auto",
          std::nullopt,
          "ok",
          std::nullopt,
          "127.0.0.1",
          Bytes{0, 1, 127, 255}};
}

TEST(AuditEntryJson, WritesTheFourteenKeysInOrder) {
  // Compared as exact text, so key order and the lack of spaces are part of the contract. The hash
  // is written here as an array of numbers, not as hex.
  EXPECT_EQ(must(audit_entry_to_json(sample_entry())),
            R"({"id":"0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0","timestamp":1700000000123,)"
            R"("agent_id":"7d444840-9dc0-11d1-b245-5ffdce74fad2","session_id":"3b241101-e2bb-4255-8caf-4136c566a962",)"
            R"("action":"get","entry_id":"11111111-2222-4333-8444-555555555555","fields_accessed":"password",)"
            R"("purpose":null,"approval_method":"auto","approved_by":null,"result":"ok","process_info":null,)"
            R"("ip_source":"127.0.0.1","prev_hash":[0,1,127,255]})");

  // Sets only the five required fields. The other nine must still appear, as null, rather than be
  // left out.
  AuditEntry bare;
  bare.id = *Uuid::parse("0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0");
  bare.timestamp = 1'700'000'000'123ULL;
  bare.agent_id = kAgent;
  bare.session_id = kSession;
  bare.action = "get";
  EXPECT_EQ(must(audit_entry_to_json(bare)),
            R"({"id":"0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0","timestamp":1700000000123,)"
            R"("agent_id":"7d444840-9dc0-11d1-b245-5ffdce74fad2","session_id":"3b241101-e2bb-4255-8caf-4136c566a962",)"
            R"("action":"get","entry_id":null,"fields_accessed":null,"purpose":null,"approval_method":null,)"
            R"("approved_by":null,"result":null,"process_info":null,"ip_source":null,"prev_hash":null})");

  // Reading back what was written must give an equal entry, with absent values still absent.
  for (const AuditEntry& e : {sample_entry(), bare}) {
    EXPECT_EQ(must(audit_entry_from_json(must(audit_entry_to_json(e)))), e);
  }
}

TEST(AuditEntryJson, ReaderAcceptsAndRefuses) {
  // The three ids are shared by the object cases, so each case text shows only what it varies.
  const std::string ids = R"("id":"0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0","agent_id":"7d444840-9dc0-11d1-b245-)"
                          R"(5ffdce74fad2","session_id":"3b241101-e2bb-4255-8caf-4136c566a962")";
  struct Case {
    std::string text;
    std::optional<std::string> error;  // none: reads
  };
  // The first three texts must read: optional keys may be missing or null, keys may come in
  // another order, and an unknown key is skipped even with a nested value. A repeated key is
  // refused even when its second value is null.
  const std::vector<Case> cases = {
      {"{" + ids + R"(,"timestamp":5,"action":"get"})", std::nullopt},  // no purpose and no other optional key
      {R"({"action":"get","timestamp":5,"future":[1,{"x":2}],)" + ids + "}", std::nullopt},
      {"{" + ids + R"(,"timestamp":5,"action":"get","entry_id":null,"prev_hash":[1,2]})", std::nullopt},
      {"{" + ids + R"(,"timestamp":5})", "missing field `action`"},
      {"{" + ids + R"(,"action":"get"})", "missing field `timestamp`"},
      {"{" + ids + R"(,"timestamp":5,"action":"get","action":"read"})", "duplicate field `action`"},
      {"{" + ids + R"(,"timestamp":5,"action":"get","purpose":"a","purpose":null})", "duplicate field `purpose`"},
      {R"("get")", R"(invalid type: string "get", expected struct AuditEntry)"},
      {"5", "invalid type: integer `5`, expected struct AuditEntry"},
      {"true", "invalid type: boolean `true`, expected struct AuditEntry"},
      {"null", "invalid type: null, expected struct AuditEntry"},
      {"{" + ids + R"(,"timestamp":-1,"action":"get"})", "invalid value: integer `-1`, expected u64"},
      {"{" + ids + R"(,"timestamp":5,"action":"get","prev_hash":"00ff"})",
       R"(invalid type: string "00ff", expected a sequence)"},
      {"{" + ids + R"(,"timestamp":5,"action":"get","prev_hash":[256]})",
       "invalid value: integer `256`, expected u8"},
      {"{" + ids + R"(,"timestamp":5,"action":"get","entry_id":"nope"})",
       R"(invalid value: string "nope", expected a UUID string)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = audit_entry_from_json(c.text);
    if (!c.error) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      // These checks run for every accepted text, so a new accepted case must use action get,
      // timestamp 5, the shared ids, and no purpose or entry_id.
      EXPECT_EQ(r->action, "get");
      EXPECT_EQ(r->timestamp, 5u);
      EXPECT_EQ(r->agent_id, kAgent);
      EXPECT_EQ(r->purpose, std::nullopt);
      EXPECT_EQ(r->entry_id, std::nullopt);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Serialization);
    // The full wording is compared, so rephrasing a reader error breaks this test.
    EXPECT_EQ(r.error().text(), *c.error);
  }
}

// ---- anchors ----------------------------------------------------------------

TEST_F(AuditLogTest, LatestAnchorByCreatedAtThenId) {
  const Uuid device = *Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
  // No anchor is a normal empty answer, not an error.
  EXPECT_EQ(must(load_latest_anchor(db(), device)), std::nullopt);

  // Ids 1, 3 and 2 tie at created_at 500 and are inserted out of order, so the highest id, 3, must
  // win. Id 4 is larger but older, at 400, and id 9 is newest of all but belongs to another
  // device.
  must_ok(db().execute_batch(
      "INSERT INTO agent_audit_anchors (id, device_id, latest_rowid, latest_hash, latest_timestamp, window_start, "
      "window_end, entries_in_window, total_entries, signature, reason, created_at) VALUES "
      "(1, 'aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee', 10, X'01', 100, 0, 100, 3, 10, X'aa', 'periodic', 500), "
      "(3, 'aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee', 12, X'0203', 120, 100, 120, 2, 12, X'bbcc', 'shutdown', 500), "
      "(2, 'aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee', 11, X'02', 110, 100, 110, 1, 11, X'bb', 'periodic', 500), "
      "(9, 'ffffffff-bbbb-4ccc-8ddd-eeeeeeeeeeee', 99, X'09', 990, 0, 990, 9, 99, X'99', 'periodic', 900), "
      "(4, 'aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee', 13, X'04', 130, 0, 130, 1, 13, X'dd', 'periodic', 400)"));
  const AuditAnchor expected{3, device, 12, Bytes{2, 3}, 120, 100, 120, 2, 12, Bytes{0xbb, 0xcc}, "shutdown", 500};
  EXPECT_EQ(must(load_latest_anchor(db(), device)), expected);
  EXPECT_EQ(must(load_latest_anchor(db(), kAgent)), std::nullopt);

  // A hash that is not a blob fails the read.
  must_ok(db().execute_batch(
      "INSERT INTO agent_audit_anchors (id, device_id, latest_rowid, latest_hash, latest_timestamp, window_start, "
      "window_end, entries_in_window, total_entries, signature, created_at) VALUES "
      "(5, 'aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee', 14, '0405', 140, 0, 140, 1, 14, X'ee', 600)"));
  auto r = load_latest_anchor(db(), device);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Database);
}

}  // namespace
}  // namespace vault_core::agent::audit_log
