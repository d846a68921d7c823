#pragma once
// The vault's SQLCipher connection: opening under the raw vault key, the schema
// migrations, the statement cache, transactions and a small typed statement API.
//
// Lifetimes: a Statement or Transaction borrows its VaultDb and must end before the
// VaultDb is moved or destroyed. A VaultDb is used by one thread at a time.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vault_core::store {

// Prepared statements kept by prepare_cached (least recently used evicted).
inline constexpr std::size_t kStatementCacheCapacity = 16;

class VaultDb;
namespace detail {
struct Connection;
}

// State that a module above the store keeps for one connection's life (a cache of what this
// connection has read). Dropped when the connection closes.
class ConnectionState {
 public:
  virtual ~ConnectionState() = default;
};

// A prepared statement. Parameters are numbered from 1 (?1, ?2, ...), result
// columns from 0. A cached statement goes back to the cache, reset and with its
// bindings cleared, when this object is destroyed.
class Statement {
 public:
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Status bind_i64(int index, std::int64_t value);
  // Stored as a signed 64-bit integer; values above INT64_MAX are refused.
  Status bind_u64(int index, std::uint64_t value);
  Status bind_text(int index, std::string_view value);
  // An empty span binds a zero-length blob, never NULL.
  Status bind_blob(int index, std::span<const std::uint8_t> value);
  Status bind_null(int index);

  // Runs to the next row: true when a row is ready for the column getters,
  // false when the statement has finished.
  Result<bool> step();
  // Runs a statement that yields no rows to completion; the number of rows changed.
  Result<std::int64_t> execute();
  // Back to the start, bindings cleared.
  void reset();

  int column_count() const;
  bool column_is_null(int col) const;

  // Strict getters: a column of another SQL type (NULL included) or an integer
  // out of the target range fails with a Database error.
  Result<std::int64_t> column_i64(int col) const;
  Result<std::optional<std::int64_t>> column_opt_i64(int col) const;
  Result<std::uint64_t> column_u64(int col) const;
  Result<std::uint32_t> column_u32(int col) const;
  Result<std::uint8_t> column_u8(int col) const;
  // An INTEGER column; any value other than 0 is true.
  Result<bool> column_bool(int col) const;
  Result<std::string> column_text(int col) const;
  Result<std::optional<std::string>> column_opt_text(int col) const;
  Result<std::vector<std::uint8_t>> column_blob(int col) const;
  Result<std::optional<std::vector<std::uint8_t>>> column_opt_blob(int col) const;

 private:
  friend class VaultDb;
  Statement(detail::Connection* conn, sqlite3_stmt* stmt, std::string cache_key, bool cached);
  void release() noexcept;
  Status bind_result(int rc);
  Result<std::int64_t> integer_in(int col, std::int64_t lo, std::int64_t hi) const;
  VaultError column_type_error(int col) const;

  detail::Connection* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::string cache_key_;
  bool cached_ = false;
};

enum class TransactionBehavior { Deferred, Immediate, Exclusive };

// An open SQL transaction; rolled back on destruction unless committed. Begun while another
// transaction is open, it is a savepoint inside it: commit releases the savepoint (the outer
// transaction still decides), rollback undoes only what was done since it began.
class Transaction {
 public:
  Transaction(Transaction&& o) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  VaultDb& db() { return *db_; }
  // A failed COMMIT rolls the transaction back and returns the error.
  Status commit();
  Status rollback();

 private:
  friend class VaultDb;
  explicit Transaction(VaultDb* db, bool nested = false) : db_(db), nested_(nested) {}
  VaultDb* db_;
  bool active_ = true;
  bool nested_ = false;
};

class VaultDb {
 public:
  // Opens (creating if missing) the SQLCipher file under the 32-byte vault key,
  // probes the key and migrates to the current schema. A wrong key gives
  // InvalidPassword and leaves the file untouched.
  static Result<VaultDb> open(const std::filesystem::path& path, std::span<const std::uint8_t, 32> key);
  // A private in-memory database with the same key statement and the full schema.
  static Result<VaultDb> open_in_memory(std::span<const std::uint8_t, 32> key);
  // As open, but migrating no further than target_version. For tests and for
  // building files of older schema versions.
  static Result<VaultDb> open_migrated_to(const std::filesystem::path& path,
                                          std::span<const std::uint8_t, 32> key, int target_version);

  VaultDb(VaultDb&& o) noexcept;
  VaultDb& operator=(VaultDb&& o) noexcept;
  VaultDb(const VaultDb&) = delete;
  VaultDb& operator=(const VaultDb&) = delete;
  ~VaultDb();

  // Re-encrypts the whole file under new_key; the connection continues under it.
  // Refused inside a transaction. If the file cannot be confirmed under the new
  // key afterwards, the connection is closed and every later call fails.
  Status rekey(std::span<const std::uint8_t, 32> new_key);

  // Runs the missing migration steps up to the current schema version.
  Status migrate();
  // Runs the missing steps up to target_version (never down); each step and its
  // user_version bump commit together.
  Status migrate_to(int target_version);
  Result<std::int32_t> user_version();

  Result<Statement> prepare_cached(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);
  // Runs every statement of a fixed SQL text, discarding rows.
  Status execute_batch(std::string_view sql);
  // Inside an open transaction: a savepoint (the behaviour is the outer transaction's).
  Result<Transaction> transaction(TransactionBehavior behavior = TransactionBehavior::Deferred);

  bool in_transaction() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;

  // The state kept under key for this connection, or nullptr; set replaces it.
  ConnectionState* connection_state(std::string_view key) const;
  void set_connection_state(std::string_view key, std::unique_ptr<ConnectionState> state);

 private:
  explicit VaultDb(std::unique_ptr<detail::Connection> conn);
  static Result<VaultDb> open_keyed(const char* name, std::span<const std::uint8_t, 32> key, bool probe,
                                    int target_version);
  Result<sqlite3*> handle() const;

  std::unique_ptr<detail::Connection> conn_;
};

}  // namespace vault_core::store
