// Creating, reading, changing and listing the entries of an open vault.
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/vault/op_writer.hpp"
#include "core/vault/sql.hpp"
#include "core/vault/vault.hpp"

namespace vault_core {

namespace {

// hlc_wall and created_at start out equal, both bound to the wall time of the Create operation.
constexpr std::string_view kInsertEntrySql =
    "INSERT INTO entries (id, encrypted_blob, hlc_wall, hlc_logical, hlc_device, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
// Leaves created_at, last_accessed and favorite alone, so an edit does not move the entry in
// list_entries or list_recent.
constexpr std::string_view kUpdateEntrySql =
    "UPDATE entries SET encrypted_blob = ?1, hlc_wall = ?2, hlc_logical = ?3, hlc_device = ?4 WHERE id = ?5";
constexpr std::string_view kReadEntrySql = "SELECT encrypted_blob, deleted FROM entries WHERE id = ?1";
constexpr std::string_view kRecordAccessSql = "UPDATE entries SET last_accessed = ?1 WHERE id = ?2";
constexpr std::string_view kListEntriesSql = "SELECT id FROM entries WHERE deleted = 0 ORDER BY created_at DESC";
// Entries without a last_accessed are left out rather than sorted to the end.
constexpr std::string_view kListRecentSql =
    "SELECT id FROM entries WHERE deleted = 0 AND last_accessed IS NOT NULL ORDER BY last_accessed DESC LIMIT ?1";
// hlc_wall is rewritten by edits, so a favorite that was just changed moves to the front.
constexpr std::string_view kListFavoritesSql =
    "SELECT id FROM entries WHERE deleted = 0 AND favorite = 1 ORDER BY hlc_wall DESC";
// A NULL flag reads as not favorite. A deleted entry yields no row, which toggle_favorite reports
// as not found.
constexpr std::string_view kFavoriteOfSql = "SELECT COALESCE(favorite, 0) FROM entries WHERE id = ?1 AND deleted = 0";
constexpr std::string_view kSetFavoriteSql = "UPDATE entries SET favorite = ?1 WHERE id = ?2";

constexpr std::uint64_t kDayMs = 86'400'000;
constexpr std::string_view kUntitled = "(untitled)";

// Runs a statement whose column 0 is an entry id. Ids that do not parse are left out: every
// writer stores hyphenated UUIDs, and one foreign row should not hide the others.
Result<std::vector<codec::Uuid>> collect_ids(store::Statement& s) {
  std::vector<codec::Uuid> ids;
  for (;;) {
    QB_ASSIGN_OR_RETURN(const bool row, s.step());
    if (!row) break;
    QB_ASSIGN_OR_RETURN(const std::string text, s.column_text(0));
    if (auto id = codec::Uuid::parse(text)) ids.push_back(*id);
  }
  return ids;
}

// now - then in ms, 0 when `then` lies in the future.
std::uint64_t age_ms(std::uint64_t now, std::int64_t then) {
  // A time before the epoch adds to the age: for now = 100 and then = -5, -(-5 + 1) + 1 gives 5
  // and the age is 105. Adding 1 before negating keeps the smallest int64 in range, where a plain
  // negation would overflow.
  if (then < 0) {
    const std::uint64_t back = static_cast<std::uint64_t>(-(then + 1)) + 1;
    // Saturates instead of wrapping: max - now is the room left above now.
    return back > std::numeric_limits<std::uint64_t>::max() - now ? std::numeric_limits<std::uint64_t>::max()
                                                                   : now + back;
  }
  const auto t = static_cast<std::uint64_t>(then);
  return t >= now ? 0 : now - t;
}

}  // namespace

// Gives the fields of a new entry one shared stamp from a single clock step. The Create operation
// gets its own stamp later, from ctx.emit. A name given twice keeps its last value.
Status Vault::create_entry_fields(const codec::Uuid& id, const FieldList& fields) {
  // Refused before the clock moves: a name that is not text would make the entry unreadable.
  for (const auto& [name, value] : fields) QB_TRY(check_field_name(name));
  const crdt::HLC stamp = advance_clock();
  EntryContent content;
  for (const auto& [name, value] : fields) content.fields[name] = FieldValue{value, stamp};
  return create_entry_content(id, content);
}

// Tries to store the batch in one transaction and, if that cannot be completed, creates the
// entries again one by one. The result holds one Status per entry in input order, and an entry
// that is refused does not stop those after it.
std::vector<Status> Vault::create_entries_fields(std::span<const std::pair<codec::Uuid, FieldList>> entries) {
  std::vector<Status> results;
  results.reserve(entries.size());
  const std::uint64_t cursor_before = seq_cursor_;
  // Inside the outer transaction each write_under_ops is a savepoint: it reads the log and
  // the clock under the same write lock, and a refusal rolls back that entry alone.
  if (Result<store::Transaction> outer = db_.transaction(store::TransactionBehavior::Immediate); outer.ok()) {
    bool whole = true;
    for (const auto& [id, fields] : entries) {
      results.push_back(create_entry_fields(id, fields));
      // An error that made SQLite roll back everything took the earlier entries with it.
      if (!db_.in_transaction()) {
        // Going on would store the remaining entries outside the batch, and the retry below would
        // then create them a second time.
        whole = false;
        break;
      }
    }
    // A failed commit takes the same way out as a lost transaction: roll back, then retry entry by
    // entry. The result of the rollback is ignored because the transaction may already be gone.
    if (whole && outer->commit().ok()) return results;
    (void)outer->rollback();
  }
  // Nothing of the batch is stored: hand its numbers back so the log stays without gaps.
  seq_cursor_ = cursor_before;
  // The statuses gathered so far describe writes that were undone, so the list is filled afresh.
  results.clear();
  for (const auto& [id, fields] : entries) results.push_back(create_entry_fields(id, fields));
  return results;
}

// Encodes and seals the content before the write begins, then logs Create and inserts the row in
// one write. The emit must come first, because the row takes its stamp columns and created_at from
// the returned operation.
Status Vault::create_entry_content(const codec::Uuid& id, const EntryContent& content) {
  QB_TRY(guard());
  QB_ASSIGN_OR_RETURN(const platform::SecureBytes plain, content.to_bytes());
  QB_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> blob, seal(plain.bytes()));
  // A separate seal: the operation and the row never share a nonce.
  QB_ASSIGN_OR_RETURN(std::vector<std::uint8_t> delta, seal(plain.bytes()));
  const std::string id_text = id.to_string();
  return write_under_ops(*this, [&](OpContext& ctx) -> Status {
    QB_ASSIGN_OR_RETURN(const crdt::Operation op,
                        ctx.emit(crdt::OpType::Create, id, std::nullopt, std::move(delta)));
    QB_ASSIGN_OR_RETURN(store::Statement s, ctx.db().prepare_cached(kInsertEntrySql));
    QB_TRY(s.bind_text(1, id_text));
    QB_TRY(s.bind_blob(2, blob));
    QB_TRY(s.bind_u64(3, op.hlc.wall_time));
    QB_TRY(s.bind_i64(4, op.hlc.logical));
    QB_TRY(s.bind_text(5, device_id().to_string()));
    QB_TRY(s.bind_u64(6, op.hlc.wall_time));
    QB_TRY(s.execute());
    return {};
  });
}

