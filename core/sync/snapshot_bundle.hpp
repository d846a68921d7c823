#pragma once
// SnapshotBundle: the plaintext a snapshot seals, every row of the replicated tables entries,
// devices, agents and policies, each field named after its column (ids as text, sealed columns
// still sealed). Namespace sync (module sync::snapshot).
//
// Writer: one exact form. A map of 4 lists in the order entries, devices, agents, policies; every
// row a map with all of its keys in field order; definite lengths, shortest heads, no tags;
// integers signed (major type 0 or 1), booleans 0xF4/0xF5, bytes as byte strings, an absent
// deleted_at / last_seen as null.
//
// Reader: the shared record rules (keys text or bytes in any order, unknown keys skipped,
// "duplicate field `{}`", "missing field `{}`"), plus: agents and policies default to empty;
// bytes also as an array of integers 0..255 ("integer too large", "unexpected negative
// integer"); integers within signed 64 bits ("integer too large"); a list given as a byte string
// is read as a list of its bytes (empty: no rows; else "invalid type: integer `{b}`, expected
// struct SnapshotEntry" and so on). Bytes after the bundle are not looked at. Failures are
// codec::DecodeError texts.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/codec/decoded.hpp"
#include "core/error.hpp"

namespace vault_core::codec {
class CborWriter;
class CborReader;
}  // namespace vault_core::codec

namespace vault_core::store {
class VaultDb;
}

namespace vault_core::sync {

struct SnapshotEntry {
  std::string id;
  std::vector<std::uint8_t> encrypted_blob;
  std::int64_t hlc_wall = 0;
  std::int64_t hlc_logical = 0;
  std::string hlc_device;
  bool deleted = false;
  std::optional<std::int64_t> deleted_at;
  std::int64_t created_at = 0;
  bool operator==(const SnapshotEntry&) const = default;
};

struct SnapshotDevice {
  std::string device_id;
  std::vector<std::uint8_t> exchange_key;
  std::vector<std::uint8_t> signing_key;
  std::optional<std::int64_t> last_seen;
  bool revoked = false;
  bool operator==(const SnapshotDevice&) const = default;
};

struct SnapshotAgent {
  std::string agent_id;
  std::vector<std::uint8_t> name_enc;  // empty where the column is NULL
  std::string agent_type;
  std::string policy_id;
  std::string created_by;
  std::int64_t created_at = 0;
  std::string status;
  bool operator==(const SnapshotAgent&) const = default;
};

struct SnapshotPolicy {
  std::string policy_id;
  std::string name;
  std::vector<std::uint8_t> config_enc;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  bool operator==(const SnapshotPolicy&) const = default;
};

struct SnapshotBundle {
  std::vector<SnapshotEntry> entries;
  std::vector<SnapshotDevice> devices;
  std::vector<SnapshotAgent> agents;
  std::vector<SnapshotPolicy> policies;
  bool operator==(const SnapshotBundle&) const = default;
};

// Cannot fail.
void write_snapshot_bundle(codec::CborWriter& w, const SnapshotBundle& bundle);
std::vector<std::uint8_t> encode_snapshot_bundle(const SnapshotBundle& bundle);

codec::Decoded<SnapshotBundle> read_snapshot_bundle(codec::CborReader& r);
codec::Decoded<SnapshotBundle> decode_snapshot_bundle(std::span<const std::uint8_t> bytes);

// Every row of the four tables, unsorted, with strict column types (an agent's NULL name_enc
// reads as empty bytes). Any other NULL, a wrong type or an SQL failure: Database.
Result<SnapshotBundle> read_snapshot_bundle_from_db(store::VaultDb& db);

}  // namespace vault_core::sync
