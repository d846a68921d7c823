// The start-up, the welcome tour, theme and language as a person meets them in chromium.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { withSession } from './harness.mjs';

const SEEN = 'quillborn.onboarding.welcome_seen_v1';

async function dataTheme(page) {
  return page.evaluate(() => document.documentElement.getAttribute('data-theme'));
}

test('first start: Loading..., then the tour; keys, dots and Back; afterwards the lock view for good', async () => {
  await withSession({}, async ({ page, goto, ipcLog }) => {
    // Hold the unlock check so that the placeholder can be seen.
    let release;
    const held = new Promise((r) => { release = r; });
    await page.route('**/ipc', async (route) => {
      if (JSON.parse(route.request().postData()).cmd === 'is_unlocked') await held;
      await route.continue();
    });
    await goto();
    await page.locator('.loading p').waitFor();
    assert.equal(await page.locator('.loading p').textContent(), 'Loading...');
    release();

    const tour = page.locator('.onboarding');
    await tour.waitFor();
    const heading = async () => page.locator('.slide:not([aria-hidden="true"]) h1').textContent();
    const dots = page.locator('.dot');
    assert.equal(await heading(), 'Your passwords, in your hands');
    assert.equal(await page.locator('.nav-buttons .ghost-btn').count(), 0, 'no Back on slide 1');
    await page.keyboard.press('ArrowLeft');
    assert.equal(await heading(), 'Your passwords, in your hands');

    await page.keyboard.press('ArrowRight');
    assert.equal(await heading(), 'Private multi-device sync');
    await page.keyboard.press('Enter');
    assert.equal(await heading(), 'One-tap autofill');
    await page.getByRole('button', { name: 'Back' }).click();
    assert.equal(await heading(), 'Private multi-device sync');

    await dots.nth(2).click();
    assert.equal(await heading(), 'One-tap autofill');
    assert.equal(await dots.nth(2).getAttribute('aria-selected'), 'true');
    assert.match(await dots.nth(2).getAttribute('class'), /\bactive\b/);
    assert.equal(await page.locator('.dot.active').count(), 1);
    assert.equal(await page.locator('.primary-btn').textContent().then((s) => s.trim()), 'Next');

    await page.keyboard.press('ArrowRight');
    assert.equal(await heading(), 'All your platforms');
    assert.equal(await page.locator('.primary-btn').textContent().then((s) => s.trim()), 'Get Started');
    // The link opens through the shell's URL opener, and the tour stays.
    await page.getByRole('button', { name: 'Get other clients' }).click();
    let opened = [];
    for (const end = Date.now() + 60000; !opened.length && Date.now() < end;) {
      opened = (await ipcLog()).filter((c) => c.cmd === 'plugin:opener|open_url');
      if (!opened.length) await page.waitForTimeout(100);
    }
    assert.equal(opened.length, 1);
    assert.deepEqual(Object.keys(JSON.parse(opened[0].args)), ['url']);
    assert.equal(await tour.count(), 1);

    await page.keyboard.press('Enter');
    await page.locator('.screen .logo-title').waitFor();
    assert.equal(await tour.count(), 0);
    assert.equal(await page.evaluate((k) => localStorage.getItem(k), SEEN), '1');

    await page.reload();
    await page.locator('.screen .logo-title').waitFor();
    assert.equal(await tour.count(), 0, 'the tour does not come back');
  });
});

test('Escape on any slide ends the tour and stores the flag', async () => {
  await withSession({}, async ({ page, goto }) => {
    await goto();
    await page.locator('.onboarding').waitFor();
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('Escape');
    await page.locator('.screen').waitFor();
    assert.equal(await page.evaluate((k) => localStorage.getItem(k), SEEN), '1');
  });
});

for (const [stored, want] of [[null, 'dark'], ['Light', 'dark'], ['light', 'light'], ['dark', 'dark']]) {
  test(`stored theme ${stored} shows ${want}`, async () => {
    const storage = { [SEEN]: '1', ...(stored === null ? {} : { 'quillborn.theme': stored }) };
    await withSession({ storage }, async ({ page, goto }) => {
      await goto();
      await page.locator('.screen').waitFor();
      assert.equal(await dataTheme(page), want);
      const bg = await page.locator('.screen').evaluate((e) => getComputedStyle(e).backgroundColor);
      assert.equal(bg, want === 'light' ? 'rgb(238, 242, 247)' : 'rgb(13, 13, 16)');
      const scheme = await page.evaluate(() => getComputedStyle(document.documentElement).colorScheme);
      assert.equal(scheme, want);
    });
  });
}

test('stored "de" starts in German, over the browser language', async () => {
  await withSession({ storage: { 'quillborn-locale': 'de' }, locale: 'fr-FR' }, async ({ page, goto }) => {
    await goto();
    await page.locator('.onboarding').waitFor();
    const title = await page.locator('.slide h1').first().textContent();
    assert.notEqual(title, 'Your passwords, in your hands');
    assert.equal(await page.locator('.footer .ghost-btn').textContent(), 'Überspringen');
  });
});

test('at 700 px a slide has one column and the smaller headline', async () => {
  await withSession({ width: 700 }, async ({ page, goto }) => {
    await goto();
    await page.locator('.onboarding').waitFor();
    const slide = page.locator('.slide').first();
    const cols = await slide.evaluate((e) => getComputedStyle(e).gridTemplateColumns.split(' ').length);
    assert.equal(cols, 1);
    assert.equal(await slide.locator('h1').evaluate((e) => getComputedStyle(e).fontSize), '24px');
  });
});
