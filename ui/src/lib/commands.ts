// One function per program command. Each sends exactly its argument keys: undefined members
// drop out of the JSON object, null ones are sent as null.
import { appVersion, invokeCommand, type InvokeOptions } from './invoke';
import type { EntryDetail, EntryListItem, TotpCode } from './entries';

export { appVersion };

type Json = Record<string, unknown>;
const call = <T = unknown>(cmd: string, args?: Json, options?: InvokeOptions) => invokeCommand<T>(cmd, args, options);
const orNull = (v: string | null | undefined) => (v === undefined || v === null || v === '' ? null : v);
const numOrNull = (v: number | null | undefined) => (v === undefined ? null : v);

export interface EntryInput {
  title: string;
  username?: string | null;
  password?: string | null;
  url?: string | null;
  notes?: string | null;
  totp_secret?: string | null;
  category?: string | null;
  tags?: string | null;
  [field: string]: unknown;
}

export interface PwgenOptions {
  length?: number;
  charset?: string;
  exclude_ambiguous?: boolean;
  separator?: string;
  [option: string]: unknown;
}

// Vault and keys
export const unlock = (path: string, password: string) => call<null>('unlock', { path, password });
export const unlockWithRecoveryKey = (path: string, recoveryKeyInput: string, newPassword: string) =>
  call<null>('unlock_with_recovery_key', { path, recoveryKeyInput, newPassword });
export const changeMasterPassword = (currentPassword: string, newPassword: string) =>
  call<null>('change_master_password', { currentPassword, newPassword });
export const lock = () => call<null>('lock');
export const createVault = (path: string, password: string) => call('create_vault', { path, password });
export const restoreVault = (
  path: string,
  password: string,
  backupFilePath: string,
  backupPassphrase?: string,
  recoveryKeyInput?: string,
) => call('restore_vault', { path, password, backupFilePath, backupPassphrase, recoveryKeyInput, securityMode: true });
export const getPendingRecoveryKey = () =>
  call<{ mnemonic: string; hex: string } | null>('get_pending_recovery_key');
export const confirmRecoveryKey = () => call<null>('confirm_recovery_key');
export const exportBackup = (outputFilePath: string, backupPassphrase: string, recoveryKeyInput: string) =>
  call('export_backup', { outputFilePath, backupPassphrase, recoveryKeyInput });
export const getBackupReminderStatus = () => call('get_backup_reminder_status');
export const enableBiometricUnlock = () => call<null>('enable_biometric_unlock');
export const disableBiometricUnlock = () => call<null>('disable_biometric_unlock');
export const biometricStatus = (vaultPath: string) => call<{ configured: boolean }>('biometric_status', { vaultPath });
export const unlockWithBiometric = (path: string) => call<null>('unlock_with_biometric', { path });
export const isUnlocked = (options?: InvokeOptions) => call<boolean>('is_unlocked', undefined, options);

// Pairing
export const startPairingSession = (mode: string, relayUrl?: string | null) =>
  call('start_pairing_session', { mode, relayUrl: relayUrl ?? null });
export const checkPairingSession = (mode: string, sessionId: string, options?: InvokeOptions) =>
  call('check_pairing_session', { mode, sessionId }, options);
export const confirmPairingSession = (mode: string, sessionId: string, accept: boolean) =>
  call('confirm_pairing_session', { mode, sessionId, accept });
export const preparePairingJoin = (mode: string, relayUrl: string, sessionCode: string, pin: string) =>
  call('prepare_pairing_join', { mode, relayUrl, sessionCode, pin });
export const completePairingJoin = (mode: string, joinId: string, path: string, password: string) =>
  call('complete_pairing_join', { mode, joinId, path, password });
export const rejectPairingJoin = (mode: string, joinId: string) => call<null>('reject_pairing_join', { mode, joinId });

// Entries
export const listEntries = (options?: InvokeOptions) => call<EntryListItem[]>('list_entries', undefined, options);
export const searchEntries = (
  query: string,
  category?: string,
  tags?: string[],
  fuzzyMaxDistance?: number,
  options?: InvokeOptions,
) => call<EntryListItem[]>('search_entries', { query, category, tags, fuzzyMaxDistance }, options);
export const getEntry = (entryId: string) => call<EntryDetail>('get_entry', { entryId });
export const toggleFavorite = (entryId: string) => call<boolean>('toggle_favorite', { entryId });
export const listFavorites = (options?: InvokeOptions) => call<EntryListItem[]>('list_favorites', undefined, options);
export const listRecent = (limit = 20, options?: InvokeOptions) =>
  call<EntryListItem[]>('list_recent', { limit }, options);
