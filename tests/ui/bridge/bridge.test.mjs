// Debian's chromium loads the unpacked test extension (tests/ui/extension); the program's
// --install-native-host writes the helper and the manifest; the extension's service worker then
// reaches the UI test host's bridge over a real vault through chrome.runtime.sendNativeMessage.
// The worker takes its messages from, and posts its results to, a loopback server of this test.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { chmodSync, cpSync, lstatSync, mkdirSync, mkdtempSync, readFileSync, readlinkSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { test } from 'node:test';

const require = createRequire(new URL('../../fixtures/package.json', import.meta.url));
const { chromium } = require('playwright-core');

const HOST = process.env.QB_UI_HOST;
const PROGRAM = process.env.QB_BRIDGE_PROGRAM;
const EXTENSION = process.env.QB_BRIDGE_EXTENSION;
const EXTENSION_ID = process.env.QB_BRIDGE_EXTENSION_ID;
const HOST_NAME = process.env.QB_BRIDGE_HOST_NAME;
const HEADLESS = process.env.QB_BRIDGE_HEADED !== '1';

const FLAGS = ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
  '--disable-sync', '--no-first-run', '--disable-quic'];

function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise.finally(() => clearTimeout(timer)),
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what} took longer than ${ms} ms`)), ms); }),
  ]);
}

// Chromium's id of an extension with a manifest key: SHA-256 of the key, 32 hex digits mapped 0-f to a-p.
function extensionIdOf(manifest) {
  const hex = createHash('sha256').update(Buffer.from(manifest.key, 'base64')).digest('hex').slice(0, 32);
  return [...hex].map((c) => String.fromCharCode(97 + parseInt(c, 16))).join('');
}

// Hands the worker one message at a time and resolves with what it posts back.
function startRelay() {
  const queue = [];
  const waiting = new Map();
  let seq = 0;
  let parked = null;
  const server = createServer((req, res) => {
    if (req.method === 'GET' && req.url === '/next') {
      const give = () => { res.setHeader('content-type', 'application/json'); res.end(JSON.stringify(queue.shift() ?? null)); };
      if (queue.length) return give();
      // Held until a message is queued, so the worker's fetch stays pending rather than spinning.
      const timer = setTimeout(() => { parked = null; give(); }, 5000);
      parked = () => { clearTimeout(timer); parked = null; give(); };
      return undefined;
    }
    if (req.method === 'POST' && req.url === '/result') {
      let body = '';
      req.setEncoding('utf8');
      req.on('data', (c) => { body += c; });
      req.on('end', () => {
        const r = JSON.parse(body);
        waiting.get(r.seq)?.(r);
        waiting.delete(r.seq);
        res.end('null');
      });
      return undefined;
    }
    res.statusCode = 404;
    res.end();
    return undefined;
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    base: `http://127.0.0.1:${server.address().port}`,
    send(message, ms = 60000) {
      const job = { seq: ++seq, message };
      const done = new Promise((r) => waiting.set(job.seq, r));
      queue.push(job);
      parked?.();
      return withTimeout(done, ms, `the reply to ${message.method}`);
    },
    close: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }),
  })));
}

function environment(home) {
  return {
    PATH: process.env.PATH, DISPLAY: process.env.DISPLAY ?? '', XAUTHORITY: process.env.XAUTHORITY ?? '',
    HOME: home, XDG_CONFIG_HOME: join(home, 'config'), XDG_DATA_HOME: join(home, 'data'),
    XDG_CACHE_HOME: join(home, 'cache'), XDG_RUNTIME_DIR: join(home, 'run'), TMPDIR: join(home, 'tmp'),
  };
}

