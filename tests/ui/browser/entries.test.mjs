// The entry views as a person uses them, on a real vault behind the test host's dispatcher:
// create and edit, search, copy, TOTP, favourites and delete, the idle lock, the lock button and
// the column layout; screenshots of the layout in both themes.
import assert from 'node:assert/strict';
import { createHmac } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { test } from 'node:test';
import { pauseAhead, withSession } from './harness.mjs';

const SEEN = { 'quillborn.onboarding.welcome_seen_v1': '1' };
const NOT_YET = 'command not available yet';

function xclipboard() {
  try {
    return execFileSync('xclip', ['-selection', 'clipboard', '-o'], { encoding: 'utf8', timeout: 5000 });
  } catch {
    return '';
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

// An open vault made through the program's command; the page opens on the main layout.
async function openVault(s) {
  const made = await s.ipc('create_vault', { path: join(s.home, 'vault'), password: 'correct horse' });
  assert.equal(made.ok, true, JSON.stringify(made));
  await s.goto();
  await s.page.locator('.layout').waitFor();
}

// The entry commands land separately; until they answer, the journeys that need them are skipped.
async function missingCommands(s, names) {
  const args = { get_entry: { entryId: '00000000-0000-4000-8000-000000000000' }, search_entries: { query: 'x' },
    create_entry: { entry: ['probe'] }, generate_password: { options: { length: 8 } },
    get_totp_code: { entryId: '00000000-0000-4000-8000-000000000000' }, copy_password: { entryId: '00000000-0000-4000-8000-000000000000' },
    toggle_favorite: { entryId: '00000000-0000-4000-8000-000000000000' }, delete_entry: { entryId: '00000000-0000-4000-8000-000000000000' },
    list_recent: { limit: 1 }, list_deleted_entries: { advanced: false } };
  const missing = [];
  for (const n of names) {
    if (n === 'create_entry') continue;  // probing would write an entry
    const r = await s.ipc(n, args[n] ?? {});
    if (!r.ok && String(r.error).startsWith(NOT_YET)) missing.push(n);
  }
  return missing;
}

function entryTest(name, needs, body, options = {}) {
  test(name, { timeout: options.timeout ?? 120000 }, async (t) => {
    await withSession({ storage: SEEN, ...options.session }, async (s) => {
      if (options.before) await options.before(s);
      await openVault(s);
      const missing = await missingCommands(s, needs);
      if (missing.length) {
        t.skip(`needs ${missing.join(', ')}`);
        return;
      }
      await s.control('ipc-log/clear', {});
      await body(s);
    });
  });
}

const lastArgs = async (s, cmd) => {
  const calls = (await s.ipcLog()).filter((c) => c.cmd === cmd);
  return calls.length ? JSON.parse(calls[calls.length - 1].args) : undefined;
};

async function createThroughForm(page, fields) {
  await page.getByRole('button', { name: '+ New' }).click();
  for (const [id, value] of Object.entries(fields)) await page.locator(`#${id}`).fill(value);
  await page.getByRole('button', { name: 'Create', exact: true }).click();
  await page.locator('.empty-pane-title').waitFor();
}

const cardTitles = (page) => page.locator('.entry-card .entry-title').allTextContents();

entryTest('create with a title only, edit all eight fields, tags as chips', ['list_entries', 'get_entry', 'update_entry'], async (s) => {
  const { page } = s;
  await createThroughForm(page, { 'f-title': 'GitHub' });
  assert.deepEqual(await lastArgs(s, 'create_entry'), { entry: { title: 'GitHub' } });
  assert.equal(await page.locator('.empty-pane-title').textContent(), 'Select an entry');
  // The list reloads after the form closes; under load that comes a moment later.
  await until('the new card', async () => (await page.locator('.entry-card').count()) === 1);
  assert.deepEqual(await cardTitles(page), ['GitHub']);
  assert.equal(await page.locator('.entries-count').textContent(), '1 entries');

  await page.locator('.entry-card').first().click();
  await page.getByRole('button', { name: 'Edit' }).click();
  await until('the form loaded', async () => (await page.locator('#f-title').inputValue()) === 'GitHub');
  const values = { 'f-username': 'octo', 'f-password': 'pw-123', 'f-url': 'https://github.com', 'f-totp': 'JBSWY3DPEHPK3PXP',
    'f-category': 'work', 'f-notes': 'line one\nline two' };
  for (const [id, v] of Object.entries(values)) await page.locator(`#${id}`).fill(v);
  await page.locator('#f-tags').pressSequentially('a, b;;c ,');
  await page.locator('#f-tags').blur();
  await page.getByRole('button', { name: 'Update' }).click();
  await page.locator('.detail-view .rows').waitFor();
  const sent = await lastArgs(s, 'update_entry');
  assert.deepEqual(Object.keys(sent.entry).sort(), ['category', 'notes', 'password', 'tags', 'title', 'totp_secret', 'url', 'username']);
  assert.equal(sent.entry.tags, 'a;b;c');
  assert.deepEqual(await page.locator('.tag').allTextContents(), ['a', 'b', 'c']);
  assert.equal(await page.locator('.notes-value').textContent(), 'line one\nline two');
  assert.equal(await page.locator('.header-sub').textContent(), 'octo');
});

entryTest('search: prefix and one typo find the entry, its password does not; Favorites searches all; markup stays text',
  ['list_entries', 'search_entries', 'list_favorites'], async (s) => {
    const { page } = s;
    await createThroughForm(page, { 'f-title': 'Mailbox', 'f-password': 'zebrafish' });
    await createThroughForm(page, { 'f-title': '<b>bold</b><img src=x onerror=alert(1)>' });
    await page.getByRole('button', { name: 'Favorites' }).click();
    await page.locator('.empty-title').waitFor();
    const search = page.getByPlaceholder('Search...');
    for (const [query, want] of [['Mail', ['Mailbox']], ['Mailbix', ['Mailbox']], ['zebrafish', []]]) {
      await search.fill(query);
      await until(`results for ${query}`, async () => JSON.stringify(await cardTitles(page)) === JSON.stringify(want));
    }
    assert.equal(await page.locator('.entries-count').textContent(), '2 entries');
    await search.fill('bold');
    await until('the markup title', async () => (await cardTitles(page)).length === 1);
    assert.equal(await page.locator('.entry-card .entry-title').textContent(), '<b>bold</b><img src=x onerror=alert(1)>');
    assert.equal(await page.locator('.entry-card b, .entry-card img').count(), 0);
    await search.fill('   ');
    await page.locator('.empty-title').waitFor();
    assert.equal((await lastArgs(s, 'search_entries')).query, 'bold', 'blanks send no search');
  });

// The first list answer is held back at the page's own IPC channel until the test lets it go.
let releaseList = () => {};
entryTest('while the list loads the screen says so, and typing a search fetches no whole list',
  ['list_entries', 'search_entries'], async (s) => {
    const { page } = s;
    const empty = page.locator('.entry-list .empty-title');
    await empty.waitFor();
    assert.equal(await empty.textContent(), 'Loading...');
    assert.equal((await page.locator('.entries-count').textContent()).trim(), 'Loading...');
    assert.equal(await page.getByText('No entries').count(), 0);
    await s.shot('entries-loading');
    releaseList();
    await until('the answer shown', async () => (await empty.textContent()) === 'No entries');
    assert.equal((await page.locator('.entries-count').textContent()).trim(), '0 entries');

    await createThroughForm(page, { 'f-title': 'Mailbox' });
    await createThroughForm(page, { 'f-title': 'Bank' });
    await until('both cards', async () => (await page.locator('.entry-card').count()) === 2);
    // A reload the creates started may still be on its way on a loaded machine: only the
    // keystrokes' own calls are counted.
    await s.settled();
    await s.control('ipc-log/clear', {});
    await page.getByPlaceholder('Search...').pressSequentially('mailb');
    await until('the search settled', async () => JSON.stringify(await cardTitles(page)) === '["Mailbox"]');
    const calls = (await s.ipcLog()).map((c) => c.cmd);
    assert.ok(calls.includes('search_entries'), calls.join());
    assert.equal(calls.filter((c) => c === 'list_entries').length, 0, calls.join());
    assert.equal((await page.locator('.entries-count').textContent()).trim(), '2 entries');
  }, {
    before: async (s) => {
      let held = true;
      const released = new Promise((r) => { releaseList = () => { held = false; r(); }; });
      await s.page.route(`${s.base}/ipc`, async (route) => {
        const msg = JSON.parse(route.request().postData() ?? '{}');
        if (held && msg.cmd === 'list_entries') await released;
        await route.continue();
      });
    },
  });

entryTest('a long list draws only what is in view; scrolling and the arrow keys reach every entry',
  ['list_entries', 'search_entries'], async (s) => {
    const { page } = s;
    const N = 3000;
    const pad = (i) => String(i).padStart(4, '0');
    let csv = 'title,username,password,url,notes,totp,category,tags\n';
    for (let i = 0; i < N; i++) csv += `Entry ${pad(i)},user${i},pw-${i},https://site${i}.example,,,${i % 2 ? 'work' : 'home'},\n`;
    const imported = await s.ipc('import_entries', { format: 'generic_csv', content: csv });
    assert.equal(imported.ok, true, JSON.stringify(imported).slice(0, 300));
    await s.goto();
    await until('the count', async () => (await page.locator('.entries-count').textContent()).trim() === `${N} entries`, 60000);
    const drawn = await page.locator('.entry-card').count();
    assert.ok(drawn > 0 && drawn < 100, `${drawn} cards drawn`);
    const firstTitles = await cardTitles(page);
    assert.equal(firstTitles[0], 'Entry 0000');

    // The end of the list, by scrolling its box: the last entry of the last group is drawn there.
    const scroller = page.locator('.middle .list-scroll');
    await scroller.evaluate((el) => { el.scrollTop = el.scrollHeight; });
    await until('the last card', async () => (await cardTitles(page)).includes('Entry 2999'));
    assert.ok((await page.locator('.entry-card').count()) < 100);
    await s.shot('entries-3000-scrolled-to-end');

    // From the top, the arrow keys walk past what was first drawn.
    await scroller.evaluate((el) => { el.scrollTop = 0; });
    await until('back at the top', async () => (await cardTitles(page))[0] === 'Entry 0000');
    await page.locator('.entry-card').first().focus();
    for (let i = 0; i < 60; i++) await page.keyboard.press('ArrowDown');
    // The home group holds the even numbers in order: the 61st card is Entry 0120.
    assert.equal(await page.evaluate(() => document.activeElement?.querySelector('.entry-title')?.textContent), 'Entry 0120');
    await page.keyboard.press('Enter');
    await page.locator('.detail-view').waitFor();
  }, { timeout: 240000 });

entryTest('copy the password: the X clipboard holds it, then is cleared after the real 30 s',
  ['list_entries', 'get_entry', 'copy_password'], async (s) => {
    const { page } = s;
    await createThroughForm(page, { 'f-title': 'Bank', 'f-password': 'hunter2-copy' });
    await page.locator('.entry-card').first().click();
    await page.getByRole('button', { name: 'Copy' }).click();
    assert.equal(await page.locator('.feedback').textContent(), 'Copied!');
    await until('the password on the clipboard', () => xclipboard() === 'hunter2-copy');
    await until('the clipboard cleared', () => xclipboard() === '', 90000);
  }, { timeout: 120000 });

// RFC 6238 with SHA-1 over the secret's bytes.
function totp(secretBytes, unixSeconds, period = 30) {
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(unixSeconds / period)));
  const mac = createHmac('sha1', secretBytes).update(counter).digest();
  const off = mac[19] & 0x0f;
  return String((mac.readUInt32BE(off) & 0x7fffffff) % 1e6).padStart(6, '0');
}

