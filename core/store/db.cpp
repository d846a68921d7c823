/*
 * Opens a SQLCipher database under a raw 32-byte key, brings its schema up to the wanted version,
 * and runs SQL through statements and transactions that clean up after themselves. A VaultDb owns
 * one heap-held Connection, which keeps the SQLite handle, the idle cached statements and the
 * per-connection states. Cached statements leave that cache while in use and return on release, so
 * they must be gone before their connection is destroyed. Transactions nest as savepoints. Errors
 * come back as VaultError values, and a rekey that cannot be confirmed closes the connection,
 * after which handle() refuses further work.
 */
#include "core/store/db.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <list>
#include <utility>

#include "core/platform.hpp"
#include "core/store/migrations.hpp"

namespace vault_core::store {

namespace {

// NOMUTEX leaves the connection without a lock of its own, so two threads must not use it at the
// same time. CREATE makes a missing file instead of failing.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
// 0x2 read-write + 0x4 create + 0x40 URI + 0x8000 no mutex = 0x8046.
static_assert(kOpenFlags == 0x8046);
// SQLite retries a held lock for up to five seconds before it reports SQLITE_BUSY.
constexpr int kBusyTimeoutMs = 5000;
// Page cache of one connection, in KiB (a negative cache_size). The default 2 MiB spills the dirty
// pages of a large write and re-reads (and re-decrypts) index pages once a vault passes a few
// thousand entries; a ceiling, not an allocation.
constexpr std::string_view kCacheSizeSql = "PRAGMA cache_size = -65536";
// Counting the schema table forces a read of the first page, which decrypts only under the right
// key; the count itself does not matter.
constexpr const char* kKeyProbe = "SELECT count(*) FROM sqlite_master;";

// x'<64 lower-case hex digits>': SQLCipher takes these 32 bytes as the database key
// itself and derives nothing.
constexpr std::size_t kRawKeyTextLen = 2 + 64 + 1;
using RawKeyText = platform::SecretArray<kRawKeyTextLen>;

// Key byte i fills positions 2+2i and 3+2i, high half first: a first byte of 0x3f gives '3' at 2
// and 'f' at 3, the last byte ends at 65 and the closing quote sits at 66. No NUL follows, so
// callers pass the length.
RawKeyText raw_key_text(std::span<const std::uint8_t, 32> key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  RawKeyText t;
  t[0] = 'x';
  t[1] = '\'';
  for (std::size_t i = 0; i < key.size(); ++i) {
    t[2 + 2 * i] = static_cast<std::uint8_t>(kDigits[key[i] >> 4]);
    t[3 + 2 * i] = static_cast<std::uint8_t>(kDigits[key[i] & 0x0f]);
  }
  t[kRawKeyTextLen - 1] = '\'';
  return t;
}

// The match works because open_connection turns on extended result codes: rc and the connection's
// extended code are then the same kind of number. Otherwise the generic text for rc is used, not a
// message left by another call.
VaultError sql_error(sqlite3* db, int rc) {
  // The connection's message belongs to this failure only when its code matches.
  if (db != nullptr && sqlite3_extended_errcode(db) == rc) return VaultError::database(rc, sqlite3_errmsg(db));
  return VaultError::database(rc, sqlite3_errstr(rc));
}

// For refusals decided here rather than by SQLite, so the connection's last message is not
// consulted.
VaultError misuse(std::string text) { return VaultError::database(SQLITE_MISUSE, std::move(text)); }

const char* type_name(int t) {
  switch (t) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// Decides whether the text after the first statement is harmless padding. A trailing comment does
// not count as padding, so "SELECT 1; -- x" is refused as two statements.
bool only_separators(const char* p) {
  for (; p != nullptr && *p != '\0'; ++p) {
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != ';') return false;
  }
  return true;
}

}  // namespace

namespace detail {

// Not copyable, because it owns raw handles. It lives on the heap so that the pointers held by
// statements stay good when the VaultDb is moved.
struct Connection {
  sqlite3* db = nullptr;
  // Outlives the handle so that handle() can tell a failed rekey from an ordinary closed
  // connection.
  bool closed_by_rekey = false;
  // Idle cached statements, most recently used first.
  std::list<std::pair<std::string, sqlite3_stmt*>> cache;
  // Looked up by key. The unique_ptr keeps a state's address stable when the vector grows.
  std::vector<std::pair<std::string, std::unique_ptr<ConnectionState>>> states;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { close(); }

