import { describe, expect, it } from 'vitest';
import {
  backupFormProblem, describeSyncError, errorText, formatLastBackup, isIncorrectPasswordText, issueItems,
  passwordChangeProblem, signerIdFromText,
} from './settings';

const SIGNER = '0A1B2C3D-4E5F-4a6b-8c7d-9e0f1a2b3c4d';

describe('describeSyncError', () => {
  it.each([
    ['untrusted code whatever the message', { message: 'boom', error_code: 'SYNC_RELAY_UNTRUSTED_NODE' },
      'Relay is untrusted (该relay节点不可信). Stop using this relay node.'],
    ['untrusted phrase in plain text', 'Relay node is UNTRUSTED here',
      'Relay is untrusted (该relay节点不可信). Stop using this relay node.'],
    ['health marker', 'save failed [RELAY_HEALTH_UNREACHABLE] x',
      "Could not reach this relay's /health endpoint. Check the relay URL, network connection, and relay availability."],
    ['relay URL rule', 'relay URL must start with https://',
      'Relay URL is invalid. Use an https:// URL; only localhost / 127.0.0.1 are allowed over http:// for local development.'],
    ['join code with signer', { message: 'denied', error_code: 'SYNC_JOIN_REQUIRED_UNTRUSTED_SNAPSHOT_SIGNER', signer_id: 'abc' },
      'Sync was denied by admission policy (untrusted signer abc). Use Join Existing Vault on this device to enter that sync domain.'],
    ['join flag, signer from the message in lower case',
      { message: `snapshot signer  ${SIGNER} is not trusted locally`, join_required: true },
      `Sync was denied by admission policy (untrusted signer ${SIGNER.toLowerCase()}). Use Join Existing Vault on this device to enter that sync domain.`],
    ['join flag as a JSON text without signer', '{"message":"no","join_required":true}',
      'Sync was denied by admission policy. Use Join Existing Vault on this device to enter that sync domain.'],
    ['join flag not exactly true', { message: 'plain', join_required: 'true' }, 'plain'],
    ['a brace that does not parse', '{oops', '{oops'],
    ['anything else', 'disk full', 'disk full'],
  ])('%s', (_name, rejection, text) => {
    expect(describeSyncError(rejection)).toBe(text);
  });
});

describe('small helpers', () => {
  it('errorText keeps texts and non-blank messages, converts the rest', () => {
    expect(errorText('x')).toBe('x');
    expect(errorText({ message: 'm' })).toBe('m');
    expect(errorText({ message: '  ' })).toBe('[object Object]');
    expect(errorText(42)).toBe('42');
  });

  it('signerIdFromText needs 36 characters between the phrases', () => {
    expect(signerIdFromText(`Snapshot Signer ${SIGNER} IS NOT TRUSTED LOCALLY`)).toBe(SIGNER.toLowerCase());
    expect(signerIdFromText(`snapshot signer ${SIGNER.slice(1)} is not trusted locally`)).toBeUndefined();
  });

  it.each([[undefined, 'Never'], [null, 'Never'], [0, 'Never'], [-5, 'Never']])('last backup %s', (ms, text) => {
    expect(formatLastBackup(ms)).toBe(text);
  });

  it('issueItems shows ten and counts the rest', () => {
    const twelve = Array.from({ length: 12 }, (_, i) => `row ${i + 2}`);
    expect(issueItems(twelve)).toEqual([...twelve.slice(0, 10), '\u2026 +2']);
    expect(issueItems(twelve.slice(0, 10))).toEqual(twelve.slice(0, 10));
    expect(issueItems([])).toEqual([]);
  });
});

describe('form checks come in order', () => {
  it.each([
    ['   ', 'abcdefgh', 'abcdefgh', 'settings.passwordReset.errorRequired'],
    ['cur', '', '', 'settings.passwordReset.errorRequired'],
    ['cur', 'abc', 'abd', 'settings.passwordReset.errorMismatch'],
    ['cur', '1234567', '1234567', 'settings.passwordReset.errorTooShort'],
    // Length counts UTF-16 units: four emoji are eight.
    ['cur', '😀😀😀😀', '😀😀😀😀', undefined],
    ['cur', ' 1234567', ' 1234567', undefined],
  ])('password change %j %j %j', (cur, next, confirm, key) => {
    expect(passwordChangeProblem(cur, next, confirm)).toBe(key);
  });

  it.each([
    ['  ', '  ', 'words', 'settings.backup.errorEmpty'],
    ['a', 'a ', 'words', 'settings.backup.errorMismatch'],
    ['a', 'a', '   ', 'settings.backup.errorRecoveryKey'],
    [' a', ' a', 'words', undefined],
  ])('backup form %j %j %j', (p, c, k, key) => {
    expect(backupFormProblem(p, c, k)).toBe(key);
  });

  it('recognises both incorrect-password phrasings anywhere', () => {
    expect(isIncorrectPasswordText('Current master password is incorrect')).toBe(true);
    expect(isIncorrectPasswordText('Failed to change master password: Incorrect master password or header tampered')).toBe(true);
    expect(isIncorrectPasswordText('vault is locked')).toBe(false);
  });
});
