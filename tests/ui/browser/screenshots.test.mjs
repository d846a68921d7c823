// Screens for a person to look at: the start-up placeholder and the four slides in both themes,
// and the first slide in German, Japanese, Hindi and Simplified Chinese in both themes, checked for
// text that overflows or lacks a glyph. Animations off, the host's clocks fixed.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { withSession } from './harness.mjs';


for (const theme of ['dark', 'light']) {
  test(`screens in the ${theme} theme`, async () => {
    await withSession({ storage: { 'quillborn.theme': theme } }, async ({ page, goto, shot }) => {
      let release;
      const held = new Promise((r) => { release = r; });
      await page.route('**/ipc', async (route) => {
        if (JSON.parse(route.request().postData()).cmd === 'is_unlocked') await held;
        await route.continue();
      });
      await goto();
      await page.locator('.loading').waitFor();
      await shot(`placeholder-${theme}`);
      release();
      await page.locator('.onboarding').waitFor();
      for (let i = 1; i <= 4; i++) {
        await page.locator('.dot').nth(i - 1).click();
        await page.waitForFunction((n) => getComputedStyle(document.querySelector('.track')).transform !== 'none' || n === 1, i);
        await page.waitForTimeout(400);
        await shot(`onboarding-${i}-${theme}`);
      }
      await page.keyboard.press('Escape');
      await page.locator('.screen').waitFor();
      await shot(`locked-${theme}`);
    });
  });
}

// Texts of the first slide that leave their box or the window, or that show the missing-glyph box:
// a character drawn in the element's font that looks exactly like an unassigned code point does.
function slideFaults() {
  const canvas = document.createElement('canvas');
  canvas.width = canvas.height = 64;
  const ctx = canvas.getContext('2d', { willReadFrequently: true });
  const draw = (font, ch) => {
    ctx.clearRect(0, 0, 64, 64);
    ctx.font = font;
    ctx.fillText(ch, 8, 48);
    return ctx.getImageData(0, 0, 64, 64).data.join();
  };
  const faults = [];
  const texts = [...document.querySelector('.slide').querySelectorAll('h1, p, .badge'), ...document.querySelectorAll('.footer button')];
  for (const el of texts) {
    const r = el.getBoundingClientRect();
    if (el.scrollWidth > el.clientWidth + 1 || r.left < 0 || r.right > innerWidth || r.bottom > innerHeight) {
      faults.push(`overflows: ${el.textContent}`);
    }
    const s = getComputedStyle(el);
    const font = `${s.fontWeight} 32px ${s.fontFamily}`;
    const box = draw(font, '\u{10FFFD}');
    for (const ch of new Set(el.textContent.replace(/\s/g, ''))) {
      if (draw(font, ch) === box) faults.push(`no glyph for ${ch} in: ${el.textContent}`);
    }
  }
  return faults;
}

for (const locale of ['de', 'ja', 'hi', 'zh-Hans']) {
  for (const theme of ['dark', 'light']) {
    test(`the first slide in ${locale}, ${theme}`, async () => {
      await withSession({ storage: { 'quillborn-locale': locale, 'quillborn.theme': theme } }, async ({ page, goto, shot }) => {
        await goto();
        await page.locator('.onboarding').waitFor();
        await page.evaluate(() => document.fonts.ready);
        await shot(`onboarding-1-${theme}-${locale}`);
        assert.deepEqual(await page.evaluate(slideFaults), []);
      });
    });
  }
}

// The lock screen's five tabs, an error box and the recovery key card, in both themes.
for (const theme of ['dark', 'light']) {
  test(`lock screen in the ${theme} theme`, async () => {
    const storage = { 'quillborn.theme': theme, 'quillborn.onboarding.welcome_seen_v1': '1' };
    await withSession({ storage, height: 820 }, async ({ page, goto, shot, home }) => {
      await goto();
      await page.locator('.screen .tabs').waitFor();
      for (const [name, label] of [['unlock', 'Unlock'], ['create', 'Create New'], ['join', 'Join Existing'],
        ['restore', 'Restore'], ['recover', 'Recover Access']]) {
        await page.locator('.tab', { hasText: label }).first().click();
        await shot(`lock-${name}-${theme}`);
      }
      await page.locator('.tab', { hasText: 'Create New' }).click();
      await page.getByLabel('Vault Path', { exact: true }).fill(`${home}/vault`);
      await page.getByLabel('Password', { exact: true }).fill('12345678');
      await page.getByLabel('Confirm Password', { exact: true }).fill('12345679');
      await page.keyboard.press('Enter');
      await page.locator('.info-red').waitFor();
      await shot(`lock-error-${theme}`);
      await page.getByLabel('Confirm Password', { exact: true }).fill('12345678');
      await page.keyboard.press('Enter');
      await page.locator('.recovery-grid').waitFor();
      await shot(`recovery-card-${theme}`);
    });
  });
}

// The list while its first answer is held back, then 10,000 imported entries scrolled to the end,
// in both themes, at the default and the smallest window.
for (const theme of ['dark', 'light']) {
  test(`the list loading and 10,000 entries at its end, ${theme}`, { timeout: 300000 }, async () => {
    const storage = { 'quillborn.theme': theme, 'quillborn.onboarding.welcome_seen_v1': '1' };
    await withSession({ storage }, async (s) => {
      const { page } = s;
      const N = 10000;
      assert.equal((await s.ipc('create_vault', { path: `${s.home}/vault`, password: 'correct horse' })).ok, true);
      const pad = (i) => String(i).padStart(4, '0');
      let csv = 'title,username,password,url,notes,totp,category,tags\n';
      for (let i = 0; i < N; i++) csv += `Entry ${pad(i)},user${i}@example.com,pw-${i},https://site${i}.example,,,${i % 2 ? 'work' : 'home'},\n`;
      const imported = await s.ipc('import_entries', { format: 'generic_csv', content: csv });
      assert.equal(imported.ok, true, JSON.stringify(imported).slice(0, 300));

      let release;
      const held = new Promise((r) => { release = r; });
      await page.route(`${s.base}/ipc`, async (route) => {
        if (JSON.parse(route.request().postData() ?? '{}').cmd === 'list_entries') await held;
        await route.continue();
      });
      await s.goto();
      await page.locator('.entry-list .empty-title', { hasText: 'Loading...' }).waitFor();
      await s.shot(`list-loading-${theme}`);
      release();
      await page.locator('.entries-count', { hasText: `${N} entries` }).waitFor({ timeout: 60000 });
      for (const [size, width, height] of [['default', 1024, 700], ['min', 800, 500]]) {
        await page.setViewportSize({ width, height });
        await page.locator('.middle .list-scroll').evaluate((el) => { el.scrollTop = el.scrollHeight; });
        await page.locator('.entry-card .entry-title', { hasText: 'Entry 9999' }).waitFor();
        await s.shot(`list-10000-end-${theme}-${size}`);
      }
    });
  });
}