entryTest('TOTP: the code node computes for the same second, the ring turns red at 5 s; period 0 shows the error',
  ['list_entries', 'get_entry', 'get_totp_code'], async (s) => {
    const { page, control } = s;
    await createThroughForm(page, { 'f-title': 'Totp', 'f-totp': 'GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ' });
    await page.locator('.entry-card').first().click();
    await page.locator('.totp-code').waitFor();
    const wall = (await control('clock', {})).wall_ms;
    assert.equal(await page.locator('.totp-code').textContent(), totp(Buffer.from('12345678901234567890'), wall / 1000));
    assert.equal(await page.locator('.timer-text').textContent(), '6s');
    assert.equal(await page.locator('.timer-text.warning').count(), 0);
    const arc = page.locator('.countdown-ring circle').nth(1);
    assert.equal(await arc.getAttribute('stroke'), 'var(--qb-accent)');
    await page.clock.runFor(1000);
    assert.equal(await page.locator('.timer-text').textContent(), '5s');
    assert.equal(await page.locator('.timer-text.warning').count(), 1);
    assert.equal(await arc.getAttribute('stroke'), 'var(--qb-danger-text)');

    await page.getByRole('button', { name: 'Edit' }).click();
    // The form fills itself from the entry it reads; typing before that answer would be overwritten.
    await until('the form holds the entry', async () => (await page.locator('#f-totp').inputValue()) !== '');
    await page.locator('#f-totp').fill('otpauth://totp/x?secret=JBSWY3DPEHPK3PXP&period=0');
    await page.getByRole('button', { name: 'Update' }).click();
    await page.locator('.totp-error').waitFor();
    assert.match(await page.locator('.totp-error').textContent(), /^totp parse: /);
    assert.equal((await s.ipc('is_unlocked')).value, true, 'the program keeps running');
  }, {
    // The RFC 6238 secret "12345678901234567890" in base32; the program 24 s into a period, the page clock paused.
    // The page clock starts a minute early, so a loaded machine's delay before the pause is no
    // step into the past (no page is loaded yet whose timers the minute would run).
    before: async (s) => {
      const wall = 1_700_000_010_000 - (1_700_000_010_000 % 30000) + 24000;
      await s.control('clock', { wall_ms: wall });
      await s.page.clock.install({ time: wall - 60000 });
      await s.page.clock.pauseAt(wall + 100);
    },
  });

