// Direct device-to-device pairing and P2P sync as people use them, run inside a loopback-only
// network namespace of the test's own (tests/support/in_netns.sh): the pairing connection and the
// daemons' mDNS stay on that namespace's lo. The host's Device Pairing card and a second test host
// on the lock screen's Join Existing tab, then the Sync card of both devices of the one vault.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { test } from 'node:test';
import { withSession } from '../browser/harness.mjs';
import { scanQr, startRelay, until } from '../browser/pairing_helpers.mjs';

const SEEN = { 'quillborn.onboarding.welcome_seen_v1': '1' };
const PASSWORD = 'correct horse';
const UUID = '[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}';

const card = (page) => page.locator('.pairing-card');
const calls = async (s, cmd) => (await s.ipcLog()).filter((c) => c.cmd === cmd);
const titles = async (page) => (await page.locator('.entry-card .entry-title').allTextContents()).sort().join();

async function openSync(page) {
  await page.locator('.sidebar .nav-item').filter({ hasText: 'Settings' }).click();
  await page.locator('.settings-nav .nav-item').filter({ hasText: 'Sync' }).click();
  await page.locator('.pairing-card').waitFor();
}

async function openEntries(page) {
  await page.locator('.sidebar .nav-item').first().click();
  await page.locator('.entry-card').first().waitFor();
}

// One element in both themes, without leaving its state.
async function shotBoth(s, locator, name) {
  for (const theme of ['dark', 'light']) {
    await s.page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
    await s.shotOf(locator, `${name}-${theme}`);
  }
  await s.page.evaluate(() => document.documentElement.setAttribute('data-theme', 'dark'));
}

