// The real program indexing a large file: the window keeps answering and the
// progress events reach the page while the work runs, not after it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { Session, freePort, makeHome } from './driver.mjs';

test('a large file is indexed with its progress shown while the window stays live', async () => {
  const env = makeHome('rag-progress');
  env.BRIDGE_PORT = String(await freePort());
  // About 6 MB of prose: some 3,500 chunks, each with a progress event.
  const words = ['meeting', 'budget', 'customer', 'report', 'café', 'Ωmega', '555-123-4567'];
  const parts = [];
  for (let i = 0, size = 0; size < 6_000_000; i++) {
    const w = words[(i * 7919) % words.length];
    parts.push(w);
    size += w.length + 1;
  }
  const file = join(env.HOME, 'large.txt');
  writeFileSync(file, parts.join(' '));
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
