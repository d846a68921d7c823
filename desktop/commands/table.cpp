/*
 * Holds the fixed list that ties a command name to its handler, the arguments to decode for it and
 * the shared state it uses. A lookup goes through find_command, which scans the list from
 * command_table; that list is built once by build and is constant from then on. The handlers read
 * their arguments by position and by type, so a row and its handler form one contract that the
 * compiler does not check: change them together.
 */
#include "desktop/commands/table.hpp"

#include "desktop/commands/handlers.hpp"

namespace vault_desktop::commands {

namespace {

// The handler runs on the window's thread, so long work in such a row would hold up the window.
constexpr Mode S = Mode::Sync;
// The handler runs on a pool thread. A handler that waits for the network, such as sync_now or
// save_relay_url, needs this mode, because it blocks until the relay answers or a timeout ends the
// request.
constexpr Mode A = Mode::Async;
// Reaches the handler as a std::string, which sync_now takes with std::get; a row that declared
// another kind there could make that std::get throw.
constexpr auto T = Kind::Text;
constexpr auto P = Kind::Path;
// May be left out by the caller. The handler has to test for the text with std::get_if, as
// sync_now_with_mode does for its URL, since a plain std::get would throw when there is none.
constexpr auto OT = Kind::OptText;
// Read with std::get<bool>, so the argument must be present; a flag that may be missing takes OB
// instead.
constexpr auto B = Kind::Bool;
constexpr auto OB = Kind::OptBool;
constexpr auto OU64 = Kind::OptU64;
constexpr auto OSZ = Kind::OptSize;
// Fills a row's last column by name instead of a bare `true`; rows that end at the handler take
// that column's default.
constexpr bool kPolls = true;

// Builds the rows. The columns are the command's name, its mode, its arguments in the order the
// handler indexes them, the shared parts it uses (joined with |), a text describing the successful
// result, the handler, and optionally kPolls. The argument order matters: sync_now_with_mode reads
// args[0] as the mode and args[1] as the URL, so swapping the two in its row would have the URL
// rejected as an unknown transport mode.
std::vector<CommandRow> build() {
  // Keep names unique, since find_command stops at the first match and a second row of the same
  // name would never be found. An argument's kind can also carry its range check:
  // set_auto_relay_sync_interval_secs narrows its number to 32 bits and relies on Kind::U32 to
  // bound it. With a wider kind, 4294967296 would be stored as 0. A handler that runs a relay sync
  // lists kSyncGate beside kState, as both sync_now rows do.
  return {
      {"get_auto_relay_sync", S, {}, kState, "bool", get_auto_relay_sync},
      {"get_auto_relay_sync_interval_secs", S, {}, kState, "u32", get_auto_relay_sync_interval_secs},
      {"get_device_id", S, {}, kState, "text", get_device_id},
      {"get_last_vault_path", S, {}, kNone, "text", get_last_vault_path},
      {"get_p2p_enabled", S, {}, kState, "bool", get_p2p_enabled},
      {"get_relay_url", S, {}, kState, "text", get_relay_url},
      {"get_settings", S, {}, kNone, "DesktopSettings {relay_url, lock_timeout_secs}", get_settings},
      {"get_vault_path", S, {}, kState, "text", get_vault_path},
      {"remember_vault_path_access", S, {{"path", P}}, kNone, "null", remember_vault_path_access},
      {"set_auto_relay_sync", S, {{"enabled", B}}, kState, "null", set_auto_relay_sync},
      {"set_auto_relay_sync_interval_secs", S, {{"secs", Kind::U32}}, kState, "null", set_auto_relay_sync_interval_secs},
      {"set_p2p_enabled", S, {{"enabled", B}}, kState, "null", set_p2p_enabled},
      {"save_relay_url", A, {{"url", T}}, kState, "null", save_relay_url},
      {"create_vault", A, {{"path", P}, {"password", T}}, kState, "RecoveryKeyDisplay", create_vault},
      {"is_unlocked", S, {}, kState, "bool", is_unlocked},
      {"lock", S, {}, kState, "null", lock},
      {"unlock", A, {{"path", P}, {"password", T}}, kState, "null", unlock},
      {"normalize_recovery_key", S, {{"input", T}}, kNone, "RecoveryKeyDisplay", normalize_recovery_key},
      {"unlock_with_recovery_key", A, {{"path", P}, {"recoveryKeyInput", T}, {"newPassword", T}}, kState, "null",
       unlock_with_recovery_key},
      {"restore_vault", A,
       {{"path", P}, {"password", T}, {"backupFilePath", P}, {"backupPassphrase", OT}, {"recoveryKeyInput", OT},
        {"securityMode", B}},
       kState, "RestoreResult", restore_vault},
      {"get_pending_recovery_key", S, {}, kState, "RecoveryKeyDisplay or null", get_pending_recovery_key},
      {"confirm_recovery_key", S, {}, kState, "null", confirm_recovery_key},
      {"biometric_status", S, {{"vaultPath", P}}, kNone, "BiometricStatusResult {configured}", biometric_status},
      {"disable_biometric_unlock", S, {}, kState, "null", disable_biometric_unlock},
      {"enable_biometric_unlock", S, {}, kState, "null", enable_biometric_unlock},
      {"unlock_with_biometric", A, {{"path", P}}, kState, "null", unlock_with_biometric},
      {"change_master_password", S, {{"currentPassword", T}, {"newPassword", T}}, kState, "null",
       change_master_password},
      {"export_backup", S, {{"outputFilePath", P}, {"backupPassphrase", T}, {"recoveryKeyInput", T}}, kState,
       "BackupExportResult {bytes_written, last_backup_ms}", export_backup},
      {"get_backup_reminder_status", S, {}, kState,
       "BackupReminderStatus {needs_backup, last_backup_ms, days_since_backup}", get_backup_reminder_status},
      {"get_entry", S, {{"entryId", T}}, kState, "EntryDetail", get_entry},
      {"list_entries", S, {}, kState, "list of EntryListItem", list_entries},
      {"list_favorites", S, {}, kState, "list of EntryListItem", list_favorites},
      {"list_recent", S, {{"limit", OSZ}}, kState, "list of EntryListItem", list_recent},
      {"search_entries", S,
       {{"query", T}, {"category", OT}, {"tags", Kind::OptTextList}, {"fuzzyMaxDistance", OSZ}}, kState,
       "list of EntryListItem", search_entries},
      {"create_entry", S, {{"entry", Kind::NewEntry}}, kState, "text (the new entry's id)", create_entry},
      {"delete_entry", S, {{"entryId", T}}, kState, "null", delete_entry},
      {"toggle_favorite", S, {{"entryId", T}}, kState, "bool", toggle_favorite},
      {"update_entry", S, {{"entryId", T}, {"entry", Kind::UpdateEntry}}, kState, "null", update_entry},
      {"copy_password", S, {{"entryId", T}}, kApp | kState, "null", copy_password},
      {"generate_password", S, {{"options", Kind::PwgenOptions}}, kNone, "text", generate_password},
      {"get_totp_code", S, {{"entryId", T}}, kState, "TotpCodeResult {code, remaining_seconds, period}", get_totp_code,
       kPolls},
      {"delete_entries_batch", S, {{"entryIds", Kind::TextList}, {"confirmPassword", OT}}, kState, "count",
       delete_entries_batch},
      {"list_deleted_entries", S, {{"advanced", OB}}, kState, "list of DeletedEntryItem", list_deleted_entries},
      {"list_pending_delete_reviews", S, {}, kState, "list of PendingDeleteReviewItem", list_pending_delete_reviews},
      {"purge_tombstones", S, {}, kState, "null", purge_tombstones},
      {"recover_deleted_entry", S, {{"entryId", T}, {"advanced", OB}}, kState, "null", recover_deleted_entry},
      {"resolve_pending_delete_review", S, {{"reviewId", T}, {"approve", B}}, kState, "null", resolve_pending_delete_review},
      {"export_entries", S, {{"format", T}}, kState, "text", export_entries},
      {"export_entries_to_file", S, {{"path", P}, {"format", T}}, kState, "count", export_entries_to_file},
      // Off the window's thread: a large import takes seconds, and the page polls its progress.
      {"import_entries", A, {{"format", T}, {"content", T}}, kState, "ImportReport {imported, skipped, errors}",
       import_entries},
      {"import_entries_from_file", A, {{"path", P}, {"format", T}}, kState,
       "ImportReport {imported, skipped, errors}", import_entries_from_file},
      {"get_import_progress", S, {}, kNone, "ImportProgress {done, total}", get_import_progress, kPolls},
      {"run_audit", S, {}, kState, "AuditResult", run_audit},
      {"run_security_checks", A, {{"thresholdDays", OU64}, {"includeBreach", OB}}, kState, "AuditSecurityResult",
       run_security_checks},
      {"export_agent_audit", S,
       {{"outputPath", P}, {"format", T}, {"agent", OT}, {"entry", OT}, {"sinceHours", OU64}, {"limit", OSZ}},
       kState, "count", export_agent_audit},
      {"list_agent_audit_alerts", S, {{"lastHours", OU64}, {"limit", OSZ}}, kState, "list of AuditAnomaly", list_agent_audit_alerts,
       kPolls},
      {"query_agent_audit", S, {{"agent", OT}, {"entry", OT}, {"sinceHours", OU64}, {"limit", OSZ}}, kState,
       "list of AgentAuditRow", query_agent_audit},
      {"list_pending_approvals", S, {}, kState, "list of PendingApproval", list_pending_approvals, kPolls},
      {"resolve_approval", A, {{"requestId", T}, {"approved", B}, {"approver", OT}}, kState | kSyncGate, "null",
       resolve_approval},
      {"check_pairing_session", A, {{"mode", T}, {"sessionId", T}}, kState, "RelayPairingSessionStatusResult",
       check_pairing_session, kPolls},
      {"check_relay_pairing_session", A, {{"sessionId", T}}, kState, "RelayPairingSessionStatusResult", check_relay_pairing_session,
       kPolls},
      {"complete_join_vault_via_relay", A, {{"path", P}, {"password", T}, {"joinId", T}}, kState, "JoinResult",
       complete_join_vault_via_relay},
      {"complete_pairing_join", A, {{"mode", T}, {"joinId", T}, {"path", P}, {"password", T}}, kState, "JoinResult",
       complete_pairing_join},
      {"confirm_pairing_session", A, {{"mode", T}, {"sessionId", T}, {"accept", B}}, kState,
       "RelayPairingSessionStatusResult", confirm_pairing_session},
      {"confirm_relay_pairing_session", A, {{"sessionId", T}, {"accept", B}}, kState,
       "RelayPairingSessionStatusResult", confirm_relay_pairing_session},
      {"get_p2p_status", A, {}, kP2p, "P2pStatus", get_p2p_status, kPolls},
      {"join_vault_via_relay", A,
       {{"path", P}, {"relayUrl", T}, {"sessionCode", T}, {"pin", T}, {"password", T}}, kState,
       "none: always rejected", join_vault_via_relay},
      {"prepare_join_vault_via_relay", A, {{"relayUrl", T}, {"sessionCode", T}, {"pin", T}}, kNone,
       "RelayJoinPrepareResult", prepare_join_vault_via_relay},
      {"prepare_pairing_join", A, {{"mode", T}, {"relayUrl", T}, {"sessionCode", T}, {"pin", T}}, kNone,
       "RelayJoinPrepareResult", prepare_pairing_join},
      {"reject_join_vault_via_relay", A, {{"joinId", T}}, kNone, "null", reject_join_vault_via_relay},
      {"reject_pairing_join", A, {{"mode", T}, {"joinId", T}}, kNone, "null", reject_pairing_join},
      {"start_p2p_sync", A, {{"port", Kind::U16}, {"peer", OT}, {"relay", OT}}, kState | kP2p, "null", start_p2p_sync},
      {"start_pairing_session", A, {{"mode", T}, {"relayUrl", OT}}, kState, "RelayPairingSessionStartResult",
       start_pairing_session},
      {"start_relay_pairing_session", A, {{"relayUrl", T}}, kState, "RelayPairingSessionStartResult", start_relay_pairing_session},
      {"stop_p2p_sync", A, {}, kP2p, "null", stop_p2p_sync},
      {"sync_now", A, {{"relayUrl", T}}, kState | kSyncGate, "SyncResult; fails with SyncError",
       sync_now, kPolls},
      {"sync_now_with_mode", A, {{"mode", T}, {"relayUrl", OT}}, kState | kSyncGate,
       "SyncResult; fails with SyncError", sync_now_with_mode, kPolls},
      {"get_own_history_status", S, {}, kState, "OwnHistoryStatus {settled, put_back, message}",
       get_own_history_status},
  };
}

}  // namespace

// Returns the one shared table by reference; callers must not try to change or free it.
const std::vector<CommandRow>& command_table() {
  // Built on the first call. The language makes that safe when several threads arrive together:
  // one builds and the others wait. As the vector is constant afterwards, later reads need no
  // lock, and references and row pointers stay valid until the program's static objects are
  // destroyed.
  static const std::vector<CommandRow> rows = build();
  return rows;
}

// Finds a command's row by a linear scan, which is cheap for a table this small. The result points
// into the shared table, so the caller does not own it and may keep it.
const CommandRow* find_command(std::string_view name) {
  for (const CommandRow& row : command_table()) {
    // The whole name must match, case included: "sync_now" does not find sync_now_with_mode, and
    // "Lock" does not find lock.
    if (row.name == name) return &row;
  }
  // An unknown or empty name ends here, so test the pointer before using the row.
  return nullptr;
}

}  // namespace vault_desktop::commands
