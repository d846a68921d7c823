// The health, approvals, audit and trash screens as a person uses them, on a real vault behind the
// test host's dispatcher; screenshots of each in both themes.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { withSession } from './harness.mjs';

const DAY = 86400000;

async function until(what, check, ms = 60000) {
  const end = Date.now() + ms;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error(`${what}: not within ${ms} ms`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The program's wall clock follows the test's, so the page's Date.now() and the program agree.
async function openVault(s, theme) {
  await s.control('clock', { wall_ms: Date.now() });
  const made = await s.ipc('create_vault', { path: join(s.home, 'vault'), password: 'correct horse' });
  assert.equal(made.ok, true, JSON.stringify(made));
  await s.goto();
  await s.page.locator('.layout').waitFor();
}

const session = (theme = 'dark', extra = {}) => ({
  storage: { 'quillborn.onboarding.welcome_seen_v1': '1', 'quillborn.theme': theme }, ...extra,
});

async function addEntry(s, entry) {
  const r = await s.ipc('create_entry', { entry });
  assert.equal(r.ok, true, JSON.stringify(r));
  return r.value;
}

const nav = (page, name) => page.locator('.nav-item', { hasText: name }).click();

for (const theme of ['dark', 'light']) {
  test(`trash: deleted in the detail, phase 1 then phase 2, recovered; purged past 60 days (${theme})`, { timeout: 120000 }, async () => {
    await withSession(session(theme), async (s) => {
      const { page } = s;
      await openVault(s);
      await addEntry(s, { title: 'Mailbox', username: 'me@example.org', password: 'pw-1' });
      await addEntry(s, { title: 'Old one', password: 'pw-2' });
      await page.reload();
      await page.locator('.entry-card', { hasText: 'Mailbox' }).click();
      await page.locator('.btn-danger').click();
      await page.locator('.btn-danger').click();
      await page.locator('.empty-pane-title').waitFor();

      await nav(page, 'Deleted');
      const row = page.locator('.trash-table tbody tr');
      await until('the deleted row', async () => (await row.count()) === 1);
      assert.deepEqual(await row.locator('td').allTextContents().then((c) => c.slice(2, 4)), ['0d', 'Phase-1']);
      assert.equal(await row.locator('.username').textContent(), 'me@example.org');
      await row.locator('.recover-btn').click();
      await page.locator('.trash-view .empty').waitFor();
      await nav(page, 'Passwords');
      await until('back in the list', async () => (await page.locator('.entry-card', { hasText: 'Mailbox' }).count()) === 1);
      await page.getByPlaceholder('Search...').fill('Mailbox');
      await until('found again', async () => (await page.locator('.entry-card').count()) === 1);
      await page.getByPlaceholder('Search...').fill('');

      // Delete again, then 45 days pass: phase 2 only behind the advanced box, and it recovers.
      // Only the wall clock moves: advancing the idle clock too would lock the vault.
      let wall = (await s.control('clock', {})).wall_ms;
      const moveDays = (n) => s.control('clock', { wall_ms: (wall += n * DAY) });
      const [first] = (await s.ipc('search_entries', { query: 'Mailbox' })).value;
      assert.equal((await s.ipc('delete_entry', { entryId: first.id })).ok, true);
      const old = (await s.ipc('search_entries', { query: 'Old one' })).value[0];
      await moveDays(16);
      assert.equal((await s.ipc('delete_entry', { entryId: old.id })).ok, true);
      await moveDays(29);
      await nav(page, 'Passwords');
      await nav(page, 'Deleted');
      await until('only the phase-1 row', async () => (await row.count()) === 1);
      assert.equal(await row.locator('.title').textContent(), 'Old one');
      await page.locator('.advanced-toggle input').check();
      await until('both phases', async () => (await row.count()) === 2);
      assert.deepEqual(await page.locator('.trash-table tbody tr td:nth-child(4)').allTextContents(), ['Phase-1', 'Phase-2']);
      assert.deepEqual(await page.locator('.trash-table tbody tr td:nth-child(3)').allTextContents(), ['29d', '45d']);
      await s.shot(`trash-phases-${theme}`);
      await row.nth(1).locator('.recover-btn').click();
      await until('the phase-2 row recovered', async () => (await row.count()) === 1);
      assert.equal(await row.locator('.title').textContent(), 'Old one');
      assert.equal((await s.ipc('search_entries', { query: 'Mailbox' })).value.length, 1);

      // 61 days after its deletion the last one is purged on opening and never listed.
      await moveDays(32);
      await nav(page, 'Passwords');
      await s.control('ipc-log/clear', {});
      await nav(page, 'Deleted');
      await page.locator('.advanced-toggle input').check();
      await page.locator('.trash-view .empty').waitFor();
      const log = await s.ipcLog();
      assert.equal(log.some((c) => c.cmd === 'purge_tombstones'), true);
      assert.equal(log.filter((c) => c.cmd === 'list_deleted_entries').length >= 1, true);
      const after = await s.ipc('list_deleted_entries', { advanced: true });
      assert.deepEqual(after.value, []);
    });
  });
}

for (const theme of ['dark', 'light']) {
  test(`health: score, counters and tabs from a weak, a reused pair and a strong password (${theme})`, { timeout: 120000 }, async () => {
    await withSession(session(theme), async (s) => {
      const { page } = s;
      await openVault(s);
      await addEntry(s, { title: 'Weakling', password: '1234' });
      await addEntry(s, { title: 'Twin A', password: 'Shared-Passphrase-91!' });
      await addEntry(s, { title: 'Twin B', password: 'Shared-Passphrase-91!' });
      await addEntry(s, { title: 'Fortress', password: 'q7#Vd9!mZ2@pL4$wX8^rT6&k' });
      await page.reload();
      await nav(page, 'Health');
      await page.locator('.dashboard').waitFor();
      const audit = (await s.ipc('run_audit')).value;
      assert.equal(await page.locator('.score-value').textContent(), String(audit.score));
      const numbers = await page.locator('.stat-number').allTextContents();
      const strong = audit.entries.filter((e) => e.strength === 'STRONG' || e.strength === 'good').length;
      assert.deepEqual(numbers, [String(audit.weak_count), String(audit.reused_count), String(strong),
        String(audit.no_password_count), '-', '-']);
      assert.equal(audit.weak_count >= 1 && audit.reused_count >= 2, true, JSON.stringify(audit));
      assert.deepEqual(await page.locator('.stat-card.alert .stat-label').allTextContents(), ['Weak', 'Reused']);
      const weak = audit.entries.filter((e) => e.strength === 'WEAK' || e.strength === 'fair').length;
      assert.deepEqual(await page.locator('.tab').allTextContents(),
        [`All (${audit.entries.length})`, `Weak (${weak})`, `Reused (${audit.reused_groups.length})`]);
      await page.locator('.tab', { hasText: 'Reused' }).click();
      assert.equal(await page.locator('.group-header').first().textContent(), 'Group 1 — 2 entries share the same password');
      assert.deepEqual((await page.locator('.reused-group .entry-title').allTextContents()).sort(), ['Twin A', 'Twin B']);
      await page.locator('.tab', { hasText: 'Weak' }).click();
      assert.equal((await page.locator('.entry-row .entry-title').allTextContents()).includes('Weakling'), true);
      await s.shot(`health-${theme}`);
      await page.locator('.entry-row', { hasText: 'Weakling' }).click();
      await page.locator('.detail-view').waitFor();
    });
  });
}

// WCAG contrast of an element's text colour against its own background colour (both opaque rgb).
async function contrast(locator) {
  const [fg, bg] = await locator.evaluate((e) => {
    const st = getComputedStyle(e);
    return [st.color, st.backgroundColor];
  });
  const lum = (c) => {
    const [r, g, b] = c.match(/\d+(\.\d+)?/g).slice(0, 3).map((v) => {
      const x = Number(v) / 255;
      return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const [hi, lo] = [lum(fg), lum(bg)].sort((a, b) => b - a);
  return (hi + 0.05) / (lo + 0.05);
}

// An agent process leaves a request file in the vault directory, as agents do.
function agentWrites(vaultDir, request) {
  const script = `
    const fs = require('fs'); const p = require('path');
    const dir = p.join(process.argv[1], '.quillborn', 'approvals');
    fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
    const r = JSON.parse(process.argv[2]);
    const tmp = p.join(dir, r.request.request_id + '.tmp');
    fs.writeFileSync(tmp, JSON.stringify(r), { mode: 0o600 });
    fs.renameSync(tmp, p.join(dir, r.request.request_id + '.json'));`;
  const out = spawnSync(process.execPath, ['-e', script, vaultDir, JSON.stringify({ request, decision: null })]);
  assert.equal(out.status, 0, String(out.stderr));
}

for (const theme of ['dark', 'light']) {
  test(`approvals: requests appear sorted by expiry, one answer per double click, markup as text (${theme})`, { timeout: 120000 }, async () => {
    await withSession(session(theme), async (s) => {
      const { page } = s;
      await page.clock.install({ time: Date.now() });
      await openVault(s);
      const now = Date.now();
      await s.control('clock', { wall_ms: now });
      await nav(page, 'Approvals');
      await page.locator('.approval-center .empty').waitFor();
      const vaultDir = join(s.home, 'vault');
      const late = { request_id: randomUUID(), created_at_ms: now, expires_at_ms: now + 90000, tool_name: 'deploy-bot',
        operation: 'read_password', purpose: '<img src=x onerror=alert(1)><b>rotate</b>', agent_id: null, session_id: null };
      const soon = { ...late, request_id: randomUUID(), expires_at_ms: now + 10000, tool_name: 'backup-agent', purpose: '' };
      agentWrites(vaultDir, late);
      agentWrites(vaultDir, soon);
      const started = Date.now();
      await page.clock.runFor(3000);
      await until('both requests', async () => (await page.locator('.request').count()) === 2);
      assert.ok(Date.now() - started < 3500);
      assert.deepEqual(await page.locator('.request .title').allTextContents(), ['backup-agent', 'deploy-bot']);
      assert.deepEqual(await page.locator('.request .purpose').allTextContents(), [late.purpose]);
      assert.equal(await page.locator('.request img, .request b').count(), 0);
      for (const button of ['.allow', '.deny']) {
        const ratio = await contrast(page.locator(`.request ${button}`).first());
        assert.ok(ratio >= 4.5, `${button} text contrast ${ratio.toFixed(2)} in ${theme}`);
      }
      await s.shot(`approvals-${theme}`);

      await s.control('ipc-log/clear', {});
      await page.locator('.request', { hasText: 'deploy-bot' }).locator('.allow').dblclick();
      await until('the request gone', async () => (await page.locator('.request').count()) === 1);
      const sent = (await s.ipcLog()).filter((c) => c.cmd === 'resolve_approval');
      assert.equal(sent.length, 1);
      const record = JSON.parse(readFileSync(join(vaultDir, '.quillborn', 'approvals', `${late.request_id}.json`), 'utf8'));
      assert.equal(record.decision.kind, 'approved');
      assert.equal(record.decision.approver, 'desktop-approver');
      assert.equal(record.decision.channel, 'desktop_channel');

      // Past its expiry on the page's clock both buttons are disabled.
      await page.clock.runFor(11000);
      await until('expired', async () => (await page.locator('.request .expiry').first().textContent()) === 'Expired');
      assert.equal(await page.locator('.request .allow').isDisabled(), true);
      assert.equal(await page.locator('.request .deny').isDisabled(), true);
    });
  });
}

for (const theme of ['dark', 'light']) {
  test(`audit: empty logs and alerts, filters sent trimmed, a scripted save dialog export, filter layout (${theme})`, { timeout: 120000 }, async () => {
    await withSession(session(theme, { width: 1100 }), async (s) => {
      const { page } = s;
      await openVault(s);
      await nav(page, 'Audit Log');
      await page.locator('.audit-alerts .empty').waitFor();
      const cols = await page.locator('.filters').evaluate((e) => getComputedStyle(e).gridTemplateColumns.split(' ').length);
      assert.equal(cols, 1);
      await page.setViewportSize({ width: 1101, height: 700 });
      await until('one row of five', async () =>
        (await page.locator('.filters').evaluate((e) => getComputedStyle(e).gridTemplateColumns.split(' ').length)) === 5);

      await s.control('ipc-log/clear', {});
      await page.getByPlaceholder('Agent (name or UUID)').fill('  nobody  ');
      await page.getByRole('button', { name: 'Apply' }).click();
      await page.locator('.audit-alerts .error').waitFor();
      const q = (await s.ipcLog()).filter((c) => c.cmd === 'query_agent_audit').map((c) => JSON.parse(c.args));
      assert.deepEqual(q.at(-1), { agent: 'nobody', entry: null, sinceHours: 24, limit: 200 });
      assert.match(await page.locator('.audit-alerts .error').textContent(), /agent not found: nobody/);
      await page.getByPlaceholder('Agent (name or UUID)').fill('');

      const target = join(s.home, 'audit.csv');
      await s.control('dialog', [[target]]);
      await page.locator('.export select').selectOption('csv');
      await page.getByRole('button', { name: 'Export' }).click();
      await page.locator('.audit-alerts .success').waitFor();
      assert.equal(await page.locator('.audit-alerts .success').textContent(), `Exported 0 entries to ${target}`);
      assert.equal(statSync(target).mode & 0o777, 0o600);
      assert.match(readFileSync(target, 'utf8').split('\n')[0], /timestamp/);
      await s.shot(`audit-logs-${theme}`);
      await page.locator('.tab', { hasText: 'Alerts' }).click();
      await page.locator('.audit-alerts .empty', { hasText: 'No recent anomaly alerts.' }).waitFor();
      await s.shot(`audit-alerts-${theme}`);
    });
  });
}

const HOUR = 3600000;

for (const theme of ['dark', 'light']) {
  test(`audit: an agent's rows, filters by name and title, CSV export, a burst alert on the Alerts tab only (${theme})`, { timeout: 120000 }, async () => {
    await withSession(session(theme), async (s) => {
      const { page } = s;
      await page.clock.install({ time: Date.now() });
      await openVault(s);
      const now = (await s.control('clock', {})).wall_ms;
      const mailbox = await addEntry(s, { title: 'Mailbox', password: 'pw-1' });
      await addEntry(s, { title: 'Mail archive', password: 'pw-2' });
      const bank = await addEntry(s, { title: 'Bank', password: 'pw-3' });
      const bot = (await s.control('agent', { name: 'Deploy-Bot' })).agent_id;
      const other = (await s.control('agent', { name: 'backup-agent' })).agent_id;
      const write = (agent_id, action, entry_id, result, at_ms) =>
        s.control('agent-audit', { agent_id, action, entry_id, result, at_ms });
      await write(bot, 'get', mailbox, 'ok', [now - HOUR]);
      await write(other, 'list', null, 'ok', [now - HOUR / 2]);
      await write(bot, 'read', bank, 'denied', [now - 10 * 60000]);

      await nav(page, 'Audit Log');
      const cells = (col) => page.locator(`.audit-alerts tbody tr td:nth-child(${col})`).allTextContents();
      await until('three rows', async () => (await page.locator('.audit-alerts tbody tr').count()) === 3);
      assert.deepEqual(await cells(2), ['read', 'list', 'get']);
      assert.deepEqual(await cells(3), [bot, other, bot].map((id) => id.slice(0, 12)));
      assert.deepEqual(await cells(4), [bank.slice(0, 12), '-', mailbox.slice(0, 12)]);
      assert.deepEqual(await cells(5), ['denied', 'ok', 'ok']);

      // The agent's name in another letter case.
      await page.getByPlaceholder('Agent (name or UUID)').fill('DEPLOY-BOT');
      await page.getByRole('button', { name: 'Apply' }).click();
      await until('the agent\'s two rows', async () => (await page.locator('.audit-alerts tbody tr').count()) === 2);
      assert.deepEqual(await cells(2), ['read', 'get']);
      await s.shot(`audit-logs-rows-${theme}`);

      // A title filter matching two entries: the program's text, the table as it was.
      await page.getByPlaceholder('Entry (title or UUID)').fill('mail');
      await page.getByRole('button', { name: 'Apply' }).click();
      await page.locator('.audit-alerts .error').waitFor();
      assert.equal(await page.locator('.audit-alerts .error').textContent(),
        'entry filter is ambiguous (2 matches). Please use entry UUID.');
      assert.equal(await page.locator('.audit-alerts tbody tr').count(), 2);

      // CSV of the agent's rows through the save dialog.
      await page.getByPlaceholder('Entry (title or UUID)').fill('');
      const target = join(s.home, 'deploy-bot.csv');
      await s.control('dialog', [[target]]);
      await page.locator('.export select').selectOption('csv');
      await page.getByRole('button', { name: 'Export' }).click();
      await page.locator('.audit-alerts .success').waitFor();
      assert.equal(await page.locator('.audit-alerts .success').textContent(), `Exported 2 entries to ${target}`);
      assert.equal(statSync(target).mode & 0o777, 0o600);
      const lines = readFileSync(target, 'utf8').trim().split('\n');
      assert.equal(lines.length, 3);
      assert.equal(lines.slice(1).every((l) => l.includes(bot)), true);

      // Twenty reads within five minutes; the alerts refresh every 15 s, on the Alerts tab only.
      await write(bot, 'get', mailbox, 'ok', Array.from({ length: 20 }, (_, i) => now - 4 * 60000 + i * 10000));
      const burst = page.locator('.audit-alerts .item', { hasText: 'burst_read' });
      await s.control('ipc-log/clear', {});
      await page.clock.runFor(15000);
      const alertCalls = async () => (await s.ipcLog()).filter((c) => c.cmd === 'list_agent_audit_alerts');
      assert.deepEqual(await alertCalls(), []);
      await page.locator('.tab', { hasText: 'Alerts' }).click();
      assert.equal(await burst.count(), 0);
      await page.clock.runFor(15000);
      await burst.waitFor();
      assert.deepEqual((await alertCalls()).map((c) => JSON.parse(c.args)), [{ lastHours: 24, limit: 100 }]);
      assert.equal(await burst.evaluate((e) => e.classList.contains('high')), true);
      assert.equal(await burst.locator('.sev').textContent(), 'high');
      assert.equal(await burst.locator('p').textContent(),
        `agent ${bot} performed 20 sensitive reads within 300 seconds`);
      await s.shot(`audit-alerts-rows-${theme}`);
    });
  });
}

// A breach range service on 127.0.0.1 that lists one password: SHA-1 suffix:count per line.
async function rangeServer(listed, count) {
  const { createHash } = await import('node:crypto');
  const { createServer } = await import('node:http');
  const sha = createHash('sha1').update(listed).digest('hex').toUpperCase();
  const server = createServer((req, res) => {
    const prefix = req.url.replace('/range/', '');
    res.end(prefix === sha.slice(0, 5) ? `${sha.slice(5)}:${count}\r\n0000000000000000000000000000000000A:1\r\n` : '');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}

for (const theme of ['dark', 'light']) {
  test(`health: breach check against a local range server, its modal, a failed check, counters across lock (${theme})`, { timeout: 120000 }, async () => {
    await withSession(session(theme), async (s) => {
      const { page } = s;
      await openVault(s);
      const range = await rangeServer('1234', 42);
      let closed = false;
      try {
        await s.control('breach', { base_url: range.url });
        await addEntry(s, { title: 'Weakling', password: '1234' });
        await addEntry(s, { title: 'Twin A', password: 'Shared-Passphrase-91!' });
        await addEntry(s, { title: 'Fortress', password: 'q7#Vd9!mZ2@pL4$wX8^rT6&k' });
        await page.reload();
        await nav(page, 'Health');
        await page.locator('.dashboard').waitFor();
        await page.getByRole('button', { name: 'Run Breach + Age Checks' }).click();
        await page.locator('.security-summary').waitFor();
        const stat = async (label) => page.locator('.stat-card', { hasText: label }).locator('.stat-number').textContent();
        assert.equal(await stat('Breached'), '1');
        assert.equal(await stat('Stale'), '0');
        assert.equal(await page.locator('.summary-title').textContent(), '1 breached · 0 stale');
        assert.equal(await page.locator('.summary-sub').textContent(), 'Breach check completed for 3/3 unique passwords.');
        await page.locator('.security-summary').click();
        const dialog = page.getByRole('dialog', { name: 'Security check results' });
        await dialog.waitFor();
        assert.deepEqual(await dialog.locator('.entry-title').allTextContents(), ['Weakling']);
        assert.equal(await dialog.locator('.entry-count').textContent(), '42 hits');
        await s.shot(`health-modal-${theme}`);
        await page.keyboard.press('Escape');
        await dialog.waitFor({ state: 'detached' });

        await range.close();
        closed = true;
        await page.getByRole('button', { name: 'Run Breach + Age Checks' }).click();
        await page.locator('.security-panel .security-status.warn').waitFor({ timeout: 60000 });
        assert.match(await page.locator('.security-status').textContent(),
          /^Breach check returned partial results: checked 0\/3 unique passwords; 3 network checks failed\. Retry if needed\.$/);
        assert.equal(await stat('Breached'), '0');

        await nav(page, 'Passwords');
        await nav(page, 'Health');
        await page.locator('.dashboard').waitFor();
        assert.equal(await stat('Breached'), '0');
        assert.equal(await stat('Stale'), '0');

        await page.getByRole('button', { name: 'Lock Vault' }).click();
        await page.locator('.screen .tabs').waitFor();
        // The lock screen fills in the remembered path on its own, a moment later.
        await until('the remembered path', async () =>
          (await page.getByRole('textbox', { name: 'Vault Path' }).inputValue()) === join(s.home, 'vault'));
        await page.locator('input[type="password"]').first().fill('correct horse');
        await page.keyboard.press('Enter');
        await page.locator('.layout').waitFor();
        await nav(page, 'Health');
        await page.locator('.dashboard').waitFor();
        assert.equal(await stat('Breached'), '-');
        assert.equal(await stat('Stale'), '-');
      } finally {
        if (!closed) await range.close();
      }
    });
  });
}
