// Device pairing as two people's devices do it: the host's Device Pairing card in its Sync
// settings, and a second test host as the new device on the lock screen's Join Existing tab, both
// through a model relay on 127.0.0.1 (tests/ui/host/relay.cpp) and the real pairing commands.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { test } from 'node:test';
import { withSession } from './harness.mjs';
import { scanQr, startRelay, until } from './pairing_helpers.mjs';

const SEEN = { 'quillborn.onboarding.welcome_seen_v1': '1' };
const PASSWORD = 'correct horse';
const UUID = '[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}';

function xclipboard() {
  try {
    return execFileSync('xclip', ['-selection', 'clipboard', '-o'], { encoding: 'utf8', timeout: 5000 });
  } catch {
    return ''; // nothing owns the selection
  }
}

function xcopy(text) {
  // xclip stays behind to serve the selection: it must hold none of our pipes.
  execFileSync('xclip', ['-selection', 'clipboard'], { input: text, stdio: ['pipe', 'ignore', 'ignore'], timeout: 5000 });
}

// The host: a vault with two entries, optionally a home relay, on its Sync settings.
async function hostOnSync(s, homeRelay) {
  const made = await s.ipc('create_vault', { path: join(s.home, 'vault'), password: PASSWORD });
  assert.equal(made.ok, true, JSON.stringify(made));
  for (const title of ['Mail', 'Bank']) {
    const r = await s.ipc('create_entry', { entry: { title, username: `${title.toLowerCase()}@example.org`, password: 'pw-1234' } });
    assert.equal(r.ok, true, JSON.stringify(r));
  }
  if (homeRelay) assert.equal((await s.ipc('save_relay_url', { url: homeRelay })).ok, true);
  await s.goto();
  await s.page.locator('.layout').waitFor();
  await s.page.locator('.sidebar .nav-item').filter({ hasText: 'Settings' }).click();
  await s.page.locator('.settings-nav .nav-item').filter({ hasText: 'Sync' }).click();
  await s.page.locator('.pairing-card').waitFor();
}

const card = (page) => page.locator('.pairing-card');
const calls = async (s, cmd) => (await s.ipcLog()).filter((c) => c.cmd === cmd);

// The shown codes, read as a person reads them off the card.
async function shownCodes(page) {
  await card(page).locator('.pairing-panel').waitFor();
  return {
    code: await card(page).locator('.pairing-session-code').textContent(),
    pin: await card(page).locator('.pairing-pin').textContent(),
  };
}

// The new device: Join Existing through the relay, up to the shown words.
async function prepareJoin(j, relayUrl, { code, pin }) {
  const { page } = j;
  await j.goto();
  await page.getByRole('button', { name: 'Join Existing' }).click();
  await page.getByRole('radio', { name: 'Relay', exact: true }).click();
  await page.getByLabel('Vault Path', { exact: true }).fill(join(j.home, 'joined'));
  await page.getByLabel('Password', { exact: true }).fill(PASSWORD);
  await page.getByLabel('Confirm Password', { exact: true }).fill(PASSWORD);
  await page.getByLabel('Relay URL', { exact: true }).fill(relayUrl);
  await page.getByLabel('Session Code', { exact: true }).fill(code);
  await page.getByLabel('Pairing PIN', { exact: true }).fill(pin);
  await page.getByRole('button', { name: 'Prepare Join (Show SAS)' }).click();
  const words = (await page.locator('.sas-words').textContent({ timeout: 60000 })).split(' · ');
  assert.equal(words.length, 4);
  return words;
}

// Both themes of one card state, without leaving it: the theme attribute is what the app switches.
async function shotBoth(s, name) {
  for (const theme of ['dark', 'light']) {
    await s.page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
    await s.shotOf(card(s.page), `pairing-${name}-${theme}`);
  }
  await s.page.evaluate(() => document.documentElement.setAttribute('data-theme', 'dark'));
}

