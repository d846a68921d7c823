// What the settings sections share: the section table, and how a rejected command becomes a text.
import { relayErrorMessage } from './invoke';
import { translate, dateLocaleTag } from './i18n';

export type SectionId = 'vault' | 'backup' | 'sync' | 'security' | 'preferences' | 'about';

export const SECTIONS: ReadonlyArray<{ id: SectionId; icon: string; title: string; subtitle: string }> = [
  { id: 'vault', icon: 'database', title: 'settings.nav.vault', subtitle: 'settings.nav.vault.subtitle' },
  { id: 'backup', icon: 'upload', title: 'settings.nav.backup', subtitle: 'settings.nav.backup.subtitle' },
  { id: 'sync', icon: 'refresh', title: 'settings.nav.sync', subtitle: 'settings.nav.sync.subtitle' },
  { id: 'security', icon: 'key', title: 'settings.nav.security', subtitle: 'settings.nav.security.subtitle' },
  { id: 'preferences', icon: 'globe', title: 'settings.nav.preferences', subtitle: 'settings.nav.preferences.subtitle' },
  { id: 'about', icon: 'info', title: 'settings.nav.about', subtitle: 'settings.nav.about.subtitle' },
];

// Opened by "Visit website".
export const PRODUCT_SITE_URL = 'https://quillborn.org';

export const CSV_FORMATS = ['generic_csv', 'bitwarden_csv', 'keepass_csv', 'onepassword_csv'] as const;

export const RELAY_INTERVALS: ReadonlyArray<[number, string]> = [
  [30, '30 s'], [60, '1 min'], [300, '5 min'], [900, '15 min'], [1800, '30 min'], [3600, '1 h'],
];

export function errorText(rejection: unknown): string {
  if (typeof rejection === 'string') return rejection;
  if (rejection !== null && typeof rejection === 'object') {
    const message = (rejection as { message?: unknown }).message;
    if (typeof message === 'string' && message.trim() !== '') return message;
  }
  return String(rejection);
}

export function isUntrustedRelayText(text: string): boolean {
  return text.includes('该relay节点不可信') || text.toLowerCase().includes('relay node is untrusted');
}

const SIGNER_RE = /snapshot signer\s+([0-9a-f-]{36})\s+is not trusted locally/i;

export function signerIdFromText(text: string): string | undefined {
  return SIGNER_RE.exec(text)?.[1].toLowerCase();
}

export function describeSyncError(rejection: unknown): string {
  const text = errorText(rejection);
  let record: Record<string, unknown> | undefined;
  if (rejection !== null && typeof rejection === 'object') {
    record = rejection as Record<string, unknown>;
  } else if (text.trim().startsWith('{')) {
    try {
      const parsed: unknown = JSON.parse(text);
      if (parsed !== null && typeof parsed === 'object') record = parsed as Record<string, unknown>;
    } catch {
      record = undefined;
    }
  }
  const code = typeof record?.error_code === 'string' ? record.error_code : undefined;
  const join = record?.join_required === true;
  const signer = typeof record?.signer_id === 'string' ? record.signer_id : signerIdFromText(text);
  if (code === 'SYNC_RELAY_UNTRUSTED_NODE' || isUntrustedRelayText(text)) return translate('settings.sync.relayUntrusted');
  const relay = relayErrorMessage(text, code);
  if (relay) return relay;
  if (join || code === 'SYNC_JOIN_REQUIRED_UNTRUSTED_SNAPSHOT_SIGNER') {
    return signer
      ? translate('settings.sync.joinRequiredSigner', { signerId: signer })
      : translate('settings.sync.joinRequired');
  }
  return text;
}

export function formatLastBackup(ms: number | null | undefined): string {
  if (typeof ms !== 'number' || !(ms > 0)) return translate('settings.vaultInfo.never');
  return new Date(ms).toLocaleString(dateLocaleTag());
}

// The first ten issues, then one "… +n" item for the rest.
export function issueItems(issues: readonly string[]): string[] {
  const shown = issues.slice(0, 10);
  if (issues.length > 10) shown.push(`\u2026 +${issues.length - 10}`);
  return shown;
}

const INCORRECT_PHRASES = ['current master password is incorrect', 'incorrect master password or header tampered'];

export function isIncorrectPasswordText(text: string): boolean {
  const lower = text.toLowerCase();
  return INCORRECT_PHRASES.some((p) => lower.includes(p));
}

// The client-side checks of a master-password change, in order; the key of the first that fails.
export function passwordChangeProblem(current: string, next: string, confirmation: string): string | undefined {
  if (current.trim() === '' || next === '' || confirmation === '') return 'settings.passwordReset.errorRequired';
  if (next !== confirmation) return 'settings.passwordReset.errorMismatch';
  if (next.length < 8) return 'settings.passwordReset.errorTooShort';
  return undefined;
}

// The client-side checks of the backup form, in order.
export function backupFormProblem(passphrase: string, confirmation: string, recoveryKey: string): string | undefined {
  if (passphrase.trim() === '') return 'settings.backup.errorEmpty';
  if (passphrase !== confirmation) return 'settings.backup.errorMismatch';
  if (recoveryKey.trim() === '') return 'settings.backup.errorRecoveryKey';
  return undefined;
}