  // States go first, while the handle is still open, then the cached statements, then the handle.
  // sqlite3_close_v2 puts off the real close while statements are still handed out, so their later
  // finalize stays valid. A second call finds nothing left to do.
  void close() noexcept {
    states.clear();
    for (auto& c : cache) sqlite3_finalize(c.second);
    cache.clear();
    if (db != nullptr) sqlite3_close_v2(db);
    db = nullptr;
  }

  // Takes the entry out of the cache, so a statement in use cannot be handed out twice. A second
  // request for the same SQL meanwhile gets nullptr and prepares its own copy.
  sqlite3_stmt* take_cached(std::string_view sql) {
    auto it = std::find_if(cache.begin(), cache.end(), [&](const auto& c) { return c.first == sql; });
    if (it == cache.end()) return nullptr;
    sqlite3_stmt* s = it->second;
    cache.erase(it);
    return s;
  }

  // Puts the statement at the front and finalizes from the back once the cache is over capacity,
  // so the least recently used goes first. The same SQL may be held twice if two copies were in
  // use together.
  void give_back(std::string sql, sqlite3_stmt* s) noexcept {
    // After a failed rekey the Connection remains but its handle is gone; caching the statement
    // would keep the closed database alive.
    if (db == nullptr) {
      sqlite3_finalize(s);
      return;
    }
    cache.emplace_front(std::move(sql), s);
    while (cache.size() > kStatementCacheCapacity) {
      sqlite3_finalize(cache.back().second);
      cache.pop_back();
    }
  }
};

}  // namespace detail

// ---- Statement ----

Statement::Statement(detail::Connection* conn, sqlite3_stmt* stmt, std::string cache_key, bool cached)
    : conn_(conn), stmt_(stmt), cache_key_(std::move(cache_key)), cached_(cached) {}

// The source is left with a null stmt_, which makes its release() a no-op; otherwise the statement
// would be returned or finalized twice.
Statement::Statement(Statement&& o) noexcept
    : conn_(std::exchange(o.conn_, nullptr)),
      stmt_(std::exchange(o.stmt_, nullptr)),
      cache_key_(std::move(o.cache_key_)),
      cached_(o.cached_) {}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    // The statement held so far must be given up first, or overwriting stmt_ would leak it.
    release();
    conn_ = std::exchange(o.conn_, nullptr);
    stmt_ = std::exchange(o.stmt_, nullptr);
    cache_key_ = std::move(o.cache_key_);
    cached_ = o.cached_;
  }
  return *this;
}

Statement::~Statement() { release(); }

