// Every wrapper through the UI test host into the program's own dispatcher: the keys it sends
// are exactly those its command reads, so the argument decoding never refuses a call.
import { spawn, type ChildProcess } from 'node:child_process';
import { createInterface } from 'node:readline';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import * as c from './commands';

const HOST = process.env.QB_UI_HOST;
let host: ChildProcess | undefined;
let base = '';

async function startHost(): Promise<string> {
  host = spawn(HOST!, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: host.stdout! });
  const port = await new Promise<string>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the host did not start')), 20000);
    lines.on('line', (l) => {
      const m = /^port (\d+)$/.exec(l);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
  });
  return `http://127.0.0.1:${port}`;
}

// The shell's transport, as invoke.js sends it, over HTTP.
async function invoke(cmd: string, args?: unknown, options?: { background?: boolean }) {
  const body: Record<string, unknown> = { cmd, args: JSON.stringify(args === undefined ? {} : args) };
  if (options?.background === true) body.background = true;
  const res = await fetch(`${base}/ipc`, { method: 'POST', body: JSON.stringify(body), signal: AbortSignal.timeout(30000) });
  const reply = await res.json();
  if (reply.ok === true) return reply.value;
  throw reply.error;
}

type Case = [string, () => Promise<unknown>, string, Record<string, unknown>];
const entry = { title: 'GitHub', username: 'me', password: 'pw', tags: 'a;b' };
const cases: Case[] = [
  ['unlock', () => c.unlock('/v', 'pw'), 'unlock', { path: '/v', password: 'pw' }],
  ['unlockWithRecoveryKey', () => c.unlockWithRecoveryKey('/v', 'words', 'new'), 'unlock_with_recovery_key',
    { path: '/v', recoveryKeyInput: 'words', newPassword: 'new' }],
  ['changeMasterPassword', () => c.changeMasterPassword('a', 'b'), 'change_master_password',
    { currentPassword: 'a', newPassword: 'b' }],
  ['lock', () => c.lock(), 'lock', {}],
  ['createVault', () => c.createVault('/v', 'pw'), 'create_vault', { path: '/v', password: 'pw' }],
  ['startPairingSession', () => c.startPairingSession('p2p'), 'start_pairing_session', { mode: 'p2p', relayUrl: null }],
  ['startPairingSession relay', () => c.startPairingSession('relay', 'https://r'), 'start_pairing_session',
    { mode: 'relay', relayUrl: 'https://r' }],
  ['checkPairingSession', () => c.checkPairingSession('relay', 's'), 'check_pairing_session', { mode: 'relay', sessionId: 's' }],
  ['confirmPairingSession', () => c.confirmPairingSession('relay', 's', true), 'confirm_pairing_session',
    { mode: 'relay', sessionId: 's', accept: true }],
  ['preparePairingJoin', () => c.preparePairingJoin('relay', 'https://r', 'a:b', '12345678'), 'prepare_pairing_join',
    { mode: 'relay', relayUrl: 'https://r', sessionCode: 'a:b', pin: '12345678' }],
  ['completePairingJoin', () => c.completePairingJoin('relay', 'j', '/v', 'pw'), 'complete_pairing_join',
    { mode: 'relay', joinId: 'j', path: '/v', password: 'pw' }],
  ['rejectPairingJoin', () => c.rejectPairingJoin('p2p', 'j'), 'reject_pairing_join', { mode: 'p2p', joinId: 'j' }],
  ['restoreVault', () => c.restoreVault('/v', 'pw', '/b', 'pp'), 'restore_vault',
    { path: '/v', password: 'pw', backupFilePath: '/b', backupPassphrase: 'pp', securityMode: true }],
  ['restoreVault by recovery key', () => c.restoreVault('/v', 'pw', '/b', undefined, 'rk'), 'restore_vault',
    { path: '/v', password: 'pw', backupFilePath: '/b', recoveryKeyInput: 'rk', securityMode: true }],
  ['exportBackup', () => c.exportBackup('/o', 'pp', 'rk'), 'export_backup',
    { outputFilePath: '/o', backupPassphrase: 'pp', recoveryKeyInput: 'rk' }],
  ['getPendingRecoveryKey', () => c.getPendingRecoveryKey(), 'get_pending_recovery_key', {}],
  ['confirmRecoveryKey', () => c.confirmRecoveryKey(), 'confirm_recovery_key', {}],
  ['getBackupReminderStatus', () => c.getBackupReminderStatus(), 'get_backup_reminder_status', {}],
  ['enableBiometricUnlock', () => c.enableBiometricUnlock(), 'enable_biometric_unlock', {}],
  ['disableBiometricUnlock', () => c.disableBiometricUnlock(), 'disable_biometric_unlock', {}],
  ['biometricStatus', () => c.biometricStatus('/v'), 'biometric_status', { vaultPath: '/v' }],
  ['unlockWithBiometric', () => c.unlockWithBiometric('/v'), 'unlock_with_biometric', { path: '/v' }],
  ['isUnlocked', () => c.isUnlocked(), 'is_unlocked', {}],
  ['listEntries', () => c.listEntries(), 'list_entries', {}],
  ['searchEntries', () => c.searchEntries('git'), 'search_entries', { query: 'git' }],
  ['getEntry', () => c.getEntry('e'), 'get_entry', { entryId: 'e' }],
  ['toggleFavorite', () => c.toggleFavorite('e'), 'toggle_favorite', { entryId: 'e' }],
  ['listFavorites', () => c.listFavorites(), 'list_favorites', {}],
  ['listRecent', () => c.listRecent(), 'list_recent', { limit: 20 }],
  ['listRecent 30', () => c.listRecent(30), 'list_recent', { limit: 30 }],
  ['copyPassword', () => c.copyPassword('e'), 'copy_password', { entryId: 'e' }],
  ['getTotpCode', () => c.getTotpCode('e'), 'get_totp_code', { entryId: 'e' }],
  ['createEntry', () => c.createEntry(entry), 'create_entry', { entry }],
  ['updateEntry', () => c.updateEntry('e', entry), 'update_entry', { entryId: 'e', entry }],
  ['deleteEntry', () => c.deleteEntry('e'), 'delete_entry', { entryId: 'e' }],
  ['listDeletedEntries', () => c.listDeletedEntries(), 'list_deleted_entries', { advanced: false }],
  ['recoverDeletedEntry', () => c.recoverDeletedEntry('e', true), 'recover_deleted_entry', { entryId: 'e', advanced: true }],
  ['purgeTombstones', () => c.purgeTombstones(), 'purge_tombstones', {}],
  ['generatePassword', () => c.generatePassword({ length: 20 }), 'generate_password', { options: { length: 20 } }],
  ['exportEntriesToFile', () => c.exportEntriesToFile('/o.csv', 'generic_csv'), 'export_entries_to_file',
    { path: '/o.csv', format: 'generic_csv' }],
  ['importEntriesFromFile', () => c.importEntriesFromFile('/i.csv', 'bitwarden_csv'), 'import_entries_from_file',
    { path: '/i.csv', format: 'bitwarden_csv' }],
  ['getImportProgress', () => c.getImportProgress(), 'get_import_progress', {}],
  ['syncNow', () => c.syncNow('https://r'), 'sync_now', { relayUrl: 'https://r' }],
  ['startP2pSync', () => c.startP2pSync(0), 'start_p2p_sync', { port: 0, peer: null, relay: null }],
  ['stopP2pSync', () => c.stopP2pSync(), 'stop_p2p_sync', {}],
  ['getP2pStatus', () => c.getP2pStatus(), 'get_p2p_status', {}],
  ['getOwnHistoryStatus', () => c.getOwnHistoryStatus(), 'get_own_history_status', {}],
  ['runAudit', () => c.runAudit(), 'run_audit', {}],
  ['runSecurityChecks', () => c.runSecurityChecks(90, true), 'run_security_checks', { thresholdDays: 90, includeBreach: true }],
  ['listAgentAuditAlerts', () => c.listAgentAuditAlerts(), 'list_agent_audit_alerts', { lastHours: 24, limit: 50 }],
  ['queryAgentAudit', () => c.queryAgentAudit('', 'GitHub', 24), 'query_agent_audit',
    { agent: null, entry: 'GitHub', sinceHours: 24, limit: null }],
  ['exportAgentAudit', () => c.exportAgentAudit('/o.json', 'json', 'bot', '', undefined, 10), 'export_agent_audit',
    { outputPath: '/o.json', format: 'json', agent: 'bot', entry: null, sinceHours: null, limit: 10 }],
  ['listPendingApprovals', () => c.listPendingApprovals(), 'list_pending_approvals', {}],
  ['resolveApproval', () => c.resolveApproval('r', false, null), 'resolve_approval',
    { requestId: 'r', approved: false, approver: null }],
  ['getVaultPath', () => c.getVaultPath(), 'get_vault_path', {}],
  ['getDeviceId', () => c.getDeviceId(), 'get_device_id', {}],
  ['getLastVaultPath', () => c.getLastVaultPath(), 'get_last_vault_path', {}],
  ['rememberVaultPathAccess', () => c.rememberVaultPathAccess('/v'), 'remember_vault_path_access', { path: '/v' }],
  ['getRelayUrl', () => c.getRelayUrl(), 'get_relay_url', {}],
  ['saveRelayUrl', () => c.saveRelayUrl('https://r'), 'save_relay_url', { url: 'https://r' }],
  ['getAutoRelaySync', () => c.getAutoRelaySync(), 'get_auto_relay_sync', {}],
  ['setAutoRelaySync', () => c.setAutoRelaySync(true), 'set_auto_relay_sync', { enabled: true }],
  ['getAutoRelaySyncIntervalSecs', () => c.getAutoRelaySyncIntervalSecs(), 'get_auto_relay_sync_interval_secs', {}],
  ['setAutoRelaySyncIntervalSecs', () => c.setAutoRelaySyncIntervalSecs(120), 'set_auto_relay_sync_interval_secs', { secs: 120 }],
  ['getP2pEnabled', () => c.getP2pEnabled(), 'get_p2p_enabled', {}],
  ['setP2pEnabled', () => c.setP2pEnabled(false), 'set_p2p_enabled', { enabled: false }],
];

