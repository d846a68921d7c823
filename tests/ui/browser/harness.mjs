// Drives Debian's chromium over the UI test host: a fresh host (temporary HOME and XDG
// directories) and a fresh browser context for each test; invoke.js is installed with its
// transport swapped for a fetch to /ipc. Any content-security-policy violation fails the test.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { after } from 'node:test';

const require = createRequire(new URL('../../fixtures/package.json', import.meta.url));
const { chromium } = require('playwright-core');

export const ARTIFACTS = process.env.QB_UI_ARTIFACTS ?? join(tmpdir(), 'ui-artifacts');
const HOST = process.env.QB_UI_HOST;
const INVOKE_JS = readFileSync(process.env.QB_INVOKE_JS, 'utf8');

const FLAGS = [
  '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
  '--disable-sync', '--no-first-run', '--disable-quic', '--font-render-hinting=none',
];

function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise.finally(() => clearTimeout(timer)),
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${what} took longer than ${ms} ms`)), ms);
    }),
  ]);
}

async function startHost(home) {
  const env = {
    PATH: process.env.PATH, DISPLAY: process.env.DISPLAY ?? '', XAUTHORITY: process.env.XAUTHORITY ?? '',
    HOME: home, XDG_CONFIG_HOME: join(home, 'config'), XDG_DATA_HOME: join(home, 'data'),
    XDG_CACHE_HOME: join(home, 'cache'), XDG_RUNTIME_DIR: join(home, 'run'),
    // The keyring of the test run's session bus, when there is one (quick unlock).
    DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS ?? '',
    // Set only inside a network namespace the test made (tests/support/in_netns.sh).
    QB_NETNS: process.env.QB_NETNS ?? '',
  };
  mkdirSync(env.XDG_RUNTIME_DIR, { mode: 0o700 });
  const child = spawn(HOST, [], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const port = await withTimeout(new Promise((resolve, reject) => {
    child.on('exit', (code) => reject(new Error(`the host ended with ${code}`)));
    lines.on('line', (l) => {
      const m = /^port (\d+)$/.exec(l);
      if (m) resolve(Number(m[1]));
    });
  }), 60000, 'starting the host');
  return { child, base: `http://127.0.0.1:${port}` };
}

// The page's invoke(), as the window injects it, over HTTP to the host.
function initScript() {
  const unguarded = INVOKE_JS.replace("window.location.protocol !== 'quillborn-ui:' || ", '');
  return `${unguarded}
window.__ipcInFlight = 0;
window.__QUILLBORN__.transport = async (message) => {
  window.__ipcInFlight += 1;
  try {
    const res = await fetch('/ipc', { method: 'POST', body: JSON.stringify(message) });
    return await res.text();
  } finally {
    window.__ipcInFlight -= 1;
  }
};
window.__cspViolations = [];
document.addEventListener('securitypolicyviolation', (e) => {
  window.__cspViolations.push(e.violatedDirective + ' ' + e.blockedURI);
});`;
}

// One browser for the tests of a file; each session gets a context of its own, which shares no
// storage, cookies or cache with any other.
let browser;
function sharedBrowser() {
  browser ??= withTimeout(chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: FLAGS }),
    60000, 'launching chromium');
  return browser;
}
after(async () => {
  if (browser) await (await browser.catch(() => null))?.close();
});

