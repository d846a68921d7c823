#pragma once
// Statements of the vault whose cost grows with the vault, named here so that tests can check
// their query plans. Internal to core/vault/ and its tests.
#include <string_view>

namespace vault_core::sql {

// The greatest stamp of each table, read at open. Both by index: idx_entries_updated covers only
// hlc_wall, so the greatest wall is found first and the logical part among its few rows.
inline constexpr std::string_view kMaxEntryStamp =
    "SELECT hlc_wall, MAX(hlc_logical) FROM entries WHERE hlc_wall = (SELECT MAX(hlc_wall) FROM entries) "
    "GROUP BY hlc_wall";
inline constexpr std::string_view kMaxOpStamp =
    "SELECT hlc_wall, hlc_logical FROM op_log ORDER BY hlc_wall DESC, hlc_logical DESC LIMIT 1";

// The stale-password check: each live entry with the time of its last password write, oldest
// first. The correlated lookup goes through idx_op_log_entry_field.
inline constexpr std::string_view kStalePasswords =
    "SELECT e.id, e.created_at, COALESCE( (SELECT MAX(o.hlc_wall) FROM op_log o WHERE o.entry_id = e.id AND "
    "o.field_key = 'password' AND o.op_type IN (0, 1)), e.created_at ) as last_pwd_change FROM entries e WHERE "
    "e.deleted = 0 ORDER BY last_pwd_change ASC";

// Each device's highest seq, for the version vector, read around every batch that is applied.
// GROUP BY would walk the whole index; this hops from one device to the next by index instead.
inline constexpr std::string_view kMaxSeqPerDevice =
    "WITH RECURSIVE d(id) AS (SELECT MIN(device_id) FROM op_log UNION ALL "
    "SELECT (SELECT MIN(device_id) FROM op_log WHERE device_id > d.id) FROM d WHERE d.id IS NOT NULL) "
    "SELECT id, (SELECT MAX(seq) FROM op_log WHERE device_id = d.id) FROM d WHERE id IS NOT NULL";

// The checkpoint schedule's count of this device's operations after its newest checkpoint, run
// after every large batch; through idx_op_log_device_wall, not a walk of all of its operations.
inline constexpr std::string_view kOwnOpsAfter = "SELECT COUNT(*) FROM op_log WHERE device_id = ?1 AND hlc_wall > ?2";

// Not part of the numbered schema: created at open when missing (see Vault::open).
inline constexpr std::string_view kOpLogEntryIndexName = "idx_op_log_entry_field";
inline constexpr std::string_view kCreateOpLogEntryIndex =
    "CREATE INDEX IF NOT EXISTS idx_op_log_entry_field ON op_log (entry_id, field_key, op_type, hlc_wall)";
inline constexpr std::string_view kOpLogDeviceWallIndexName = "idx_op_log_device_wall";
inline constexpr std::string_view kCreateOpLogDeviceWallIndex =
    "CREATE INDEX IF NOT EXISTS idx_op_log_device_wall ON op_log (device_id, hlc_wall)";

}  // namespace vault_core::sql
