// The real program on a full disk: a small tmpfs in a mount namespace of the
// program's own (nothing outside it changes) stands over one of its folders
// and is filled. What cannot be written is told, by name and with its cause.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Session, binary, makeHome, until } from './driver.mjs';
import { recordAndStop } from './recording.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Private mounts need root (or CAP_SYS_ADMIN): elsewhere the tests skip.
function privateMountsWork() {
  const dir = mkdtempSync(join(tmpdir(), 'halvix-mount-probe-'));
  try {
    const probe = spawnSync('unshare', ['-m', 'sh', '-c', `mount -t tmpfs -o size=1m probe '${dir}'`], { timeout: 10000 });
    return probe.status === 0;
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}
const skip = privateMountsWork() ? false : 'a private mount namespace (unshare -m, mount) is not available here';

// A wrapper that runs the real program with a tmpfs of `sizeMib` over
// `folder`, its standard error kept in a file (errors()). The tmpfs is
// filled up to `leaveKib` free when the test calls fill(), or before the
// program starts with `fillAtStart`.
function fullDiskProgram(home, folder, { sizeMib, leaveKib = 0, fillAtStart = false }) {
  mkdirSync(folder, { recursive: true });
  const asked = join(home, 'fill-now');
  const filled = join(home, 'filled');
  const errors = join(home, 'stderr.txt');
  const inner = join(home, 'full-disk.sh');
  // The filler waits for the test at most 5 minutes, so it never outlives it.
  const waitThenFill = `( i=0; while [ ! -e '${asked}' ] && [ $i -lt 3000 ]; do sleep 0.1; i=$((i + 1)); done
  [ -e '${asked}' ] && fill ) &`;
  writeFileSync(inner, `mount -t tmpfs -o size=${sizeMib}m halvix-full '${folder}' || exit 97
fill() {
  avail=$(df -k --output=avail '${folder}' | tail -n 1)
  dd if=/dev/zero of='${folder}/filler' bs=1k count=$((avail - ${leaveKib})) 2>/dev/null
  touch '${filled}'
}
${fillAtStart ? 'fill' : waitThenFill}
exec '${binary}' "$@" 2>>'${errors}'
`);
  const wrapper = join(home, 'halvix-full-disk');
  writeFileSync(wrapper, `#!/bin/sh\nexec unshare -m sh '${inner}' "$@"\n`);
  chmodSync(wrapper, 0o755);
  return {
    wrapper,
    async fill() {
      writeFileSync(asked, '');
      await until(() => existsSync(filled), 'the disk to be filled');
    },
    errors: () => (existsSync(errors) ? readFileSync(errors, 'utf8') : ''),
  };
}

// About `bytes` of prose of varied words, so that its index grows with it.
function prose(bytes) {
  const words = ['budget', 'meeting', 'customer', 'renewal', 'quarterly', 'figures', 'launch', 'hiring', 'support'];
  const parts = [];
  for (let i = 0, size = 0; size < bytes; i++) {
    const w = `${words[(i * 7919) % words.length]}${i % 1000}`;
    parts.push(w);
    size += w.length + 1;
  }
  return parts.join(' ');
}

test('documents that cannot be stored on a full disk are named, each with its reason', { skip }, async () => {
  const env = makeHome('full-disk-documents');
  const disk = fullDiskProgram(env.HOME, join(env.XDG_DATA_HOME, 'halvix'), { sizeMib: 16, leaveKib: 1024 });
  const docs = join(env.HOME, 'docs');
  mkdirSync(docs);
  const files = { 'small.txt': 'Notes of the budget meeting with Acme.', 'report.txt': prose(4e6), 'notes.txt': prose(4e6) };
  const paths = Object.entries(files).map(([name, text]) => {
    writeFileSync(join(docs, name), text);
    return join(docs, name);
  });
  const s = await Session.start(env, { program: disk.wrapper });
  try {
    await s.openRagTab();
    await s.waitFor("return document.getElementById('ragStatusBox').textContent.startsWith('RAG: ')");
    await disk.fill();
    await s.typeInto('#ragFilePicker', paths.join('\n'));
    const status = await s.waitFor(`const t = document.getElementById('ragStatusBox').textContent;
      return t.startsWith('Added') || t.startsWith('Error') ? t : null;`, { timeoutMs: 180000 });
    assert.equal(status, 'Added 1 of 3 files; report.txt: database or disk is full; notes.txt: database or disk is full');
    const listed = await s.execute("return [...document.querySelectorAll('#ragFileList .rag-row-info span:first-child')].map((e) => e.textContent);");
    assert.deepEqual(listed, ['small.txt']);
    // The addition has ended: its progress line has gone.
    assert.equal(await s.execute("return getComputedStyle(document.getElementById('ragIndexingProgressBarContainer')).display;"), 'none');
    const found = await s.evaluate('() => window.halvix.invoke("test_rag_search", { query: "budget meeting Acme" })');
    assert.deepEqual(found, { ok: true, v: [files['small.txt']] });
    await s.execute("document.getElementById('ragStatusBox').scrollIntoView({ block: 'center' });");
    // The first photograph may hold the frame before the last change.
    for (let i = 0; i < 2; i++) {
      await sleep(300);
      await s.screenshot('e2e-full-disk-documents');
    }
  } finally {
    await s.close();
  }
});

test('a debug copy that cannot be written on a full disk is told once per recording', { skip }, async () => {
  const env = makeHome('full-disk-transcript');
  const folder = join(env.HOME, 'Documents', 'halvix');
  const disk = fullDiskProgram(env.HOME, folder, { sizeMib: 1, fillAtStart: true });
  const told = `The transcript's debug copy is not being updated: ${folder}/transcript_debug.txt: No space left on device`;
  const lines = () => disk.errors().split('\n').filter((l) => l === `⚠️ ${told}`).length;
  const s = await Session.start(env, { program: disk.wrapper });
  try {
    await s.waitFor("return document.readyState === 'complete'");
    for (const round of [1, 2]) {
      await recordAndStop(s, env.HOME, { mic: 'Please send the notes of the quarterly review to everyone after the call, and book the room for Friday.' });
      // Once the stop has finished the transcript, the note is the notice alone.
      await s.waitFor(`const n = document.getElementById('transcriptionNote');
        return !n.hidden && n.textContent === ${JSON.stringify(told)};`, { timeoutMs: 60000 });
      assert.equal(lines(), round, disk.errors());
      if (round === 1) {
        await sleep(300);
        await s.screenshot('e2e-full-disk-transcript-note');
      }
    }
    // Several segments were written, or tried, in each recording.
    const transcript = await s.evaluate('() => window.halvix.invoke("get_transcript")');
    assert.ok((transcript.v.match(/\[MIC\]/g) ?? []).length >= 2, JSON.stringify(transcript));
  } finally {
    await s.close();
  }
});