// Sets the given fields and keeps the others: decrypts the row, logs one Update per field, then
// seals and writes the whole entry once. A missing or deleted entry gives entry_not_found. An
// empty list logs nothing but still seals and writes the row again.
Status Vault::update_entry_fields(const codec::Uuid& id, const FieldList& fields) {
  // Checked ahead of the loop that emits, so a bad name is refused before any number is taken.
  for (const auto& [name, value] : fields) QB_TRY(check_field_name(name));
  QB_TRY(guard());
  const std::string id_text = id.to_string();
  return write_under_ops(*this, [&](OpContext& ctx) -> Status {
    // Read under the write lock: a change another connection committed before it is kept.
    QB_ASSIGN_OR_RETURN(const std::optional<platform::SecureBytes> plain, read_live_entry(ctx.db(), id));
    if (!plain) return VaultError::entry_not_found(id);
    QB_ASSIGN_OR_RETURN(EntryContent content, EntryContent::from_bytes(plain->bytes()));
    for (const auto& [name, value] : fields) {
      // Each field takes its own number, and its stamp is that of its operation, so the row and
      // the log agree on when it was written. A name given twice is logged twice and the later
      // value stays.
      const OpContext::Number n = ctx.next();
      // Local edits replace the field whatever its stamp: the new stamp is this device's latest.
      content.fields[name] = FieldValue{value, n.stamp};
      // The extra parentheses keep the comma inside the braces from splitting the macro's
      // arguments.
      QB_ASSIGN_OR_RETURN(const platform::SecureBytes delta_plain, (FieldDelta{name, value}.to_bytes()));
      QB_ASSIGN_OR_RETURN(std::vector<std::uint8_t> delta, seal(delta_plain.bytes()));
      QB_TRY(ctx.emit(n, crdt::OpType::Update, id, name, std::move(delta)));
    }
    QB_ASSIGN_OR_RETURN(const platform::SecureBytes new_plain, content.to_bytes());
    QB_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> blob, seal(new_plain.bytes()));
    // The row carries the greatest field stamp: with fields at 10 and 30 and an edit at 40, it
    // gets 40. An entry without fields has none, so the clock stands in.
    const crdt::HLC row_stamp = content.latest_hlc().value_or(ctx.clock());
    QB_ASSIGN_OR_RETURN(store::Statement s, ctx.db().prepare_cached(kUpdateEntrySql));
    QB_TRY(s.bind_blob(1, blob));
    QB_TRY(s.bind_u64(2, row_stamp.wall_time));
    QB_TRY(s.bind_i64(3, row_stamp.logical));
    QB_TRY(s.bind_text(4, row_stamp.device_id.to_string()));
    QB_TRY(s.bind_text(5, id_text));
    QB_TRY(s.execute());
    return {};
  });
}

