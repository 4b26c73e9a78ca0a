// The real program indexing a large file: the window keeps answering and the
// progress events reach the page while the work runs, not after it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { Session, freePort, makeHome } from './driver.mjs';

// A text file of about `bytes` bytes of the words, the i-th chosen by pick(i).
function writeProse(home, words, bytes, pick) {
  const parts = [];
  for (let i = 0, size = 0; size < bytes; i++) {
    const w = words[pick(i) % words.length];
    parts.push(w);
    size += w.length + 1;
  }
  const file = join(home, 'large.txt');
  writeFileSync(file, parts.join(' '));
  return file;
}

test('a large file is indexed with its progress shown while the window stays live', async () => {
  const env = makeHome('rag-progress');
  env.BRIDGE_PORT = String(await freePort());
  // About 6 MB of prose: some 3,500 chunks, each with a progress event.
  const file = writeProse(env.HOME, ['meeting', 'budget', 'customer', 'report', 'café', 'Ωmega', '555-123-4567'],
    6_000_000, (i) => i * 7919);
  const s = await Session.start(env);
  try {
    await s.waitFor("return document.readyState === 'complete'");
    const r = await s.evaluate(`async () => {
      const log = [];
      let last = null;
      let firstProgress;
      const progressed = new Promise((r) => { firstProgress = r; });
      await window.halvix.listen('rag-indexing-progress', (e) => {
        if (log.at(-1) !== 'progress') log.push('progress');
        last = e.payload;
        firstProgress();
      });
      const adding = window.halvix.invoke('rag_add_files', { paths: [${JSON.stringify(file)}] })
        .then((n) => { log.push('answer'); return n; });
      // Once progress shows, another command: answered before indexing ends.
      await progressed;
      await window.halvix.invoke('get_rag_enabled');
      log.push('other command');
      const added = await adding;
      await new Promise((r) => setTimeout(r, 200));
      return { added, log, last };
    }`);
    assert.equal(r.ok, true, r.e);
    assert.equal(r.v.added, 1);
    const order = JSON.stringify(r.v.log);
    assert.ok(r.v.log.indexOf('progress') >= 0 && r.v.log.indexOf('progress') < r.v.log.indexOf('answer'), order);
    assert.ok(r.v.log.indexOf('other command') < r.v.log.indexOf('answer'), order);
    assert.ok(r.v.last.total > 3000, JSON.stringify(r.v.last));
    assert.equal(r.v.last.current, r.v.last.total);
    assert.equal(r.v.last.file, 'large.txt');
    const found = await s.evaluate('() => window.halvix.invoke("test_rag_search", { query: "call 555 123 4567" })');
    assert.equal(found.ok, true, found.e);
    assert.ok(found.v.length > 0 && found.v.every((t) => t.includes('555-123-4567')), JSON.stringify(found));
  } finally {
    await s.close();
    // The web process may still be writing its shader cache as it ends:
    // what it leaves is not worth failing the test over.
    try { rmSync(env.HOME, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 }); } catch { /* best effort */ }
  }
});

test('while a large file goes in through the page, its progress shows and the tab answers at once', async () => {
  const env = makeHome('rag-progress-page');
  env.BRIDGE_PORT = String(await freePort());
  // About 30 MB of prose in one text file: some 17,000 chunks.
  const file = writeProse(env.HOME, ['meeting', 'budget', 'customer', 'report', 'café', 'Ωmega', 'quarterly', 'figures'],
    30_000_000, (i) => i * 7919 + (i >> 5));
  const s = await Session.start(env);
  try {
    await s.openRagTab();
    await s.typeInto('#ragFilePicker', file);
    await s.waitFor(`return document.getElementById('ragIndexingProgressBarContainer').style.display === 'block'
      && document.getElementById('ragStatusBox').textContent === 'Adding files to RAG...'`, { timeoutMs: 120000 });
    // What opening the tab asks, timed inside the page, while the addition runs.
    const r = await s.evaluate(`async () => {
      const took = {};
      for (const [name, args] of [['rag_status', {}], ['rag_list_files', {}], ['test_rag_search', { query: 'budget' }]]) {
        const start = performance.now();
        await window.halvix.invoke(name, args);
        took[name] = performance.now() - start;
      }
      const status = document.getElementById('ragStatusBox').textContent;
      const progress = document.getElementById('ragIndexingProgressText').textContent;
      await new Promise((r) => setTimeout(r, 400));
      return { took, status, progress, later: document.getElementById('ragIndexingProgressText').textContent };
    }`);
    assert.equal(r.ok, true, r.e);
    assert.equal(r.v.status, 'Adding files to RAG...', JSON.stringify(r.v));
    for (const [name, ms] of Object.entries(r.v.took)) assert.ok(ms < 100, `${name} took ${ms} ms`);
    assert.match(r.v.progress, /^Indexing\.\.\. \d+\/\d+ \(\d+%\)$/);
    // The bar moves while the addition runs, not only at its end.
    assert.notEqual(r.v.later, r.v.progress, JSON.stringify(r.v));
    await new Promise((resolve) => setTimeout(resolve, 300));
    await s.screenshot('e2e-rag-progress-page');
    const status = await s.waitFor(`const t = document.getElementById('ragStatusBox').textContent;
      return t.startsWith('Added') || t.startsWith('Error') ? t : null;`, { timeoutMs: 180000 });
    assert.equal(status, 'Added 1 files successfully');
    // The last progress came at 100%; the addition has ended, so the line has gone.
    const last = await s.evaluate(`async () => [document.getElementById('ragIndexingProgressText').textContent,
      getComputedStyle(document.getElementById('ragIndexingProgressBarContainer')).display]`);
    assert.match(last.v[0], /^Indexing\.\.\. (\d+)\/\1 \(100%\)$/);
    assert.equal(last.v[1], 'none');
  } finally {
    await s.close();
    try { rmSync(env.HOME, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 }); } catch { /* best effort */ }
  }
});