entryTest('favourite toggles the star and the Favorites list; delete needs confirming, then the entry is in the trash only',
  ['list_entries', 'get_entry', 'toggle_favorite', 'list_favorites', 'delete_entry', 'search_entries'],
  async (s) => {
    const { page } = s;
    await createThroughForm(page, { 'f-title': 'Starred' });
    await page.locator('.entry-card').first().click();
    await page.locator('.star').click();
    await until('the star', async () => (await page.locator('.star').textContent()) === '★');
    await page.getByRole('button', { name: 'Favorites' }).click();
    await until('the favourites list', async () => (await cardTitles(page)).join() === 'Starred');
    await page.getByRole('button', { name: 'All' }).click();

    await page.locator('.btn-danger').click();
    assert.equal(await page.locator('.btn-danger').textContent(), 'Confirm Delete?');
    assert.equal((await s.ipcLog()).filter((c) => c.cmd === 'delete_entry').length, 0);
    await page.locator('.btn-danger').click();
    await page.locator('.empty-pane-title').waitFor();
    // The trash listing lands with the trash commands; until then only the search is checked.
    const deleted = await s.ipc('list_deleted_entries', { advanced: false });
    if (!String(deleted.error ?? '').startsWith(NOT_YET)) {
      assert.equal(deleted.ok, true, JSON.stringify(deleted));
      assert.equal(JSON.stringify(deleted.value).includes('Starred'), true);
    }
    assert.deepEqual((await s.ipc('search_entries', { query: 'Starred' })).value, []);
  });

