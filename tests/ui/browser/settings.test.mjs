// The settings screen as a person uses it, on a real vault behind the test host's dispatcher:
// vault facts, preferences, security, backup, CSV transfer, relay sync and About; screenshots of
// every section in both themes.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { pauseAhead, withSession } from './harness.mjs';

const SEEN = { 'quillborn.onboarding.welcome_seen_v1': '1' };
const PASSWORD = 'correct horse';

async function until(what, check, ms = 60000) {
  const end = Date.now() + ms;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error(`${what}: not within ${ms} ms`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function openVault(s) {
  const made = await s.ipc('create_vault', { path: join(s.home, 'vault'), password: PASSWORD });
  assert.equal(made.ok, true, JSON.stringify(made));
  await s.goto();
  await s.page.locator('.layout').waitFor();
  return made.value.mnemonic;
}

async function openSection(page, name) {
  await page.locator('.sidebar .nav-item').filter({ hasText: 'Settings' }).click();
  await page.locator('.settings-nav .nav-item').filter({ hasText: name }).click();
  await page.locator('.section-header h1', { hasText: name }).waitFor();
}

// The lock screen fills in the remembered path from its own call; unlocking before that answer
// would send no path.
async function unlockAgain(page, password) {
  const path = page.getByLabel('Vault Path', { exact: true });
  await until('the remembered path', async () => (await path.inputValue()) !== '');
  await page.getByLabel('Password', { exact: true }).fill(password);
  await page.keyboard.press('Enter');
  await page.locator('.layout').waitFor({ timeout: 60000 });
}

const calls = async (s, cmd) => (await s.ipcLog()).filter((c) => c.cmd === cmd);
const mode = (path) => statSync(path).mode & 0o777;

// A relay's /health on 127.0.0.1: answers with the given body.
async function healthServer(body) {
  const server = createServer((req, res) => {
    res.setHeader('content-type', 'application/json');
    res.end(JSON.stringify(body));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}

test('vault facts, the backup dot and About', { timeout: 120000 }, async () => {
  await withSession({ storage: SEEN }, async (s) => {
    const { page } = s;
    await openVault(s);
    await openSection(page, 'Vault');
    const row = (label) => page.locator('.info-row').filter({ has: page.locator('.info-label', { hasText: label }) });
    await until('the entry count', async () => (await row('Password entries').locator('.info-value').textContent()) === '0');
    assert.equal(await row('Path').locator('.info-value').textContent(), join(s.home, 'vault'));
    await until('the device id', async () => (await row('Device ID').count()) === 1);
    assert.match(await row('Device ID').locator('.info-value').textContent(), /^[0-9a-f-]{36}$/);
    assert.equal(await row('Last backup').locator('.info-value').textContent(), 'Never');
    await page.locator('.warn', { hasText: 'No backup created yet. Export an encrypted backup now.' }).waitFor();
    const items = page.locator('.settings-nav .nav-item');
    assert.equal(await items.count(), 6);
    assert.equal(await page.locator('.settings-nav .nav-item.selected').count(), 1);
    assert.equal(await items.nth(1).locator('.dot[aria-label="needs attention"]').count(), 1);
    assert.equal(await page.locator('.settings-nav .dot').count(), 1, 'only Backup has the dot');

    await openSection(page, 'About');
    assert.equal(await page.locator('.about-row .info-value').textContent(), '1.1.9');
    await page.getByRole('button', { name: 'Visit website' }).click();
    await until('the opener', async () => (await (await fetch(`${s.base}/control/opened`)).json()).includes('https://quillborn.org'));

    // The section survives leaving Settings and coming back.
    await page.locator('.sidebar .nav-item').filter({ hasText: 'Passwords' }).click();
    await page.locator('.sidebar .nav-item').filter({ hasText: 'Settings' }).click();
    await page.locator('.section-header h1', { hasText: 'About' }).waitFor();
  });
});

test('preferences: Deutsch and Light at once and after a reload; the tour again ends on the entry list', { timeout: 120000 }, async () => {
  await withSession({ storage: SEEN }, async (s) => {
    const { page } = s;
    await openVault(s);
    await openSection(page, 'Preferences');
    await page.getByLabel('Language').selectOption('de');
    await page.locator('.settings-nav .title', { hasText: 'Tresor' }).waitFor();
    const texts = async () => page.evaluate(() => ({
      sidebar: [...document.querySelectorAll('.sidebar .nav-label')].map((e) => e.textContent),
      nav: [...document.querySelectorAll('.settings-nav .title')].map((e) => e.textContent.trim()),
      heading: document.querySelector('.section-header h1').textContent,
    }));
    const german = await texts();
    assert.notEqual(german.sidebar[0], 'Passwords');
    assert.notEqual(german.nav.join(), 'Vault,Backup,Sync,Security,Preferences,About');
    assert.equal(german.nav[0], 'Tresor');
    await page.getByRole('radio', { name: 'Hell' }).click();
    assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), 'light');
    await s.shot('settings-preferences-de-light');

    await page.reload();
    await page.locator('.layout').waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), 'light');
    await page.locator('.sidebar .nav-item').last().click();
    await page.locator('.settings-nav').waitFor();
    assert.deepEqual((await texts()).sidebar, german.sidebar);
    await page.locator('.settings-nav .nav-item').nth(4).click();
    assert.equal(await page.locator('.settings-view select').inputValue(), 'de', 'the box shows the current language');

    // Back to English for the tour.
    await page.locator('.settings-view select').selectOption('en');
    await page.getByRole('button', { name: 'Show welcome tour again' }).click();
    await page.locator('.onboarding').waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem('quillborn.onboarding.welcome_seen_v1')), null);
    for (let i = 0; i < 10 && (await page.locator('.onboarding').count()); i++) await page.keyboard.press('Escape');
    await page.locator('.layout').waitFor();
    await page.locator('.empty-pane-title').waitFor();
  });
});