// Reset ends a half-read query, which could otherwise hold its read lock from inside the cache,
// and clearing the bindings keeps one caller's values from reaching the next. Both must happen
// before give_back, which may finalize the statement.
void Statement::release() noexcept {
  if (stmt_ == nullptr) return;
  if (cached_ && conn_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    conn_->give_back(std::move(cache_key_), stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  conn_ = nullptr;
}

Status Statement::bind_result(int rc) {
  if (rc == SQLITE_OK) return {};
  return sql_error(sqlite3_db_handle(stmt_), rc);
}

// Parameter indexes start at 1, column indexes at 0, as in SQLite. A statement that has been
// stepped must be reset before it is bound again, or SQLite answers SQLITE_MISUSE.
Status Statement::bind_i64(int index, std::int64_t value) {
  return bind_result(sqlite3_bind_int64(stmt_, index, value));
}

Status Statement::bind_u64(int index, std::uint64_t value) {
  // SQLite integers are signed: 9223372036854775808 would be stored as a negative number, so it is
  // refused here.
  if (value > static_cast<std::uint64_t>(INT64_MAX)) {
    return VaultError::database(SQLITE_MISMATCH, "Integer " + std::to_string(value) +
                                                     " is out of range for parameter " + std::to_string(index));
  }
  return bind_i64(index, static_cast<std::int64_t>(value));
}

Status Statement::bind_text(int index, std::string_view value) {
  // A null data pointer would bind NULL instead of the empty text.
  const char* p = value.empty() ? "" : value.data();
  // SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's buffer may go away before the
  // step.
  return bind_result(sqlite3_bind_text64(stmt_, index, p, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
  // An empty span may have a null data pointer, which would bind NULL; a zero-length blob keeps
  // empty and NULL apart.
  if (value.empty()) return bind_result(sqlite3_bind_zeroblob(stmt_, index, 0));
  return bind_result(sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT));
}

Status Statement::bind_null(int index) { return bind_result(sqlite3_bind_null(stmt_, index)); }

// True means a row is ready to read, false that the statement has finished.
Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return sql_error(sqlite3_db_handle(stmt_), rc);
}

// For statements that yield no rows; one that returns a row is reset and refused. The count is
// SQLite's for the latest INSERT, UPDATE or DELETE, so after other statements, such as SAVEPOINT,
// it can be left over from earlier work.
Result<std::int64_t> Statement::execute() {
  QB_ASSIGN_OR_RETURN(const bool row, step());
  if (row) {
    sqlite3_reset(stmt_);
    return misuse("execute: the statement returned rows");
  }
  return static_cast<std::int64_t>(sqlite3_changes64(sqlite3_db_handle(stmt_)));
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

bool Statement::column_is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

VaultError Statement::column_type_error(int col) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return VaultError::database(SQLITE_MISMATCH, std::string("Invalid column type ") +
                                                   type_name(sqlite3_column_type(stmt_, col)) + " at index: " +
                                                   std::to_string(col) + ", name: " + (name ? name : ""));
}

namespace {
VaultError bad_index(int col) {
  return VaultError::database(SQLITE_RANGE, "Invalid column index: " + std::to_string(col));
}
}  // namespace

// sqlite3_data_count is 0 when no row is current, so reading before the first step or after the
// last row fails as a bad index. The type must be exactly integer, since SQLite would otherwise
// convert, for example, the text "abc" to 0.
Result<std::int64_t> Statement::column_i64(int col) const {
  if (col < 0 || col >= sqlite3_data_count(stmt_)) return bad_index(col);
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return column_type_error(col);
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

Result<std::optional<std::int64_t>> Statement::column_opt_i64(int col) const {
  // A bad index is not taken for NULL here: it falls through to column_i64, which reports it.
  if (col >= 0 && col < sqlite3_data_count(stmt_) && column_is_null(col)) return std::optional<std::int64_t>{};
  QB_ASSIGN_OR_RETURN(const std::int64_t v, column_i64(col));
  return std::optional<std::int64_t>(v);
}

// Both bounds are inclusive. With 0 and 255, as column_u8 passes them, 255 is returned and 256 or
// -1 gives SQLITE_MISMATCH instead of a truncated value.
Result<std::int64_t> Statement::integer_in(int col, std::int64_t lo, std::int64_t hi) const {
  QB_ASSIGN_OR_RETURN(const std::int64_t v, column_i64(col));
  if (v < lo || v > hi) {
    return VaultError::database(SQLITE_MISMATCH,
                                "Integer " + std::to_string(v) + " is out of range at index " + std::to_string(col));
  }
  return v;
}

Result<std::uint64_t> Statement::column_u64(int col) const {
  QB_ASSIGN_OR_RETURN(const std::int64_t v, integer_in(col, 0, INT64_MAX));
  return static_cast<std::uint64_t>(v);
}

Result<std::uint32_t> Statement::column_u32(int col) const {
  QB_ASSIGN_OR_RETURN(const std::int64_t v, integer_in(col, 0, UINT32_MAX));
  return static_cast<std::uint32_t>(v);
}

Result<std::uint8_t> Statement::column_u8(int col) const {
  QB_ASSIGN_OR_RETURN(const std::int64_t v, integer_in(col, 0, UINT8_MAX));
  return static_cast<std::uint8_t>(v);
}

Result<bool> Statement::column_bool(int col) const {
  QB_ASSIGN_OR_RETURN(const std::int64_t v, column_i64(col));
  return v != 0;
}

Result<std::string> Statement::column_text(int col) const {
  if (col < 0 || col >= sqlite3_data_count(stmt_)) return bad_index(col);
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return column_type_error(col);
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  // The byte count is asked for after the text, so it belongs to the UTF-8 form just fetched;
  // using it keeps embedded NUL bytes.
  const int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr) return sql_error(sqlite3_db_handle(stmt_), SQLITE_NOMEM);
  return std::string(p, static_cast<std::size_t>(n));
}

Result<std::optional<std::string>> Statement::column_opt_text(int col) const {
  if (col >= 0 && col < sqlite3_data_count(stmt_) && column_is_null(col)) return std::optional<std::string>{};
  QB_ASSIGN_OR_RETURN(std::string v, column_text(col));
  return std::optional<std::string>(std::move(v));
}

Result<std::vector<std::uint8_t>> Statement::column_blob(int col) const {
  if (col < 0 || col >= sqlite3_data_count(stmt_)) return bad_index(col);
  if (sqlite3_column_type(stmt_, col) != SQLITE_BLOB) return column_type_error(col);
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  // SQLite returns a null pointer for an empty blob, so the length is tested first; a null pointer
  // with a length above 0 means memory ran out.
  if (n == 0) return std::vector<std::uint8_t>{};
  if (p == nullptr) return sql_error(sqlite3_db_handle(stmt_), SQLITE_NOMEM);
  return std::vector<std::uint8_t>(p, p + n);
}

Result<std::optional<std::vector<std::uint8_t>>> Statement::column_opt_blob(int col) const {
  if (col >= 0 && col < sqlite3_data_count(stmt_) && column_is_null(col)) {
    return std::optional<std::vector<std::uint8_t>>{};
  }
  QB_ASSIGN_OR_RETURN(std::vector<std::uint8_t> v, column_blob(col));
  return std::optional<std::vector<std::uint8_t>>(std::move(v));
}

// ---- Transaction ----

Transaction::Transaction(Transaction&& o) noexcept
    : db_(o.db_), active_(std::exchange(o.active_, false)), nested_(o.nested_) {}

// An early return through QB_TRY therefore undoes the work without further code. The result is
// dropped, as a destructor cannot report it.
Transaction::~Transaction() {
  if (active_) (void)rollback();
}

Status Transaction::commit() {
  if (!active_) return misuse("transaction already finished");
  // Cleared before the attempt: whatever the outcome, this object is finished, and the destructor
  // must not roll back an outer transaction.
  active_ = false;
  // Releasing a savepoint only merges its changes into the enclosing transaction; they last only
  // if that one commits.
  if (nested_) {
    Status st = [&]() -> Status {
      QB_ASSIGN_OR_RETURN(Statement s, db_->prepare_cached("RELEASE qb_nested"));
      QB_TRY(s.execute());
      return {};
    }();
    // ROLLBACK TO undoes the changes but keeps the savepoint on the stack, so RELEASE has to
    // follow to remove it.
    if (!st.ok() && db_->in_transaction()) (void)db_->execute_batch("ROLLBACK TO qb_nested; RELEASE qb_nested");
    return st;
  }
  Status st = db_->execute_batch("COMMIT");
  // A COMMIT that fails, for instance on a lock, can leave the transaction open; rolling back
  // frees the connection for the next BEGIN.
  if (!st.ok() && db_->in_transaction()) (void)db_->execute_batch("ROLLBACK");
  return st;
}

Status Transaction::rollback() {
  if (!active_) return misuse("transaction already finished");
  active_ = false;
  if (!db_->in_transaction()) return {};  // SQLite already rolled it back after an error
  if (nested_) return db_->execute_batch("ROLLBACK TO qb_nested; RELEASE qb_nested");
  return db_->execute_batch("ROLLBACK");
}

// ---- VaultDb ----

VaultDb::VaultDb(std::unique_ptr<detail::Connection> conn) : conn_(std::move(conn)) {}
// Statements point at the Connection and survive a move, but a Transaction points at the VaultDb
// itself, so do not move one while a transaction is open.
VaultDb::VaultDb(VaultDb&& o) noexcept = default;
VaultDb& VaultDb::operator=(VaultDb&& o) noexcept = default;
VaultDb::~VaultDb() = default;

// Gate for the methods that need SQLite: a moved-from, closed or failed-rekey database yields an
// error instead of a null handle.
Result<sqlite3*> VaultDb::handle() const {
  if (conn_ == nullptr || conn_->db == nullptr) {
    return misuse(conn_ != nullptr && conn_->closed_by_rekey ? "database connection closed after a failed rekey"
                                                              : "database connection is closed");
  }
  return conn_->db;
}

namespace {

// Opens and keys one connection; nullptr-safe error reporting.
Result<std::unique_ptr<detail::Connection>> open_connection(const char* name, std::span<const std::uint8_t, 32> key) {
  auto conn = std::make_unique<detail::Connection>();
  int rc = sqlite3_open_v2(name, &conn->db, kOpenFlags, nullptr);
  if (rc != SQLITE_OK) {
    // The handle, if any, carries the message; it is closed with conn.
    VaultError e = conn->db != nullptr ? VaultError::database(sqlite3_extended_errcode(conn->db),
                                                              sqlite3_errmsg(conn->db))
                                       : VaultError::database(rc, sqlite3_errstr(rc));
    return e;
  }
  // Set before keying, so that later failures carry the extended codes sql_error compares.
  sqlite3_extended_result_codes(conn->db, 1);
  sqlite3_busy_timeout(conn->db, kBusyTimeoutMs);
  const RawKeyText text = raw_key_text(key);
  // This only hands over the key. A wrong one goes unnoticed until a page is read, hence the probe
  // in open_keyed.
  rc = sqlite3_key_v2(conn->db, "main", text.data(), static_cast<int>(text.size()));
  if (rc != SQLITE_OK) return sql_error(conn->db, rc);
  return conn;
}

// Uses the raw API because it also runs on connections that no VaultDb owns yet. Finalizing a null
// statement is harmless, so one path serves success and failure.
bool key_probe_passes(sqlite3* db) {
  sqlite3_stmt* s = nullptr;
  bool ok = sqlite3_prepare_v2(db, kKeyProbe, -1, &s, nullptr) == SQLITE_OK && s != nullptr &&
            sqlite3_step(s) == SQLITE_ROW;
  sqlite3_finalize(s);
  return ok;
}

// A relative name starting with "file:" would be read as a URI; keep it a plain file name.
std::string file_name_for(const std::filesystem::path& path) {
  std::string name = path.string();
  // "file:a.db" becomes "./file:a.db"; other names pass unchanged.
  if (name.rfind("file:", 0) == 0) name.insert(0, "./");
  return name;
}

}  // namespace

// The order matters: key, probe, cache size, then migration, so no schema step runs on a file that
// failed the probe.
Result<VaultDb> VaultDb::open_keyed(const char* name, std::span<const std::uint8_t, 32> key, bool probe,
                                    int target_version) {
  QB_ASSIGN_OR_RETURN(std::unique_ptr<detail::Connection> conn, open_connection(name, key));
  if (probe && !key_probe_passes(conn->db)) return VaultError::invalid_password();
  // After the probe: the pragma reads the first page, which a wrong key cannot open.
  if (const int rc = sqlite3_exec(conn->db, kCacheSizeSql.data(), nullptr, nullptr, nullptr); rc != SQLITE_OK)
    return sql_error(conn->db, rc);
  VaultDb db(std::move(conn));
  QB_TRY(db.migrate_to(target_version));
  return db;
}

Result<VaultDb> VaultDb::open(const std::filesystem::path& path, std::span<const std::uint8_t, 32> key) {
  return open_keyed(file_name_for(path).c_str(), key, true, kSchemaVersion);
}

Result<VaultDb> VaultDb::open_in_memory(std::span<const std::uint8_t, 32> key) {
  // A new in-memory database has no stored pages a key could fail to open, so the probe is
  // skipped.
  return open_keyed(":memory:", key, false, kSchemaVersion);
}

Result<VaultDb> VaultDb::open_migrated_to(const std::filesystem::path& path, std::span<const std::uint8_t, 32> key,
                                          int target_version) {
  return open_keyed(file_name_for(path).c_str(), key, true, target_version);
}

Status VaultDb::rekey(std::span<const std::uint8_t, 32> new_key) {
  QB_ASSIGN_OR_RETURN(sqlite3 * db, handle());
  // BEGIN EXCLUSIVE cannot run inside a transaction, and the COMMIT below would end the caller's.
  if (!sqlite3_get_autocommit(db)) return misuse("cannot rekey inside a transaction");
  const char* file = sqlite3_db_filename(db, "main");
  const std::string path = file != nullptr ? file : "";

  // SQLCipher reports success even when rewriting the pages failed (for example a
  // commit that timed out on another process's lock). Holding the exclusive lock
  // first makes lock contention a clean failure with nothing changed.
  QB_TRY(execute_batch("BEGIN EXCLUSIVE"));
  int rc;
  {
    const RawKeyText text = raw_key_text(new_key);
    rc = sqlite3_rekey_v2(db, "main", text.data(), static_cast<int>(text.size()));
  }
  // If the rekey has already ended the transaction, a COMMIT would fail for want of one, so the
  // state is checked first.
  Status finish = in_transaction() ? execute_batch("COMMIT") : Status{};
  if (in_transaction()) (void)execute_batch("ROLLBACK");
  if (rc != SQLITE_OK) return sql_error(db, rc);
  QB_TRY(finish);
  // An in-memory database has no file name, and a second connection could not see it, so there is
  // nothing to confirm.
  if (path.empty()) return {};

  // Confirm on a fresh connection that the file now opens under the new key; a
  // connection left half re-keyed could write pages under the wrong key.
  auto check = open_connection(path.c_str(), new_key);
  if (check.ok() && key_probe_passes(check.value()->db)) return {};
  VaultError e = VaultError::database(SQLITE_NOTADB, "rekey: the file does not open under the new key");
  // Drops the cached statements and states along with the handle; later calls then meet the
  // failed-rekey message from handle().
  conn_->close();
  conn_->closed_by_rekey = true;
  return e;
}

Status VaultDb::migrate() { return migrate_to(kSchemaVersion); }

// Runs the missing steps in order, each in its own transaction, so a failure keeps the steps
// already committed and the next open goes on from there.
Status VaultDb::migrate_to(int target_version) {
  QB_ASSIGN_OR_RETURN(const std::int32_t start, user_version());
  const int last = std::min(target_version, kSchemaVersion);
  // From version 3 to target 5 this runs steps 4 and 5. A negative version counts as 0, the target
  // is capped at kSchemaVersion, and a database already at or past it is left alone.
  for (int step = std::max(start, 0) + 1; step <= last; ++step) {
    // The step and its version bump commit together. The version is read again
    // under the write lock in case another connection migrated meanwhile.
    QB_ASSIGN_OR_RETURN(Transaction tx, transaction(TransactionBehavior::Immediate));
    QB_ASSIGN_OR_RETURN(const std::int32_t current, user_version());
    // If another connection got here first, the step is skipped and an empty transaction is
    // committed.
    if (current < step) {
      QB_TRY(execute_batch(migration_batch(step)));
      QB_TRY(execute_batch("PRAGMA user_version = " + std::to_string(step)));
    }
    QB_TRY(tx.commit());
  }
  return {};
}

Result<std::int32_t> VaultDb::user_version() {
  QB_ASSIGN_OR_RETURN(Statement s, prepare("PRAGMA user_version"));
  QB_ASSIGN_OR_RETURN(const bool row, s.step());
  if (!row) return misuse("PRAGMA user_version returned no row");
  QB_ASSIGN_OR_RETURN(const std::int64_t v, s.integer_in(0, INT32_MIN, INT32_MAX));
  return static_cast<std::int32_t>(v);
}

// For SQL that is run repeatedly. The cache key is the exact text, so a difference in spacing
// makes a separate entry.
Result<Statement> VaultDb::prepare_cached(std::string_view sql) {
  QB_ASSIGN_OR_RETURN(sqlite3 * db, handle());
  if (sqlite3_stmt* s = conn_->take_cached(sql)) return Statement(conn_.get(), s, std::string(sql), true);
  sqlite3_stmt* s = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s,
                                    &tail);
  if (rc != SQLITE_OK) return sql_error(db, rc);
  if (s == nullptr) return misuse("empty SQL statement");
  // The view need not end in NUL, so the tail is copied. For "SELECT 1; " the tail starts at
  // offset 9 of 10, which leaves one blank, and that is accepted.
  const std::string rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  if (!only_separators(rest.c_str())) {
    sqlite3_finalize(s);
    return misuse("Multiple statements provided");
  }
  return Statement(conn_.get(), s, std::string(sql), true);
}

Result<Statement> VaultDb::prepare(std::string_view sql) {
  QB_ASSIGN_OR_RETURN(sqlite3 * db, handle());
  sqlite3_stmt* s = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s, &tail);
  if (rc != SQLITE_OK) return sql_error(db, rc);
  if (s == nullptr) return misuse("empty SQL statement");
  const std::string rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  if (!only_separators(rest.c_str())) {
    sqlite3_finalize(s);
    return misuse("Multiple statements provided");
  }
  return Statement(conn_.get(), s, std::string(), false);
}