export const copyPassword = (entryId: string) => call<null>('copy_password', { entryId });
export const getTotpCode = (entryId: string, options?: InvokeOptions) =>
  call<TotpCode>('get_totp_code', { entryId }, options);
export const createEntry = (entry: EntryInput) => call<string>('create_entry', { entry });
export const updateEntry = (entryId: string, entry: EntryInput) => call<null>('update_entry', { entryId, entry });
export const deleteEntry = (entryId: string) => call<null>('delete_entry', { entryId });
export const listDeletedEntries = (advanced = false) => call<unknown[]>('list_deleted_entries', { advanced });
export const recoverDeletedEntry = (entryId: string, advanced = false) =>
  call<null>('recover_deleted_entry', { entryId, advanced });
export const purgeTombstones = () => call<null>('purge_tombstones');
export const generatePassword = (options: PwgenOptions) => call<string>('generate_password', { options });
export const exportEntriesToFile = (path: string, format: string) =>
  call<number>('export_entries_to_file', { path, format });
export const importEntriesFromFile = (path: string, format: string) =>
  call('import_entries_from_file', { path, format });
export const getImportProgress = (options?: InvokeOptions) =>
  call<{ done: number; total: number }>('get_import_progress', undefined, options);

// Sync
export const syncNow = (relayUrl: string, options?: InvokeOptions) => call('sync_now', { relayUrl }, options);
export const startP2pSync = (port: number) => call<null>('start_p2p_sync', { port, peer: null, relay: null });
export const stopP2pSync = () => call<null>('stop_p2p_sync');
export const getP2pStatus = (options?: InvokeOptions) => call('get_p2p_status', undefined, options);
// Whether this device still keeps its new edits out of every sync, and why (message, in English).
export interface OwnHistoryStatus { settled: boolean; put_back: boolean; message: string }
export const getOwnHistoryStatus = (options?: InvokeOptions) =>
  call<OwnHistoryStatus>('get_own_history_status', undefined, options);

// Audits
export const runAudit = () => call('run_audit');
export const runSecurityChecks = (thresholdDays: number, includeBreach: boolean) =>
  call('run_security_checks', { thresholdDays, includeBreach });
export const listAgentAuditAlerts = (lastHours = 24, limit = 50, options?: InvokeOptions) =>
  call<unknown[]>('list_agent_audit_alerts', { lastHours, limit }, options);
export const queryAgentAudit = (agent?: string | null, entry?: string | null, sinceHours?: number | null, limit?: number | null) =>
  call<unknown[]>('query_agent_audit', {
    agent: orNull(agent), entry: orNull(entry), sinceHours: numOrNull(sinceHours), limit: numOrNull(limit),
  });
export const exportAgentAudit = (
  outputPath: string,
  format: string,
  agent?: string | null,
  entry?: string | null,
  sinceHours?: number | null,
  limit?: number | null,
) =>
  call<number>('export_agent_audit', {
    outputPath, format, agent: orNull(agent), entry: orNull(entry), sinceHours: numOrNull(sinceHours),
    limit: numOrNull(limit),
  });
export const listPendingApprovals = (options?: InvokeOptions) =>
  call<unknown[]>('list_pending_approvals', undefined, options);
export const resolveApproval = (requestId: string, approved: boolean, approver: string | null) =>
  call<null>('resolve_approval', { requestId, approved, approver });

// Settings
export const getVaultPath = () => call<string>('get_vault_path');
export const getDeviceId = () => call<string>('get_device_id');
export const getLastVaultPath = () => call<string | null>('get_last_vault_path');
export const rememberVaultPathAccess = (path: string) => call<null>('remember_vault_path_access', { path });
export const getRelayUrl = (options?: InvokeOptions) => call<string>('get_relay_url', undefined, options);
export const saveRelayUrl = (url: string) => call<null>('save_relay_url', { url });
export const getAutoRelaySync = () => call<boolean>('get_auto_relay_sync');
export const setAutoRelaySync = (enabled: boolean) => call<null>('set_auto_relay_sync', { enabled });
export const getAutoRelaySyncIntervalSecs = () => call<number>('get_auto_relay_sync_interval_secs');
export const setAutoRelaySyncIntervalSecs = (secs: number) => call<null>('set_auto_relay_sync_interval_secs', { secs });
export const getP2pEnabled = () => call<boolean>('get_p2p_enabled');
export const setP2pEnabled = (enabled: boolean) => call<null>('set_p2p_enabled', { enabled });