test('security: the checks in order, a wrong current password, a change that holds after lock', { timeout: 180000 }, async () => {
  await withSession({ storage: SEEN }, async (s) => {
    const { page } = s;
    await openVault(s);
    await openSection(page, 'Security');
    const fill = async (cur, next, confirm) => {
      await page.locator('#current-master-password').fill(cur);
      await page.locator('#new-master-password').fill(next);
      await page.locator('#confirm-new-master-password').fill(confirm);
      await page.getByRole('button', { name: 'Reset password' }).click();
    };
    const cases = [
      ['   ', 'abcdefgh', 'abcdefgh', 'Please fill in current password, new password, and confirmation.'],
      [PASSWORD, 'abc', 'abd', 'New passwords do not match.'],
      [PASSWORD, '1234567', '1234567', 'New password must be at least 8 characters.'],
    ];
    for (const [cur, next, confirm, text] of cases) {
      await fill(cur, next, confirm);
      assert.equal(await page.locator('.settings-card .error').textContent(), text);
    }
    assert.equal((await calls(s, 'change_master_password')).length, 0, 'nothing was sent');

    await fill('wrong password', 'new password 1', 'new password 1');
    await page.locator('.error', { hasText: 'Current master password is incorrect.' }).waitFor();
    assert.equal(await page.locator('#current-master-password').inputValue(), 'wrong password');
    await fill(PASSWORD, 'new password 1', 'new password 1');
    await page.locator('.success', { hasText: 'Master password updated successfully.' }).waitFor({ timeout: 60000 });
    assert.equal(await page.locator('#new-master-password').inputValue(), '');

    // Secure unlock on and off through the run's keyring.
    const status = page.locator('.info-row .info-value').first();
    await page.getByRole('button', { name: 'Enable secure unlock' }).click();
    await until('enabled', async () => (await status.textContent()) === 'Enabled' || (await page.locator('.error').count()) > 0);
    if ((await status.textContent()) === 'Enabled') {
      await page.getByRole('button', { name: 'Disable secure unlock' }).click();
      await until('disabled', async () => (await status.textContent()) === 'Disabled');
    }

    await page.locator('.lock-btn').click();
    await unlockAgain(page, 'new password 1');
  });
});