test('relay pairing through a different relay saved as home: link and QR, the words, Confirm, the joiner opens the host\'s entries',
  { timeout: 300000 }, async () => {
    const home = await startRelay();
    const other = await startRelay();
    try {
      await withSession({ storage: SEEN, height: 1400 }, async (h) => {
        const { page } = h;
        await hostOnSync(h, home.url);
        await page.getByRole('radio', { name: 'Relay', exact: true }).click();
        await card(page).locator('.pairing-relay-row', { hasText: `Pairing via relay: ${home.url}` }).waitFor();
        await shotBoth(h, 'relay-home');
        await page.getByRole('button', { name: 'Use a different one' }).click();
        const input = card(page).locator('.pairing-relay-url');
        assert.equal(await input.inputValue(), home.url, 'the override starts from the home relay');
        await card(page).getByText('Applies to this session only — will not change your home relay.').waitFor();
        await input.fill(other.url);
        await card(page).getByLabel('Also set as my home relay').check();
        await shotBoth(h, 'relay-override');
        await h.control('ipc-log/clear', {});
        await page.getByRole('button', { name: 'Start Pairing Session' }).click();

        const shown = await shownCodes(page);
        const [sessionId, token] = shown.code.split(':');
        assert.match(sessionId, new RegExp(`^${UUID}$`));
        assert.match(token, /^[A-Za-z0-9_-]+$/);
        assert.match(shown.pin, /^\d{8}$/);
        assert.deepEqual(JSON.parse((await calls(h, 'start_pairing_session'))[0].args), { mode: 'relay', relayUrl: other.url });
        await until('saved as home relay', async () => (await page.locator('#relay-url').inputValue()) === other.url);
        assert.equal((await h.ipc('get_relay_url')).value, other.url);
        assert.equal(await card(page).locator('.pairing-code-item', { hasText: 'Relay URL:' }).locator('.pairing-code-value').textContent(), other.url);
        assert.equal(await card(page).locator('.pairing-status-row').textContent(), 'Waiting for new device to join session.');

        // Form encoding: the colons and slashes of the relay and the code's colon are escaped.
        const link = await scanQr(page);
        assert.equal(link, `quillborn://pair?relay=http%3A%2F%2F127.0.0.1%3A${other.port}&session=${sessionId}%3A${token}&pin=${shown.pin}`);
        await shotBoth(h, 'waiting-client');

        await withSession({ storage: SEEN }, async (j) => {
          const words = await prepareJoin(j, other.url, shown);
          // The host's poll verifies the joiner and shows the same words, but no Confirm yet.
          await card(page).locator('.pairing-sas-value').waitFor({ timeout: 60000 });
          assert.equal(await card(page).locator('.pairing-sas-value').textContent(), words.join(' '));
          assert.equal(await card(page).locator('.pairing-status-row').textContent(), 'Waiting for join device confirmation.');
          assert.equal(await card(page).getByRole('button', { name: 'Confirm SAS' }).count(), 0);

          const join = j.page.getByRole('button', { name: 'Confirm and Join Vault' });
          assert.equal(await join.isDisabled(), true, 'disabled until the words are ticked');
          await j.page.getByLabel('I verified SAS words match on both devices.').check();
          await join.click();

          await card(page).getByText('Awaiting your SAS confirmation.').waitFor({ timeout: 60000 });
          const confirm = card(page).getByRole('button', { name: 'Confirm SAS' });
          assert.equal(await confirm.isDisabled(), true);
          await shotBoth(h, 'awaiting-host');
          await card(page).getByLabel('I verified SAS words match on both devices.').check();
          await confirm.click();
          const done = card(page).locator('.pairing-status-row .status-completed');
          await done.waitFor({ timeout: 60000 });
          const line = await done.textContent();
          assert.match(line, new RegExp(`^Pairing completed for device (${UUID})\\.$`));

          // The new device opened its copy of the vault with the host's entries.
          await j.page.locator('.layout').waitFor({ timeout: 60000 });
          await until('the host\'s entries', async () =>
            (await j.page.locator('.entry-card .entry-title').allTextContents()).sort().join() === 'Bank,Mail');
          assert.equal(line, `Pairing completed for device ${(await j.ipc('get_device_id')).value}.`);
          await shotBoth(h, 'completed');

          // No check after the end state.
          const checks = (await calls(h, 'check_pairing_session')).length;
          assert.ok(checks >= 2);
          for (const c of await calls(h, 'check_pairing_session')) assert.equal(c.background, true, 'a poll does not keep the vault open');
          await new Promise((r) => setTimeout(r, 9000));
          assert.equal((await calls(h, 'check_pairing_session')).length, checks, 'the poll stopped');
        });
      });
    } finally {
      await home.close();
      await other.close();
    }
  });