entryTest('idle with the countdown open: open at 270 s, locked at 300 s; a search after the program alone idled shows the notice',
  ['list_entries', 'get_entry', 'get_totp_code', 'search_entries'], async (s) => {
    const { page, control } = s;
    await createThroughForm(page, { 'f-title': 'Idle', 'f-totp': 'JBSWY3DPEHPK3PXP' });
    await page.locator('.entry-card').first().click();
    await page.locator('.totp-code').waitFor();
    for (let t = 30; t <= 300; t += 30) {
      await control('clock', { advance_ms: 30000 });
      await page.clock.runFor(30000);
      if (t === 270) assert.equal(await page.locator('.layout').count(), 1, 'still open at 270 s');
    }
    await page.locator('.screen').waitFor();

    // Again, with the page clock paused and only the program's moved. The lock screen fills in
    // the remembered path from its own call; unlocking before that answer would send no path.
    const pathField = page.getByLabel('Vault Path', { exact: true });
    await until('the remembered path', async () => (await pathField.inputValue()) !== '');
    await page.getByLabel('Password', { exact: true }).fill('correct horse');
    await page.keyboard.press('Enter');
    await page.locator('.layout').waitFor();
    await pauseAhead(page);
    // The opening view's own commands are answered first: one still on its way when the clock
    // jumps would meet the lock itself and take the page to the lock screen before the search.
    await s.settled();
    await control('clock', { advance_ms: 300000 });
    await page.getByPlaceholder('Search...').fill('Idle');
    await page.locator('.screen .info-yellow').waitFor();
    await page.getByRole('button', { name: 'Create New' }).click();
    assert.equal(await page.locator('.info-yellow').count(), 1, 'the notice stays across tabs');
  }, {
    timeout: 180000,
    // Every timer of the page runs on its fake clock, moved with the program's.
    before: async (s) => {
      await s.page.clock.install();
      await pauseAhead(s.page);
    },
  });

