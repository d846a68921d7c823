#pragma once
// The agent audit log: one row per action of an agent (or of the vault's own
// trash lifecycle) in `agent_audit_log`, each row carrying a BLAKE3 chain hash
// over the hash of the row inserted before it on this database.
//
// Everything here runs on the caller's connection and opens no transaction;
// a caller that needs an append to be atomic with other writes wraps it.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/clock.hpp"
#include "core/codec/json.hpp"
#include "core/codec/uuid.hpp"
#include "core/error.hpp"
#include "core/store/db.hpp"

namespace vault_core::agent::audit_log {

using codec::Uuid;
using EntryHash = std::array<std::uint8_t, 32>;

// One row of the log. Field order is the column order of the table and the key
// order of the JSON form.
struct AuditEntry {
  Uuid id;
  std::uint64_t timestamp = 0;  // ms since the Unix epoch
  Uuid agent_id;
  Uuid session_id;
  std::string action;
  std::optional<Uuid> entry_id;
  std::optional<std::string> fields_accessed;
  std::optional<std::string> purpose;
  std::optional<std::string> approval_method;
  std::optional<std::string> approved_by;
  std::optional<std::string> result;
  std::optional<std::string> process_info;
  std::optional<std::string> ip_source;
  // The chain hash of this row (the value the next row chains from).
  std::optional<std::vector<std::uint8_t>> prev_hash;

  bool operator==(const AuditEntry&) const = default;
};

// A device's audit anchor row, as written by another writer of the database.
struct AuditAnchor {
  std::int64_t id = 0;
  Uuid device_id;  // the device asked for
  std::int64_t latest_rowid = 0;
  std::vector<std::uint8_t> latest_hash;
  std::int64_t latest_timestamp = 0;
  std::int64_t window_start = 0;
  std::int64_t window_end = 0;
  std::int64_t entries_in_window = 0;
  std::int64_t total_entries = 0;
  std::vector<std::uint8_t> signature;
  std::string reason;
  std::int64_t created_at = 0;

  bool operator==(const AuditAnchor&) const = default;
};

struct RecordedAccess {
  Uuid id;
  EntryHash hash;
};

// BLAKE3 over: the previous hash (nothing when there is none), the 16 bytes of
// id, timestamp as u64 little-endian, the 16 bytes of agent_id, the action's
// UTF-8 bytes. No label, no lengths, no other field.
EntryHash compute_entry_hash(std::optional<std::span<const std::uint8_t>> prev_hash, const Uuid& id,
                             std::uint64_t timestamp, const Uuid& agent_id, std::string_view action);

// Appends one row with a fresh v4 id and the clock's wall time, chained to the
// row with the highest rowid (whatever its timestamp). A missing previous row
// or a NULL / non-BLOB prev_hash starts a new chain; a failure to read it, or
// of the insert, is a Database error and nothing is written.
Result<RecordedAccess> record_access_with_source(
    store::VaultDb& db, const Uuid& agent_id, const Uuid& session_id, std::string_view action,
    const std::optional<Uuid>& entry_id, std::optional<std::string_view> fields_accessed,
    std::optional<std::string_view> purpose, std::optional<std::string_view> approval_method,
    std::optional<std::string_view> approved_by, std::string_view result, std::optional<std::string_view> process_info,
    std::optional<std::string_view> ip_source, const Clock& clock = system_clock());

// One row of a statement selecting the 14 columns in table order. UUID text
// that does not parse reads as the nil UUID (as none for entry_id); a value of
// the wrong SQL type, NULL where a value is required, or text that is not
// UTF-8 is a Database error.
Result<AuditEntry> parse_row(const store::Statement& row);
// Steps the statement to the end, reading every row with parse_row.
Result<std::vector<AuditEntry>> rows_to_entries(store::Statement& rows);

// The chain hash of the row inserted last, on which the next row chains: none when there is no
// row or its value is NULL or no BLOB. Any other failure (an SQL fault) is returned, so that a
// writer never forks the chain on a transient fault.
Result<std::optional<std::vector<std::uint8_t>>> last_chain_hash(store::VaultDb& db);

// Whether a row with this id is in the log.
Result<bool> audit_entry_exists(store::VaultDb& db, const Uuid& id);

// The device's newest anchor (by created_at, then id), or none.
Result<std::optional<AuditAnchor>> load_latest_anchor(store::VaultDb& db, const Uuid& device_id);

// Sets the keys every JSON form of an entry begins with, id to process_info in field order (ids
// as text, absent values null); each form adds its own tail.
void put_audit_entry_head(nlohmann::ordered_json& j, const AuditEntry& entry);

// The compact JSON object of the 14 fields in declaration order; prev_hash as
// an array of byte values. Fails (Serialization) only on text that is not UTF-8.
Result<std::string> audit_entry_to_json(const AuditEntry& entry);
// Reads the JSON object; the error (Serialization) carries the reader's message:
// "missing field `k`", "duplicate field `k`", or a type or value error.
Result<AuditEntry> audit_entry_from_json(const codec::JsonValue& value);
Result<AuditEntry> audit_entry_from_json(std::string_view text);

}  // namespace vault_core::agent::audit_log