test('backup: checks before any dialog, a 0600 file, and a fresh profile restores it', { timeout: 240000 }, async () => {
  let backup;
  let words;
  let bytes;
  await withSession({ storage: SEEN }, async (s) => {
    const { page } = s;
    words = await openVault(s);
    await openSection(page, 'Backup');
    const form = async (p, c, k) => {
      await page.locator('#backup-passphrase').fill(p);
      await page.locator('#backup-passphrase-confirm').fill(c);
      await page.locator('#backup-recovery-key').fill(k);
      await page.getByRole('button', { name: 'Export Backup' }).click();
    };
    for (const [p, c, k, text] of [
      ['   ', '   ', words, 'Enter a backup passphrase.'],
      ['a', 'a ', words, 'Backup passphrases do not match.'],
      ['a', 'a', '   ', 'Enter your recovery key (24 words or 64-char hex).'],
    ]) {
      await form(p, c, k);
      assert.equal(await page.locator('.settings-card .error').textContent(), text);
    }
    assert.equal((await calls(s, 'plugin:dialog|save')).length, 0, 'no dialog opened');

    // A cancelled dialog leaves everything as it was.
    await form('backup pass', 'backup pass', words);
    await until('the dialog', async () => (await calls(s, 'plugin:dialog|save')).length === 1);
    assert.equal(await page.locator('.settings-card .error, .settings-card .success').count(), 0);
    assert.equal((await calls(s, 'export_backup')).length, 0);

    backup = join(s.home, 'saved.backup');
    await s.control('dialog', [[backup]]);
    await page.getByRole('button', { name: 'Export Backup' }).click();
    const success = page.locator('.success', { hasText: /^Backup exported \(\d+ bytes\)\.$/ });
    await success.waitFor({ timeout: 60000 });
    bytes = readFileSync(backup);
    assert.equal(await success.textContent(), `Backup exported (${bytes.length} bytes).`);
    assert.equal(mode(backup), 0o600);
    assert.equal(await page.locator('#backup-passphrase').inputValue(), '');
    assert.equal(await page.locator('#backup-recovery-key').inputValue(), words);
    await s.shot('settings-backup-dark');
  });

  // A new HOME and browser context: the lock screen restores the file by passphrase.
  await withSession({ storage: SEEN }, async (s) => {
    const { page } = s;
    const copy = join(s.home, 'carried.backup');
    writeFileSync(copy, bytes);
    await s.goto();
    await page.getByRole('button', { name: 'Restore', exact: true }).click();
    await page.getByLabel('Vault Path', { exact: true }).fill(join(s.home, 'restored'));
    await page.getByLabel('Password', { exact: true }).fill('restored pass');
    await page.getByLabel('Confirm Password', { exact: true }).fill('restored pass');
    await page.getByLabel('Backup File', { exact: true }).fill(copy);
    await page.getByLabel('Backup Passphrase', { exact: true }).fill('backup pass');
    await page.getByRole('button', { name: 'Restore Vault' }).click();
    await until('restored', async () => (await page.locator('.recovery-grid, .layout').count()) > 0, 90000);
    const restored = (await calls(s, 'restore_vault')).length;
    assert.equal(restored, 1);
  });
});

