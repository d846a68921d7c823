#include "core/store/migrations.hpp"

#include <map>
#include <set>

#include "core/store/db.hpp"
#include "store_fixture.hpp"

namespace vault_core::store::test {
namespace {

// Columns as "name TYPE [NOT NULL] [DEFAULT x] [PKn]", in table order.
using TableColumns = std::map<std::string, std::vector<std::string>>;

// The column lists are compared in order, so a column added by a later step belongs where ALTER
// TABLE puts it, after the existing ones: favorite and last_accessed follow created_at. A schema
// change needs the matching edit here.
const TableColumns& expected_tables() {
  static const TableColumns t = {
      {"vault_meta", {"key TEXT PK1", "value BLOB"}},
      {"entries",
       {"id TEXT PK1", "encrypted_blob BLOB NOT NULL", "hlc_wall INTEGER NOT NULL", "hlc_logical INTEGER NOT NULL",
        "hlc_device TEXT NOT NULL", "deleted INTEGER DEFAULT 0", "deleted_at INTEGER", "created_at INTEGER NOT NULL",
        "favorite INTEGER DEFAULT 0", "last_accessed INTEGER", "password_changed_at INTEGER"}},
      {"op_log",
       {"device_id TEXT NOT NULL PK1", "seq INTEGER NOT NULL PK2", "tracking_id TEXT NOT NULL",
        "hlc_wall INTEGER NOT NULL", "hlc_logical INTEGER NOT NULL", "op_type INTEGER NOT NULL", "entry_id TEXT",
        "field_key TEXT", "encrypted_delta BLOB", "signature BLOB NOT NULL"}},
      {"devices",
       {"device_id TEXT PK1", "name_enc BLOB", "exchange_key BLOB NOT NULL", "signing_key BLOB NOT NULL",
        "last_seen INTEGER", "revoked INTEGER DEFAULT 0"}},
      {"conflict_history",
       {"id TEXT PK1", "entry_id TEXT NOT NULL", "field_key TEXT NOT NULL", "old_value BLOB", "resolved_at INTEGER",
        "source_op TEXT"}},
      {"agents",
       {"agent_id TEXT PK1", "name_enc BLOB", "agent_type TEXT NOT NULL", "policy_id TEXT NOT NULL",
        "created_by TEXT NOT NULL", "created_at INTEGER NOT NULL", "status TEXT NOT NULL DEFAULT 'active'"}},
      {"policies",
       {"policy_id TEXT PK1", "name TEXT NOT NULL", "config_enc BLOB NOT NULL", "created_at INTEGER NOT NULL",
        "updated_at INTEGER NOT NULL"}},
      {"checkpoints",
       {"id INTEGER PK1", "device_id TEXT NOT NULL", "version_vector BLOB NOT NULL", "state_hash BLOB NOT NULL",
        "timestamp INTEGER NOT NULL", "prev_hash BLOB NOT NULL", "signature BLOB NOT NULL", "audit_anchor_hash BLOB",
        "audit_anchor_timestamp INTEGER", "state_hash_version INTEGER NOT NULL DEFAULT 1"}},
      {"snapshots",
       {"id INTEGER PK1", "device_id TEXT NOT NULL", "version_vector BLOB NOT NULL", "state_hash BLOB NOT NULL",
        "data BLOB NOT NULL", "signature BLOB NOT NULL", "created_at INTEGER NOT NULL"}},
      {"agent_sessions",
       {"session_id TEXT PK1", "agent_id TEXT NOT NULL", "token_hash BLOB NOT NULL", "created_at INTEGER NOT NULL",
        "expires_at INTEGER NOT NULL", "last_active INTEGER", "access_count INTEGER DEFAULT 0", "process_info TEXT"}},
      {"agent_audit_log",
       {"id TEXT PK1", "timestamp INTEGER NOT NULL", "agent_id TEXT NOT NULL", "session_id TEXT NOT NULL",
        "action TEXT NOT NULL", "entry_id TEXT", "fields_accessed TEXT", "purpose TEXT", "approval_method TEXT",
        "approved_by TEXT", "result TEXT", "process_info TEXT", "ip_source TEXT", "prev_hash BLOB"}},
      {"checkpoint_anchors",
       {"id INTEGER PK1", "device_id TEXT NOT NULL", "checkpoint_hash BLOB NOT NULL", "timestamp INTEGER NOT NULL",
        "anchor_type TEXT NOT NULL DEFAULT 'local'", "anchor_uri TEXT", "created_at INTEGER NOT NULL"}},
      {"agent_audit_anchors",
       {"id INTEGER PK1", "device_id TEXT NOT NULL", "latest_rowid INTEGER NOT NULL", "latest_hash BLOB NOT NULL",
        "latest_timestamp INTEGER NOT NULL", "window_start INTEGER NOT NULL", "window_end INTEGER NOT NULL",
        "entries_in_window INTEGER NOT NULL", "total_entries INTEGER NOT NULL", "signature BLOB NOT NULL",
        "reason TEXT NOT NULL DEFAULT 'periodic'", "created_at INTEGER NOT NULL"}},
      {"pending_delete_reviews",
       {"review_id TEXT PK1", "entry_id TEXT NOT NULL", "source_device_id TEXT NOT NULL",
        "source_seq INTEGER NOT NULL", "source_tracking_id TEXT NOT NULL", "requested_at INTEGER NOT NULL",
        "status TEXT NOT NULL DEFAULT 'pending'", "decided_at INTEGER", "decided_by_device TEXT",
        "decision_tracking_id TEXT"}},
      {"isolated_ops",
       {"tracking_id TEXT PK1", "device_id TEXT NOT NULL", "seq INTEGER NOT NULL", "reason TEXT NOT NULL",
        "isolated_at INTEGER NOT NULL", "op_blob BLOB NOT NULL"}},
      {"transport_watermarks",
       {"device_id TEXT NOT NULL PK1", "channel TEXT NOT NULL PK2", "max_seq INTEGER NOT NULL DEFAULT 0"}},
  };
  return t;
}

// Each value has the form that actual_indexes builds, with ", " between columns and " DESC" after
// descending ones, so spacing matters.
const std::map<std::string, std::string>& expected_indexes() {
  static const std::map<std::string, std::string> i = {
      {"idx_op_log_hlc", "op_log(hlc_wall, hlc_logical)"},
      {"idx_op_log_device", "op_log(device_id, seq)"},
      {"idx_entries_updated", "entries(hlc_wall DESC)"},
      {"idx_entries_deleted", "entries(deleted, deleted_at)"},
      {"idx_audit_agent", "agent_audit_log(agent_id, timestamp)"},
      {"idx_audit_entry", "agent_audit_log(entry_id, timestamp)"},
      {"idx_audit_timestamp", "agent_audit_log(timestamp)"},
      {"idx_audit_agent_entry", "agent_audit_log(agent_id, entry_id, timestamp)"},
      {"idx_sessions_agent", "agent_sessions(agent_id, expires_at)"},
      {"idx_agents_status", "agents(status)"},
      {"idx_checkpoints_device", "checkpoints(device_id, timestamp)"},
      {"idx_entries_favorite", "entries(favorite DESC, hlc_wall DESC)"},
      {"idx_entries_accessed", "entries(last_accessed DESC)"},
      {"idx_checkpoint_anchors_device", "checkpoint_anchors(device_id, timestamp DESC)"},
      {"idx_agent_audit_anchor_device", "agent_audit_anchors(device_id, created_at DESC)"},
      {"idx_pending_delete_reviews_status", "pending_delete_reviews(status, requested_at DESC)"},
      {"idx_pending_delete_reviews_source", "pending_delete_reviews(source_device_id, source_seq)"},
      {"idx_isolated_ops_device_seq", "isolated_ops(device_id, seq)"},
      {"idx_isolated_ops_time", "isolated_ops(isolated_at DESC)"},
      {"idx_transport_watermarks_channel", "transport_watermarks(channel)"},
  };
  return i;
}

// Collects the first column of each row. An empty arg means that nothing is bound, so a query with
// ?1 needs a non-empty one; otherwise the parameter stays NULL.
std::vector<std::string> strings(VaultDb& db, std::string_view sql, std::string_view arg = {}) {
  Statement s = must(db.prepare(sql));
  if (!arg.empty()) must_ok(s.bind_text(1, arg));
  std::vector<std::string> out;
  while (must(s.step())) out.push_back(must(s.column_text(0)));
  return out;
}

// The name filter leaves out SQLite's own tables, such as sqlite_sequence, which appears once a
// table uses AUTOINCREMENT.
TableColumns actual_tables(VaultDb& db) {
  TableColumns t;
  for (const std::string& name :
       strings(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'")) {
    // The quotes are needed because NOTNULL is an SQLite keyword.
    Statement s = must(db.prepare("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1)"));
    must_ok(s.bind_text(1, name));
    auto& cols = t[name];
    while (must(s.step())) {
      std::string c = must(s.column_text(0)) + " " + must(s.column_text(1));
      // NOT NULL appears only where it was declared. SQLite does not imply it for a TEXT primary
      // key, hence "key TEXT PK1" for vault_meta.
      if (must(s.column_i64(2)) != 0) c += " NOT NULL";
      if (auto d = must(s.column_opt_text(3))) c += " DEFAULT " + *d;
      // pk is the column's place in the primary key counted from 1, or 0 outside it. In op_log,
      // device_id gets PK1 and seq PK2.
      if (const std::int64_t pk = must(s.column_i64(4)); pk != 0) c += " PK" + std::to_string(pk);
      cols.push_back(c);
    }
  }
  return t;
}

std::map<std::string, std::string> actual_indexes(VaultDb& db) {
  std::map<std::string, std::string> out;
  // Automatic indexes, which SQLite makes for primary keys and UNIQUE constraints, are left out
  // here; unique_constraints covers the UNIQUE ones.
  Statement s = must(db.prepare(
      "SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_autoindex_%'"));
  while (must(s.step())) {
    const std::string name = must(s.column_text(0));
    // index_xinfo is used because index_info does not report the sort direction. It also lists the
    // rowid that SQLite appends to an index, and key = 1 drops that row.
    Statement c = must(db.prepare("SELECT name, \"desc\" FROM pragma_index_xinfo(?1) WHERE key = 1 ORDER BY seqno"));
    must_ok(c.bind_text(1, name));
    std::string cols;
    while (must(c.step())) {
      if (!cols.empty()) cols += ", ";
      cols += must(c.column_text(0)) + (must(c.column_i64(1)) != 0 ? " DESC" : "");
    }
    // For idx_entries_favorite this gives "entries(favorite DESC, hlc_wall DESC)".
    out[name] = must(s.column_text(1)) + "(" + cols + ")";
  }
  return out;
}

// UNIQUE column constraints (not primary keys), as "table(column)".
std::set<std::string> unique_constraints(VaultDb& db) {
  std::set<std::string> out;
  // Origin 'u' marks indexes that come from a UNIQUE constraint, as against 'pk' and 'c' for
  // CREATE INDEX. A constraint over two columns would add one item for each column, not a joined
  // one.
  for (const auto& [table, cols] : actual_tables(db)) {
    for (const std::string& idx :
         strings(db, "SELECT name FROM pragma_index_list(?1) WHERE origin = 'u'", table)) {
      for (const std::string& col : strings(db, "SELECT name FROM pragma_index_info(?1)", idx)) {
        out.insert(table + "(" + col + ")");
      }
    }
  }
  return out;
}

TEST_F(StoreTest, NewFileIsEncryptedSqlCipher4AtTheFullSchema) {
  VaultDb db = must(VaultDb::open(db_path(), key_));
  EXPECT_EQ(must(db.user_version()), kSchemaVersion);
  EXPECT_EQ(actual_tables(db), expected_tables());
  EXPECT_EQ(actual_indexes(db), expected_indexes());
  EXPECT_EQ(unique_constraints(db),
            (std::set<std::string>{"op_log(tracking_id)", "pending_delete_reviews(source_tracking_id)"}));
  const auto autoinc = strings(
      db, "SELECT name FROM sqlite_master WHERE type = 'table' AND sql LIKE '%AUTOINCREMENT%' ORDER BY name");
  EXPECT_EQ(autoinc,
            (std::vector<std::string>{"agent_audit_anchors", "checkpoint_anchors", "checkpoints", "snapshots"}));

  const auto version = strings(db, "PRAGMA cipher_version");
  ASSERT_EQ(version.size(), 1u);
  EXPECT_EQ(version[0].substr(0, 2), "4.") << version[0];

  const std::vector<char> bytes = file_bytes(db_path());
  ASSERT_GE(bytes.size(), 16u);
  // A plain SQLite file starts with these 16 bytes. The explicit length keeps the final zero byte,
  // which a C string conversion would drop.
  EXPECT_NE(std::string(bytes.data(), 16), std::string("SQLite format 3\0", 16));
}

// A file built up to each older version reaches the same schema as a new one.
TEST_F(StoreTest, EveryOlderVersionMigratesToTheSameSchema) {
  // The reference comes from a fresh in-memory database, so this comparison is between two
  // migration paths and not against the written list.
  const TableColumns want = [&] {
    VaultDb fresh = must(VaultDb::open_in_memory(key_));
    return actual_tables(fresh);
  }();
  // Starts at 0, a file on which no step has run yet, and ends one below the current version.
  for (int from = 0; from < kSchemaVersion; ++from) {
    SCOPED_TRACE("from version " + std::to_string(from));
    const auto path = dir_ / ("v" + std::to_string(from) + ".db");
    {
      // The inner scope closes the old file before the normal opening below has to finish the
      // migration.
      VaultDb old = must(VaultDb::open_migrated_to(path, key_, from));
      EXPECT_EQ(must(old.user_version()), from);
    }
    VaultDb db = must(VaultDb::open(path, key_));
    EXPECT_EQ(must(db.user_version()), kSchemaVersion);
    EXPECT_EQ(actual_tables(db), want);
    EXPECT_EQ(actual_indexes(db), expected_indexes());
  }
}

TEST_F(StoreTest, VersionNineDropsRelayWatermarksAndKeepsRows) {
  {
    VaultDb db = must(VaultDb::open_migrated_to(db_path(), key_, 9));
    const auto tables = actual_tables(db);
    EXPECT_EQ(tables.at("relay_watermarks"),
              (std::vector<std::string>{"device_id TEXT PK1", "max_seq INTEGER NOT NULL DEFAULT 0"}));
    EXPECT_EQ(tables.count("transport_watermarks"), 0u);
    // The old watermark table gets a row so that the drop is tried on a table with data. The entry
    // sets favorite to 1, not its default 0, so a row rebuilt with defaults would be noticed.
    must_ok(db.execute_batch(
        "INSERT INTO relay_watermarks (device_id, max_seq) VALUES ('d', 4);"
        "INSERT INTO entries (id, encrypted_blob, hlc_wall, hlc_logical, hlc_device, created_at, favorite) "
        "VALUES ('e1', x'01', 5, 0, 'd', 5, 1);"));
  }
  VaultDb db = must(VaultDb::open(db_path(), key_));
  EXPECT_EQ(must(db.user_version()), kSchemaVersion);
  const auto tables = actual_tables(db);
  EXPECT_EQ(tables.count("relay_watermarks"), 0u);
  EXPECT_EQ(tables.at("transport_watermarks"), expected_tables().at("transport_watermarks"));
  EXPECT_EQ(query_i64(db, "SELECT favorite FROM entries WHERE id = 'e1'"), 1);
}

TEST_F(StoreTest, NewerVersionIsLeftUntouched) {
  {
    VaultDb db = must(VaultDb::open(db_path(), key_));
    // This number must stay above kSchemaVersion; once the schema reaches it, the test no longer
    // covers a newer file.
    must_ok(db.execute_batch("PRAGMA user_version = 12"));
  }
  // Read only after the connection has closed, so that the version change is already in the file.
  // The comparison at the end then shows whether the next opening wrote anything.
  const auto before = file_bytes(db_path());
  {
    VaultDb db = must(VaultDb::open(db_path(), key_));
    EXPECT_EQ(must(db.user_version()), 12);
  }
  EXPECT_EQ(file_bytes(db_path()), before);
}

// A step that fails partway is undone with its version bump; the next opening
// runs it again from its start.
TEST_F(StoreTest, FailedStepRollsBackAndTheNextOpeningCompletesIt) {
  struct Case {
    const char* name;
    // The file is built up to this version, so the step under test is the one after it.
    int at_version;
    const char* conflict;  // makes a later statement of the next step fail
    // Compared with the whole SQLite message, which shows that the step failed at the intended
    // statement and not earlier.
    const char* error;
    const char* undone;  // what the failing step did before failing, counted after
    const char* repair;
  };
  // Both undone queries give 0 when the rollback worked. The first counts the favorite column,
  // which must be gone again; the second yields 1 if relay_watermarks is missing and 0 if it is
  // back. In the step 10 case the existing table has only column x, so the failure comes when the
  // index names channel.
  const Case cases[] = {
      {"step 2 second column", 1, "ALTER TABLE entries ADD COLUMN last_accessed INTEGER",
       "duplicate column name: last_accessed", "SELECT count(*) FROM pragma_table_info('entries') WHERE name = 'favorite'",
       "ALTER TABLE entries DROP COLUMN last_accessed"},
      {"step 10 index", 9, "CREATE TABLE transport_watermarks (x INTEGER)", "no such column: channel",
       "SELECT count(*) = 0 FROM sqlite_master WHERE name = 'relay_watermarks'",
       "DROP TABLE transport_watermarks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir_ / (std::to_string(c.at_version) + ".db");
    {
      VaultDb db = must(VaultDb::open_migrated_to(path, key_, c.at_version));
      must_ok(db.execute_batch(c.conflict));
    }
    // The second attempt must fail with the same text. Had the first left the favorite column
    // behind, step 2 would now stop at that column instead of at last_accessed.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto r = VaultDb::open(path, key_);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), ErrorKind::Database);
      EXPECT_EQ(r.error().text(), c.error);
    }
    {
      // With target 0 no step is run, so the file can be inspected and repaired as the failed
      // openings left it. A normal opening would fail again here.
      VaultDb db = must(VaultDb::open_migrated_to(path, key_, 0));
      EXPECT_EQ(must(db.user_version()), c.at_version);
      EXPECT_EQ(query_i64(db, c.undone), 0);
      must_ok(db.execute_batch(c.repair));
    }
    VaultDb db = must(VaultDb::open(path, key_));
    // With the conflict gone, the failed step and those after it run to the end, and the tables
    // must match the written list with no trace of the earlier failures.
    EXPECT_EQ(must(db.user_version()), kSchemaVersion);
    EXPECT_EQ(actual_tables(db), expected_tables());
  }
}

}  // namespace
}  // namespace vault_core::store::test
