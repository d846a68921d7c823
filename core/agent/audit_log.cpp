/*
 * Appends entries to a hash-chained log table, reads them back, and converts them to and from
 * JSON. Recording takes the hash stored in the newest row, hashes it together with the new entry's
 * id, time, agent and action, and stores the outcome in the new row, where the next call picks it
 * up. The chain thus lives in the database, and this code keeps no copy between calls. Rows are
 * read by column position, so a query whose rows go to the row parser must select the columns in
 * the order of the insert statement.
 */
#include "core/agent/audit_log.hpp"

#include "core/codec/utf8.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "core/crypto/blake3.hpp"
#include "core/codec/text.hpp"

namespace vault_core::agent::audit_log {
namespace {

using store::Statement;
using store::VaultDb;

// SQLite's result code for a datatype mismatch (SQLITE_MISMATCH); the store
// reports a column of the wrong type with it.
constexpr int kSqlMismatch = 20;

// The newest row is found by rowid and not by timestamp, since timestamps can repeat or run
// backwards when the clock is set back. Whatever its name suggests, the prev_hash column holds the
// row's own hash, as record_access_with_source writes it.
constexpr std::string_view kSelectLastHash = "SELECT prev_hash FROM agent_audit_log ORDER BY rowid DESC LIMIT 1";
// Parameters count from 1 and result columns from 0, so ?14 here is column 13 in parse_row.
constexpr std::string_view kInsert =
    "INSERT INTO agent_audit_log (id, timestamp, agent_id, session_id, action, entry_id, fields_accessed, purpose, "
    "approval_method, approved_by, result, process_info, ip_source, prev_hash) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)";
constexpr std::string_view kExists = "SELECT EXISTS(SELECT 1 FROM agent_audit_log WHERE id = ?1)";
// Among anchors with the same created_at the highest id wins, which makes the choice definite.
// load_latest_anchor reads the columns by their position in this list.
constexpr std::string_view kLatestAnchor =
    "SELECT id, latest_rowid, latest_hash, latest_timestamp, window_start, window_end, entries_in_window, "
    "total_entries, signature, reason, created_at FROM agent_audit_anchors WHERE device_id = ?1 "
    "ORDER BY created_at DESC, id DESC LIMIT 1";

constexpr std::string_view kRecordName = "struct AuditEntry";

// SQLite does not check that stored text is valid UTF-8, so it is done here. For the bytes 61 62
// FF the valid prefix is 2 long, which differs from the size 3, and the error names byte offset 2.
Status require_utf8(const std::string& s, int col) {
  const auto bytes = codec::bytes_of(s);
  const std::size_t at = codec::utf8_valid_up_to(bytes);
  if (at == s.size()) return {};
  return VaultError::database(kSqlMismatch, "Invalid UTF-8 text at index: " + std::to_string(col) +
                                                ", byte offset " + std::to_string(at));
}

Result<std::string> text_at(const Statement& row, int col) {
  QB_ASSIGN_OR_RETURN(std::string s, row.column_text(col));
  QB_TRY(require_utf8(s, col));
  return s;
}

// A missing value skips the UTF-8 check and stays none.
Result<std::optional<std::string>> opt_text_at(const Statement& row, int col) {
  QB_ASSIGN_OR_RETURN(std::optional<std::string> s, row.column_opt_text(col));
  if (s) QB_TRY(require_utf8(*s, col));
  return s;
}

// Text that is no UUID gives a default Uuid and the row is still read; a column that fails in
// text_at fails here too.
Result<Uuid> uuid_at(const Statement& row, int col) {
  QB_ASSIGN_OR_RETURN(const std::string s, text_at(row, col));
  return Uuid::parse(s).value_or(Uuid{});
}

// An empty string is bound as text and so stays distinct from an absent value, which is bound as
// NULL.
Status bind_opt_text(Statement& s, int index, const std::optional<std::string_view>& v) {
  return v ? s.bind_text(index, *v) : s.bind_null(index);
}


nlohmann::ordered_json opt_json(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// The order and width of the parts are tied to the hashes already stored: changing either gives
// another hash for the same entry. With no previous hash nothing is fed in its place, so the input
// then starts with the id.
EntryHash compute_entry_hash(std::optional<std::span<const std::uint8_t>> prev_hash, const Uuid& id,
                             std::uint64_t timestamp, const Uuid& agent_id, std::string_view action) {
  crypto::blake3::Hasher h;
  if (prev_hash) h.update(*prev_hash);
  h.update(id.bytes);
  std::array<std::uint8_t, 8> ts{};
  // Lowest byte first on every machine: a timestamp of 258 (0x0102) becomes 02 01 followed by six
  // zero bytes.
  for (std::size_t i = 0; i < ts.size(); ++i) ts[i] = static_cast<std::uint8_t>(timestamp >> (8 * i));
  h.update(ts);
  h.update(agent_id.bytes);
  h.update(codec::bytes_of(action));
  return h.finalize();
}

Result<RecordedAccess> record_access_with_source(
    VaultDb& db, const Uuid& agent_id, const Uuid& session_id, std::string_view action,
    const std::optional<Uuid>& entry_id, std::optional<std::string_view> fields_accessed,
    std::optional<std::string_view> purpose, std::optional<std::string_view> approval_method,
    std::optional<std::string_view> approved_by, std::string_view result, std::optional<std::string_view> process_info,
    std::optional<std::string_view> ip_source, const Clock& clock) {
  const Uuid id = Uuid::new_v4();
  const std::uint64_t timestamp = clock.wall_ms();

  // Read before the insert, because afterwards the newest row would be this entry itself. An error
  // here ends the call with nothing written.
  QB_ASSIGN_OR_RETURN(const auto prev, last_chain_hash(db));
  const EntryHash hash = compute_entry_hash(prev ? std::optional<std::span<const std::uint8_t>>(*prev) : std::nullopt,
                                            id, timestamp, agent_id, action);

  // All fourteen parameters are bound on every call, absent ones to NULL, since SQLite keeps
  // bindings when a statement is reset and a cached one could otherwise carry a value over from an
  // earlier entry.
  QB_ASSIGN_OR_RETURN(Statement s, db.prepare_cached(kInsert));
  QB_TRY(s.bind_text(1, id.to_string()));
  QB_TRY(s.bind_u64(2, timestamp));
  QB_TRY(s.bind_text(3, agent_id.to_string()));
  QB_TRY(s.bind_text(4, session_id.to_string()));
  QB_TRY(s.bind_text(5, action));
  QB_TRY(entry_id ? s.bind_text(6, entry_id->to_string()) : s.bind_null(6));
  QB_TRY(bind_opt_text(s, 7, fields_accessed));
  QB_TRY(bind_opt_text(s, 8, purpose));
  QB_TRY(bind_opt_text(s, 9, approval_method));
  QB_TRY(bind_opt_text(s, 10, approved_by));
  QB_TRY(s.bind_text(11, result));
  QB_TRY(bind_opt_text(s, 12, process_info));
  QB_TRY(bind_opt_text(s, 13, ip_source));
  QB_TRY(s.bind_blob(14, hash));
  QB_TRY(s.execute());
  return RecordedAccess{id, hash};
}

// Expects a statement already stepped onto a row. The first column that fails to read ends the
// parse with its error.
Result<AuditEntry> parse_row(const Statement& row) {
  AuditEntry e;
  QB_ASSIGN_OR_RETURN(e.id, uuid_at(row, 0));
  QB_ASSIGN_OR_RETURN(const std::int64_t ts, row.column_i64(1));
  e.timestamp = static_cast<std::uint64_t>(ts);
  QB_ASSIGN_OR_RETURN(e.agent_id, uuid_at(row, 2));
  QB_ASSIGN_OR_RETURN(e.session_id, uuid_at(row, 3));
  QB_ASSIGN_OR_RETURN(e.action, text_at(row, 4));
  QB_ASSIGN_OR_RETURN(const std::optional<std::string> entry_text, opt_text_at(row, 5));
  // Text that is no UUID leaves entry_id empty, where uuid_at would give a default Uuid.
  if (entry_text) e.entry_id = Uuid::parse(*entry_text);
  QB_ASSIGN_OR_RETURN(e.fields_accessed, opt_text_at(row, 6));
  QB_ASSIGN_OR_RETURN(e.purpose, opt_text_at(row, 7));
  QB_ASSIGN_OR_RETURN(e.approval_method, opt_text_at(row, 8));
  QB_ASSIGN_OR_RETURN(e.approved_by, opt_text_at(row, 9));
  QB_ASSIGN_OR_RETURN(e.result, opt_text_at(row, 10));
  QB_ASSIGN_OR_RETURN(e.process_info, opt_text_at(row, 11));
  QB_ASSIGN_OR_RETURN(e.ip_source, opt_text_at(row, 12));
  QB_ASSIGN_OR_RETURN(e.prev_hash, row.column_opt_blob(13));
  return e;
}

// Steps the statement to its end, so its parameters must be bound beforehand. One failing row
// discards those read so far and returns the error.
Result<std::vector<AuditEntry>> rows_to_entries(Statement& rows) {
  std::vector<AuditEntry> out;
  for (;;) {
    QB_ASSIGN_OR_RETURN(const bool has_row, rows.step());
    if (!has_row) return out;
    QB_ASSIGN_OR_RETURN(AuditEntry e, parse_row(rows));
    out.push_back(std::move(e));
  }
}

// No row, a NULL and a value that is not a blob all give none, and the next entry is then hashed
// as a first one would be.
Result<std::optional<std::vector<std::uint8_t>>> last_chain_hash(VaultDb& db) {
  QB_ASSIGN_OR_RETURN(Statement s, db.prepare_cached(kSelectLastHash));
  QB_ASSIGN_OR_RETURN(const bool has_row, s.step());
  if (!has_row || s.column_is_null(0)) return std::optional<std::vector<std::uint8_t>>{};
  // The result is examined by hand so that a wrong column type can be told from other database
  // errors, which are passed on.
  auto blob = s.column_blob(0);
  if (blob.ok()) return std::optional<std::vector<std::uint8_t>>(std::move(blob).value());
  if (blob.error().sqlite_code() == kSqlMismatch) return std::optional<std::vector<std::uint8_t>>{};
  return std::move(blob).error();
}

// The id is compared as text, in the same to_string form that the insert stores.
Result<bool> audit_entry_exists(VaultDb& db, const Uuid& id) {
  QB_ASSIGN_OR_RETURN(Statement s, db.prepare_cached(kExists));
  QB_TRY(s.bind_text(1, id.to_string()));
  QB_ASSIGN_OR_RETURN(const bool has_row, s.step());
  if (!has_row) return false;  // EXISTS always yields a row
  return s.column_bool(0);
}

Result<std::optional<AuditAnchor>> load_latest_anchor(VaultDb& db, const Uuid& device_id) {
  QB_ASSIGN_OR_RETURN(Statement s, db.prepare_cached(kLatestAnchor));
  QB_TRY(s.bind_text(1, device_id.to_string()));
  QB_ASSIGN_OR_RETURN(const bool has_row, s.step());
  if (!has_row) return std::optional<AuditAnchor>{};
  AuditAnchor a;
  // The query filters on device_id without selecting it, so the value comes from the argument.
  a.device_id = device_id;
  QB_ASSIGN_OR_RETURN(a.id, s.column_i64(0));
  QB_ASSIGN_OR_RETURN(a.latest_rowid, s.column_i64(1));
  QB_ASSIGN_OR_RETURN(a.latest_hash, s.column_blob(2));
  QB_ASSIGN_OR_RETURN(a.latest_timestamp, s.column_i64(3));
  QB_ASSIGN_OR_RETURN(a.window_start, s.column_i64(4));
  QB_ASSIGN_OR_RETURN(a.window_end, s.column_i64(5));
  QB_ASSIGN_OR_RETURN(a.entries_in_window, s.column_i64(6));
  QB_ASSIGN_OR_RETURN(a.total_entries, s.column_i64(7));
  QB_ASSIGN_OR_RETURN(a.signature, s.column_blob(8));
  QB_ASSIGN_OR_RETURN(a.reason, text_at(s, 9));
  QB_ASSIGN_OR_RETURN(a.created_at, s.column_i64(10));
  return std::optional<AuditAnchor>(std::move(a));
}

// Stops before ip_source and prev_hash, which audit_entry_to_json adds after it. The order of the
// assignments is the key order of the output.
void put_audit_entry_head(nlohmann::ordered_json& j, const AuditEntry& e) {
  j["id"] = e.id.to_string();
  j["timestamp"] = e.timestamp;
  j["agent_id"] = e.agent_id.to_string();
  j["session_id"] = e.session_id.to_string();
  j["action"] = e.action;
  j["entry_id"] = e.entry_id ? nlohmann::ordered_json(e.entry_id->to_string()) : nlohmann::ordered_json(nullptr);
  j["fields_accessed"] = opt_json(e.fields_accessed);
  j["purpose"] = opt_json(e.purpose);
  j["approval_method"] = opt_json(e.approval_method);
  j["approved_by"] = opt_json(e.approved_by);
  j["result"] = opt_json(e.result);
  j["process_info"] = opt_json(e.process_info);
}

Result<std::string> audit_entry_to_json(const AuditEntry& e) {
  nlohmann::ordered_json j;
  put_audit_entry_head(j, e);
  j["ip_source"] = opt_json(e.ip_source);
  if (e.prev_hash) {
    // The hash goes out as an array of numbers: the bytes 0A FF become [10,255].
    auto bytes = nlohmann::ordered_json::array();
    for (const std::uint8_t b : *e.prev_hash) bytes.push_back(b);
    j["prev_hash"] = std::move(bytes);
  } else {
    j["prev_hash"] = nullptr;
  }
  return codec::dump_compact(j);
}

Result<AuditEntry> audit_entry_from_json(const codec::JsonValue& value) {
  codec::JsonRecord r(value, std::string(kRecordName));
  AuditEntry e;
  e.id = r.required_uuid("id");
  e.timestamp = r.required_u64("timestamp");
  e.agent_id = r.required_uuid("agent_id");
  e.session_id = r.required_uuid("session_id");
  e.action = r.required_str("action");
  e.entry_id = r.optional_uuid("entry_id");
  e.fields_accessed = r.optional_str("fields_accessed");
  e.purpose = r.optional_str("purpose");
  e.approval_method = r.optional_str("approval_method");
  e.approved_by = r.optional_str("approved_by");
  e.result = r.optional_str("result");
  e.process_info = r.optional_str("process_info");
  e.ip_source = r.optional_str("ip_source");
  e.prev_hash = r.optional_bytes("prev_hash");
  // The field reads above do not report errors one by one; finish() does, so e counts only once it
  // has succeeded.
  QB_TRY(r.finish());
  return e;
}

Result<AuditEntry> audit_entry_from_json(std::string_view text) {
  QB_ASSIGN_OR_RETURN(const codec::JsonValue v, codec::parse_json(text));
  return audit_entry_from_json(v);
}

}  // namespace vault_core::agent::audit_log