describe.skipIf(!HOST)('command wrappers through the test host', () => {
  beforeAll(async () => {
    base = await startHost();
    (globalThis as unknown as { invoke: typeof invoke }).invoke = invoke;
  }, 30000);
  afterAll(() => {
    host?.stdin?.end();
  });

  it('covers every wrapper', () => {
    const named = new Set(cases.map(([, , cmd]) => cmd));
    const wrappers = Object.keys(c).filter((k) => k !== 'appVersion');
    expect(wrappers).toHaveLength(63);
    expect(named.size).toBe(63);
  });

  it.each(cases)('%s sends exactly its keys and passes decoding', async (_name, run, cmd, args) => {
    await fetch(`${base}/control/ipc-log/clear`, { method: 'POST' });
    const outcome = await run().then(
      (value) => ({ value }),
      (error) => ({ error }),
    );
    const log = await (await fetch(`${base}/control/ipc-log`)).json();
    expect(log).toHaveLength(1);
    expect(log[0].cmd).toBe(cmd);
    expect(JSON.parse(log[0].args)).toStrictEqual(args);
    const text = 'error' in outcome ? String((outcome.error as { message?: string })?.message ?? outcome.error) : '';
    expect(text).not.toMatch(/^invalid args/);
    expect(text).not.toMatch(/^unknown command/);
  });

  it('answers the application version straight from the shell', async () => {
    await expect(c.appVersion()).resolves.toMatch(/^\d+\.\d+\.\d+$/);
  });
});
