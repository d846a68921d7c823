// The lock screen, the generator and the detail pane in all fourteen languages, at the default
// window and at the smallest one, in both themes, over a real vault behind the test host: no
// element may run past its card, panel or the window, no box that should not scroll may hold
// wider content, and a text cut with an ellipsis on purpose carries its whole text as a title.
// Each screen is saved for a person to look at.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { test } from 'node:test';
import { withSession } from './harness.mjs';

const LOCALES = ['en', 'zh-Hans', 'zh-Hant', 'ja', 'de', 'es', 'fr', 'pt-BR', 'ko', 'it', 'nl', 'hi', 'id', 'vi'];
const SIZES = [['default', 1024, 700], ['min', 800, 500]];
const LONG_TITLE = 'Quarterly expense reimbursement portal of the regional finance department';
const PASSWORD = 'correct horse';

// Faults of the box found by `selector` and everything in it, as readable lines.
function layoutFaults(selector) {
  const box = document.querySelector(selector);
  if (!box) return [`no ${selector}`];
  const windowRight = document.documentElement.clientWidth;
  const b = box.getBoundingClientRect();
  const name = (el) => {
    const classes = [...el.classList].filter((c) => !c.startsWith('svelte-')).join('.');
    const text = (el.textContent ?? '').trim().slice(0, 40);
    return `${el.tagName.toLowerCase()}${classes ? `.${classes}` : ''} "${text}"`;
  };
  const faults = [];
  if (b.left < -1 || b.right > windowRight + 1) faults.push(`${selector} leaves the window (${b.left}..${b.right})`);
  for (const el of [box, ...box.querySelectorAll('*')]) {
    const s = getComputedStyle(el);
    if (s.display === 'none' || s.visibility === 'hidden' || el.closest('svg') && el.tagName !== 'svg') continue;
    const r = el.getBoundingClientRect();
    if (r.width === 0 && r.height === 0) continue;
    if (el !== box && (r.left < b.left - 1 || r.right > b.right + 1)) {
      faults.push(`${name(el)} runs past ${selector} by ${Math.round(Math.max(b.left - r.left, r.right - b.right))} px`);
    }
    if (r.right > windowRight + 1) faults.push(`${name(el)} runs past the window`);
    if (s.display === 'inline' || el.matches('input, select, textarea, option, svg')) continue;
    if (el.scrollWidth <= el.clientWidth + 1) continue;
    const ellipsis = s.textOverflow === 'ellipsis' && s.overflowX !== 'visible';
    if (!ellipsis) faults.push(`${name(el)} holds content ${el.scrollWidth - el.clientWidth} px wider than itself`);
    else if (!el.title) faults.push(`${name(el)} is cut without a title`);
    else if (r.width < 48) faults.push(`${name(el)} is squeezed to ${Math.round(r.width)} px`);
  }
  return faults;
}

async function check(page, selector, where, faults) {
  await page.evaluate(() => document.fonts.ready);
  for (const f of await page.evaluate(layoutFaults, selector)) faults.push(`${where}: ${f}`);
}

async function eachSize(s, name, body) {
  for (const [size, width, height] of SIZES) {
    await s.page.setViewportSize({ width, height });
    await body(size);
    await s.shot(`${name}-${size}`);
  }
}

for (const theme of ['dark', 'light']) {
  test(`every language fits the lock screen, the generator and the detail pane (${theme})`, { timeout: 400000 }, async () => {
    const storage = { 'quillborn.onboarding.welcome_seen_v1': '1', 'quillborn.theme': theme };
    await withSession({ storage }, async (s) => {
      const { page } = s;
      const path = join(s.home, 'vault');
      assert.equal((await s.ipc('create_vault', { path, password: PASSWORD })).ok, true);
      const made = await s.ipc('create_entry', { entry: { title: LONG_TITLE, username: 'finance.reimbursements@corp.example',
        password: 'S3cret!pass', url: 'https://expenses.finance.corp.example/login/saml/redirect', category: 'Work',
        notes: 'first line\nsecond line', tags: 'finance;quarterly', totp_secret: '' } });
      assert.equal(made.ok, true, JSON.stringify(made));
      const faults = [];
      await s.goto();
      for (const locale of LOCALES) {
        const tag = `${locale}-${theme}`;
        await s.ipc('lock');
        await page.setViewportSize({ width: 1024, height: 700 });
        await page.evaluate((l) => localStorage.setItem('quillborn-locale', l), locale);
        await page.reload();
        await page.locator('.screen .tabs').waitFor();
        const tabs = page.locator('.screen .tab');
        for (let i = (await tabs.count()) - 1; i >= 0; i--) {
          await tabs.nth(i).click();
          await eachSize(s, `layout-lock-${i === 0 ? 'unlock' : `tab${i}`}-${tag}`, (size) =>
            check(page, '.screen .card', `${tag} ${size} lock tab ${i}`, faults));
          await page.setViewportSize({ width: 1024, height: 700 });
        }

        assert.equal((await s.ipc('unlock', { path, password: PASSWORD })).ok, true);
        await page.reload();
        await page.locator('.entry-card').first().click();
        await page.locator('.detail-view .rows').waitFor();
        await eachSize(s, `layout-detail-${tag}`, async (size) => {
          await check(page, '.pane', `${tag} ${size} detail`, faults);
          await check(page, '.middle', `${tag} ${size} list`, faults);
        });
        // The first press asks again, with a longer text and a Cancel beside it.
        await page.locator('.btn-danger').click();
        await eachSize(s, `layout-detail-confirm-${tag}`, (size) => check(page, '.pane', `${tag} ${size} detail, confirming delete`, faults));

        await page.setViewportSize({ width: 1024, height: 700 });
        await page.locator('.btn-new').click();
        await page.locator('.btn-gen').click();
        await page.locator('.generator').waitFor();
        await eachSize(s, `layout-generator-${tag}`, async (size) => {
          await page.locator('.generator').scrollIntoViewIfNeeded();
          await check(page, '.generator', `${tag} ${size} generator`, faults);
          await check(page, '.pane', `${tag} ${size} entry form`, faults);
        });
      }
      assert.deepEqual(faults, []);
    });
  });
}