// Nothing and an error are different answers here: a missing or deleted entry gives an empty
// optional, while a failed guard, query or unseal gives an error.
Result<std::optional<platform::SecureBytes>> Vault::read_entry(const codec::Uuid& id) {
  QB_TRY(guard());
  return read_live_entry(db_, id);
}

// Takes the database as an argument so that update_entry_fields can read through its write
// context, while read_entry passes db_. It does not call guard itself; both of those do so first.
Result<std::optional<platform::SecureBytes>> Vault::read_live_entry(store::VaultDb& db, const codec::Uuid& id) const {
  std::vector<std::uint8_t> blob;
  {
    QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kReadEntrySql));
    QB_TRY(s.bind_text(1, id.to_string()));
    QB_ASSIGN_OR_RETURN(const bool row, s.step());
    if (!row) return std::optional<platform::SecureBytes>{};
    // A NULL flag counts as not deleted. The flag is tested before the blob is fetched, so a
    // deleted entry is never decrypted.
    QB_ASSIGN_OR_RETURN(const std::optional<std::int64_t> deleted, s.column_opt_i64(1));
    if (deleted.value_or(0) != 0) return std::optional<platform::SecureBytes>{};
    QB_ASSIGN_OR_RETURN(blob, s.column_blob(0));
  }
  QB_ASSIGN_OR_RETURN(platform::SecureBytes plain, unseal(blob));
  return std::optional<platform::SecureBytes>(std::move(plain));
}

// Bytes that unseal but do not decode give a Serialization error, not an empty result.
Result<std::optional<EntryContent>> Vault::read_entry_content(const codec::Uuid& id) {
  QB_ASSIGN_OR_RETURN(const std::optional<platform::SecureBytes> plain, read_entry(id));
  if (!plain) return std::optional<EntryContent>{};
  QB_ASSIGN_OR_RETURN(EntryContent content, EntryContent::from_bytes(plain->bytes()));
  return std::optional<EntryContent>(std::move(content));
}

// Sets the time that list_recent sorts by. It changes the row directly and logs no operation. An
// unknown id matches no row and is not reported.
Status Vault::record_access(const codec::Uuid& id) {
  touch();
  QB_ASSIGN_OR_RETURN(store::Statement s, db_.prepare_cached(kRecordAccessSql));
  QB_TRY(s.bind_u64(1, time_source().wall_ms()));
  QB_TRY(s.bind_text(2, id.to_string()));
  QB_TRY(s.execute());
  return {};
}

Result<std::vector<codec::Uuid>> Vault::list_entries() {
  QB_TRY(guard());
  QB_ASSIGN_OR_RETURN(store::Statement s, db_.prepare_cached(kListEntriesSql));
  return collect_ids(s);
}