test('no home relay: Start waits for a URL that saves itself; the joiner rejects, then the host rejects; copies clear; a switch clears',
  { timeout: 300000 }, async () => {
    const relay = await startRelay();
    try {
      await withSession({ storage: SEEN, height: 1400 }, async (h) => {
        const { page } = h;
        await hostOnSync(h);
        // Long enough that a loaded machine reads each copy before its clear.
        await h.control('clipboard', { clear_ms: 8000 });
        await page.getByRole('radio', { name: 'Relay', exact: true }).click();
        await card(page).getByText("You haven't set a home relay yet.").waitFor();
        const start = page.getByRole('button', { name: 'Start Pairing Session' });
        assert.equal(await start.isDisabled(), true);
        await card(page).getByText('Relay URL is required for pairing.').waitFor();
        await shotBoth(h, 'relay-missing');
        const save = card(page).getByLabel('Save this relay as my home relay after pairing');
        assert.equal(await save.isChecked(), false);
        await card(page).locator('.pairing-relay-url').pressSequentially(relay.url);
        assert.equal(await save.isChecked(), true, 'typing ticks the save box');
        await start.click();
        let shown = await shownCodes(page);
        await until('saved as home relay', async () => (await page.locator('#relay-url').inputValue()) === relay.url);

        // Copies go through the shell, which clears the X clipboard; the page never reads it.
        await card(page).getByRole('button', { name: 'Copy PIN' }).click();
        await card(page).getByRole('button', { name: 'Copied!' }).waitFor();
        await until('the PIN on the X clipboard', () => xclipboard() === shown.pin);
        await until('the clipboard cleared', () => xclipboard() === '', 60000);
        await card(page).getByRole('button', { name: 'Copy PIN' }).waitFor();
        // Something copied after the session code stays when the code's clear comes due.
        await card(page).getByRole('button', { name: 'Copy session code' }).click();
        await until('the code on the X clipboard', () => xclipboard() === shown.code);
        xcopy('copied elsewhere');
        await new Promise((r) => setTimeout(r, 11000));  // past the code's clear
        assert.equal(xclipboard(), 'copied elsewhere');
        assert.equal((await h.ipcLog()).filter((c) => c.cmd.includes('clipboard-manager|read_text')).length, 0);

        await withSession({ storage: SEEN }, async (j) => {
          // The joiner declines after seeing the words: the host's poll ends on "rejected".
          await prepareJoin(j, relay.url, shown);
          await j.page.getByRole('button', { name: 'Reject Pairing' }).click();
          await j.page.getByRole('button', { name: 'Prepare Join (Show SAS)' }).waitFor();
          await card(page).locator('.pairing-status-row', { hasText: 'Pairing was rejected.' }).waitFor({ timeout: 60000 });
          assert.equal(await card(page).locator('.pairing-next-action-text').textContent(), 'Start a new pairing session to try again.');

          // A new session; this time the host rejects, with the box clear.
          await start.click();
          await until('a new session', async () => (await shownCodes(page)).code !== shown.code);
          shown = await shownCodes(page);
          await j.page.getByLabel('Session Code', { exact: true }).fill(shown.code);
          await j.page.getByLabel('Pairing PIN', { exact: true }).fill(shown.pin);
          await j.page.getByRole('button', { name: 'Prepare Join (Show SAS)' }).click();
          await j.page.locator('.sas-words').waitFor({ timeout: 60000 });
          await j.page.getByLabel('I verified SAS words match on both devices.').check();
          await j.page.getByRole('button', { name: 'Confirm and Join Vault' }).click();
          await card(page).getByRole('button', { name: 'Reject' }).click({ timeout: 60000 });
          await card(page).locator('.pairing-status-row', { hasText: 'Pairing was rejected.' }).waitFor();
          await shotBoth(h, 'rejected');
          await j.page.locator('.info-red', { hasText: 'Pairing was rejected by the host device' }).waitFor({ timeout: 60000 });
          assert.equal(await j.page.locator('.layout').count(), 0, 'the joiner stays locked');
        });

        // A switch of transport while a session is shown clears it and stops the poll.
        await start.click();
        await until('a third session', async () => (await shownCodes(page)).code !== shown.code);
        await page.getByRole('radio', { name: 'P2P (host must stay online)' }).click();
        assert.equal(await card(page).locator('.pairing-panel').count(), 0);
        const checks = (await calls(h, 'check_pairing_session')).length;
        await new Promise((r) => setTimeout(r, 9000));
        assert.equal((await calls(h, 'check_pairing_session')).length, checks, 'no check after the switch');
        // Back on Relay, the home relay is now the saved one.
        await page.getByRole('radio', { name: 'Relay', exact: true }).click();
        await card(page).locator('.pairing-relay-row', { hasText: `Pairing via relay: ${relay.url}` }).waitFor();
      });
    } finally {
      await relay.close();
    }
  });

