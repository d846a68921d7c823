import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { describePairingError, nextActionKey, pairingLink, statusLine } from './pairing';
import { PAIRING_POLL_MS, PairingCard } from './pairing.svelte';

const CODE = '4e66a4da-fa53-4174-b9fd-798f483e27e7:rDw_sdv-Nxf';

describe('pairingLink', () => {
  it.each([
    ['p2p: mode, session, pin in that order', 'p2p', 'https://ignored.example', `  ${CODE} `, ' 12345678 ',
      'quillborn://pair?mode=p2p&session=4e66a4da-fa53-4174-b9fd-798f483e27e7%3ArDw_sdv-Nxf&pin=12345678'],
    ['relay: colon and slashes escaped', 'relay', ' http://127.0.0.1:8443/r ', CODE, '12345678',
      'quillborn://pair?relay=http%3A%2F%2F127.0.0.1%3A8443%2Fr&session=4e66a4da-fa53-4174-b9fd-798f483e27e7%3ArDw_sdv-Nxf&pin=12345678'],
    ['a blank is a plus sign', 'p2p', '', 'a b', '1 2', 'quillborn://pair?mode=p2p&session=a+b&pin=1+2'],
    ['no relay URL, no link', 'relay', '  ', CODE, '12345678', undefined],
    ['no PIN, no link', 'p2p', '', CODE, '   ', undefined],
    ['no code, no link', 'p2p', '', '', '12345678', undefined],
  ] as const)('%s', (_name, transport, relay, code, pin, link) => {
    expect(pairingLink(transport, relay, code, pin)).toBe(link);
  });
});

describe('status texts', () => {
  it.each([
    ['waiting_client', undefined, 'Waiting for new device to join session.', 'settings.pairing.nextActionWaitingClient'],
    ['completed', undefined, 'Pairing completed for device .', 'settings.pairing.nextActionCompleted'],
    ['completed', 'abc', 'Pairing completed for device abc.', 'settings.pairing.nextActionCompleted'],
    ['ready_to_finalize', 'abc', 'Ready to finalize pairing.', 'settings.pairing.nextActionReadyToFinalize'],
    ['toString', undefined, 'toString', 'settings.pairing.nextActionUnknown'],
    ['something_new', undefined, 'something_new', 'settings.pairing.nextActionUnknown'],
  ])('%s', (status, device, line, next) => {
    expect(statusLine(status, device)).toBe(line);
    expect(nextActionKey(status, true)).toBe(next);
    expect(nextActionKey(status, false)).toBe('settings.pairing.nextActionUnknown');
  });

  it('maps relay refusals and passes other texts through', () => {
    expect(describePairingError(new Error('save failed [RELAY_HEALTH_UNREACHABLE]'))).toContain("Could not reach this relay's /health");
    expect(describePairingError('relay node is untrusted')).toBe('Relay is untrusted (该relay节点不可信). Stop using this relay node.');
    expect(describePairingError('Vault is locked')).toBe('Vault is locked');
  });
});

describe('the poll', () => {
  type Pending = { cmd: string; resolve: (v: unknown) => void };
  let sent: Pending[];

  beforeEach(() => {
    vi.useFakeTimers();
    sent = [];
    (globalThis as Record<string, unknown>).invoke = (cmd: string) =>
      new Promise((resolve) => sent.push({ cmd, resolve }));
  });
  afterEach(() => {
    vi.useRealTimers();
    delete (globalThis as Record<string, unknown>).invoke;
  });

  const checks = () => sent.filter((c) => c.cmd === 'check_pairing_session');

  it('skips ticks while a check is in flight and stops at an end state', async () => {
    const card = new PairingCard({ get: () => '', saved: () => {} });
    const started = card.start();
    sent[0].resolve({ relay_url: '', session_id: 's-1', session_code: CODE, pin: '12345678', expires_at_ms: 0 });
    await started;
    expect(card.statusLine).toBe('Waiting for new device to join session.');

    await vi.advanceTimersByTimeAsync(PAIRING_POLL_MS - 1);
    expect(checks()).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(checks()).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(3 * PAIRING_POLL_MS);
    expect(checks()).toHaveLength(1);

    checks()[0].resolve({ status: 'awaiting_host_confirmation', sas_words: ['a', 'b', 'c', 'd'] });
    await vi.advanceTimersByTimeAsync(PAIRING_POLL_MS);
    expect(checks()).toHaveLength(2);
    expect(card.words).toEqual(['a', 'b', 'c', 'd']);
    card.verified = true;

    // The words drop out and the box with them; "expired" ends the poll.
    checks()[1].resolve({ status: 'expired' });
    await vi.advanceTimersByTimeAsync(0);
    expect(card.verified).toBe(false);
    expect(card.statusLine).toBe('Pairing session expired.');
    await vi.advanceTimersByTimeAsync(5 * PAIRING_POLL_MS);
    expect(checks()).toHaveLength(2);
    card.destroy();
  });

  it('a confirmation answering another status shows its code, and the poll goes on', async () => {
    const card = new PairingCard({ get: () => '', saved: () => {} });
    const started = card.start();
    sent[0].resolve({ relay_url: '', session_id: 's-1', session_code: CODE, pin: '12345678', expires_at_ms: 0 });
    await started;
    await card.confirm(true);
    expect(card.error).toBe('Verify SAS words match before confirming on host.');
    expect(sent.filter((c) => c.cmd === 'confirm_pairing_session')).toHaveLength(0);

    card.verified = true;
    const confirming = card.confirm(true);
    sent[sent.length - 1].resolve({ status: 'waiting_join_confirmation', sas_words: ['a', 'b', 'c', 'd'] });
    await confirming;
    expect(card.statusLine).toBe('waiting_join_confirmation');
    expect(card.verified).toBe(false);
    await vi.advanceTimersByTimeAsync(PAIRING_POLL_MS);
    expect(checks()).toHaveLength(1);
    card.destroy();
  });
});
