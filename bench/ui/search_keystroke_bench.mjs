// In Debian's chromium over the UI test host, on a real vault of 10k entries: the time from the last
// keystroke of a 10-character query typed into the search box to the last change of the list that
// leaves it showing that query's results; beside the search_entries command timed from the same page
// (invoke() to its answer) in the same run. Writes Google Benchmark JSON to the path given.
//
//   QB_UI_HOST=... QB_INVOKE_JS=... node search_keystroke_bench.mjs OUT.json [--benchmark_filter=RE]
import { writeFileSync } from 'node:fs';
import { cpus } from 'node:os';
import { join } from 'node:path';
import { open } from '../../tests/ui/browser/harness.mjs';

const ENTRIES = 10000;
const QUERY = 'site12 acc';  // 10 characters, about a hundred results
const RUNS = 7;
const CMD_SAMPLES = 30;
const KEY_DELAY_MS = 40;  // a quick typist
const NAME = `BM_ChromiumLastKeystrokeToList/${ENTRIES}`;

const out = process.argv[2];
const filter = process.argv.find((a) => a.startsWith('--benchmark_filter='));
const percentile = (v, p) => [...v].sort((a, b) => a - b)[Math.floor(p * (v.length - 1))];

function write(benchmarks) {
  const c = cpus();
  writeFileSync(out, JSON.stringify({ context: { num_cpus: c.length, mhz_per_cpu: c[0]?.speed ?? 0 }, benchmarks }, null, 1));
}

async function until(what, check, ms) {
  const end = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > end) throw new Error(`${what}: not within ${ms} ms`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

async function main() {
  if (filter && !new RegExp(filter.split('=').slice(1).join('=')).test(NAME)) {
    write([]);
    return;
  }
  const s = await open({ storage: { 'quillborn.onboarding.welcome_seen_v1': '1' }, width: 1280, height: 800 });
  try {
    const made = await s.ipc('create_vault', { path: join(s.home, 'vault'), password: 'bench password' });
    if (!made.ok) throw new Error(JSON.stringify(made));
    // Through the import command in pieces: one call per entry would take minutes.
    for (let from = 0; from < ENTRIES; from += 1000) {
      let csv = 'title,username,password,url,notes,totp,category,tags\n';
      for (let i = from; i < Math.min(ENTRIES, from + 1000); i++) {
        csv += `site${i} account,user${i}@example.org,pw-${i},https://site${i}.example.org/login,,,${i % 3 === 0 ? 'Work' : 'Home'},tag${i % 10}\n`;
      }
      const r = await s.ipc('import_entries', { format: 'generic_csv', content: csv });
      if (!r.ok || r.value.imported !== Math.min(1000, ENTRIES - from)) throw new Error(`import: ${JSON.stringify(r).slice(0, 300)}`);
    }
    const want = (await s.ipc('search_entries', { query: QUERY })).value.map((e) => e.id).sort();
    const { page } = s;
    page.setDefaultTimeout(60000);
    await s.goto();
    await page.locator('.entry-card').first().waitFor();

    // Times of the last keydown and of the last change inside the list, on the page's own clock.
    await page.evaluate(() => {
      window.__qbTimes = { key: 0, change: 0 };
      document.addEventListener('keydown', () => { window.__qbTimes.key = performance.now(); }, true);
      new MutationObserver(() => { window.__qbTimes.change = performance.now(); })
        .observe(document.querySelector('.list-scroll'), { childList: true, subtree: true, characterData: true });
    });
    const search = page.getByPlaceholder('Search...');
    const shown = () => page.evaluate(() => document.querySelectorAll('.list-scroll .entry-card').length);
    const figures = [];
    for (let run = 0; run < RUNS; run++) {
      await search.fill('');
      await until('the full list', async () => (await shown()) > want.length, 60000);
      await search.click();
      await page.keyboard.type(QUERY, { delay: KEY_DELAY_MS });
      await until('the results', async () => (await shown()) === want.length, 60000);
      // Quiet for half a second: nothing later changed the list.
      let last;
      do {
        last = await page.evaluate(() => window.__qbTimes.change);
        await new Promise((r) => setTimeout(r, 500));
      } while (last !== (await page.evaluate(() => window.__qbTimes.change)));
      const t = await page.evaluate(() => window.__qbTimes);
      figures.push(Math.max(0, t.change - t.key));
    }
    const cmd = await page.evaluate(async ({ query, n }) => {
      const times = [];
      for (let i = 0; i < n; i++) {
        const t = performance.now();
        await window.invoke('search_entries', { query });
        times.push(performance.now() - t);
      }
      return times;
    }, { query: QUERY, n: CMD_SAMPLES });
    const p50 = percentile(figures, 0.5);
    const cmdP50 = percentile(cmd, 0.5);
    write([{
      name: NAME, run_name: NAME, run_type: 'iteration', iterations: RUNS, real_time: p50, cpu_time: p50, time_unit: 'ms',
      p99_ms: percentile(figures, 0.99), search_cmd_p50_ms: cmdP50, search_cmd_p99_ms: percentile(cmd, 0.99),
      ratio_to_cmd: cmdP50 > 0 ? p50 / cmdP50 : 0, results: want.length,
      label: `"${QUERY}" typed ${KEY_DELAY_MS} ms a key; the command from the page`,
    }]);
  } finally {
    await s.close();
  }
}

main().catch((e) => {
  console.error(`search_keystroke_bench: ${e.stack ?? e}`);
  write([{ name: NAME, run_name: NAME, run_type: 'iteration', iterations: 0, real_time: 0, cpu_time: 0, time_unit: 'ms',
    error_occurred: true, error_message: String(e.message ?? e) }]);
  process.exitCode = 1;
});
