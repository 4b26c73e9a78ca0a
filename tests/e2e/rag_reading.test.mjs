// The real program reading documents as a user adds them through the page's
// file chooser: each hostile file is refused with its limit named while the
// window answers, the web process's peak memory printed and under 1 GiB; a
// real 100-page PDF made by groff and Ghostscript is added with its broken
// words joined.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { Session, freePort, makeHome } from './driver.mjs';
import { HOSTILE } from '../page/documents.mjs';
import { ANSWER_BOUND_MS } from '../page/proc_peaks.mjs';
import { addThroughWindow, peakMib } from './rag_window.mjs';

// Paragraphs of long words, justified and hyphenated by groff: about 100 pages.
function makeGroffPdf(dir) {
  const words = ('the knowledge base keeps every document that the organisation considers important including '
    + 'quarterly reports administrative correspondence international agreements infrastructure documentation '
    + 'and representative questionnaires which are distributed electronically throughout departments '
    + 'responsible for procurement accountability characterisation telecommunications interoperability').split(' ');
  let seed = 7;
  const next = () => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed / 2147483648; };
  let source = '.TH REPORT 7\n.SH SUMMARY\n';
  for (let p = 0; p < 775; p++) {
    source += `.PP\n${Array.from({ length: 60 }, () => words[Math.floor(next() * words.length)]).join(' ')}.\n`;
  }
  const ps = execFileSync('groff', ['-man', '-Tps'], { input: source, maxBuffer: 64 << 20 });
  const path = join(dir, 'report-100-pages.pdf');
  execFileSync('ps2pdf', ['-', path], { input: ps });
  return path;
}

for (const c of HOSTILE) {
  test(`${c.name} is refused with its limit named while the window answers`, async () => {
    const env = makeHome('rag-reading');
    env.BRIDGE_PORT = String(await freePort());
    const path = join(env.HOME, c.name);
    writeFileSync(path, await c.make());
    const s = await Session.start(env);
    try {
      const { status, slowest } = await addThroughWindow(s, path);
      const peak = peakMib(s.driver.pid, 'WebKitWebProces');
      console.log(`${c.name} (${(statSync(path).size / 1e6).toFixed(1)} MB on disk): web process peak `
        + `${peak.toFixed(0)} MiB; slowest script answer while reading ${slowest} ms`);
      assert.equal(status, `Added 0 of 1 files; ${c.name}: ${c.reason}`);
      assert.ok(slowest < ANSWER_BOUND_MS, `a script waited ${slowest} ms`);
      // Gigabytes are what a small file must not cost; the bound is no target.
      assert.ok(peak < 1024, `the web process took ${peak.toFixed(0)} MiB`);
      await s.execute("document.getElementById('ragStatusBox').scrollIntoView()");
      await new Promise((r) => setTimeout(r, 1500));
      await s.screenshot(`e2e-rag-refused-${c.name}`);
    } finally {
      await s.close();
    }
  });
}

test('a real 100-page PDF is added with its line-end hyphenations joined', async () => {
  const env = makeHome('rag-reading');
  env.BRIDGE_PORT = String(await freePort());
  const path = makeGroffPdf(env.HOME);
  const s = await Session.start(env);
  try {
    const { status } = await addThroughWindow(s, path);
    console.log(`report-100-pages.pdf: web process peak ${peakMib(s.driver.pid, 'WebKitWebProces').toFixed(0)} MiB`);
    assert.equal(status, 'Added 1 files successfully');
    const r = await s.evaluate("() => window.halvix.invoke('test_rag_search', { query: 'telecommunications' })");
    assert.equal(r.ok, true, r.e);
    assert.equal(r.v.length, 5);
    for (const text of r.v) assert.doesNotMatch(text, /\p{L}-\n\p{L}/u);
    await s.waitFor("return document.querySelectorAll('#ragFileList .rag-row').length === 1");
    await s.execute("document.getElementById('ragFileList').scrollIntoView()");
    await new Promise((r) => setTimeout(r, 1500));
    await s.screenshot('e2e-rag-added-report-100-pages');
  } finally {
    await s.close();
  }
});
