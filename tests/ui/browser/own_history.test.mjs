// A device that keeps its new edits to itself, as its person sees it: a vault paired with a second
// test host through the model relay, its folder copied on disk between a lock and an unlock and
// later put back from that copy. The main layout's banner shows only while the folder is put back;
// the Sync settings say why edits wait until a sync has handed the later history back.
import assert from 'node:assert/strict';
import { cpSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { withSession } from './harness.mjs';
import { startRelay, until } from './pairing_helpers.mjs';

const SEEN = { 'quillborn.onboarding.welcome_seen_v1': '1' };
const PASSWORD = 'correct horse';
const LOCALES = ['en', 'zh-Hans', 'zh-Hant', 'ja', 'de', 'es', 'fr', 'pt-BR', 'ko', 'it', 'nl', 'hi', 'id', 'vi'];
const BANNER = "This device's folder is an older copy. Your changes stay on this device until it has taken its later "
  + 'history back or every other device has synced with it.';
const UNSETTLED = 'Not synced since this vault was opened: changes made now stay on this device until it has synced '
  + 'once with another device or the relay.';
const PUT_BACK = "This device's folder is an older copy: changes made now stay on this device until it has taken its "
  + 'later history back from another device or the relay, or every other device has synced with it.';

async function must(s, cmd, args = {}) {
  const r = await s.ipc(cmd, args);
  assert.equal(r.ok, true, `${cmd}: ${JSON.stringify(r)}`);
  return r.value;
}

// The new device `j` joins `h`'s vault through the relay, by the pairing commands alone.
async function pair(h, j, relayUrl) {
  const started = await must(h, 'start_pairing_session', { mode: 'relay', relayUrl });
  const prepared = await must(j, 'prepare_pairing_join',
    { mode: 'relay', relayUrl, sessionCode: started.session_code, pin: started.pin });
  const session = { mode: 'relay', sessionId: started.session_id };
  assert.equal((await must(h, 'check_pairing_session', session)).status, 'waiting_join_confirmation');
  const joining = j.ipc('complete_pairing_join',
    { mode: 'relay', joinId: prepared.join_id, path: join(j.home, 'joined'), password: PASSWORD });
  let status = '';
  await until('the host confirms', async () => {
    status = (await must(h, 'confirm_pairing_session', { ...session, accept: true })).status;
    return status !== 'waiting_join_confirmation';
  });
  assert.equal(status, 'completed');
  const joined = await joining;
  assert.equal(joined.ok, true, JSON.stringify(joined));
}

const banner = (page) => page.locator('.own-history-banner');
const notice = (page) => page.locator('.settings-card .own-history');

async function openSync(page) {
  await page.locator('.sidebar .nav-item').filter({ hasText: 'Settings' }).click();
  await page.locator('.settings-nav .nav-item').filter({ hasText: 'Sync' }).click();
  await page.locator('.section-header h1', { hasText: 'Sync' }).waitFor();
}

// What keeps the banner from being read whole: text past its box or the window, and a layout
// below it that no longer fits (the lock button pushed out of the window).
function bannerFaults() {
  const b = document.querySelector('.own-history-banner');
  if (!b) return ['no banner'];
  const faults = [];
  const r = b.getBoundingClientRect();
  if (r.left < 0 || r.right > innerWidth + 1 || r.top < 0 || r.bottom > innerHeight) faults.push('leaves the window');
  if (b.scrollWidth > b.clientWidth + 1 || b.scrollHeight > b.clientHeight + 1) faults.push('holds more than it shows');
  for (const el of b.querySelectorAll('span')) {
    const e = el.getBoundingClientRect();
    if (e.right > r.right + 1 || e.bottom > r.bottom + 1) faults.push(`text runs past the banner: ${el.textContent.slice(0, 40)}`);
  }
  const lock = document.querySelector('.lock-btn').getBoundingClientRect();
  if (lock.bottom > innerHeight + 1) faults.push('the lock button left the window');
  return faults;
}

async function setTheme(page, theme) {
  await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
}

test('the put-back banner and the Sync notice hold while the edits stay here, and go once a sync brought the history back',
  { timeout: 300000 }, async () => {
    const relay = await startRelay();
    try {
      await withSession({ storage: SEEN }, async (h) => {
        const { page } = h;
        const vault = join(h.home, 'vault');
        const saved = join(h.home, 'vault-saved');
        const reopen = async () => {
          await must(h, 'unlock', { path: vault, password: PASSWORD });
          await h.goto();
          await page.locator('.layout').waitFor();
        };
        await must(h, 'create_vault', { path: vault, password: PASSWORD });
        await must(h, 'create_entry', { entry: { title: 'Mail' } });
        await must(h, 'save_relay_url', { url: relay.url });
        await withSession({ storage: SEEN }, async (j) => {
          await j.goto();  // the session's close reads the violation log of a loaded page
          await pair(h, j, relay.url);
        });
        await must(h, 'sync_now', { relayUrl: relay.url });

        // Reopened beside another device it waits for its first sync, but its folder was not put back.
        await must(h, 'lock');
        cpSync(vault, saved, { recursive: true });
        await reopen();
        assert.equal((await must(h, 'get_own_history_status')).settled, false);
        await h.settled();
        assert.equal(await banner(page).count(), 0, 'no banner for a folder that was not put back');
        await openSync(page);
        await until('the notice', async () => (await notice(page).count()) === 1);
        assert.equal((await notice(page).textContent()).trim(), UNSETTLED);
        await page.getByRole('button', { name: 'Sync Now' }).click();
        await page.locator('.sync-result').waitFor();
        await until('the notice gone after the sync', async () => (await notice(page).count()) === 0);

        // A later edit reaches the relay and the mark outside the folder; then the copy is put back.
        await must(h, 'create_entry', { entry: { title: 'Later' } });
        await must(h, 'sync_now', { relayUrl: relay.url });
        await must(h, 'lock');
        rmSync(vault, { recursive: true, force: true });
        cpSync(saved, vault, { recursive: true });
        await reopen();
        assert.equal((await must(h, 'get_own_history_status')).put_back, true);
        await banner(page).waitFor();
        assert.equal((await banner(page).textContent()).trim(), `⚠${BANNER}`);
        for (const [size, width, height] of [['default', 1024, 700], ['min', 800, 500]]) {
          await page.setViewportSize({ width, height });
          for (const theme of ['dark', 'light']) {
            await setTheme(page, theme);
            assert.deepEqual(await page.evaluate(bannerFaults), [], `${theme} ${size}`);
            await h.shot(`own-history-banner-${theme}-${size}`);
          }
        }
        // Every language's banner fits the smallest window.
        const faults = [];
        for (const locale of LOCALES) {
          await page.evaluate((l) => localStorage.setItem('quillborn-locale', l), locale);
          await page.reload();
          await banner(page).waitFor();
          await page.evaluate(() => document.fonts.ready);
          for (const f of await page.evaluate(bannerFaults)) faults.push(`${locale}: ${f}`);
          if (['de', 'hi', 'ja'].includes(locale)) await h.shot(`own-history-banner-min-${locale}`);
        }
        assert.deepEqual(faults, []);
        await page.evaluate(() => localStorage.setItem('quillborn-locale', 'en'));
        await page.setViewportSize({ width: 1024, height: 700 });
        await page.reload();
        await banner(page).waitFor();

        // The Sync card says the same, and its Sync Now takes the later history back from the relay.
        await openSync(page);
        await until('the put-back notice', async () => (await notice(page).count()) === 1);
        assert.equal((await notice(page).textContent()).trim(), PUT_BACK);
        for (const theme of ['dark', 'light']) {
          await setTheme(page, theme);
          await h.shotOf(page.locator('.settings-card').first(), `own-history-sync-notice-${theme}`);
        }
        await setTheme(page, 'dark');
        await page.getByRole('button', { name: 'Sync Now' }).click();
        await until('the notice gone after the sync', async () => (await notice(page).count()) === 0);
        await page.locator('.sidebar .nav-item').filter({ hasText: 'Passwords' }).click();
        await until('the banner gone', async () => (await banner(page).count()) === 0);
        await until('the later edit back in the list', async () =>
          (await page.locator('.entry-card .entry-title').allTextContents()).includes('Later'));
      });
    } finally {
      await relay.close();
    }
  });
