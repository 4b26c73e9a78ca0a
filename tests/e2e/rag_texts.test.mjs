// The real program adding plain text files through the page's file chooser:
// texts near the text limit go in while the window answers throughout, and a
// text saved as UTF-16 without a byte-order mark is stored as its letters.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { Session, freePort, makeHome } from './driver.mjs';
import { ANSWER_BOUND_MS } from '../page/proc_peaks.mjs';
import { addThroughWindow, peakMib } from './rag_window.mjs';

async function search(s, query) {
  const r = await s.evaluate(`() => window.halvix.invoke('test_rag_search', { query: ${JSON.stringify(query)} })`);
  assert.equal(r.ok, true, r.e);
  return r.v;
}

test('three texts just under the text limit go in together while the window answers', async () => {
  const env = makeHome('rag-texts');
  env.BRIDGE_PORT = String(await freePort());
  const paths = ['alpha', 'bravo', 'charlie'].map((word) => {
    const path = join(env.HOME, `${word}-60MB.txt`);
    const text = Buffer.alloc(60e6, 'The quarterly figures were reviewed again. ');
    // A word of its own at the very end: found only when the text arrived whole.
    const tail = ` closing${word}`;
    text.write(tail, text.length - tail.length);
    writeFileSync(path, text);
    return path;
  });
  const s = await Session.start(env);
  try {
    const { status, slowest } = await addThroughWindow(s, paths);
    console.log(`3 x 60 MB of text: web process peak ${peakMib(s.driver.pid, 'WebKitWebProces').toFixed(0)} MiB, `
      + `program peak ${peakMib(s.driver.pid, 'halvix').toFixed(0)} MiB; slowest script answer ${slowest} ms`);
    assert.equal(status, 'Added 3 files successfully');
    assert.ok(slowest < ANSWER_BOUND_MS, `a script waited ${slowest} ms`);
    for (const word of ['alpha', 'bravo', 'charlie']) {
      const found = await search(s, `closing${word}`);
      assert.ok(found.length > 0 && found.every((t) => t.includes(`closing${word}`)), word);
      assert.ok(found.some((t) => t.endsWith(`closing${word}`)), word);
    }
    await s.waitFor("return document.querySelectorAll('#ragFileList .rag-row').length === 3");
    await s.execute("document.getElementById('ragStatusBox').scrollIntoView()");
    await new Promise((r) => setTimeout(r, 1500));
    await s.screenshot('e2e-rag-texts-near-limit');
  } finally {
    await s.close();
  }
});

test('a UTF-16 text without a byte-order mark is stored as its text; a UTF-32 one is refused', async () => {
  const env = makeHome('rag-texts');
  env.BRIDGE_PORT = String(await freePort());
  const text = 'Renewal signed with Zoë Müller for three years';
  const utf16 = join(env.HOME, 'contract-utf16.txt');
  const utf32 = join(env.HOME, 'contract-utf32.txt');
  writeFileSync(utf16, Buffer.from(text, 'utf16le'));
  writeFileSync(utf32, Buffer.from([...'Lost words'].flatMap((ch) => [ch.charCodeAt(0), 0, 0, 0])));
  const s = await Session.start(env);
  try {
    const { status } = await addThroughWindow(s, [utf16, utf32]);
    assert.equal(status, 'Added 1 of 2 files; contract-utf32.txt: full of NUL bytes, not text');
    assert.deepEqual(await search(s, 'Müller renewal'), [text]);
    await s.waitFor("return document.querySelectorAll('#ragFileList .rag-row').length === 1");
    await s.execute("document.getElementById('ragStatusBox').scrollIntoView()");
    await new Promise((r) => setTimeout(r, 1500));
    await s.screenshot('e2e-rag-texts-utf16');
  } finally {
    await s.close();
  }
});