// Runs several statements in turn and stops at the first failure. Those before it keep their
// effect unless a surrounding transaction is rolled back.
Status VaultDb::execute_batch(std::string_view sql) {
  QB_ASSIGN_OR_RETURN(sqlite3 * db, handle());
  const std::string text(sql);
  char* msg = nullptr;
  const int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  VaultError e = msg != nullptr ? VaultError::database(rc, msg) : sql_error(db, rc);
  sqlite3_free(msg);
  return e;
}

Result<Transaction> VaultDb::transaction(TransactionBehavior behavior) {
  // Inside a transaction the requested behavior is ignored, since the outer BEGIN has settled the
  // locking. Nested levels share one savepoint name, and SQLite picks the innermost, so they must
  // finish in reverse order of opening.
  if (in_transaction()) {
    // Prepared once: a batch of remote operations opens one per operation.
    QB_ASSIGN_OR_RETURN(Statement s, prepare_cached("SAVEPOINT qb_nested"));
    QB_TRY(s.execute());
    return Transaction(this, true);
  }
  const char* begin = "BEGIN DEFERRED";
  if (behavior == TransactionBehavior::Immediate) begin = "BEGIN IMMEDIATE";
  if (behavior == TransactionBehavior::Exclusive) begin = "BEGIN EXCLUSIVE";
  QB_TRY(execute_batch(begin));
  return Transaction(this);
}

