#pragma once
// The handlers that the command table names, grouped by the file that holds them
// (namespace vault_desktop::commands). Each gets its call with the arguments already decoded.
#include <string>

#include "desktop/commands/relay_sync.hpp"
#include "desktop/commands/table.hpp"

namespace vault_desktop::commands {

// settings.cpp
Reply get_settings(CommandCall& call);

// config.cpp
Reply get_last_vault_path(CommandCall& call);
Reply remember_vault_path_access(CommandCall& call);

// sync.cpp
Reply join_vault_via_relay(CommandCall& call);
// The relay sync commands: a SyncResult, or a SyncError record as the rejection.
Reply sync_now(CommandCall& call);
Reply sync_now_with_mode(CommandCall& call);
// OwnHistoryStatus {settled, put_back, message}: whether this device still holds its new edits back.
Reply get_own_history_status(CommandCall& call);

// p2p.cpp: the P2P sync daemon's commands
Reply start_p2p_sync(CommandCall& call);
Reply stop_p2p_sync(CommandCall& call);
Reply get_p2p_status(CommandCall& call);

// pairing.cpp
Reply start_relay_pairing_session(CommandCall& call);
Reply check_relay_pairing_session(CommandCall& call);
Reply confirm_relay_pairing_session(CommandCall& call);
Reply prepare_join_vault_via_relay(CommandCall& call);
Reply complete_join_vault_via_relay(CommandCall& call);
Reply reject_join_vault_via_relay(CommandCall& call);
Reply start_pairing_session(CommandCall& call);
Reply check_pairing_session(CommandCall& call);
Reply confirm_pairing_session(CommandCall& call);
Reply prepare_pairing_join(CommandCall& call);
Reply complete_pairing_join(CommandCall& call);
Reply reject_pairing_join(CommandCall& call);

// auth.cpp
Reply create_vault(CommandCall& call);
Reply unlock(CommandCall& call);
Reply lock(CommandCall& call);
Reply is_unlocked(CommandCall& call);
Reply normalize_recovery_key(CommandCall& call);
Reply unlock_with_recovery_key(CommandCall& call);
Reply restore_vault(CommandCall& call);
// The recovery key a rotation drew and the user has not confirmed yet (RecoveryKeyDisplay), or
// null; and its confirmation, which deletes the kept copy.
Reply get_pending_recovery_key(CommandCall& call);
Reply confirm_recovery_key(CommandCall& call);

// biometric.cpp
Reply biometric_status(CommandCall& call);
Reply enable_biometric_unlock(CommandCall& call);
Reply disable_biometric_unlock(CommandCall& call);
Reply unlock_with_biometric(CommandCall& call);

// backup.cpp
Reply change_master_password(CommandCall& call);
Reply export_backup(CommandCall& call);
Reply get_backup_reminder_status(CommandCall& call);
// Before an export writes `path` anew: the temporaries that killed writes of the same file left
// beside it (they hold what was exported), once stale.
void remove_stale_export_temporaries(const std::string& path);

// entries.cpp
Reply get_entry(CommandCall& call);
Reply list_entries(CommandCall& call);
Reply list_favorites(CommandCall& call);
Reply list_recent(CommandCall& call);
Reply search_entries(CommandCall& call);
Reply create_entry(CommandCall& call);
Reply delete_entry(CommandCall& call);
Reply toggle_favorite(CommandCall& call);
Reply update_entry(CommandCall& call);
Reply copy_password(CommandCall& call);
Reply generate_password(CommandCall& call);
Reply get_totp_code(CommandCall& call);

// pending.cpp: rows whose commands come with later work: "command not available yet: {name}".
Reply not_available_yet(CommandCall& call);

// trash.cpp
Reply list_deleted_entries(CommandCall& call);
Reply recover_deleted_entry(CommandCall& call);
Reply purge_tombstones(CommandCall& call);
Reply delete_entries_batch(CommandCall& call);
Reply list_pending_delete_reviews(CommandCall& call);
Reply resolve_pending_delete_review(CommandCall& call);

// audit.cpp
Reply run_audit(CommandCall& call);
Reply run_security_checks(CommandCall& call);

// agent_audit.cpp
Reply query_agent_audit(CommandCall& call);
Reply export_agent_audit(CommandCall& call);
Reply list_agent_audit_alerts(CommandCall& call);

// approval.cpp
Reply list_pending_approvals(CommandCall& call);
Reply resolve_approval(CommandCall& call);
// The relay sync that follows a decision when a relay URL is stored: one sync of `relay_url` for
// the opening the decision was made in, behind the sync gate, as a task on `pool` that nobody
// waits for.
void start_approval_follow_up_sync(SharedState& shared, TaskPool& pool, std::string relay_url, SyncOpening opening);

// settings.cpp: the per-vault settings and the relay URL
Reply get_device_id(CommandCall& call);
Reply get_vault_path(CommandCall& call);
Reply get_relay_url(CommandCall& call);
Reply get_p2p_enabled(CommandCall& call);
Reply set_p2p_enabled(CommandCall& call);
Reply get_auto_relay_sync(CommandCall& call);
Reply set_auto_relay_sync(CommandCall& call);
Reply get_auto_relay_sync_interval_secs(CommandCall& call);
Reply set_auto_relay_sync_interval_secs(CommandCall& call);
Reply save_relay_url(CommandCall& call);

// port.cpp: CSV import and export
Reply export_entries(CommandCall& call);
Reply export_entries_to_file(CommandCall& call);
Reply import_entries(CommandCall& call);
Reply get_import_progress(CommandCall& call);
Reply import_entries_from_file(CommandCall& call);

}  // namespace vault_desktop::commands
