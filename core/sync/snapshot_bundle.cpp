#include "core/sync/snapshot_bundle.hpp"

#include <string_view>

#include "core/codec/cbor.hpp"
#include "core/codec/cbor_list.hpp"
#include "core/store/db.hpp"
#include "core/store/utf8_column.hpp"

namespace vault_core::sync {

namespace {

using codec::CborKind;
using codec::CborReader;
using codec::CborWriter;
using codec::Decoded;
using codec::DecodeStatus;
using codec::RecordField;
using Bytes = std::vector<std::uint8_t>;

void write_opt_int(CborWriter& w, const std::optional<std::int64_t>& v) {
  if (v)
    w.write_int(*v);
  else
    w.write_null();
}

void write_entry(CborWriter& w, const SnapshotEntry& e) {
  w.begin_map(8);
  w.write_text("id");
  w.write_text(e.id);
  w.write_text("encrypted_blob");
  w.write_bytes(e.encrypted_blob);
  w.write_text("hlc_wall");
  w.write_int(e.hlc_wall);
  w.write_text("hlc_logical");
  w.write_int(e.hlc_logical);
  w.write_text("hlc_device");
  w.write_text(e.hlc_device);
  w.write_text("deleted");
  w.write_bool(e.deleted);
  w.write_text("deleted_at");
  write_opt_int(w, e.deleted_at);
  w.write_text("created_at");
  w.write_int(e.created_at);
}

void write_device(CborWriter& w, const SnapshotDevice& d) {
  w.begin_map(5);
  w.write_text("device_id");
  w.write_text(d.device_id);
  w.write_text("exchange_key");
  w.write_bytes(d.exchange_key);
  w.write_text("signing_key");
  w.write_bytes(d.signing_key);
  w.write_text("last_seen");
  write_opt_int(w, d.last_seen);
  w.write_text("revoked");
  w.write_bool(d.revoked);
}

void write_agent(CborWriter& w, const SnapshotAgent& a) {
  w.begin_map(7);
  w.write_text("agent_id");
  w.write_text(a.agent_id);
  w.write_text("name_enc");
  w.write_bytes(a.name_enc);
  w.write_text("agent_type");
  w.write_text(a.agent_type);
  w.write_text("policy_id");
  w.write_text(a.policy_id);
  w.write_text("created_by");
  w.write_text(a.created_by);
  w.write_text("created_at");
  w.write_int(a.created_at);
  w.write_text("status");
  w.write_text(a.status);
}

void write_policy(CborWriter& w, const SnapshotPolicy& p) {
  w.begin_map(5);
  w.write_text("policy_id");
  w.write_text(p.policy_id);
  w.write_text("name");
  w.write_text(p.name);
  w.write_text("config_enc");
  w.write_bytes(p.config_enc);
  w.write_text("created_at");
  w.write_int(p.created_at);
  w.write_text("updated_at");
  w.write_int(p.updated_at);
}

// ---------------------------------------------------------------- reading

// A byte string, or an array of integers each one byte; an element beyond a byte is "integer too
// large", unlike the generic reader's u8 wording.
Decoded<Bytes> read_byte_field(CborReader& r) {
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

// Null or undefined with no tag in front is nothing; anything else an int64.
Decoded<std::optional<std::int64_t>> read_opt_int(CborReader& r) {
  QB_ASSIGN_OR_RETURN(codec::CborHead h, r.peek_head());
  if (h.kind == CborKind::Null || h.kind == CborKind::Undefined) {
    QB_TRY(r.skip());
    return std::optional<std::int64_t>{};
  }
  QB_ASSIGN_OR_RETURN(const std::int64_t v, r.read_i64());
  return std::optional<std::int64_t>(v);
}

constexpr RecordField kEntryFields[] = {{"id"},         {"encrypted_blob"}, {"hlc_wall"},           {"hlc_logical"},
                                        {"hlc_device"}, {"deleted"},        {"deleted_at", false}, {"created_at"}};

Decoded<SnapshotEntry> read_entry(CborReader& r) {
  SnapshotEntry e;
  QB_TRY(codec::read_record(r, kEntryFields, [&](std::size_t f) -> DecodeStatus {
    switch (f) {
      case 0: { QB_ASSIGN_OR_RETURN(e.id, r.read_text()); break; }
      case 1: { QB_ASSIGN_OR_RETURN(e.encrypted_blob, read_byte_field(r)); break; }
      case 2: { QB_ASSIGN_OR_RETURN(e.hlc_wall, r.read_i64()); break; }
      case 3: { QB_ASSIGN_OR_RETURN(e.hlc_logical, r.read_i64()); break; }
      case 4: { QB_ASSIGN_OR_RETURN(e.hlc_device, r.read_text()); break; }
      case 5: { QB_ASSIGN_OR_RETURN(e.deleted, r.read_bool()); break; }
      case 6: { QB_ASSIGN_OR_RETURN(e.deleted_at, read_opt_int(r)); break; }
      default: { QB_ASSIGN_OR_RETURN(e.created_at, r.read_i64()); break; }
    }
    return {};
  }));
  return e;
}

constexpr RecordField kDeviceFields[] = {
    {"device_id"}, {"exchange_key"}, {"signing_key"}, {"last_seen", false}, {"revoked"}};

Decoded<SnapshotDevice> read_device(CborReader& r) {
  SnapshotDevice d;
  QB_TRY(codec::read_record(r, kDeviceFields, [&](std::size_t f) -> DecodeStatus {
    switch (f) {
      case 0: { QB_ASSIGN_OR_RETURN(d.device_id, r.read_text()); break; }
      case 1: { QB_ASSIGN_OR_RETURN(d.exchange_key, read_byte_field(r)); break; }
      case 2: { QB_ASSIGN_OR_RETURN(d.signing_key, read_byte_field(r)); break; }
      case 3: { QB_ASSIGN_OR_RETURN(d.last_seen, read_opt_int(r)); break; }
      default: { QB_ASSIGN_OR_RETURN(d.revoked, r.read_bool()); break; }
    }
    return {};
  }));
  return d;
}

constexpr RecordField kAgentFields[] = {{"agent_id"},   {"name_enc"},   {"agent_type"}, {"policy_id"},
                                        {"created_by"}, {"created_at"}, {"status"}};

Decoded<SnapshotAgent> read_agent(CborReader& r) {
  SnapshotAgent a;
  QB_TRY(codec::read_record(r, kAgentFields, [&](std::size_t f) -> DecodeStatus {
    switch (f) {
      case 0: { QB_ASSIGN_OR_RETURN(a.agent_id, r.read_text()); break; }
      case 1: { QB_ASSIGN_OR_RETURN(a.name_enc, read_byte_field(r)); break; }
      case 2: { QB_ASSIGN_OR_RETURN(a.agent_type, r.read_text()); break; }
      case 3: { QB_ASSIGN_OR_RETURN(a.policy_id, r.read_text()); break; }
      case 4: { QB_ASSIGN_OR_RETURN(a.created_by, r.read_text()); break; }
      case 5: { QB_ASSIGN_OR_RETURN(a.created_at, r.read_i64()); break; }
      default: { QB_ASSIGN_OR_RETURN(a.status, r.read_text()); break; }
    }
    return {};
  }));
  return a;
}

constexpr RecordField kPolicyFields[] = {{"policy_id"}, {"name"}, {"config_enc"}, {"created_at"}, {"updated_at"}};

Decoded<SnapshotPolicy> read_policy(CborReader& r) {
  SnapshotPolicy p;
  QB_TRY(codec::read_record(r, kPolicyFields, [&](std::size_t f) -> DecodeStatus {
    switch (f) {
      case 0: { QB_ASSIGN_OR_RETURN(p.policy_id, r.read_text()); break; }
      case 1: { QB_ASSIGN_OR_RETURN(p.name, r.read_text()); break; }
      case 2: { QB_ASSIGN_OR_RETURN(p.config_enc, read_byte_field(r)); break; }
      case 3: { QB_ASSIGN_OR_RETURN(p.created_at, r.read_i64()); break; }
      default: { QB_ASSIGN_OR_RETURN(p.updated_at, r.read_i64()); break; }
    }
    return {};
  }));
  return p;
}

constexpr RecordField kBundleFields[] = {{"entries"}, {"devices"}, {"agents", false}, {"policies", false}};

// ---------------------------------------------------------------- database rows

constexpr std::string_view kEntriesSql =
    "SELECT id, encrypted_blob, hlc_wall, hlc_logical, hlc_device, deleted, deleted_at, created_at FROM entries";
constexpr std::string_view kDevicesSql = "SELECT device_id, exchange_key, signing_key, last_seen, revoked FROM devices";
constexpr std::string_view kAgentsSql =
    "SELECT agent_id, name_enc, agent_type, policy_id, created_by, created_at, status\nFROM agents";
constexpr std::string_view kPoliciesSql = "SELECT policy_id, name, config_enc, created_at, updated_at FROM policies";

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
  QB_ASSIGN_OR_RETURN(d.last_seen, s.column_opt_i64(3));
  QB_ASSIGN_OR_RETURN(d.revoked, s.column_bool(4));
  return d;
}

Result<SnapshotAgent> agent_row(const store::Statement& s) {
  SnapshotAgent a;
  QB_ASSIGN_OR_RETURN(a.agent_id, store::column_utf8(s, 0));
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

void write_snapshot_bundle(CborWriter& w, const SnapshotBundle& b) {
  w.begin_map(4);
  w.write_text("entries");
  codec::write_record_list(w, b.entries, write_entry);
  w.write_text("devices");
  codec::write_record_list(w, b.devices, write_device);
  w.write_text("agents");
  codec::write_record_list(w, b.agents, write_agent);
  w.write_text("policies");
  codec::write_record_list(w, b.policies, write_policy);
}

std::vector<std::uint8_t> encode_snapshot_bundle(const SnapshotBundle& bundle) {
  CborWriter w;
  write_snapshot_bundle(w, bundle);
  return w.take();
}

Decoded<SnapshotBundle> read_snapshot_bundle(CborReader& r) {
  SnapshotBundle b;
  QB_TRY(codec::read_record(r, kBundleFields, [&](std::size_t f) -> DecodeStatus {
    switch (f) {
      case 0: return codec::read_record_list(r, "struct SnapshotEntry", b.entries, read_entry);
      case 1: return codec::read_record_list(r, "struct SnapshotDevice", b.devices, read_device);
      case 2: return codec::read_record_list(r, "struct SnapshotAgent", b.agents, read_agent);
      default: return codec::read_record_list(r, "struct SnapshotPolicy", b.policies, read_policy);
    }
  }));
  return b;
}

Decoded<SnapshotBundle> decode_snapshot_bundle(std::span<const std::uint8_t> bytes) {
  CborReader r(bytes);
  return read_snapshot_bundle(r);
}

Result<SnapshotBundle> read_snapshot_bundle_from_db(store::VaultDb& db) {
  SnapshotBundle b;
  QB_TRY(read_rows(db, kEntriesSql, b.entries, entry_row));
  QB_TRY(read_rows(db, kDevicesSql, b.devices, device_row));
  QB_TRY(read_rows(db, kAgentsSql, b.agents, agent_row));
  QB_TRY(read_rows(db, kPoliciesSql, b.policies, policy_row));
  return b;
}

}  // namespace vault_core::sync