// One session: host, browser context and page. `storage` seeds local storage before the first load.
export async function open({ width = 1024, height = 700, storage = {}, locale = 'en-US' } = {}) {
  const home = mkdtempSync(join(tmpdir(), 'qb-ui-'));
  const host = await startHost(home);
  let context;
  try {
    context = await withTimeout((await sharedBrowser()).newContext({
      viewport: { width, height }, locale, reducedMotion: 'reduce',
    }), 60000, 'opening a browser context');
  } catch (e) {
    host.child.kill();
    rmSync(home, { recursive: true, force: true });
    throw e;
  }
  // Every wait of the page ends on its condition; a minute only bounds a loaded machine's.
  context.setDefaultTimeout(60000);
  // Nothing leaves 127.0.0.1.
  await context.route(/^(?!http:\/\/127\.0\.0\.1[:/]).*/, (route) => route.abort());
  await context.addInitScript(initScript());
  if (Object.keys(storage).length) {
    await context.addInitScript((items) => {
      if (sessionStorage.getItem('qb-seeded')) return;
      sessionStorage.setItem('qb-seeded', '1');
      for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
    }, storage);
  }
  const page = context.pages()[0] ?? (await context.newPage());
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));

  const session = {
    page, base: host.base, errors, home,
    // A test-only control call of the host (see tests/ui/host/host.cpp).
    async control(path, body) {
      const res = await fetch(`${host.base}/control/${path}`, { method: 'POST', body: JSON.stringify(body) });
      if (!res.ok) throw new Error(`control ${path}: HTTP ${res.status}`);
      return res.json();
    },
    // A command straight to the host's dispatcher, as the page would send it: {ok, value | error}.
    async ipc(cmd, args = {}) {
      const res = await fetch(`${host.base}/ipc`, { method: 'POST', body: JSON.stringify({ cmd, args: JSON.stringify(args) }) });
      return res.json();
    },
    async goto() {
      await page.goto(`${host.base}/index.html`, { waitUntil: 'load' });
    },
    // Returns once the page has had no command in flight for half a second (at most a minute):
    // what a screen asks for as it opens has been answered.
    async settled() {
      const end = Date.now() + 60000;
      let quiet = 0;
      while (quiet < 5) {
        if (Date.now() > end) throw new Error('the page\'s commands did not settle within 60000 ms');
        quiet = (await page.evaluate(() => window.__ipcInFlight)) === 0 ? quiet + 1 : 0;
        await new Promise((r) => setTimeout(r, 100));
      }
    },
    async ipcLog() {
      return (await fetch(`${host.base}/control/ipc-log`)).json();
    },
    async cspViolations() {
      return page.evaluate(() => window.__cspViolations);
    },
    async shot(name) {
      mkdirSync(ARTIFACTS, { recursive: true });
      await page.screenshot({ path: join(ARTIFACTS, `${name}.png`), animations: 'disabled' });
    },
    // One element as it stands: scrolled into view and cut from the page's picture, without
    // Playwright's wait for a box that holds still, which a page polling every few seconds on a
    // loaded machine may not give within a minute.
    async shotOf(locator, name) {
      mkdirSync(ARTIFACTS, { recursive: true });
      await locator.evaluate((e) => e.scrollIntoView({ block: 'nearest' }));
      const box = await locator.boundingBox();
      if (!box) throw new Error(`${name}: the element is not shown`);
      await page.screenshot({ path: join(ARTIFACTS, `${name}.png`), clip: box, animations: 'disabled' });
    },
    async close() {
      const violations = (await page.evaluate(() => window.__cspViolations).catch(() => [])) ?? ['the page lost its violation log'];
      await context.close().catch(() => {});
      host.child.stdin.end();
      await withTimeout(new Promise((r) => host.child.once('exit', r)), 10000, 'stopping the host').catch(() => host.child.kill());
      rmSync(home, { recursive: true, force: true });
      if (violations.length) throw new Error(`content security policy violations: ${violations.join(', ')}`);
      if (errors.length) throw new Error(`page errors: ${errors.join(', ')}`);
    },
  };
  return session;
}

// Pauses the page clock `ms` ahead of the page's own time. On a machine so loaded that the page's
// clock passed that time before the call reached it, tries again from the page's new time.
export async function pauseAhead(page, ms = 1000) {
  for (let tries = 1; ; tries += 1) {
    const at = (await page.evaluate(() => Date.now()).catch(() => Date.now())) + ms;
    try {
      await page.clock.pauseAt(at);
      return;
    } catch (e) {
      if (tries >= 20 || !/fast-forward to the past/.test(String(e))) throw e;
    }
  }
}

export async function withSession(options, body) {
  const s = await open(options);
  try {
    await body(s);
  } catch (e) {
    // The body's failure is the one to report.
    await s.close().catch(() => {});
    throw e;
  }
  await s.close();
}
