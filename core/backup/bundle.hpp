#pragma once
// BackupBundle: the plaintext a backup file carries, the header of the vault and a copy of the
// rows of six tables, each row as its table stores it (ids as text, sealed columns still sealed).
// Namespace backup.
//
// Writer: exact bytes. Every record a map with text keys in field order, definite lengths,
// shortest heads, no tags; unsigned fields as major type 0, op_type as a signed integer,
// booleans 0xF4/0xF5, byte fields as byte strings except audit_anchor_hash (an array of one
// integer per byte). deleted_at, entry_id and field_key are written as null when absent; the two
// audit fields of a checkpoint are left out with their keys when absent.
//
// Reader: the shared record rules (keys text or bytes in any order, unknown keys skipped,
// "duplicate field `{}`", "missing field `{}`"), plus: policies and op_log default to empty,
// state_hash_version to 1; byte fields also as arrays of integers 0..255; a list given as a byte
// string is read as a list of its bytes (empty: no rows; else "invalid type: integer `{b}`,
// expected struct BackupEntry" and so on). Failures are codec::DecodeError texts.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/codec/decoded.hpp"
#include "core/codec/uuid.hpp"

namespace vault_core::codec {
class CborWriter;
class CborReader;
}  // namespace vault_core::codec

namespace vault_core::backup {

using Bytes = std::vector<std::uint8_t>;

struct BackupEntry {
  std::string id;
  Bytes encrypted_blob;
  std::uint64_t hlc_wall = 0;
  std::uint32_t hlc_logical = 0;
  std::string hlc_device;
  bool deleted = false;
  std::optional<std::uint64_t> deleted_at;
  std::uint64_t created_at = 0;
  bool operator==(const BackupEntry&) const = default;
};

struct BackupDevice {
  std::string device_id;
  Bytes exchange_key;
  Bytes signing_key;
  bool revoked = false;
  bool operator==(const BackupDevice&) const = default;
};

struct BackupAgent {
  std::string agent_id;
  std::string agent_type;
  std::string policy_id;
  std::string created_by;
  std::uint64_t created_at = 0;
  std::string status;
  bool operator==(const BackupAgent&) const = default;
};

struct BackupPolicy {
  std::string policy_id;
  std::string name;
  Bytes config_enc;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  bool operator==(const BackupPolicy&) const = default;
};

struct BackupOpLogRow {
  std::string device_id;
  std::uint64_t seq = 0;
  std::string tracking_id;
  std::uint64_t hlc_wall = 0;
  std::uint32_t hlc_logical = 0;
  std::int64_t op_type = 0;
  std::optional<std::string> entry_id;
  std::optional<std::string> field_key;
  Bytes encrypted_delta;
  Bytes signature;
  bool operator==(const BackupOpLogRow&) const = default;
};

struct BackupCheckpoint {
  std::string device_id;
  Bytes version_vector;
  Bytes state_hash;
  std::uint32_t state_hash_version = 1;
  std::uint64_t timestamp = 0;
  Bytes prev_hash;
  std::optional<Bytes> audit_anchor_hash;
  std::optional<std::uint64_t> audit_anchor_timestamp;
  Bytes signature;
  bool operator==(const BackupCheckpoint&) const = default;
};

struct BackupBundle {
  codec::Uuid vault_id;
  std::uint32_t version = 0;
  std::uint64_t rekey_epoch = 0;
  Bytes header_bytes;
  std::vector<BackupEntry> entries;
  std::vector<BackupDevice> devices;
  std::vector<BackupAgent> agents;
  std::vector<BackupPolicy> policies;
  std::vector<BackupOpLogRow> op_log;
  std::vector<BackupCheckpoint> checkpoints;
  Bytes recovery_wrapped_vk;
  bool operator==(const BackupBundle&) const = default;
};

// Cannot fail. The writer wipes what it outgrows; the returned bytes are the caller's.
void write_bundle(codec::CborWriter& w, const BackupBundle& bundle);
Bytes encode_bundle(const BackupBundle& bundle);

// Reads the map that comes next; bytes after it are not looked at.
codec::Decoded<BackupBundle> read_bundle(codec::CborReader& r);
codec::Decoded<BackupBundle> decode_bundle(std::span<const std::uint8_t> bytes);

}  // namespace vault_core::backup
