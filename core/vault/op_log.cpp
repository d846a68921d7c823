/*
 * Maps signed operations to op_log rows and back, and reads from the same table how far a device's
 * own numbers and stamps have come. Both insert functions share one helper and one binder, while
 * row_to_op reads the same ten values in the same order, so a change of the row layout has to
 * reach the insert text, the binder and the reader together. Ids are stored as text and parsed
 * again on reading, where malformed text becomes an error. The two align functions move the
 * caller's value only forward, and leave it untouched on failure.
 */
#include "core/vault/op_log.hpp"

#include <sqlite3.h>

#include <optional>
#include <string>

namespace vault_core {

namespace {

constexpr std::string_view kInsertSql =
    "INSERT INTO op_log (device_id, seq, tracking_id, hlc_wall, hlc_logical, op_type, entry_id, field_key, "
    "encrypted_delta, signature) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";
// MAX over no rows is NULL, so COALESCE makes a device without logged operations read as 0.
constexpr std::string_view kMaxSeqSql = "SELECT COALESCE(MAX(seq), 0) FROM op_log WHERE device_id = ?1";
// The newest operation is the one with the highest seq, not the latest stamp. Unlike the aggregate
// above, this yields no row for a device that has logged nothing.
constexpr std::string_view kNewestOwnStampSql =
    "SELECT hlc_wall, hlc_logical FROM op_log WHERE device_id = ?1 ORDER BY seq DESC LIMIT 1";

Status insert(store::VaultDb& db, const crdt::Operation& op) {
  QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kInsertSql));
  QB_TRY(bind_op_row(s, op));
  QB_TRY(s.execute());
  return {};
}

// The column name serves only the error text, telling which of a row's three ids failed to parse.
Result<codec::Uuid> uuid_column(std::string_view column, const std::string& text) {
  const auto id = codec::Uuid::parse(text);
  if (!id) return VaultError::database(SQLITE_MISMATCH, "op_log column " + std::string(column) + " is not a UUID");
  return *id;
}

}  // namespace

Status bind_op_row(store::Statement& s, const crdt::Operation& op) {
  QB_TRY(s.bind_text(1, op.device_id.to_string()));
  QB_TRY(s.bind_u64(2, op.seq));
  QB_TRY(s.bind_text(3, op.tracking_id.to_string()));
  QB_TRY(s.bind_u64(4, op.hlc.wall_time));
  QB_TRY(s.bind_i64(5, op.hlc.logical));
  QB_TRY(s.bind_i64(6, crdt::op_type_index(op.op_type)));
  if (op.entry_id) {
    QB_TRY(s.bind_text(7, op.entry_id->to_string()));
  } else {
    // SQLite keeps bindings across a statement reset, so an absent id is bound as NULL explicitly;
    // a reused statement could otherwise repeat the id of an earlier row.
    QB_TRY(s.bind_null(7));
  }
  if (op.field_key) {
    QB_TRY(s.bind_text(8, *op.field_key));
  } else {
    QB_TRY(s.bind_null(8));
  }
  QB_TRY(s.bind_blob(9, op.encrypted_delta));
  return s.bind_blob(10, op.signature);
}

Status insert_op_tx(store::Transaction& tx, const crdt::Operation& op) { return insert(tx.db(), op); }

Status insert_op(store::VaultDb& db, const crdt::Operation& op) { return insert(db, op); }

// Columns count from 0 but the binder's parameters from 1: seq is ?2 there and column 1 here.
Result<crdt::Operation> row_to_op(const store::Statement& row) {
  QB_ASSIGN_OR_RETURN(const std::string device_text, row.column_text(0));
  QB_ASSIGN_OR_RETURN(const std::uint64_t seq, row.column_u64(1));
  QB_ASSIGN_OR_RETURN(const std::string tracking_text, row.column_text(2));
  QB_ASSIGN_OR_RETURN(const std::uint64_t wall, row.column_u64(3));
  QB_ASSIGN_OR_RETURN(const std::uint32_t logical, row.column_u32(4));
  QB_ASSIGN_OR_RETURN(const std::uint8_t kind, row.column_u8(5));
  QB_ASSIGN_OR_RETURN(const std::optional<std::string> entry_text, row.column_opt_text(6));
  QB_ASSIGN_OR_RETURN(std::optional<std::string> field_key, row.column_opt_text(7));
  QB_ASSIGN_OR_RETURN(std::vector<std::uint8_t> delta, row.column_blob(8));
  QB_ASSIGN_OR_RETURN(std::vector<std::uint8_t> signature, row.column_blob(9));

  crdt::Operation op;
  QB_ASSIGN_OR_RETURN(op.device_id, uuid_column("device_id", device_text));
  QB_ASSIGN_OR_RETURN(op.tracking_id, uuid_column("tracking_id", tracking_text));
  if (entry_text) {
    QB_ASSIGN_OR_RETURN(op.entry_id, uuid_column("entry_id", *entry_text));
  }
  // An index such as 200 fits the 8-bit read above and is refused here; 300 has already failed in
  // column_u8.
  const auto type = crdt::op_type_from_index(kind);
  if (!type)
    return VaultError::database(SQLITE_MISMATCH, "op_log column op_type holds " + std::to_string(kind) +
                                                     ", which is no operation kind");
  op.op_type = *type;
  op.seq = seq;
  // Needs op.device_id parsed first, since the stamp takes its device from there.
  op.hlc = crdt::HLC{wall, logical, op.device_id};
  op.field_key = std::move(field_key);
  op.encrypted_delta = std::move(delta);
  op.signature = std::move(signature);
  return op;
}

Result<DeviceSeqRow> read_device_seq_row(const store::Statement& row) {
  QB_ASSIGN_OR_RETURN(const std::string text, row.column_text(0));
  const std::optional<codec::Uuid> device = codec::Uuid::parse(text);
  if (!device) return VaultError::invalid_header("bad device UUID: invalid UUID text `" + text + "`");
  QB_ASSIGN_OR_RETURN(const std::uint64_t seq, row.column_u64(1));
  return DeviceSeqRow{*device, seq};
}

Status align_seq_cursor_with_db(store::VaultDb& db, const codec::Uuid& device, std::uint64_t& cursor) {
  QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kMaxSeqSql));
  QB_TRY(s.bind_text(1, device.to_string()));
  QB_ASSIGN_OR_RETURN(const bool has_row, s.step());
  // An aggregate without GROUP BY gives one row even for an empty log, so this is not the case of
  // a new device.
  if (!has_row) return VaultError::database(SQLITE_ERROR, "sequence query returned no row");
  QB_ASSIGN_OR_RETURN(const std::uint64_t max_seq, s.column_u64(0));
  // With cursor 7 and a logged maximum of 9 the cursor becomes 9; with cursor 12 it stays 12.
  if (max_seq > cursor) cursor = max_seq;
  return {};
}

Status align_clock_with_db(store::VaultDb& db, const codec::Uuid& device, crdt::HLC& clock) {
  QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare_cached(kNewestOwnStampSql));
  QB_TRY(s.bind_text(1, device.to_string()));
  QB_ASSIGN_OR_RETURN(const bool has_row, s.step());
  // Nothing logged by this device yet: the clock stands as it is, and that is success.
  if (!has_row) return {};
  QB_ASSIGN_OR_RETURN(const std::uint64_t wall, s.column_u64(0));
  QB_ASSIGN_OR_RETURN(const std::uint32_t logical, s.column_u32(1));
  const crdt::HLC logged{wall, logical, device};
  if (logged > clock) clock = logged;
  return {};
}

}  // namespace vault_core