async function startHost(env) {
  const child = spawn(HOST, [], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const port = await withTimeout(new Promise((resolve, reject) => {
    child.on('exit', (code) => reject(new Error(`the host ended with ${code}`)));
    lines.on('line', (l) => {
      const m = /^port (\d+)$/.exec(l);
      if (m) resolve(Number(m[1]));
    });
  }), 60000, 'starting the host');
  const base = `http://127.0.0.1:${port}`;
  return {
    child,
    async ipc(cmd, args = {}) {
      const res = await fetch(`${base}/ipc`, { method: 'POST', body: JSON.stringify({ cmd, args: JSON.stringify(args) }) });
      const r = await res.json();
      return r;
    },
    async must(cmd, args) {
      const r = await this.ipc(cmd, args);
      assert.equal(r.ok, true, `${cmd}: ${JSON.stringify(r.error)}`);
      return r.value;
    },
    async stop() {
      child.stdin.end();
      await withTimeout(new Promise((r) => child.once('exit', r)), 10000, 'stopping the host').catch(() => child.kill());
    },
  };
}

test('the extension reaches the running program through the installed helper', { timeout: 240000 }, async () => {
  const manifest = JSON.parse(readFileSync(join(EXTENSION, 'manifest.json'), 'utf8'));
  assert.equal(extensionIdOf(manifest), EXTENSION_ID, 'the test extension\'s key gives the build\'s extension id A');

  const home = mkdtempSync(join(tmpdir(), 'qb-bridge-'));
  const env = environment(home);
  mkdirSync(env.XDG_RUNTIME_DIR, { mode: 0o700 });
  mkdirSync(env.TMPDIR);
  const relay = await startRelay();
  let host;
  let context;
  try {
    // The registration, as a person runs it once.
    const install = spawnSync(PROGRAM, ['--install-native-host'], { env, encoding: 'utf8', timeout: 60000 });
    assert.equal(install.status, 0, install.stderr);
    assert.equal(install.stdout, 'native host registration updated\n');
    const helper = join(env.XDG_DATA_HOME, 'Quillborn', 'native-host', 'bin', 'quillborn-native-host');
    const hostManifest = JSON.parse(readFileSync(join(env.XDG_CONFIG_HOME, 'chromium', 'NativeMessagingHosts', `${HOST_NAME}.json`), 'utf8'));
    assert.equal(hostManifest.path, helper);
    // The helper is the program itself under the helper's name, not a copy of it.
    assert.ok(lstatSync(helper).isSymbolicLink());
    assert.equal(readlinkSync(helper), realpathSync(PROGRAM));
    assert.ok(hostManifest.allowed_origins.includes(`chrome-extension://${EXTENSION_ID}/`));

    host = await startHost(env);
    const vault = join(home, 'vault');
    await host.must('create_vault', { path: vault, password: 'correct horse battery staple' });
    const example = await host.must('create_entry', {
      entry: { title: 'Example', username: 'alice', password: 'pw-example', url: 'https://example.com/login',
        totp_secret: 'otpauth://totp/Example:alice?secret=JBSWY3DPEHPK3PXP&issuer=Example' },
    });
    // Two entries whose summaries together pass the browser's 1 MiB limit on a host message.
    for (const n of [1, 2]) {
      await host.must('create_entry', { entry: { title: `${'b'.repeat(1_000_000)}${n}`, password: 'x', url: 'https://bulk.test/' } });
    }
    const gone = await host.must('create_entry', { entry: { title: 'Trashed', password: 'x', url: 'https://example.com' } });
    await host.must('delete_entry', { entryId: gone });

    // The extension, its manifest key fixing its id; the config names the relay and the host.
    const ext = join(home, 'extension');
    cpSync(EXTENSION, ext, { recursive: true });
    writeFileSync(join(ext, 'config.json'), JSON.stringify({ base: relay.base, host: HOST_NAME }));
    context = await withTimeout(chromium.launchPersistentContext(join(env.XDG_CONFIG_HOME, 'chromium'), {
      executablePath: '/usr/bin/chromium', headless: HEADLESS, env,
      ignoreDefaultArgs: ['--disable-extensions'],
      args: [...FLAGS, `--disable-extensions-except=${ext}`, `--load-extension=${ext}`],
    }), 60000, 'launching chromium');
    const worker = context.serviceWorkers()[0] ?? await context.waitForEvent('serviceworker', { timeout: 60000 });
    assert.equal(new URL(worker.url()).host, EXTENSION_ID);

    const rpc = async (id, method, params) => {
      const out = await relay.send(params === undefined ? { jsonrpc: '2.0', id, method } : { jsonrpc: '2.0', id, method, params });
      assert.equal(out.error, undefined, `${method}: ${out.error}`);
      assert.equal(out.reply.id, id);
      return out.reply;
    };

    const ping = await rpc(1, 'ping');
    assert.equal(ping.result.vaultUnlocked, true);
    assert.equal(ping.result.entryCount, 3);

    const saved = await rpc(2, 'save_credentials', { url: 'https://shop.example.net/cart', username: 'bob', password: 'pw-shop' });
    const found = await rpc(3, 'search', { query: 'shop.example.net' });
    assert.deepEqual(found.result.map((e) => e.id), [saved.result.entry_id]);

    // A page on a subdomain finds the entry of its parent domain; the trashed one is not offered.
    const forUrl = await rpc(4, 'get_entries_for_url', { url: 'https://accounts.example.com/signin' });
    assert.deepEqual(forUrl.result.map((e) => e.id), [example]);
    assert.equal(forUrl.result[0].username, 'alice');

    const code = await rpc(5, 'get_totp', { entry_id: example });
    assert.match(code.result.code, /^\d{6}$/);

    // A one-time ticket for exactly this page: filled once, then nothing.
    const ticketDir = join(env.XDG_RUNTIME_DIR, 'quillborn');
    mkdirSync(ticketDir, { mode: 0o700 });
    const ticket = join(ticketDir, 'browser-fill-ticket.json');
    writeFileSync(ticket, JSON.stringify({
      entry_id: example, created_at_ms: Date.now(), expires_at_ms: Date.now() + 120000, source: 'bridge test',
      target_origin: 'https://example.com', nonce: 'n-1',
    }), { mode: 0o600 });
    chmodSync(ticket, 0o600);
    const fill = await rpc(6, 'consume_browser_fill_ticket', { tab_id: 7, tab_url: 'https://example.com/login?x=1' });
    assert.equal(fill.result.username, 'alice');
    assert.equal(fill.result.password, 'pw-example');
    assert.equal(fill.result.nonce, 'n-1');
    const again = await rpc(7, 'consume_browser_fill_ticket', { tab_id: 7, tab_url: 'https://example.com/login' });
    assert.equal(again.result, null);

    // A reply the browser would refuse arrives as an error reply with the message's id.
    const big = await rpc(8, 'get_entries_for_url', { url: 'https://bulk.test/' });
    assert.equal(big.error.code, -32000);
    assert.match(big.error.message, /^reply too large \(\d+ bytes\)$/);
    assert.ok(Number(/\d+/.exec(big.error.message)[0]) > 2_000_000);

    // Locking from the browser locks the window's vault.
    assert.equal((await rpc(9, 'lock')).result, true);
    const listed = await host.ipc('list_entries');
    assert.equal(listed.ok, false);
    assert.equal(listed.error, 'Vault is locked');

    // With the program stopped, the helper answers itself, still with the message's id.
    await host.stop();
    host = null;
    const absent = await rpc(10, 'ping');
    assert.equal(absent.error.code, -32000);
    assert.equal(absent.error.message, 'Quillborn desktop app is not running. Please start it first.');
  } finally {
    await context?.close().catch(() => {});
    await host?.stop();
    await relay.close();
    rmSync(home, { recursive: true, force: true });
  }
});