// At most limit ids, the latest access first; a limit of 0 gives an empty list.
Result<std::vector<codec::Uuid>> Vault::list_recent(std::uint64_t limit) {
  QB_ASSIGN_OR_RETURN(store::Statement s, db_.prepare_cached(kListRecentSql));
  // Limits beyond the signed range mean "all of them".
  const auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  QB_TRY(s.bind_i64(1, static_cast<std::int64_t>(limit > max ? max : limit)));
  return collect_ids(s);
}

Result<std::vector<codec::Uuid>> Vault::list_favorites() {
  QB_ASSIGN_OR_RETURN(store::Statement s, db_.prepare_cached(kListFavoritesSql));
  return collect_ids(s);
}

// Flips the flag and returns the new state: true when the entry has just become a favorite. Like
// record_access, it logs no operation.
Result<bool> Vault::toggle_favorite(const codec::Uuid& id) {
  const std::string id_text = id.to_string();
  std::int64_t current = 0;
  {
    // A lambda, so that the macros return from the read alone and its statement is released before
    // the update is prepared.
    auto read = [&]() -> Result<std::int64_t> {
      QB_ASSIGN_OR_RETURN(store::Statement s, db_.prepare_cached(kFavoriteOfSql));
      QB_TRY(s.bind_text(1, id_text));
      QB_ASSIGN_OR_RETURN(const bool row, s.step());
      if (!row) return VaultError::entry_not_found(id);
      return s.column_i64(0);
    };
    Result<std::int64_t> r = read();
    if (!r.ok()) return VaultError::entry_not_found(id);
    current = *r;
  }
  const std::int64_t next = current == 0 ? 1 : 0;
  QB_ASSIGN_OR_RETURN(store::Statement s, db_.prepare_cached(kSetFavoriteSql));
  QB_TRY(s.bind_i64(1, next));
  QB_TRY(s.bind_text(2, id_text));
  QB_TRY(s.execute());
  return next == 1;
}

// Steps through the rows of sql::kStalePasswords, drops those changed too recently, and decrypts
// the rest to look for a password and a title. With days at 0 the age test lets every row through.
Result<std::vector<StalePassword>> Vault::get_stale_passwords(std::uint64_t days) {
  QB_TRY(guard());
  const std::uint64_t now = time_source().wall_ms();
  // 90 days become 7,776,000,000 ms. A product too large for 64 bits saturates, since a wrapped
  // one could be small and report fresh passwords as stale.
  const std::uint64_t threshold =
      days > std::numeric_limits<std::uint64_t>::max() / kDayMs ? std::numeric_limits<std::uint64_t>::max()
                                                                : days * kDayMs;

  std::vector<StalePassword> out;
  // Not cached: the entry reads below use the cache while this statement is still stepping.
  QB_ASSIGN_OR_RETURN(store::Statement s, db_.prepare(sql::kStalePasswords));
  for (;;) {
    QB_ASSIGN_OR_RETURN(const bool row, s.step());
    if (!row) break;
    QB_ASSIGN_OR_RETURN(const std::string id_text, s.column_text(0));
    const std::optional<codec::Uuid> id = codec::Uuid::parse(id_text);
    // Stricter than collect_ids: one id that does not parse fails the whole call.
    if (!id) return VaultError::serialization("invalid entry id: not a hyphenated UUID: " + id_text);
    QB_ASSIGN_OR_RETURN(const std::int64_t last_change, s.column_i64(2));
    const std::uint64_t age = age_ms(now, last_change);
    // Tested before the entry is read, so recent ones are not decrypted. An age exactly equal to
    // the threshold is reported.
    if (age < threshold) continue;

    QB_ASSIGN_OR_RETURN(const std::optional<EntryContent> content, read_entry_content(*id));
    if (!content) continue;
    // Drops an entry without a password as well as one whose password is not valid UTF-8.
    if (!content->get_field_str("password")) continue;
    const std::optional<std::string_view> title = content->get_field_str("title");
    // Days are rounded down: an age of 100.9 days is given as 100. The title is copied because the
    // view borrows from content, which ends with this pass of the loop.
    out.push_back(StalePassword{*id, std::string(title.value_or(kUntitled)), age / kDayMs});
  }
  return out;
}

}  // namespace vault_core