test('CSV: Bitwarden import found by search, twelve bad rows, a 0600 export, import-only formats', { timeout: 180000 }, async () => {
  await withSession({ storage: SEEN }, async (s) => {
    const { page } = s;
    await openVault(s);
    const bitwarden = join(s.home, 'bitwarden.csv');
    writeFileSync(bitwarden, 'folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,login_password,login_totp\n' +
      ',,login,Zebra Mail,,,,https://mail.example,zed,pw-zebra,\n,,login,Yak Bank,note,,,https://bank.example,yak,pw-yak,\n');
    const bad = join(s.home, 'bad.csv');
    writeFileSync(bad, `title,username,password\nGood,u,p\n${',,\n'.repeat(12)}`);

    await openSection(page, 'Backup');
    await page.locator('#csv-format').selectOption('bitwarden_csv');
    const exportBtn = page.getByRole('button', { name: 'Export to CSV' });
    assert.equal(await exportBtn.isDisabled(), true);
    assert.equal(await exportBtn.getAttribute('title'), 'This format is import-only.');
    await s.control('dialog', [[bitwarden]]);
    await page.getByRole('button', { name: 'Import from CSV' }).click();
    await page.locator('.success', { hasText: 'Imported 2 entries (skipped 0, 0 errors).' }).waitFor();
    const [sent] = await calls(s, 'import_entries_from_file');
    assert.deepEqual(JSON.parse(sent.args), { path: bitwarden, format: 'bitwarden_csv' });
    await page.getByPlaceholder('Search...').fill('zebra');
    await page.locator('.sidebar .nav-item').first().click();
    await until('the search', async () => (await page.locator('.entry-card').allTextContents()).join().includes('Zebra Mail'));
    await page.getByPlaceholder('Search...').fill('');

    await openSection(page, 'Backup');
    await s.control('dialog', [[bad]]);
    await page.getByRole('button', { name: 'Import from CSV' }).click();
    await page.locator('.success', { hasText: /^Imported 1 entries \(skipped \d+, 12 errors\)\.$/ }).waitFor();
    await page.locator('.error-list').waitFor();
    const items = await page.locator('.error-list li').allTextContents();
    assert.equal(items.length, 11);
    assert.match(items[0], /^row 3: /);
    assert.equal(items[10], '\u2026 +2');
    await page.locator('.error-list').scrollIntoViewIfNeeded();
    await s.shot('settings-backup-issues-dark');
    await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'));
    await s.shot('settings-backup-issues-light');
    await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'dark'));

    const out = join(s.home, 'out.csv');
    await s.control('dialog', [[out]]);
    await page.getByRole('button', { name: 'Export to CSV' }).click();
    const wrote = page.locator('.success', { hasText: /^Wrote \d+ bytes\.$/ });
    await wrote.waitFor();
    const expected = (await s.ipc('export_entries', { format: 'generic_csv' })).value;
    assert.equal(readFileSync(out, 'utf8'), expected);
    assert.equal(await wrote.textContent(), `Wrote ${Buffer.byteLength(expected)} bytes.`);
    assert.equal(mode(out), 0o600);
  });
});

test('CSV: a large import shows a progress bar with counts while other calls are answered', { timeout: 240000 }, async () => {
  await withSession({ storage: SEEN }, async (s) => {
    const { page } = s;
    await openVault(s);
    // Large enough that the import usually still runs while the bar is read; its answer is held
    // until the test has seen the bar, so a fast import or a slow page cannot miss it.
    const rows = 40000;
    const big = join(s.home, 'big.csv');
    let text = 'title,username,password\n';
    for (let i = 0; i < rows; i += 1) text += `Site ${i},user${i},pw-${i}\n`;
    writeFileSync(big, text);

    await openSection(page, 'Backup');
    await s.control('dialog', [[big]]);
    await s.control('hold', { cmd: 'import_entries_from_file' });
    await page.getByRole('button', { name: 'Import from CSV' }).click();
    const counts = page.locator('.import-progress p', { hasText: new RegExp(`Importing \\d+ of ${rows}\\.\\.\\.`) });
    await counts.waitFor({ timeout: 120000 });
    assert.equal(await page.locator('.import-progress progress').getAttribute('max'), String(rows));
    await counts.scrollIntoViewIfNeeded();
    await s.shot('settings-import-progress');
    // The window's other calls go on while the import runs.
    const progress = (await s.ipc('get_import_progress', {})).value;
    assert.equal(progress.total, rows);
    assert.ok(progress.done <= rows);
    await s.control('release', { cmd: 'import_entries_from_file' });
    await page.locator('.success', { hasText: `Imported ${rows} entries (skipped 0, 0 errors).` }).waitFor({ timeout: 120000 });
    assert.equal(await page.locator('.import-progress').count(), 0);
  });
});

