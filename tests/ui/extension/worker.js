// Test-only: takes each message from the test's loopback server (config.json names it and the
// native host), sends it with chrome.runtime.sendNativeMessage and posts the outcome back.
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function relay() {
  const { base, host } = await (await fetch(chrome.runtime.getURL('config.json'))).json();
  for (;;) {
    let job;
    try {
      job = await (await fetch(`${base}/next`)).json();
    } catch {
      await sleep(100);
      continue;
    }
    if (job === null) continue;
    let outcome;
    try {
      outcome = { reply: await chrome.runtime.sendNativeMessage(host, job.message) };
    } catch (e) {
      outcome = { error: String(e?.message ?? e) };
    }
    await fetch(`${base}/result`, { method: 'POST', body: JSON.stringify({ seq: job.seq, ...outcome }) });
  }
}

relay();
