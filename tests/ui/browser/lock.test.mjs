// The lock screen as a person uses it, on real vaults behind the test host's dispatcher: create,
// lock and unlock, the idle lock, recovery, restore and quick unlock (gnome-keyring on the run's bus).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { test } from 'node:test';
import { withSession } from './harness.mjs';

const SEEN = { 'quillborn.onboarding.welcome_seen_v1': '1' };

function xclipboard() {
  try {
    return execFileSync('xclip', ['-selection', 'clipboard', '-o'], { encoding: 'utf8', timeout: 5000 });
  } catch {
    return '';  // nothing owns the selection
  }
}

async function until(what, check, ms = 60000) {
  const end = Date.now() + ms;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error(`${what}: not within ${ms} ms`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

const field = (page, label) => page.getByLabel(label, { exact: true });

// The lock screen fills in the remembered path from its own call. A fill that lands while that
// answer is on its way is typed after it (select, the answer, then the typed text), so a test
// that changes the path waits for the answer first.
async function rememberedPath(page) {
  const input = field(page, 'Vault Path');
  await until('the remembered path', async () => (await input.inputValue()) !== '');
  return input.inputValue();
}

// A vault made through the program's command, then locked: the screen starts on Unlock.
async function lockedVault(s, password = 'correct horse') {
  const path = join(s.home, 'vault');
  const made = await s.ipc('create_vault', { path, password });
  assert.equal(made.ok, true, JSON.stringify(made));
  return { path, words: made.value.mnemonic };
}

test('create: Browse, the length rule, the card, the copy, then the main view for good', async () => {
  await withSession({ storage: SEEN }, async (s) => {
    const { page, goto, ipcLog, control } = s;
    const path = join(s.home, 'new-vault');
    // Long enough that a loaded machine reads the copy before its clear.
    await control('clipboard', { clear_ms: 8000 });
    await goto();
    await page.getByRole('button', { name: 'Create New' }).click();
    await control('dialog', [[path]]);
    await page.getByRole('button', { name: 'Browse' }).click();
    await until('the chosen path', async () => (await field(page, 'Vault Path').inputValue()) === path);

    await field(page, 'Password').fill('1234567');
    await field(page, 'Confirm Password').fill('1234567');
    await page.getByRole('button', { name: 'Create Vault' }).click();
    assert.equal(await page.locator('.info-red').textContent(), 'Password must be at least 8 characters');
    assert.equal((await ipcLog()).filter((c) => c.cmd === 'create_vault').length, 0, 'nothing was sent');

    await field(page, 'Password').fill('12345678');
    await field(page, 'Confirm Password').fill('12345678');
    await page.keyboard.press('Enter');
    await page.locator('.recovery-grid').waitFor();
    const words = page.locator('.recovery-word');
    assert.equal(await words.count(), 24);
    const texts = await words.allTextContents();
    texts.forEach((w, i) => assert.match(w, new RegExp(`^${i + 1}\\.[a-z]+$`)));
    const mnemonic = texts.map((w) => w.replace(/^\d+\./, '')).join(' ');

    await page.getByRole('button', { name: 'Copy 24 words' }).click();
    assert.equal(await page.locator('.copy-feedback').textContent(), 'Recovery words copied');
    await until('the words on the X clipboard', () => xclipboard() === mnemonic);
    await until('the clipboard cleared', () => xclipboard() === '', 60000);

    await page.getByRole('button', { name: "I've saved my recovery key" }).click();
    await page.locator('.layout').waitFor();
    await page.reload();
    await page.locator('.layout').waitFor();
    assert.equal(await page.locator('.screen').count(), 0);
    assert.equal(await page.locator('.onboarding').count(), 0);
  });
});

test('lock with the button; a wrong password stays locked; the right one opens', async () => {
  await withSession({ storage: SEEN }, async (s) => {
    const { page, goto } = s;
    const { path } = await lockedVault(s);
    await goto();
    await page.getByRole('button', { name: 'Lock Vault' }).click();
    await page.locator('.screen .tabs').waitFor();
    // The lock screen asks for the remembered path on its own; its answer lands when it lands.
    await rememberedPath(page);
    assert.equal(await field(page, 'Vault Path').inputValue(), path, 'the last path is filled in');
    await field(page, 'Password').fill('wrong horse');
    await page.locator('.primary-btn').click();
    await page.locator('.info-red').waitFor();
    assert.equal(await page.locator('.info-red').textContent(), 'Incorrect master password. Please try again.');
    assert.equal((await s.ipc('is_unlocked')).value, false);
    await field(page, 'Password').fill('correct horse');
    await page.keyboard.press('Enter');
    await page.locator('.layout').waitFor();
  });
});

test('idle: 300 s on the program clock bring the lock screen back, without the notice', async () => {
  await withSession({ storage: SEEN }, async (s) => {
    const { page, goto, control } = s;
    await lockedVault(s);
    await goto();
    await page.locator('.layout').waitFor();
    // A command of the opening view still on its way when the clock jumps would meet the idle
    // lock and rightly raise the notice; only the unlock check may see it here.
    await s.settled();
    await control('clock', { advance_ms: 300000 });
    await page.locator('.screen .tabs').waitFor({ timeout: 60000 });
    assert.equal(await page.locator('.info-yellow').count(), 0);
  });
});

test('recovery: capitals show the core text; the right words set a new password', async () => {
  await withSession({ storage: SEEN }, async (s) => {
    const { page, goto } = s;
    const { path, words } = await lockedVault(s);
    await s.ipc('lock');
    await goto();
    await page.getByRole('button', { name: 'Recover Access', exact: true }).click();
    await field(page, 'Password').fill('brand new pass');
    await field(page, 'Confirm Password').fill('brand new pass');
    await field(page, 'Recovery Key (24 words or hex)').fill(words.toUpperCase());
    await page.getByRole('button', { name: 'Recover Access and Unlock' }).click();
    await page.locator('.info-red').waitFor();
    const first = words.split(' ')[0].toUpperCase();
    assert.equal(await page.locator('.info-red').textContent(),
      `Invalid recovery key mnemonic: invalid header: unknown mnemonic word: '${first}'`);

    await field(page, 'Recovery Key (24 words or hex)').fill(words);
    await page.keyboard.press('Enter');
    await page.locator('.layout').waitFor();
    await page.getByRole('button', { name: 'Lock Vault' }).click();
    assert.equal(await rememberedPath(page), path);
    await field(page, 'Password').fill('correct horse');
    await page.keyboard.press('Enter');
    await page.locator('.info-red').waitFor();
    assert.equal(await page.locator('.info-red').textContent(), 'Incorrect master password. Please try again.');
    await field(page, 'Password').fill('brand new pass');
    await page.keyboard.press('Enter');
    await page.locator('.layout').waitFor();
  });
});

test('restore: each method sends only its own key, and the answer shows unchanged', async () => {
  await withSession({ storage: SEEN }, async (s) => {
    const { page, goto, ipcLog } = s;
    const backup = join(s.home, 'vault.backup');
    await goto();
    await page.getByRole('button', { name: 'Restore', exact: true }).click();
    await field(page, 'Vault Path').fill(join(s.home, 'restored'));
    await field(page, 'Password').fill('restored pass');
    await field(page, 'Confirm Password').fill('restored pass');
    await field(page, 'Backup File').fill(backup);
    await page.getByRole('button', { name: 'Restore Vault' }).click();
    assert.equal(await page.locator('.info-red').textContent(), 'Please enter backup passphrase');
    await field(page, 'Backup Passphrase').fill('backup pass');
    await page.keyboard.press('Enter');
    await page.locator('.info-red').waitFor();
    await page.getByRole('radio', { name: 'Recovery Key' }).click();
    await field(page, 'Recovery Key (24 words or hex)').fill('a'.repeat(64));
    await page.keyboard.press('Enter');
    await until('two restore calls', async () => (await ipcLog()).filter((c) => c.cmd === 'restore_vault').length === 2);
    const [byPassphrase, byKey] = (await ipcLog()).filter((c) => c.cmd === 'restore_vault').map((c) => JSON.parse(c.args));
    assert.deepEqual(Object.keys(byPassphrase), ['path', 'password', 'backupFilePath', 'backupPassphrase', 'securityMode']);
    assert.deepEqual(Object.keys(byKey), ['path', 'password', 'backupFilePath', 'recoveryKeyInput', 'securityMode']);
    assert.equal(byKey.securityMode, true);
    const answer = await s.ipc('restore_vault', byKey);
    await until('the answer in the red box', async () => (await page.locator('.info-red').textContent()) === answer.error);
  });
});

test('restore from a file made by export_backup: by passphrase a new card, by recovery key straight in', async () => {
  await withSession({ storage: SEEN }, async (s) => {
    const { page, goto, ipcLog } = s;
    const { words } = await lockedVault(s);
    const backup = join(s.home, 'made.backup');
    assert.equal((await s.ipc('unlock', { path: join(s.home, 'vault'), password: 'correct horse' })).ok, true);
    const exported = await s.ipc('export_backup', { outputFilePath: backup, backupPassphrase: 'backup pass', recoveryKeyInput: words });
    assert.equal(exported.ok, true, JSON.stringify(exported));
    await s.ipc('lock');
    await goto();

    const restoreForm = async (target) => {
      await page.getByRole('button', { name: 'Restore', exact: true }).click();
      await rememberedPath(page);
      await field(page, 'Vault Path').fill(join(s.home, target));
      await field(page, 'Password').fill('restored pass');
      await field(page, 'Confirm Password').fill('restored pass');
      await field(page, 'Backup File').fill(backup);
    };
    await restoreForm('by-passphrase');
    await field(page, 'Backup Passphrase').fill('backup pass');
    await page.getByRole('button', { name: 'Restore Vault' }).click();
    await page.locator('.recovery-grid').waitFor();
    const shown = (await page.locator('.recovery-word').allTextContents()).map((w) => w.replace(/^\d+\./, ''));
    assert.equal(shown.length, 24);
    assert.notEqual(shown.join(' '), words, 'the restore made a new recovery key');
    const [sent] = (await ipcLog()).filter((c) => c.cmd === 'restore_vault').map((c) => JSON.parse(c.args));
    assert.equal('recoveryKeyInput' in sent, false);
    await page.getByRole('button', { name: "I've saved my recovery key" }).click();
    await page.locator('.layout').waitFor();

    await page.getByRole('button', { name: 'Lock Vault' }).click();
    await page.locator('.screen .tabs').waitFor();
    await restoreForm('by-key');
    await page.getByRole('radio', { name: 'Recovery Key' }).click();
    await field(page, 'Recovery Key (24 words or hex)').fill(words);
    await page.keyboard.press('Enter');
    await page.locator('.layout').waitFor();
    assert.equal(await page.locator('.recovery-grid').count(), 0, 'no card on the recovery-key way');
    assert.equal((await s.ipc('is_unlocked')).value, true);
  });
});

test('a restore whose card was never dismissed shows the same card at the next unlock, until it is', async () => {
  await withSession({ storage: SEEN }, async (s) => {
    const { page, goto, ipcLog } = s;
    const { path, words } = await lockedVault(s);
    const backup = join(s.home, 'made.backup');
    assert.equal((await s.ipc('unlock', { path, password: 'correct horse' })).ok, true);
    assert.equal((await s.ipc('export_backup', { outputFilePath: backup, backupPassphrase: 'backup pass', recoveryKeyInput: words })).ok, true);
    // The restore's answer goes nowhere, as when the program ended before the card was shown.
    const target = join(s.home, 'restored');
    const restored = await s.ipc('restore_vault', {
      path: target, password: 'restored pass', backupFilePath: backup, backupPassphrase: 'backup pass', securityMode: true,
    });
    assert.equal(restored.ok, true, JSON.stringify(restored));
    await s.ipc('lock');
    await goto();

    const unlockThroughTheScreen = async () => {
      await rememberedPath(page);
      await field(page, 'Vault Path').fill(target);
      await field(page, 'Password').fill('restored pass');
      await page.locator('.primary-btn').click();
    };
    await unlockThroughTheScreen();
    await page.locator('.recovery-grid').waitFor();
    const shown = (await page.locator('.recovery-word').allTextContents()).map((w) => w.replace(/^\d+\./, ''));
    assert.equal(shown.join(' '), restored.value.new_recovery_key.mnemonic);
    await page.getByRole('button', { name: "I've saved my recovery key" }).click();
    await page.locator('.layout').waitFor();
    assert.equal((await ipcLog()).filter((c) => c.cmd === 'confirm_recovery_key').length, 1);

    await page.getByRole('button', { name: 'Lock Vault' }).click();
    await page.locator('.screen .tabs').waitFor();
    await unlockThroughTheScreen();
    await page.locator('.layout').waitFor();
    assert.equal(await page.locator('.recovery-grid').count(), 0, 'confirmed: no card again');
  });
});

test('quick unlock: shown for the remembered path only, opens, and goes when the item is gone', async () => {
  await withSession({ storage: SEEN }, async (s) => {
    const { page, goto } = s;
    const { path } = await lockedVault(s);
    assert.equal((await s.ipc('enable_biometric_unlock')).ok, true);
    await s.ipc('lock');
    await goto();
    const quick = page.getByRole('button', { name: 'Use device credentials' });
    await quick.waitFor();
    await field(page, 'Vault Path').fill(`${path}/`);
    await quick.waitFor({ state: 'detached' });
    await field(page, 'Vault Path').fill(path);
    await quick.click();
    await page.locator('.layout').waitFor();

    await page.getByRole('button', { name: 'Lock Vault' }).click();
    await quick.waitFor();
    execFileSync('secret-tool', ['clear', 'service', 'Quillborn', 'account', `vault:${path}`]);
    await quick.click();
    await page.locator('.info-red').waitFor();
    assert.match(await page.locator('.info-red').textContent(), /^No secure unlock credential found: /);
    assert.equal(await quick.count(), 0);
  });
});

test('quick unlock: the keyring is asked when the typed path settles, not at every keystroke', async () => {
  await withSession({ storage: SEEN }, async (s) => {
    const { page, goto, ipcLog, control } = s;
    const { path } = await lockedVault(s);
    assert.equal((await s.ipc('enable_biometric_unlock')).ok, true);
    await s.ipc('lock');
    await goto();
    const quick = page.getByRole('button', { name: 'Use device credentials' });
    await quick.waitFor();
    const asked = async () => (await ipcLog()).filter((c) => c.cmd === 'biometric_status').map((c) => JSON.parse(c.args).vaultPath);
    assert.deepEqual(await asked(), [path], 'the remembered path, once');

    // Typing asks once the keys pause (a slow machine may pause more than once), and the last
    // question is about the whole path.
    await control('ipc-log/clear', {});
    const input = field(page, 'Vault Path');
    await input.fill('');
    await quick.waitFor({ state: 'detached' });
    await input.pressSequentially(path);
    await quick.waitFor();
    const typed = await asked();
    assert.equal(typed.at(-1), path);
    assert.ok(typed.length < path.length / 2, `${typed.length} calls for ${path.length} keystrokes`);

    // An edit hides the button at once; Enter asks about the new path without waiting.
    await control('ipc-log/clear', {});
    await input.press('End');
    await input.pressSequentially('-other');
    await input.press('Enter');
    await until('the other path asked', async () => (await asked()).includes(`${path}-other`));
    assert.equal(await quick.count(), 0);
  });
});
