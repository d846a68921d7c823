/*
 * Turns a BackupBundle into CBOR and back. Plain rows are described by column tables shared by
 * writer and reader, so a change to a table reaches both directions at once. Checkpoints and the
 * bundle itself are written key by key and read through a field list whose positions are the case
 * numbers of a switch, so there the writer, the list and the switch must be kept in step by hand.
 * Decoding fills a local value that is returned only when the entire record was read.
 */
#include "core/backup/bundle.hpp"

#include <string_view>

#include "core/codec/cbor.hpp"
#include "core/codec/row_codec.hpp"
#include "core/store/row_columns.hpp"

namespace vault_core::backup {

namespace {

using codec::CborReader;
using codec::CborWriter;
using codec::Decoded;
using codec::DecodeStatus;
using codec::RecordField;
using codec::column;

// A byte column: a byte string or an array of integers 0..255; absent optionals: null or
// undefined, tags in front skipped.
constexpr codec::RowRules kRules{[](CborReader& r) { return r.read_bytes(); },
                                 [](CborReader& r) { return r.read_null(); }};

// These two tables come from the store's column templates, so a change to those templates also
// changes the backup format.
constexpr auto kEntryColumns = store::entry_columns<BackupEntry>();
constexpr auto kPolicyColumns = store::policy_columns<BackupPolicy>();

// The quoted names are keys in the file. Renaming a C++ member leaves the format alone, but
// renaming a string makes backups already written unreadable under the new name.
constexpr auto kDeviceColumns =
    std::tuple{column("device_id", &BackupDevice::device_id), column("exchange_key", &BackupDevice::exchange_key),
               column("signing_key", &BackupDevice::signing_key), column("revoked", &BackupDevice::revoked)};

constexpr auto kAgentColumns =
    std::tuple{column("agent_id", &BackupAgent::agent_id),     column("agent_type", &BackupAgent::agent_type),
               column("policy_id", &BackupAgent::policy_id),   column("created_by", &BackupAgent::created_by),
               column("created_at", &BackupAgent::created_at), column("status", &BackupAgent::status)};

// entry_id and field_key may be absent, as op_row fills them from nullable columns; the other
// columns carry a value in each row.
constexpr auto kOpColumns = std::tuple{column("device_id", &BackupOpLogRow::device_id),
                                       column("seq", &BackupOpLogRow::seq),
                                       column("tracking_id", &BackupOpLogRow::tracking_id),
                                       column("hlc_wall", &BackupOpLogRow::hlc_wall),
                                       column("hlc_logical", &BackupOpLogRow::hlc_logical),
                                       column("op_type", &BackupOpLogRow::op_type),
                                       column("entry_id", &BackupOpLogRow::entry_id),
                                       column("field_key", &BackupOpLogRow::field_key),
                                       column("encrypted_delta", &BackupOpLogRow::encrypted_delta),
                                       column("signature", &BackupOpLogRow::signature)};

// A checkpoint row is not a plain list of columns: its two audit keys are left out when absent,
// and the anchor hash is written as an array of integers.
void write_checkpoint(CborWriter& w, const BackupCheckpoint& c) {
  // CBOR states a map's size before its content, so the count must match the pairs that follow:
  // seven fixed keys plus one for each audit value present. A checkpoint with an anchor hash but
  // no anchor time gives 8.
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

// A field's position here is the number its case has in read_checkpoint, so a field inserted in
// the middle shifts all later cases. Fields marked false may be missing and then keep the member's
// default. That includes state_hash_version, although write_checkpoint always writes it.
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
        // The counterpart of write_byte_array in write_checkpoint; a null is accepted as well as a
        // missing key, and both leave the hash empty.
        QB_ASSIGN_OR_RETURN(c.audit_anchor_hash, r.read_optional([&] { return r.read_bytes("array"); }));
        break;
      }
      case 7: { QB_ASSIGN_OR_RETURN(c.audit_anchor_timestamp, read_opt_u64(r)); break; }
      // Takes index 8, the signature. A field appended to the list would also land here until it
      // gets a case of its own.
      default: { QB_ASSIGN_OR_RETURN(c.signature, r.read_bytes()); break; }
    }
    return {};
  }));
  return c;
}

// Positions are the case numbers in read_bundle. A bundle without policies or op_log is accepted
// and leaves those lists empty, while a missing checkpoints key is an error.
constexpr RecordField kBundleFields[] = {{"vault_id"},        {"version"},          {"rekey_epoch"}, {"header_bytes"},
                                         {"entries"},         {"devices"},          {"agents"},      {"policies", false},
                                         {"op_log", false},   {"checkpoints"},      {"recovery_wrapped_vk"}};

}  // namespace

void write_bundle(CborWriter& w, const BackupBundle& b) {
  // Must equal the number of keys written below. Unlike in write_checkpoint it is constant,
  // because an empty list is still written under its key.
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
  codec::write_row_list(w, b.entries, kEntryColumns);
  w.write_text("devices");
  codec::write_row_list(w, b.devices, kDeviceColumns);
  w.write_text("agents");
  codec::write_row_list(w, b.agents, kAgentColumns);
  w.write_text("policies");
  codec::write_row_list(w, b.policies, kPolicyColumns);
  w.write_text("op_log");
  codec::write_row_list(w, b.op_log, kOpColumns);
  w.write_text("checkpoints");
  codec::write_record_list(w, b.checkpoints, write_checkpoint);
  w.write_text("recovery_wrapped_vk");
  w.write_bytes(b.recovery_wrapped_vk);
}

// The result is not encrypted as a whole; create_backup_with_params seals it and wipes these bytes
// afterwards.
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
      // The list cases hand back the list reader's status directly; the shared return after the
      // switch serves only the single-value cases, which leave early on an error through the
      // macro.
      case 4: return codec::read_row_list(r, "struct BackupEntry", b.entries, kRules, kEntryColumns);
      case 5: return codec::read_row_list(r, "struct BackupDevice", b.devices, kRules, kDeviceColumns);
      case 6: return codec::read_row_list(r, "struct BackupAgent", b.agents, kRules, kAgentColumns);
      case 7: return codec::read_row_list(r, "struct BackupPolicy", b.policies, kRules, kPolicyColumns);
      case 8: return codec::read_row_list(r, "struct BackupOpLogRow", b.op_log, kRules, kOpColumns);
      case 9: return codec::read_record_list(r, "struct BackupCheckpoint", b.checkpoints, read_checkpoint);
      // Index 10, recovery_wrapped_vk, the last entry of kBundleFields.
      default: { QB_ASSIGN_OR_RETURN(b.recovery_wrapped_vk, r.read_bytes()); break; }
    }
    return {};
  }));
  return b;
}

// Returns the codec's own error; decrypt_payload_with_dek turns it into a Serialization error with
// a prefix that names the bundle.
Decoded<BackupBundle> decode_bundle(std::span<const std::uint8_t> bytes) {
  CborReader r(bytes);
  return read_bundle(r);
}

}  // namespace vault_core::backup