test('sync: saving checks the relay, the auto-sync schedule on the page clock, P2P at every unlock', { timeout: 240000 }, async () => {
  const good = await healthServer({ status: 'ok', protocol: 'quillborn-relay-3' });
  const wrong = await healthServer({ status: 'ok', protocol: 'other-relay-1' });
  const closed = await healthServer({});
  const closedUrl = closed.url;
  await closed.close();
  try {
    await withSession({ storage: SEEN }, async (s) => {
      const { page } = s;
      await page.clock.install();
      await openVault(s);
      await openSection(page, 'Sync');
      const field = page.locator('#relay-url');
      const save = page.locator('.relay-save-btn');
      const box = page.locator('.sync-daemon-toggle input').first();
      assert.equal(await save.isDisabled(), true, 'empty field');
      assert.equal(await box.isDisabled(), true, 'auto-sync needs a URL');
      assert.equal(await page.locator('.sync-daemon-description').first().textContent(),
        'Set a relay URL above before enabling auto-sync.');

      for (const [url, text] of [
        [wrong.url, 'This relay advertises an incompatible protocol and cannot be used with this desktop app.'],
        [closedUrl, "Could not reach this relay's /health endpoint. Check the relay URL, network connection, and relay availability."],
        ['http://relay.example.org', 'Relay URL is invalid. Use an https:// URL; only localhost / 127.0.0.1 are allowed over http:// for local development.'],
      ]) {
        await field.fill(url);
        await save.click();
        await page.locator('.settings-card .error', { hasText: text }).waitFor();
        assert.equal((await s.ipc('get_relay_url')).value ?? '', '', `${url} stored nothing`);
      }
      await s.shot('settings-sync-error-dark');

      await field.fill(`  ${good.url}// `);
      await save.click();
      // The field keeps the trimmed text; the program stores it without its trailing slashes.
      await until('saved', async () => (await s.ipc('get_relay_url')).value === good.url);
      await until('the field trimmed', async () => (await field.inputValue()) === `${good.url}//`);
      assert.equal(await page.locator('.settings-card .error').count(), 0);
      await field.fill(`${good.url}// `);
      assert.equal(await save.isDisabled(), true, 'a trailing blank is no change');
      await field.fill(good.url);

      // Automatic sync on the paused page clock: the first run 2 s after the switch, then every 60 s.
      await pauseAhead(page);
      // The page's repeating timers, as it makes them on the paused clock: a new schedule is seen
      // being made, never waited out.
      await page.evaluate(() => {
        const made = (window.__qbIntervals = []);
        const set = window.setInterval;
        window.setInterval = (fn, ms, ...rest) => { made.push(ms); return set(fn, ms, ...rest); };
      });
      const expectSchedule = () => page.evaluate(() => { window.__qbIntervals.length = 0; });
      const rescheduled = (period) => until(`a schedule every ${period} ms`,
        () => page.evaluate((p) => window.__qbIntervals.includes(p), period));
      await s.control('ipc-log/clear', {});
      await expectSchedule();
      await box.click();
      await rescheduled(60000);
      assert.equal((await s.ipc('get_auto_relay_sync')).value, true);
      await page.locator('#relay-interval').waitFor();
      const syncs = async () => (await calls(s, 'sync_now')).length;
      let at = 0;
      const run = async (ms) => { at += ms; await page.clock.runFor(ms); };
      await run(1900);
      assert.equal(await syncs(), 0, 'not before 2 s');
      await run(200);
      await until('the first sync', async () => (await syncs()) === 1);
      assert.deepEqual(JSON.parse((await calls(s, 'sync_now'))[0].args), { relayUrl: good.url });
      await page.locator('.sync-pill.error', { hasText: 'Sync failed' }).waitFor();
      await run(4800);
      assert.equal(await page.locator('.sync-pill.error').count(), 1, 'shown for 5 s');
      await run(300);
      await until('the pill gone', async () => (await page.locator('.sync-pill.error').count()) === 0);
      await run(59900 - at);
      assert.equal(await syncs(), 1, 'not before the period');
      await run(200);
      await until('the second sync', async () => (await syncs()) === 2);
      // A run still going when the next is due is skipped: let this one end before the clock moves,
      // and its notice go, so the next run's notice is its own.
      await page.locator('.sync-pill.error').waitFor();
      await page.clock.runFor(5100);
      await until('the pill gone again', async () => (await page.locator('.sync-pill.error').count()) === 0);

      // 30 s chosen: the schedule restarts with a one-shot run after 2 s and a repeating one every
      // 30 s, both counted from the restart.
      await s.control('ipc-log/clear', {});
      await expectSchedule();
      await page.locator('#relay-interval').selectOption('30');
      await rescheduled(30000);
      assert.equal((await s.ipc('get_auto_relay_sync_interval_secs')).value, 30);
      await page.clock.runFor(2100);
      await until('the restart sync', async () => (await syncs()) === 1);
      await page.locator('.sync-pill.error').waitFor();
      await page.clock.runFor(27800);
      assert.equal(await syncs(), 1, 'not before 30 s');
      await page.clock.runFor(200);
      await until('the 30 s sync', async () => (await syncs()) === 2);
      await page.clock.resume();
      await s.shot('settings-sync-dark');

      // P2P on: every unlock asks for the daemon on port 0; its refusal is not shown.
      await page.locator('.sync-daemon-toggle input').nth(1).click();
      await until('the p2p flag', async () => (await s.ipc('get_p2p_enabled')).value === true);
      // The switch's own start comes after the flag is stored: let it land before the log is cleared.
      await until('the switch\'s start', async () => (await calls(s, 'start_p2p_sync')).length === 1);
      await s.control('ipc-log/clear', {});
      await page.locator('.lock-btn').click();
      await unlockAgain(page, PASSWORD);
      await until('start_p2p_sync', async () => (await calls(s, 'start_p2p_sync')).length === 1);
      assert.deepEqual(JSON.parse((await calls(s, 'start_p2p_sync'))[0].args), { port: 0, peer: null, relay: null });
      assert.equal(await page.locator('.error').count(), 0);
    });
  } finally {
    await good.close();
    await wrong.close();
  }
});

