#include "core/backup/bundle.hpp"

#include <string_view>

#include "core/codec/cbor.hpp"
#include "core/codec/cbor_list.hpp"

namespace vault_core::backup {

namespace {

using codec::CborReader;
using codec::CborWriter;
using codec::Decoded;
using codec::DecodeStatus;
using codec::RecordField;

template <class T>
void write_optional(CborWriter& w, const std::optional<T>& v) {
  if (!v) {
    w.write_null();
    return;
  }
  if constexpr (std::is_same_v<T, std::string>)
    w.write_text(*v);
  else
    w.write_uint(*v);
}

void write_entry(CborWriter& w, const BackupEntry& e) {
  w.begin_map(8);
  w.write_text("id");
  w.write_text(e.id);
  w.write_text("encrypted_blob");
  w.write_bytes(e.encrypted_blob);
  w.write_text("hlc_wall");
  w.write_uint(e.hlc_wall);
  w.write_text("hlc_logical");
  w.write_uint(e.hlc_logical);
  w.write_text("hlc_device");
  w.write_text(e.hlc_device);
  w.write_text("deleted");
  w.write_bool(e.deleted);
  w.write_text("deleted_at");
  write_optional(w, e.deleted_at);
  w.write_text("created_at");
  w.write_uint(e.created_at);
}

void write_device(CborWriter& w, const BackupDevice& d) {
  w.begin_map(4);
  w.write_text("device_id");
  w.write_text(d.device_id);
  w.write_text("exchange_key");
  w.write_bytes(d.exchange_key);
  w.write_text("signing_key");
  w.write_bytes(d.signing_key);
  w.write_text("revoked");
  w.write_bool(d.revoked);
}

void write_agent(CborWriter& w, const BackupAgent& a) {
  w.begin_map(6);
  w.write_text("agent_id");
  w.write_text(a.agent_id);
  w.write_text("agent_type");
  w.write_text(a.agent_type);
  w.write_text("policy_id");
  w.write_text(a.policy_id);
  w.write_text("created_by");
  w.write_text(a.created_by);
  w.write_text("created_at");
  w.write_uint(a.created_at);
  w.write_text("status");
  w.write_text(a.status);
}

void write_policy(CborWriter& w, const BackupPolicy& p) {
  w.begin_map(5);
  w.write_text("policy_id");
  w.write_text(p.policy_id);
  w.write_text("name");
  w.write_text(p.name);
  w.write_text("config_enc");
  w.write_bytes(p.config_enc);
  w.write_text("created_at");
  w.write_uint(p.created_at);
  w.write_text("updated_at");
  w.write_uint(p.updated_at);
}

void write_op(CborWriter& w, const BackupOpLogRow& o) {
  w.begin_map(10);
  w.write_text("device_id");
  w.write_text(o.device_id);
  w.write_text("seq");
  w.write_uint(o.seq);
  w.write_text("tracking_id");
  w.write_text(o.tracking_id);
  w.write_text("hlc_wall");
  w.write_uint(o.hlc_wall);
  w.write_text("hlc_logical");
  w.write_uint(o.hlc_logical);
  w.write_text("op_type");
  w.write_int(o.op_type);
  w.write_text("entry_id");
  write_optional(w, o.entry_id);
  w.write_text("field_key");
  write_optional(w, o.field_key);
  w.write_text("encrypted_delta");
  w.write_bytes(o.encrypted_delta);
  w.write_text("signature");
  w.write_bytes(o.signature);
}

void write_checkpoint(CborWriter& w, const BackupCheckpoint& c) {
  w.begin_map(7 + (c.audit_anchor_hash ? 1 : 0) + (c.audit_anchor_timestamp ? 1 : 0));
  w.write_text("device_id");
  w.write_text(c.device_id);
  w.write_text("version_vector");
  w.write_bytes(c.version_vector);
  w.write_text("state_hash");
  w.write_bytes(c.state_hash);
  w.write_text("state_hash_version");
  w.write_uint(c.state_hash_version);
  w.write_text("timestamp");
  w.write_uint(c.timestamp);
  w.write_text("prev_hash");
  w.write_bytes(c.prev_hash);
  if (c.audit_anchor_hash) {
    w.write_text("audit_anchor_hash");
    w.write_byte_array(*c.audit_anchor_hash);
  }
  if (c.audit_anchor_timestamp) {
    w.write_text("audit_anchor_timestamp");
    w.write_uint(*c.audit_anchor_timestamp);
  }
  w.write_text("signature");
  w.write_bytes(c.signature);
}

// ---------------------------------------------------------------- reading

Decoded<std::optional<std::uint64_t>> read_opt_u64(CborReader& r) {
  return r.read_optional([&] { return r.read_u64(); });
}

constexpr RecordField kEntryFields[] = {{"id"},      {"encrypted_blob"}, {"hlc_wall"},           {"hlc_logical"},
                                        {"hlc_device"}, {"deleted"},     {"deleted_at", false}, {"created_at"}};

Decoded<BackupEntry> read_entry(CborReader& r) {
  BackupEntry e;
  QB_TRY(codec::read_record(r, kEntryFields, [&](std::size_t f) -> DecodeStatus {
    switch (f) {
      case 0: { QB_ASSIGN_OR_RETURN(e.id, r.read_text()); break; }
      case 1: { QB_ASSIGN_OR_RETURN(e.encrypted_blob, r.read_bytes()); break; }
      case 2: { QB_ASSIGN_OR_RETURN(e.hlc_wall, r.read_u64()); break; }
      case 3: { QB_ASSIGN_OR_RETURN(e.hlc_logical, r.read_u32()); break; }
      case 4: { QB_ASSIGN_OR_RETURN(e.hlc_device, r.read_text()); break; }
      case 5: { QB_ASSIGN_OR_RETURN(e.deleted, r.read_bool()); break; }
      case 6: { QB_ASSIGN_OR_RETURN(e.deleted_at, read_opt_u64(r)); break; }
      default: { QB_ASSIGN_OR_RETURN(e.created_at, r.read_u64()); break; }
    }
    return {};
  }));
  return e;
}

constexpr RecordField kDeviceFields[] = {{"device_id"}, {"exchange_key"}, {"signing_key"}, {"revoked"}};

Decoded<BackupDevice> read_device(CborReader& r) {
  BackupDevice d;
  QB_TRY(codec::read_record(r, kDeviceFields, [&](std::size_t f) -> DecodeStatus {
    switch (f) {
      case 0: { QB_ASSIGN_OR_RETURN(d.device_id, r.read_text()); break; }
      case 1: { QB_ASSIGN_OR_RETURN(d.exchange_key, r.read_bytes()); break; }
      case 2: { QB_ASSIGN_OR_RETURN(d.signing_key, r.read_bytes()); break; }
      default: { QB_ASSIGN_OR_RETURN(d.revoked, r.read_bool()); break; }
    }
    return {};
  }));
  return d;
}

constexpr RecordField kAgentFields[] = {{"agent_id"},   {"agent_type"}, {"policy_id"},
                                        {"created_by"}, {"created_at"}, {"status"}};

Decoded<BackupAgent> read_agent(CborReader& r) {
  BackupAgent a;
  QB_TRY(codec::read_record(r, kAgentFields, [&](std::size_t f) -> DecodeStatus {
    switch (f) {
      case 0: { QB_ASSIGN_OR_RETURN(a.agent_id, r.read_text()); break; }
      case 1: { QB_ASSIGN_OR_RETURN(a.agent_type, r.read_text()); break; }
      case 2: { QB_ASSIGN_OR_RETURN(a.policy_id, r.read_text()); break; }
      case 3: { QB_ASSIGN_OR_RETURN(a.created_by, r.read_text()); break; }
      case 4: { QB_ASSIGN_OR_RETURN(a.created_at, r.read_u64()); break; }
      default: { QB_ASSIGN_OR_RETURN(a.status, r.read_text()); break; }
    }
    return {};
  }));
  return a;
}

constexpr RecordField kPolicyFields[] = {{"policy_id"}, {"name"}, {"config_enc"}, {"created_at"}, {"updated_at"}};

Decoded<BackupPolicy> read_policy(CborReader& r) {
  BackupPolicy p;
  QB_TRY(codec::read_record(r, kPolicyFields, [&](std::size_t f) -> DecodeStatus {
    switch (f) {
      case 0: { QB_ASSIGN_OR_RETURN(p.policy_id, r.read_text()); break; }
      case 1: { QB_ASSIGN_OR_RETURN(p.name, r.read_text()); break; }
      case 2: { QB_ASSIGN_OR_RETURN(p.config_enc, r.read_bytes()); break; }
      case 3: { QB_ASSIGN_OR_RETURN(p.created_at, r.read_u64()); break; }
      default: { QB_ASSIGN_OR_RETURN(p.updated_at, r.read_u64()); break; }
    }
    return {};
  }));
  return p;
}

constexpr RecordField kOpFields[] = {{"device_id"},        {"seq"},          {"tracking_id"},     {"hlc_wall"},
                                     {"hlc_logical"},      {"op_type"},      {"entry_id", false}, {"field_key", false},
                                     {"encrypted_delta"}, {"signature"}};

Decoded<BackupOpLogRow> read_op(CborReader& r) {
  BackupOpLogRow o;
  auto opt_text = [&] { return r.read_optional([&] { return r.read_text(); }); };
  QB_TRY(codec::read_record(r, kOpFields, [&](std::size_t f) -> DecodeStatus {
    switch (f) {
      case 0: { QB_ASSIGN_OR_RETURN(o.device_id, r.read_text()); break; }
      case 1: { QB_ASSIGN_OR_RETURN(o.seq, r.read_u64()); break; }
      case 2: { QB_ASSIGN_OR_RETURN(o.tracking_id, r.read_text()); break; }
      case 3: { QB_ASSIGN_OR_RETURN(o.hlc_wall, r.read_u64()); break; }
      case 4: { QB_ASSIGN_OR_RETURN(o.hlc_logical, r.read_u32()); break; }
      case 5: { QB_ASSIGN_OR_RETURN(o.op_type, r.read_i64()); break; }
      case 6: { QB_ASSIGN_OR_RETURN(o.entry_id, opt_text()); break; }
      case 7: { QB_ASSIGN_OR_RETURN(o.field_key, opt_text()); break; }
      case 8: { QB_ASSIGN_OR_RETURN(o.encrypted_delta, r.read_bytes()); break; }
      default: { QB_ASSIGN_OR_RETURN(o.signature, r.read_bytes()); break; }
    }
    return {};
  }));
  return o;
}

constexpr RecordField kCheckpointFields[] = {{"device_id"},
                                             {"version_vector"},
                                             {"state_hash"},
                                             {"state_hash_version", false},
                                             {"timestamp"},
                                             {"prev_hash"},
                                             {"audit_anchor_hash", false},
                                             {"audit_anchor_timestamp", false},
                                             {"signature"}};

Decoded<BackupCheckpoint> read_checkpoint(CborReader& r) {
  BackupCheckpoint c;
  QB_TRY(codec::read_record(r, kCheckpointFields, [&](std::size_t f) -> DecodeStatus {
    switch (f) {
      case 0: { QB_ASSIGN_OR_RETURN(c.device_id, r.read_text()); break; }
      case 1: { QB_ASSIGN_OR_RETURN(c.version_vector, r.read_bytes()); break; }
      case 2: { QB_ASSIGN_OR_RETURN(c.state_hash, r.read_bytes()); break; }
      case 3: { QB_ASSIGN_OR_RETURN(c.state_hash_version, r.read_u32()); break; }
      case 4: { QB_ASSIGN_OR_RETURN(c.timestamp, r.read_u64()); break; }
      case 5: { QB_ASSIGN_OR_RETURN(c.prev_hash, r.read_bytes()); break; }
      case 6: {
        QB_ASSIGN_OR_RETURN(c.audit_anchor_hash, r.read_optional([&] { return r.read_bytes("array"); }));
        break;
      }
      case 7: { QB_ASSIGN_OR_RETURN(c.audit_anchor_timestamp, read_opt_u64(r)); break; }
      default: { QB_ASSIGN_OR_RETURN(c.signature, r.read_bytes()); break; }
    }
    return {};
  }));
  return c;
}

constexpr RecordField kBundleFields[] = {{"vault_id"},        {"version"},          {"rekey_epoch"}, {"header_bytes"},
                                         {"entries"},         {"devices"},          {"agents"},      {"policies", false},
                                         {"op_log", false},   {"checkpoints"},      {"recovery_wrapped_vk"}};

}  // namespace

void write_bundle(CborWriter& w, const BackupBundle& b) {
  w.begin_map(11);
  w.write_text("vault_id");
  w.write_uuid(b.vault_id);
  w.write_text("version");
  w.write_uint(b.version);
  w.write_text("rekey_epoch");
  w.write_uint(b.rekey_epoch);
  w.write_text("header_bytes");
  w.write_bytes(b.header_bytes);
  w.write_text("entries");
  codec::write_record_list(w, b.entries, write_entry);
  w.write_text("devices");
  codec::write_record_list(w, b.devices, write_device);
  w.write_text("agents");
  codec::write_record_list(w, b.agents, write_agent);
  w.write_text("policies");
  codec::write_record_list(w, b.policies, write_policy);
  w.write_text("op_log");
  codec::write_record_list(w, b.op_log, write_op);
  w.write_text("checkpoints");
  codec::write_record_list(w, b.checkpoints, write_checkpoint);
  w.write_text("recovery_wrapped_vk");
  w.write_bytes(b.recovery_wrapped_vk);
}

Bytes encode_bundle(const BackupBundle& bundle) {
  CborWriter w;
  write_bundle(w, bundle);
  return w.take();
}

Decoded<BackupBundle> read_bundle(CborReader& r) {
  BackupBundle b;
  QB_TRY(codec::read_record(r, kBundleFields, [&](std::size_t f) -> DecodeStatus {
    switch (f) {
      case 0: { QB_ASSIGN_OR_RETURN(b.vault_id, r.read_uuid()); break; }
      case 1: { QB_ASSIGN_OR_RETURN(b.version, r.read_u32()); break; }
      case 2: { QB_ASSIGN_OR_RETURN(b.rekey_epoch, r.read_u64()); break; }
      case 3: { QB_ASSIGN_OR_RETURN(b.header_bytes, r.read_bytes()); break; }
      case 4: return codec::read_record_list(r, "struct BackupEntry", b.entries, read_entry);
      case 5: return codec::read_record_list(r, "struct BackupDevice", b.devices, read_device);
      case 6: return codec::read_record_list(r, "struct BackupAgent", b.agents, read_agent);
      case 7: return codec::read_record_list(r, "struct BackupPolicy", b.policies, read_policy);
      case 8: return codec::read_record_list(r, "struct BackupOpLogRow", b.op_log, read_op);
      case 9: return codec::read_record_list(r, "struct BackupCheckpoint", b.checkpoints, read_checkpoint);
      default: { QB_ASSIGN_OR_RETURN(b.recovery_wrapped_vk, r.read_bytes()); break; }
    }
    return {};
  }));
  return b;
}

Decoded<BackupBundle> decode_bundle(std::span<const std::uint8_t> bytes) {
  CborReader r(bytes);
  return read_bundle(r);
}

}  // namespace vault_core::backup
