// The single path from the page to the program: the shell's invoke function, the auto-lock
// handling of every command, and the error texts screens share.
import { autoLockState } from './stores';
import { translate } from './i18n';

export interface InvokeOptions {
  // Not a person's action: a timer's call does not keep the vault open.
  background?: boolean;
}

type ShellInvoke = (cmd: string, args?: Record<string, unknown>, options?: InvokeOptions) => Promise<unknown>;

export function shellInvoke<T = unknown>(
  cmd: string,
  args?: Record<string, unknown>,
  options?: InvokeOptions,
): Promise<T> {
  const fn = (globalThis as unknown as { invoke?: ShellInvoke }).invoke;
  if (typeof fn !== 'function') return Promise.reject(new Error('invoke is not available'));
  return fn(cmd, args, options) as Promise<T>;
}

export const AUTO_LOCK_PREFIX = 'VAULT_AUTO_LOCKED';

function rejectionText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  return String(err);
}

export async function invokeCommand<T = unknown>(
  command: string,
  args?: Record<string, unknown>,
  options?: InvokeOptions,
): Promise<T> {
  try {
    return await shellInvoke<T>(command, args, options);
  } catch (err) {
    if (rejectionText(err).startsWith(AUTO_LOCK_PREFIX)) {
      autoLockState.update((s) => (s.autoLocked ? s : { autoLocked: true }));
      throw new Error(AUTO_LOCK_PREFIX);
    }
    throw err;
  }
}

export function isAutoLockedError(err: unknown): boolean {
  if (typeof err === 'string') return err.startsWith(AUTO_LOCK_PREFIX);
  if (err instanceof Error) return err.message.startsWith(AUTO_LOCK_PREFIX);
  return false;
}

const HEALTH_CODES: Record<string, string> = {
  SYNC_RELAY_HEALTH_UNREACHABLE: 'settings.sync.relayHealthUnreachable',
  SYNC_RELAY_HEALTH_INVALID_RESPONSE: 'settings.sync.relayHealthInvalidResponse',
  SYNC_RELAY_HEALTH_BAD_STATUS: 'settings.sync.relayHealthBadStatus',
  SYNC_RELAY_HEALTH_PROTOCOL_MISMATCH: 'settings.sync.relayHealthProtocolMismatch',
};

const HEALTH_MARKERS: Array<[string, string]> = [
  ['[RELAY_HEALTH_UNREACHABLE]', 'settings.sync.relayHealthUnreachable'],
  ['[RELAY_HEALTH_INVALID_RESPONSE]', 'settings.sync.relayHealthInvalidResponse'],
  ['[RELAY_HEALTH_BAD_STATUS]', 'settings.sync.relayHealthBadStatus'],
  ['[RELAY_HEALTH_PROTOCOL_MISMATCH]', 'settings.sync.relayHealthProtocolMismatch'],
];

const RELAY_URL_PHRASES = [
  'relay url cannot be empty',
  'relay url must include a valid host',
  'relay url must start with https://',
  'insecure relay url rejected',
];

export function relayErrorMessage(message: string, errorCode?: string | null): string | undefined {
  if (errorCode && Object.hasOwn(HEALTH_CODES, errorCode)) return translate(HEALTH_CODES[errorCode]);
  for (const [marker, key] of HEALTH_MARKERS) {
    if (message.includes(marker)) return translate(key);
  }
  const lower = message.toLowerCase();
  if (RELAY_URL_PHRASES.some((p) => lower.includes(p))) return translate('settings.sync.invalidRelayUrl');
  return undefined;
}

export function appVersion(): Promise<string> {
  return shellInvoke<string>('plugin:app|version');
}

// Opens a URL with the system's handler; callers fall back to a new browsing context.
export function openUrl(url: string): Promise<void> {
  return shellInvoke<void>('plugin:opener|open_url', { url, with: undefined });
}