// SQLite turns autocommit off while a transaction is open. A closed connection counts as not in
// one.
bool VaultDb::in_transaction() const {
  auto h = handle();
  return h.ok() && sqlite3_get_autocommit(h.value()) == 0;
}

std::int64_t VaultDb::changes() const {
  auto h = handle();
  return h.ok() ? static_cast<std::int64_t>(sqlite3_changes64(h.value())) : 0;
}

std::int64_t VaultDb::last_insert_rowid() const {
  auto h = handle();
  return h.ok() ? static_cast<std::int64_t>(sqlite3_last_insert_rowid(h.value())) : 0;
}

// The pointer is borrowed: it ends when the same key is set again or the connection closes.
ConnectionState* VaultDb::connection_state(std::string_view key) const {
  if (conn_ == nullptr) return nullptr;
  for (const auto& [k, state] : conn_->states)
    if (k == key) return state.get();
  return nullptr;
}

void VaultDb::set_connection_state(std::string_view key, std::unique_ptr<ConnectionState> state) {
  // On a closed connection the state is destroyed rather than kept, since close() has already run.
  if (conn_ == nullptr || conn_->db == nullptr) return;
  for (auto& [k, held] : conn_->states) {
    if (k == key) {
      held = std::move(state);
      return;
    }
  }
  conn_->states.emplace_back(std::string(key), std::move(state));
}

}  // namespace vault_core::store
