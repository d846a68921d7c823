import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { get } from 'svelte/store';
import { invokeCommand, isAutoLockedError, relayErrorMessage } from './invoke';
import { autoLockState } from './stores';

const g = globalThis as unknown as { invoke?: unknown };
const rejectWith = (value: unknown) => {
  g.invoke = () => Promise.reject(value);
};

beforeEach(() => autoLockState.set({ autoLocked: false }));
afterEach(() => delete g.invoke);

describe('isAutoLockedError', () => {
  it.each([
    ['VAULT_AUTO_LOCKED: vault auto-locked due to inactivity', true],
    [new Error('VAULT_AUTO_LOCKED'), true],
    ['VAULT_AUTO_LOCKED', true],
    ['lock: VAULT_AUTO_LOCKED', false],
    [new Error(' VAULT_AUTO_LOCKED'), false],
    ['vault_auto_locked', false],
    [{ message: 'VAULT_AUTO_LOCKED' }, false],
    [null, false],
    [undefined, false],
  ])('%o gives %s', (err, want) => {
    expect(isAutoLockedError(err)).toBe(want);
  });
});

describe('invokeCommand', () => {
  it('resolves with the value and sends the call as given', async () => {
    const calls: unknown[][] = [];
    g.invoke = (...a: unknown[]) => {
      calls.push(a);
      return Promise.resolve(null);
    };
    await expect(invokeCommand('is_unlocked', undefined, { background: true })).resolves.toBeNull();
    expect(calls).toEqual([['is_unlocked', undefined, { background: true }]]);
  });

  it.each([
    ['VAULT_AUTO_LOCKED: vault auto-locked due to inactivity'],
    [new Error('VAULT_AUTO_LOCKED: gone')],
  ])('turns an auto-lock refusal %o into the bare error and raises the state', async (refusal) => {
    rejectWith(refusal);
    const err = await invokeCommand('list_entries').catch((e) => e);
    expect(err).toBeInstanceOf(Error);
    expect(err.message).toBe('VAULT_AUTO_LOCKED');
    expect(get(autoLockState).autoLocked).toBe(true);
  });

  it.each([
    ['a text stays a text', 'get_entry: entry not found: x'],
    ['a late marker is passed through', 'unlock: VAULT_AUTO_LOCKED later in the text'],
    ['a SyncError stays the record', {
      message: 'VAULT_AUTO_LOCKED', error_code: 'SYNC_RELAY_HEALTH_BAD_STATUS', error_category: 'relay_health',
      join_required: false, signer_id: null,
    }],
  ])('%s', async (_name, refusal) => {
    rejectWith(refusal);
    const err = await invokeCommand('sync_now', { relayUrl: 'x' }).catch((e) => e);
    expect(err).toBe(refusal);
    expect(get(autoLockState).autoLocked).toBe(false);
  });
});

describe('relayErrorMessage', () => {
  const UNREACHABLE = "Could not reach this relay's /health endpoint. Check the relay URL, network connection, and relay availability.";
  const BAD = 'This relay reported an unhealthy status and cannot be saved or used right now.';
  const INVALID = 'This address did not return a valid Quillborn Relay /health response.';
  const MISMATCH = 'This relay advertises an incompatible protocol and cannot be used with this desktop app.';
  const URL = 'Relay URL is invalid. Use an https:// URL; only localhost / 127.0.0.1 are allowed over http:// for local development.';

  it.each([
    ['code wins over a marker', '[RELAY_HEALTH_UNREACHABLE] x', 'SYNC_RELAY_HEALTH_BAD_STATUS', BAD],
    ['unknown code falls to markers', '[RELAY_HEALTH_INVALID_RESPONSE] x', 'SYNC_FAILED', INVALID],
    ['marker without a code', 'save: [RELAY_HEALTH_UNREACHABLE] connection refused', undefined, UNREACHABLE],
    ['first marker in table order', '[RELAY_HEALTH_PROTOCOL_MISMATCH] then [RELAY_HEALTH_BAD_STATUS]', null, BAD],
    ['the protocol marker', '[RELAY_HEALTH_PROTOCOL_MISMATCH] v9', undefined, MISMATCH],
    ['markers are case-sensitive', '[relay_health_unreachable] x', undefined, undefined],
    ['url phrase, any case', 'relay URL must start with https:// (or localhost http:// for local dev)', undefined, URL],
    ['empty url', 'Relay URL cannot be empty', undefined, URL],
    ['insecure url', 'Insecure relay URL rejected: http://x', undefined, URL],
    ['host', 'relay url must include a valid host', undefined, URL],
    ['anything else', 'connection reset', undefined, undefined],
  ])('%s', (_name, message, code, want) => {
    expect(relayErrorMessage(message, code)).toBe(want);
  });
});
