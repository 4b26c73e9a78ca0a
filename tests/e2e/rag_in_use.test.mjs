// The knowledge base held by another program (as one that opened it on a
// full disk holds it for its whole run): the real window says so, and opens
// it once it is free.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

import { Session, makeHome } from './driver.mjs';
import { addThroughWindow } from './rag_window.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const IN_USE = 'The knowledge base is in use by another program; it opens here once that program has closed it';

// The sqlite3 shell holding `file` for itself until release().
async function holdStore(file) {
  const shell = spawn('sqlite3', [file], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: shell.stdout });
  const held = new Promise((ok) => lines.on('line', (l) => { if (l === 'held') ok(); }));
  // The program that added the documents may still be ending.
  shell.stdin.write(".timeout 20000\nPRAGMA locking_mode=EXCLUSIVE;\nBEGIN IMMEDIATE;\nCOMMIT;\nSELECT 'held';\n");
  await held;
  return {
    release: () => new Promise((ok) => { shell.once('exit', ok); shell.stdin.end(); }),
  };
}

const status = (s) => s.execute("return document.getElementById('ragStatusBox').textContent");
const rows = (s) => s.execute("return [...document.querySelectorAll('#ragFileList .rag-row-info span:first-child')].map((e) => e.textContent)");
const listText = (s) => s.execute("return document.getElementById('ragFileList').textContent");

test('a knowledge base in use by another program is said to be, and opens at the tab\'s next refresh once free', async () => {
  const env = { ...makeHome('rag-in-use'), BRIDGE_PORT: '0' };
  const doc = join(env.HOME, 'notes.txt');
  writeFileSync(doc, 'Budget notes of the meeting with Acme.');
  const first = await Session.start(env);
  try {
    assert.equal((await addThroughWindow(first, doc)).status, 'Added 1 files successfully');
  } finally {
    await first.close();
  }

  const holder = await holdStore(join(env.XDG_DATA_HOME, 'halvix', 'rag_store', 'kb.sqlite'));
  let released = false;
  const s = await Session.start(env);
  try {
    await s.openRagTab();
    await s.waitFor(`return document.getElementById('ragStatusBox').textContent === ${JSON.stringify(`Error loading RAG status: ${IN_USE}`)}`);
    assert.equal(await listText(s), '', 'no rows and no "No files yet" for a list it could not read');
    await s.execute("document.getElementById('ragFileList').scrollIntoView({ block: 'end' })");
    await sleep(300);
    await s.screenshot('e2e-rag-in-use');

    await holder.release();
    released = true;
    // The tab's next refresh: choosing it again.
    await s.clickOn('#generalTab');
    await s.clickOn('#ragTab');
    await s.waitFor("return document.getElementById('ragStatusBox').textContent.startsWith('RAG: ')");
    assert.match(await status(s), /^RAG: (Enabled|Disabled) \| Documents: 1 \| Chunks: 1 /);
    assert.deepEqual(await rows(s), ['notes.txt']);
    const found = await s.evaluate('() => window.halvix.invoke("test_rag_search", { query: "Acme budget" })');
    assert.deepEqual(found, { ok: true, v: ['Budget notes of the meeting with Acme.'] });
    await s.execute("document.getElementById('ragFileList').scrollIntoView({ block: 'end' })");
    await sleep(300);
    await s.screenshot('e2e-rag-in-use-freed');
  } finally {
    await s.close();
    if (!released) await holder.release();
  }
});
