/*
 * Reads the four replicated tables into a bundle and converts a bundle to and from CBOR. Each
 * table has one column list that drives both its writer and its reader, so the two directions
 * cannot drift apart. Reading from the database is separate: each SELECT is paired by position
 * with a row function. Encrypted columns are carried as stored, without being opened here.
 */
#include "core/sync/snapshot_bundle.hpp"

#include <string_view>

#include "core/codec/cbor.hpp"
#include "core/codec/row_codec.hpp"
#include "core/store/db.hpp"
#include "core/store/row_columns.hpp"
#include "core/store/utf8_column.hpp"

namespace vault_core::sync {

namespace {

using codec::CborKind;
using codec::CborReader;
using codec::CborWriter;
using codec::Decoded;
using codec::DecodeStatus;
using codec::RecordField;
using codec::column;
using Bytes = std::vector<std::uint8_t>;

// A byte string, or an array of integers each one byte; an element beyond a byte is "integer too
// large", unlike the generic reader's u8 wording.
Decoded<Bytes> read_byte_field(CborReader& r) {
  // Peeking leaves the item in place, so whichever branch follows reads it from its start. The
  // array [1, 2, 255] gives three bytes, while [256] fails.
  QB_ASSIGN_OR_RETURN(codec::CborHead h, r.peek());
  if (h.kind == CborKind::Bytes) return r.read_byte_string();
  if (h.kind != CborKind::Array) return codec::invalid_type(h, "byte buffer");
  QB_ASSIGN_OR_RETURN(CborReader::Container list, r.enter_array());
  Bytes out;
  for (;;) {
    QB_ASSIGN_OR_RETURN(bool more, r.next(list));
    if (!more) return out;
    QB_ASSIGN_OR_RETURN(const std::uint64_t v, r.read_u64());
    if (v > 0xFF) return codec::decode_error("integer too large");
    out.push_back(static_cast<std::uint8_t>(v));
  }
}

// Null or undefined with no tag in front is nothing; anything else is read as the column's value.
Decoded<bool> read_untagged_null(CborReader& r) {
  // A tag counts as the head here, so a tagged null returns false. On false nothing has been
  // consumed and the caller reads the value itself; on true the null has been skipped and must not
  // be read again.
  QB_ASSIGN_OR_RETURN(codec::CborHead h, r.peek_head());
  if (h.kind != CborKind::Null && h.kind != CborKind::Undefined) return false;
  QB_TRY(r.skip());
  return true;
}

// Passed to all four lists, so byte fields and nulls are treated alike in each table.
constexpr codec::RowRules kRules{read_byte_field, read_untagged_null};

// Entries and policies take their columns from the store's definitions; only devices and agents
// are laid out in this unit.
constexpr auto kEntryColumns = store::entry_columns<SnapshotEntry>();
constexpr auto kPolicyColumns = store::policy_columns<SnapshotPolicy>();

// The quoted names are the keys in the encoded map, so renaming one changes the format and bundles
// already sealed no longer match it.
constexpr auto kDeviceColumns = std::tuple{
    column("device_id", &SnapshotDevice::device_id), column("exchange_key", &SnapshotDevice::exchange_key),
    column("signing_key", &SnapshotDevice::signing_key), column("last_seen", &SnapshotDevice::last_seen),
    column("revoked", &SnapshotDevice::revoked)};

constexpr auto kAgentColumns = std::tuple{
    column("agent_id", &SnapshotAgent::agent_id),     column("name_enc", &SnapshotAgent::name_enc),
    column("agent_type", &SnapshotAgent::agent_type), column("policy_id", &SnapshotAgent::policy_id),
    column("created_by", &SnapshotAgent::created_by), column("created_at", &SnapshotAgent::created_at),
    column("status", &SnapshotAgent::status)};

// The false marks a list that may be missing: a bundle without agents or policies decodes with
// those lists empty, while one without entries or devices fails. The position is the case number
// in read_snapshot_bundle.
constexpr RecordField kBundleFields[] = {{"entries"}, {"devices"}, {"agents", false}, {"policies", false}};

// ---------------------------------------------------------------- database rows

constexpr std::string_view kEntriesSql =
    "SELECT id, encrypted_blob, hlc_wall, hlc_logical, hlc_device, deleted, deleted_at, created_at FROM entries";
// There is no WHERE clause, so revoked devices travel too and the receiver learns of the
// revocation. No order is asked for either, so nothing may rely on the order of rows.
constexpr std::string_view kDevicesSql = "SELECT device_id, exchange_key, signing_key, last_seen, revoked FROM devices";
constexpr std::string_view kAgentsSql =
    "SELECT agent_id, name_enc, agent_type, policy_id, created_by, created_at, status\nFROM agents";
constexpr std::string_view kPoliciesSql = "SELECT policy_id, name, config_enc, created_at, updated_at FROM policies";

// Appends one record per row until the statement runs out; an empty table is a success that adds
// nothing. The read function is called while the statement stands on the row, so it has to copy
// values out before the next step. The first row that does not read ends the whole call.
template <class T, class Read>
Status read_rows(store::VaultDb& db, std::string_view sql, std::vector<T>& out, Read read) {
  QB_ASSIGN_OR_RETURN(store::Statement s, db.prepare(sql));
  for (;;) {
    QB_ASSIGN_OR_RETURN(const bool row, s.step());
    if (!row) return {};
    QB_ASSIGN_OR_RETURN(T record, read(s));
    out.push_back(std::move(record));
  }
}

// Column numbers follow kEntriesSql. Tombstones come through as ordinary records with deleted set,
// so that deletions reach the receiver.
Result<SnapshotEntry> entry_row(const store::Statement& s) {
  SnapshotEntry e;
  QB_ASSIGN_OR_RETURN(e.id, store::column_utf8(s, 0));
  QB_ASSIGN_OR_RETURN(e.encrypted_blob, s.column_blob(1));
  QB_ASSIGN_OR_RETURN(e.hlc_wall, s.column_i64(2));
  QB_ASSIGN_OR_RETURN(e.hlc_logical, s.column_i64(3));
  QB_ASSIGN_OR_RETURN(e.hlc_device, store::column_utf8(s, 4));
  QB_ASSIGN_OR_RETURN(e.deleted, s.column_bool(5));
  QB_ASSIGN_OR_RETURN(e.deleted_at, s.column_opt_i64(6));
  QB_ASSIGN_OR_RETURN(e.created_at, s.column_i64(7));
  return e;
}

Result<SnapshotDevice> device_row(const store::Statement& s) {
  SnapshotDevice d;
  QB_ASSIGN_OR_RETURN(d.device_id, store::column_utf8(s, 0));
  QB_ASSIGN_OR_RETURN(d.exchange_key, s.column_blob(1));
  QB_ASSIGN_OR_RETURN(d.signing_key, s.column_blob(2));
  // Stays optional so that a device never seen is not confused with one seen at time 0.
  QB_ASSIGN_OR_RETURN(d.last_seen, s.column_opt_i64(3));
  QB_ASSIGN_OR_RETURN(d.revoked, s.column_bool(4));
  return d;
}

Result<SnapshotAgent> agent_row(const store::Statement& s) {
  SnapshotAgent a;
  QB_ASSIGN_OR_RETURN(a.agent_id, store::column_utf8(s, 0));
  // The bundle has no null for this field, so a NULL name and a zero-length one look the same from
  // here on.
  QB_ASSIGN_OR_RETURN(std::optional<Bytes> name, s.column_opt_blob(1));
  if (name) a.name_enc = std::move(*name);
  QB_ASSIGN_OR_RETURN(a.agent_type, store::column_utf8(s, 2));
  QB_ASSIGN_OR_RETURN(a.policy_id, store::column_utf8(s, 3));
  QB_ASSIGN_OR_RETURN(a.created_by, store::column_utf8(s, 4));
  QB_ASSIGN_OR_RETURN(a.created_at, s.column_i64(5));
  QB_ASSIGN_OR_RETURN(a.status, store::column_utf8(s, 6));
  return a;
}

Result<SnapshotPolicy> policy_row(const store::Statement& s) {
  SnapshotPolicy p;
  QB_ASSIGN_OR_RETURN(p.policy_id, store::column_utf8(s, 0));
  QB_ASSIGN_OR_RETURN(p.name, store::column_utf8(s, 1));
  QB_ASSIGN_OR_RETURN(p.config_enc, s.column_blob(2));
  QB_ASSIGN_OR_RETURN(p.created_at, s.column_i64(3));
  QB_ASSIGN_OR_RETURN(p.updated_at, s.column_i64(4));
  return p;
}

}  // namespace

// The map count must match the four lists below. An empty table is still handed to the list
// writer, so its key is present.
void write_snapshot_bundle(CborWriter& w, const SnapshotBundle& b) {
  w.begin_map(4);
  w.write_text("entries");
  codec::write_row_list(w, b.entries, kEntryColumns);
  w.write_text("devices");
  codec::write_row_list(w, b.devices, kDeviceColumns);
  w.write_text("agents");
  codec::write_row_list(w, b.agents, kAgentColumns);
  w.write_text("policies");
  codec::write_row_list(w, b.policies, kPolicyColumns);
}

std::vector<std::uint8_t> encode_snapshot_bundle(const SnapshotBundle& bundle) {
  CborWriter w;
  write_snapshot_bundle(w, bundle);
  return w.take();
}

Decoded<SnapshotBundle> read_snapshot_bundle(CborReader& r) {
  SnapshotBundle b;
  // Fields are dispatched by their index in kBundleFields, not by their place in the input. The
  // struct name passed along is the label each list reader is given for its record type.
  QB_TRY(codec::read_record(r, kBundleFields, [&](std::size_t f) -> DecodeStatus {
    switch (f) {
      case 0: return codec::read_row_list(r, "struct SnapshotEntry", b.entries, kRules, kEntryColumns);
      case 1: return codec::read_row_list(r, "struct SnapshotDevice", b.devices, kRules, kDeviceColumns);
      case 2: return codec::read_row_list(r, "struct SnapshotAgent", b.agents, kRules, kAgentColumns);
      default: return codec::read_row_list(r, "struct SnapshotPolicy", b.policies, kRules, kPolicyColumns);
    }
  }));
  return b;
}

Decoded<SnapshotBundle> decode_snapshot_bundle(std::span<const std::uint8_t> bytes) {
  CborReader r(bytes);
  return read_snapshot_bundle(r);
}

// The first table that fails ends the read, and the partly filled bundle is dropped with it, so a
// caller gets all four tables or an error.
Result<SnapshotBundle> read_snapshot_bundle_from_db(store::VaultDb& db) {
  SnapshotBundle b;
  QB_TRY(read_rows(db, kEntriesSql, b.entries, entry_row));
  QB_TRY(read_rows(db, kDevicesSql, b.devices, device_row));
  QB_TRY(read_rows(db, kAgentsSql, b.agents, agent_row));
  QB_TRY(read_rows(db, kPoliciesSql, b.policies, policy_row));
  return b;
}

}  // namespace vault_core::sync