test('P2P pairing through the card and the Join tab, then Sync Now and both daemons on the Sync card', { timeout: 420000 }, async () => {
  assert.equal(process.env.QB_NETNS, '1', 'runs only inside the test\'s own network namespace');
  const relay = await startRelay();
  try {
    await withSession({ storage: SEEN, height: 1400 }, async (h) => {
      const { page } = h;
      assert.equal((await h.ipc('create_vault', { path: join(h.home, 'vault'), password: PASSWORD })).ok, true);
      for (const title of ['Mail', 'Bank']) {
        const r = await h.ipc('create_entry', { entry: { title, username: `${title.toLowerCase()}@example.org`, password: 'pw-1234' } });
        assert.equal(r.ok, true, JSON.stringify(r));
      }
      await h.goto();
      await page.locator('.layout').waitFor();
      await openSync(page);
      // P2P is the card's first choice; it needs no relay.
      assert.equal(await page.getByRole('radio', { name: 'P2P (host must stay online)' }).getAttribute('aria-checked'), 'true');
      await shotBoth(h, card(page), 'pairing-p2p-idle');
      await h.control('ipc-log/clear', {});
      await page.getByRole('button', { name: 'Start Pairing Session' }).click();
      await card(page).locator('.pairing-panel').waitFor({ timeout: 60000 });
      const shown = {
        code: await card(page).locator('.pairing-session-code').textContent(),
        pin: await card(page).locator('.pairing-pin').textContent(),
      };
      assert.deepEqual(JSON.parse((await calls(h, 'start_pairing_session'))[0].args), { mode: 'p2p', relayUrl: null });
      assert.match(shown.pin, /^\d{8}$/);
      assert.equal(await card(page).locator('.pairing-code-item', { hasText: 'Relay URL:' }).count(), 0);
      assert.equal(await scanQr(page),
        `quillborn://pair?mode=p2p&session=${new URLSearchParams({ s: shown.code }).toString().slice(2)}&pin=${shown.pin}`);
      assert.equal(await card(page).locator('.pairing-status-row').textContent(), 'Waiting for new device to join session.');
      await shotBoth(h, card(page), 'pairing-p2p-waiting-client');

      await withSession({ storage: SEEN, height: 1400 }, async (j) => {
        const jp = j.page;
        await j.goto();
        await jp.getByRole('button', { name: 'Join Existing' }).click();
        assert.equal(await jp.getByRole('radio', { name: 'P2P (host must stay online)', exact: true }).getAttribute('aria-checked'), 'true');
        await jp.getByLabel('Vault Path', { exact: true }).fill(join(j.home, 'joined'));
        await jp.getByLabel('Password', { exact: true }).fill(PASSWORD);
        await jp.getByLabel('Confirm Password', { exact: true }).fill(PASSWORD);
        await jp.getByLabel('Session Code', { exact: true }).fill(shown.code);
        await jp.getByLabel('Pairing PIN', { exact: true }).fill(shown.pin);
        await jp.getByRole('button', { name: 'Prepare Join (Show SAS)' }).click();
        const words = (await jp.locator('.sas-words').textContent({ timeout: 60000 })).split(' · ');
        assert.equal(words.length, 4);
        // The hidden relay field rides along, empty.
        assert.equal((await calls(j, 'prepare_pairing_join'))[0].args,
          JSON.stringify({ mode: 'p2p', relayUrl: '', sessionCode: shown.code, pin: shown.pin }));

        // The host's poll shows the same words; no Confirm until the joiner has confirmed.
        await card(page).locator('.pairing-sas-value').waitFor({ timeout: 60000 });
        assert.equal(await card(page).locator('.pairing-sas-value').textContent(), words.join(' '));
        assert.equal(await card(page).getByRole('button', { name: 'Confirm SAS' }).count(), 0);
        await shotBoth(h, card(page), 'pairing-p2p-waiting-join-confirm');

        await jp.getByLabel('I verified SAS words match on both devices.').check();
        await jp.getByRole('button', { name: 'Confirm and Join Vault' }).click();
        await card(page).getByText('Awaiting your SAS confirmation.').waitFor({ timeout: 60000 });
        const confirm = card(page).getByRole('button', { name: 'Confirm SAS' });
        assert.equal(await confirm.isDisabled(), true, 'Confirm waits for the tick');
        await shotBoth(h, card(page), 'pairing-p2p-awaiting-host');
        await card(page).getByLabel('I verified SAS words match on both devices.').check();
        await confirm.click();
        const done = card(page).locator('.pairing-status-row .status-completed');
        await done.waitFor({ timeout: 60000 });
        const line = await done.textContent();
        assert.match(line, new RegExp(`^Pairing completed for device ${UUID}\\.$`));

        await jp.locator('.layout').waitFor({ timeout: 60000 });
        await until('the host\'s entries on the joiner', async () => (await titles(jp)) === 'Bank,Mail');
        assert.equal(line, `Pairing completed for device ${(await j.ipc('get_device_id')).value}.`);
        await shotBoth(h, card(page), 'pairing-p2p-completed');

        // The poll stopped with the end state.
        const checks = (await calls(h, 'check_pairing_session')).length;
        assert.ok(checks >= 2);
        for (const c of await calls(h, 'check_pairing_session')) assert.equal(c.background, true, 'a poll does not keep the vault open');
        await new Promise((r) => setTimeout(r, 9000));
        assert.equal((await calls(h, 'check_pairing_session')).length, checks, 'no check after the end');

        // Relay sync from the Sync card: the host pushes a new entry, the joiner's Sync Now applies it.
        const made = await h.ipc('create_entry', { entry: { title: 'Shop', username: 'shop@example.org', password: 'pw-5678' } });
        assert.equal(made.ok, true, JSON.stringify(made));
        const syncNow = async (s) => {
          await s.page.locator('#relay-url').fill(relay.url);
          await s.page.getByRole('button', { name: 'Sync Now' }).click();
          const result = s.page.locator('.settings-card p', { hasText: /^Applied: \d+$/ });
          await result.waitFor({ timeout: 60000 });
          return Number((await result.textContent()).split(': ')[1]);
        };
        assert.equal(await syncNow(h), 0, 'the host had nothing to apply');
        await openSync(jp);
        const applied = await syncNow(j);
        assert.ok(applied >= 1, `the joiner applied the new entry (${applied})`);
        assert.equal(await jp.locator('.settings-card p', { hasText: /^Duplicates: \d+$/ }).count(), 1);
        // Back on the list, the synced entry shows.
        await openEntries(jp);
        await until('the synced entry', async () => (await titles(jp)) === 'Bank,Mail,Shop');

        // Both daemons on: each card shows its own peer id, one connected peer and syncs done.
        await openSync(jp);
        for (const s of [h, j]) {
          await s.page.locator('.sync-daemon-toggle input').nth(1).click();
          await until('the p2p flag', async () => (await s.ipc('get_p2p_enabled')).value === true);
        }
        const block = (s) => s.page.locator('.p2p-info');
        const value = (s, label) => block(s).locator('.info-row', { hasText: label }).locator('.info-value');
        for (const s of [h, j]) {
          await block(s).waitFor({ timeout: 60000 });
          await until('one connected peer', async () => (await value(s, 'Peers').textContent()) === '1 connected', 60000);
          await until('a completed sync', async () => /^[1-9]\d* completed$/.test(await value(s, 'Syncs').textContent()), 60000);
          assert.equal(await value(s, 'Status').textContent(), 'Running');
        }
        const hostId = (await h.ipc('get_p2p_status')).value.local_peer_id;
        const joinId = (await j.ipc('get_p2p_status')).value.local_peer_id;
        assert.notEqual(hostId, joinId);
        assert.equal(await value(h, 'Peer ID').textContent(), hostId);
        assert.equal(await value(j, 'Peer ID').textContent(), joinId);
        // The one peer listed is the other device.
        await block(h).getByRole('button', { name: 'Peers' }).click();
        assert.deepEqual(await block(h).locator('.peer-row').allTextContents(), [joinId]);
        await shotBoth(h, page.locator('.settings-card', { has: page.locator('.p2p-info') }), 'sync-p2p-running');

        // An edit on the joiner reaches the host over P2P alone.
        assert.equal((await j.ipc('create_entry', { entry: { title: 'Zoo', username: 'z@example.org', password: 'pw-9' } })).ok, true);
        // The list is read again on the way back from the settings.
        await until('the P2P-synced entry on the host', async () => {
          await openSync(page);
          await openEntries(page);
          return (await titles(page)) === 'Bank,Mail,Shop,Zoo';
        }, 60000);
      });
    });
  } finally {
    await relay.close();
  }
});