test('screenshots: the six sections in both themes', { timeout: 180000 }, async () => {
  const relay = await healthServer({ status: 'ok', protocol: 'quillborn-relay-3' });
  try {
    await withSession({ storage: SEEN }, async (s) => {
      const { page } = s;
      // The lock screen's tabs and small buttons, as the settings' shared styles left them.
      await s.goto();
      await page.getByRole('button', { name: 'Create New' }).click();
      for (const theme of ['dark', 'light']) {
        await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
        await s.shot(`lock-create-${theme}`);
      }
      await openVault(s);
      assert.equal((await s.ipc('save_relay_url', { url: relay.url })).ok, true);
      for (const theme of ['dark', 'light']) {
        await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
        for (const name of ['Vault', 'Backup', 'Sync', 'Security', 'Preferences', 'About']) {
          await openSection(page, name);
          if (name === 'Sync') {
            await until('the saved URL', async () => (await page.locator('#relay-url').inputValue()) === relay.url);
            await page.getByRole('button', { name: 'Sync Now' }).click();
            await page.locator('.settings-card .error').waitFor();
          }
          if (name === 'Vault') await page.locator('.warn').waitFor();
          await s.shot(`settings-${name.toLowerCase()}-${theme}`);
        }
      }
    });
  } finally {
    await relay.close();
  }
});

test('idle with the settings open and automatic sync on: both clocks together reach the lock screen at 300 s', { timeout: 180000 }, async () => {
  const relay = await healthServer({ status: 'ok', protocol: 'quillborn-relay-3' });
  try {
    await withSession({ storage: SEEN }, async (s) => {
      const { page, control } = s;
      await page.clock.install();
      await pauseAhead(page);
      const made = await s.ipc('create_vault', { path: join(s.home, 'vault'), password: PASSWORD });
      assert.equal(made.ok, true);
      assert.equal((await s.ipc('save_relay_url', { url: relay.url })).ok, true);
      assert.equal((await s.ipc('set_auto_relay_sync', { enabled: true })).ok, true);
      await s.goto();
      await page.locator('.layout').waitFor();
      await openSection(page, 'Sync');
      for (let t = 30; t <= 300; t += 30) {
        await control('clock', { advance_ms: 30000 });
        await page.clock.runFor(30000);
        // The first run, 2 s in, asks for the relay URL before it syncs; on a loaded machine that
        // answer may come after the clocks have moved on, and then the vault has locked.
        if (t === 30) await until('the first scheduled sync', async () => (await calls(s, 'sync_now')).length >= 1);
        if (t === 270) assert.equal(await page.locator('.layout').count(), 1, 'still open at 270 s');
      }
      await page.locator('.screen').waitFor();
      assert.ok((await calls(s, 'sync_now')).every((c) => c.background), 'the schedule runs in the background');
      assert.ok((await calls(s, 'sync_now')).length >= 1, 'the schedule ran');
    });
  } finally {
    await relay.close();
  }
});