test('Join Existing: its checks call nothing, Enter before the tick is refused, an edit drops the prepared join', { timeout: 180000 }, async () => {
  const relay = await startRelay();
  try {
    await withSession({ storage: SEEN }, async (h) => {
      assert.equal((await h.ipc('create_vault', { path: join(h.home, 'vault'), password: PASSWORD })).ok, true);
      const started = await h.ipc('start_pairing_session', { mode: 'relay', relayUrl: relay.url });
      assert.equal(started.ok, true, JSON.stringify(started));
      const shown = { code: started.value.session_code, pin: started.value.pin };
      await h.goto();

      await withSession({ storage: SEEN }, async (j) => {
        const { page } = j;
        await j.goto();
        await page.getByRole('button', { name: 'Join Existing' }).click();
        await page.getByLabel('Vault Path', { exact: true }).fill(join(j.home, 'joined'));
        await page.getByLabel('Password', { exact: true }).fill(PASSWORD);
        await page.getByLabel('Confirm Password', { exact: true }).fill(PASSWORD);
        const prepare = page.getByRole('button', { name: 'Prepare Join (Show SAS)' });
        // P2P needs no relay URL; either transport needs the code and the PIN.
        for (const [transport, fill, error] of [
          ['P2P (host must stay online)', {}, 'Please enter session code'],
          ['Relay', {}, 'Please enter relay URL'],
          ['Relay', { 'Relay URL': relay.url }, 'Please enter session code'],
          ['Relay', { 'Session Code': shown.code }, 'Please enter pairing PIN'],
        ]) {
          await page.getByRole('radio', { name: transport, exact: true }).click();
          for (const [label, value] of Object.entries(fill)) await page.getByLabel(label, { exact: true }).fill(value);
          await prepare.click();
          assert.equal(await page.locator('.info-red').textContent(), error, transport);
        }
        assert.equal((await calls(j, 'prepare_pairing_join')).length, 0, 'nothing was sent');

        await page.getByLabel('Pairing PIN', { exact: true }).fill(shown.pin);
        await prepare.click();
        await page.locator('.sas-words').waitFor({ timeout: 60000 });
        assert.deepEqual(JSON.parse((await calls(j, 'prepare_pairing_join'))[0].args),
          { mode: 'relay', relayUrl: relay.url, sessionCode: shown.code, pin: shown.pin });
        const confirm = page.getByRole('button', { name: 'Confirm and Join Vault' });
        assert.equal(await confirm.isDisabled(), true);
        await page.getByLabel('Pairing PIN', { exact: true }).press('Enter');
        assert.equal(await page.locator('.info-red').textContent(), 'Verify SAS words match on both devices before confirming join.');
        assert.equal((await calls(j, 'complete_pairing_join')).length, 0);
        // A click on the chosen transport keeps the join; an edit of the PIN drops it.
        await page.getByRole('radio', { name: 'Relay', exact: true }).click();
        assert.equal(await page.locator('.sas-card').count(), 1);
        await page.getByLabel('Pairing PIN', { exact: true }).press('End');
        await page.getByLabel('Pairing PIN', { exact: true }).press('Backspace');
        assert.equal(await page.locator('.sas-card').count(), 0);
        assert.equal(await page.getByRole('button', { name: 'Reject Pairing' }).count(), 0);
        await prepare.waitFor();
      });
    });
  } finally {
    await relay.close();
  }
});
