// What the two pairing journeys share: polling, the model relay as a child process, and reading
// the card's QR code as a scanner does.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { createInterface } from 'node:readline';

const require = createRequire(new URL('../../fixtures/package.json', import.meta.url));
const jsQR = require('jsqr');

const card = (page) => page.locator('.pairing-card');

export async function until(what, check, ms = 60000) {
  const end = Date.now() + ms;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error(`${what}: not within ${ms} ms`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

export async function startRelay() {
  const child = spawn(process.env.QB_UI_RELAY, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the relay did not start')), 60000);
    child.on('exit', (code) => reject(new Error(`the relay ended with ${code}`)));
    lines.on('line', (l) => {
      const m = /^port (\d+)$/.exec(l);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
  });
  return {
    port, url: `http://127.0.0.1:${port}`,
    close: () => new Promise((r) => {
      child.once('exit', r);
      child.stdin.end();
    }),
  };
}

// The QR image as a scanner sees it: its pixels at natural size, decoded by jsQR.
export async function scanQr(page) {
  const img = card(page).locator('.pairing-qr-img');
  await img.waitFor();
  const { width, height, data } = await img.evaluate(async (el) => {
    await el.decode();
    const canvas = document.createElement('canvas');
    canvas.width = el.naturalWidth;
    canvas.height = el.naturalHeight;
    const ctx = canvas.getContext('2d');
    ctx.drawImage(el, 0, 0);
    const pixels = ctx.getImageData(0, 0, canvas.width, canvas.height);
    return { width: canvas.width, height: canvas.height, data: Array.from(pixels.data) };
  });
  assert.equal(width, 320, 'rendered 320 px wide');
  assert.match(await img.getAttribute('src'), /^data:image\/png;base64,/);
  const found = jsQR(Uint8ClampedArray.from(data), width, height);
  assert.ok(found, 'the QR code decodes');
  return found.data;
}