entryTest('lock button; at 800 px three columns with a 240 px pane; four views use two columns', ['list_entries'], async (s) => {
  const { page } = s;
  await page.setViewportSize({ width: 800, height: 700 });
  const columns = () => page.evaluate(() => getComputedStyle(document.querySelector('.layout')).gridTemplateColumns);
  assert.equal(await columns(), '220px 340px 240px');
  assert.equal(await page.evaluate(() => document.querySelector('.pane').getBoundingClientRect().width), 240);
  for (const label of ['Health', 'Approvals', 'Audit Log', 'Deleted']) {
    await page.getByRole('button', { name: label }).click();
    assert.equal(await page.locator('.middle').count(), 0, label);
    assert.equal(await columns(), '220px 580px', label);
  }
  await page.getByRole('button', { name: 'Passwords' }).click();
  assert.equal(await columns(), '220px 340px 240px');
  await page.getByRole('button', { name: 'Lock Vault' }).click();
  await page.locator('.screen').waitFor();
  assert.equal((await s.ipc('is_unlocked')).value, false);
});

// Screens for a person to look at. The empty layout needs no entry command.
for (const theme of ['dark', 'light']) {
  test(`the main layout in the ${theme} theme`, { timeout: 120000 }, async () => {
    await withSession({ storage: { ...SEEN, 'quillborn.theme': theme }, width: 1280, height: 800 }, async (s) => {
      await openVault(s);
      await s.page.locator('.empty-pane-title').waitFor();
      await s.shot(`layout-empty-${theme}`);
      const missing = await missingCommands(s, ['list_entries', 'get_entry', 'get_totp_code', 'generate_password']);
      if (missing.length) return;
      const { page } = s;
      await s.control('clock', { wall_ms: 1_700_000_000_000 });
      for (const [title, category, user] of [['GitHub', 'work', 'octo'], ['Barclays', 'Banking', 'j.doe'], ['Notes app', '', ''],
        ['Jira', 'work', 'jdoe@corp.example']]) {
        await s.ipc('create_entry', { entry: { title, category, username: user, password: 'S3cret!pass', totp_secret: 'JBSWY3DPEHPK3PXP',
          url: 'https://example.com/login', notes: 'first line\nsecond line', tags: 'dev;daily' } });
      }
      await page.reload();
      await page.locator('.category-header').first().waitFor();
      await s.shot(`layout-list-${theme}`);
      await page.locator('.entry-card').first().click();
      await page.locator('.totp-code').waitFor();
      await page.getByRole('button', { name: 'Show' }).click();
      await s.shot(`layout-detail-${theme}`);
      await page.getByRole('button', { name: '+ New' }).click();
      await page.getByRole('button', { name: 'Generate' }).click();
      await until('a generated password', async () => (await page.locator('.gen-preview code').textContent()) !== '...');
      assert.deepEqual(await page.locator('#gen-charset option').allTextContents(),
        ['Full (letters, digits, symbols)', 'Alphanumeric', 'Passphrase (words)']);
      // The pointer still rests on "Generate": its hover fill carries the text colour made for accent fills.
      // Read once its 0.15 s colour transition has ended: mid-way the colours are neither state's.
      const [fill, text, onAccent] = await page.evaluate(async () => {
        const el = document.querySelector('.btn-gen');
        await Promise.all(el.getAnimations().map((a) => a.finished));
        const b = getComputedStyle(el);
        const probe = document.createElement('span');
        probe.style.color = 'var(--qb-text-on-accent)';
        document.body.append(probe);
        const c = getComputedStyle(probe).color;
        probe.remove();
        return [b.backgroundColor, b.color, c];
      });
      assert.equal(text, onAccent, `text ${text} on ${fill}`);
      await s.shot(`layout-form-generator-${theme}`);
      await page.locator('.btn-new').hover();
      await s.shot(`layout-new-hover-${theme}`);
      await page.setViewportSize({ width: 800, height: 700 });
      await page.getByRole('button', { name: 'Passwords' }).click();
      await s.shot(`layout-list-800-${theme}`);
    });
  });
}
