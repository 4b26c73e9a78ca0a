// Reading the documents chosen in the knowledge-base tab: each file is read
// by a worker within limits while the page answers, and its text keeps its
// letters, its table rows and its words broken at line ends.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  HIDDEN_INFLATING, HOSTILE, makeDocx, makeManyPartDocx, makePdf, makeTaggedDocx, makeToUnicodeRangesPdf,
} from './documents.mjs';
import { NATIVE_RAG, openRagTab, ragSearch, rendererPeaks, useBrowser } from './harness.mjs';
import { ANSWER_BOUND_MS, withinBound } from './proc_peaks.mjs';

useBrowser();

// Reading starts a worker that loads a 2 MB script: seconds on a loaded machine.
const READ_WAIT = 60000;

const finished = (text) => text.startsWith('Added') || text.startsWith('Error');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const GIB = 1024 * 1024 * 1024;

// Adds the file made by `c.make` through the file chooser and waits, asking
// the page's thread all along, until it is added or refused. Answers the
// status, the slowest script answer and the reading process's peak memory
// (bytes), which it prints.
async function readThroughPage(t, dir, c) {
  const path = join(dir, c.name);
  writeFileSync(path, await c.make());
  const earlier = new Set(rendererPeaks().keys());
  const h = await openRagTab(t, { rag_add_files_with_content: { value: 1 } });
  await h.chooseFiles([path]);
  let slowest = 0;
  let status;
  const end = Date.now() + READ_WAIT;
  do {
    assert.ok(Date.now() < end, `still reading ${c.name}`);
    const asked = Date.now();
    status = await withinBound(h.page.evaluate(() => document.getElementById('ragStatusBox').textContent), 'the page');
    slowest = Math.max(slowest, Date.now() - asked);
    await sleep(50);
  } while (!finished(status));
  const peak = 1024 * Math.max(...[...rendererPeaks()].filter(([pid]) => !earlier.has(pid)).map(([, kib]) => kib));
  console.log(`${c.name} (${(statSync(path).size / 1e6).toFixed(1)} MB on disk): peak memory of the reading `
    + `process ${(peak / 1024 / 1024).toFixed(0)} MiB; slowest script answer while reading ${slowest} ms`);
  return { h, status, slowest, peak };
}

test('a document past a reading limit is refused with the limit named, and the page answers throughout', async (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'halvix-page-hostile-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  for (const c of [...HOSTILE, ...HIDDEN_INFLATING]) {
    await t.test(c.name, async (t) => {
      const { h, status, slowest, peak } = await readThroughPage(t, dir, c);
      assert.equal(status, `Added 0 of 1 files; ${c.name}: ${c.reason}`);
      assert.ok(slowest < ANSWER_BOUND_MS, `a script waited ${slowest} ms`);
      // Gigabytes are what a small file must not cost; the bound is no target.
      assert.ok(peak < GIB, `the reading process took ${peak} bytes`);
      assert.equal((await h.names()).includes('rag_add_files_with_content'), false, 'nothing to send');
    });
  }
});

test('a document at a reading limit is added, and one past it refused', async (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'halvix-page-bounds-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const FONT_CODES = 2097152;
  const MARKUP_ITEMS = 200000;
  // Three parts of its own beside the empty ones.
  const PARTS = 10000 - 3;
  const cases = [
    { name: 'tounicode-at-limit.pdf', make: () => makeToUnicodeRangesPdf(1, FONT_CODES) },
    { name: 'tounicode-past-limit.pdf', make: () => makeToUnicodeRangesPdf(1, FONT_CODES + 1), reason: 'its fonts map more than 2,097,152 codes' },
    { name: 'elements-at-limit.docx', make: () => makeTaggedDocx(MARKUP_ITEMS) },
    { name: 'elements-past-limit.docx', make: () => makeTaggedDocx(MARKUP_ITEMS + 1), reason: 'its markup has more than 200,000 elements and attributes' },
    { name: 'parts-at-limit.docx', make: () => makeManyPartDocx(PARTS) },
    { name: 'parts-past-limit.docx', make: () => makeManyPartDocx(PARTS + 1), reason: 'more than 10,000 parts' },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const { status } = await readThroughPage(t, dir, c);
      assert.equal(status, c.reason ? `Added 0 of 1 files; ${c.name}: ${c.reason}` : 'Added 1 files successfully');
    });
  }
});

test('a reader that does not answer within 60 s is ended and its file refused', async (t) => {
  const h = await openRagTab(t, { rag_add_files_with_content: { value: 1 } });
  // A reader that never answers, as one stuck in a file would.
  h.reader.body = 'self.onmessage = () => {};';
  // The page sets the reader's time limit as it starts the worker, after
  // fetching the reader's script: the clock may run only once it has.
  const started = h.page.waitForEvent('worker');
  await h.chooseFiles([{ name: 'stuck.pdf', mimeType: 'application/pdf', buffer: makePdf([['Stuck']]) }]);
  await started;
  assert.equal(h.reader.loads, 1);
  await h.untilText('#ragStatusBox', 'Reading files...');
  await h.tick(59000);
  assert.equal(await h.text('#ragStatusBox'), 'Reading files...');
  await h.tick(1000);
  await h.untilText('#ragStatusBox', 'Added 0 of 1 files; stuck.pdf: not read within 60 s');
});

test('a reader whose web process grows past 640 MiB is ended and its file refused', async (t) => {
  const MIB = 1024 * 1024;
  const h = await openRagTab(t, {
    rag_add_files_with_content: { value: 1 },
    // Before the worker starts, then at each check while it reads.
    reader_memory: { seq: [{ value: 300 * MIB }, { value: 800 * MIB }, { value: 940 * MIB }, { value: 941 * MIB }] },
  });
  h.reader.body = 'self.onmessage = () => {};';
  const started = h.page.waitForEvent('worker');
  await h.chooseFiles([{ name: 'grows.pdf', mimeType: 'application/pdf', buffer: makePdf([['Grows']]) }]);
  await started;
  await h.untilText('#ragStatusBox', 'Reading files...');
  // A check every 200 ms; 640 MiB of growth is still within the limit.
  for (const check of [2, 3]) {
    await h.tick(200);
    await h.untilCall('reader_memory', check);
    assert.equal(await h.text('#ragStatusBox'), 'Reading files...');
  }
  await h.tick(200);
  await h.untilText('#ragStatusBox', 'Added 0 of 1 files; grows.pdf: takes more than 640 MiB of memory to read');
  await h.tick(1000);
  assert.equal((await h.names()).filter((n) => n === 'reader_memory').length, 4, 'no check once the reader has ended');
});

const utf16be = (text) => Buffer.from(text, 'utf16le').swap16();

test('a text file keeps its letters: UTF-8 when valid, UTF-16 without a mark, else Windows-1252', async (t) => {
  const h = await openRagTab(t, NATIVE_RAG);
  const cases = [
    { name: 'latin1.txt', bytes: Buffer.from('Café résumé, Möbius strip. Naïve façade, 20°C', 'latin1'), text: 'Café résumé, Möbius strip. Naïve façade, 20°C' },
    // Bytes that Latin-1 leaves to control codes: quotes, the euro sign, a dash.
    { name: 'cp1252.txt', bytes: Buffer.from([0x93, 0x50, 0x72, 0x69, 0x63, 0x65, 0x94, 0x20, 0x80, 0x35, 0x20, 0x96, 0x20, 0x6f, 0x6b]), text: '“Price” €5 – ok' },
    { name: 'utf8.txt', bytes: Buffer.from('Crème brûlée 北京'), text: 'Crème brûlée 北京' },
    // One bad sequence: the whole file is not UTF-8.
    { name: 'mixed.txt', bytes: Buffer.concat([Buffer.from('Mixed fiancé '), Buffer.from([0xe9])]), text: 'Mixed fiancÃ© é' },
    // Saved without a byte-order mark, as some editors do: read as UTF-8,
    // every other byte would be a NUL.
    { name: 'utf16le.txt', bytes: Buffer.from('Renewal terms agreed with Zoë, 3 years', 'utf16le'), text: 'Renewal terms agreed with Zoë, 3 years' },
    { name: 'utf16be.txt', bytes: utf16be('Invoice overdue since März'), text: 'Invoice overdue since März' },
  ];
  await h.chooseFiles([
    ...cases.map((c) => ({ name: c.name, mimeType: 'text/plain', buffer: c.bytes })),
    // UTF-32 is no encoding the reader knows: three NULs to each letter.
    { name: 'utf32.txt', mimeType: 'text/plain', buffer: Buffer.from([...'Lost words'].flatMap((ch) => [ch.charCodeAt(0), 0, 0, 0])) },
  ]);
  await h.untilText('#ragStatusBox', `Added ${cases.length} of ${cases.length + 1} files; utf32.txt: full of NUL bytes, not text`, READ_WAIT);
  for (const c of cases) {
    assert.deepEqual(await ragSearch(h, c.text.split(' ')[0]), [c.text], c.name);
  }
});

test('a DOCX table row is one line with its cells separated by tabs', async (t) => {
  const h = await openRagTab(t, NATIVE_RAG);
  const docx = await makeDocx([
    'Office costs',
    { table: [['Item', 'Cost'], ['Laptop', '1200 EUR'], ['Desk\nwith drawers', '300 EUR']] },
    'Approved by finance',
  ]);
  await h.chooseFiles([{ name: 'costs.docx', mimeType: 'application/octet-stream', buffer: docx }]);
  await h.untilText('#ragStatusBox', 'Added 1 files successfully', READ_WAIT);
  assert.deepEqual(await ragSearch(h, 'laptop'),
    ['Office costs\n\nItem\tCost\nLaptop\t1200 EUR\nDesk with drawers\t300 EUR\n\nApproved by finance\n\n']);
});

test('a word hyphenated at a line end of a PDF is found whole', async (t) => {
  const h = await openRagTab(t, NATIVE_RAG);
  const pdf = makePdf([['The quarterly re-', 'port was approved by the', 'well-known board in 2020-', '2021.']]);
  await h.chooseFiles([{ name: 'minutes.pdf', mimeType: 'application/pdf', buffer: pdf }]);
  await h.untilText('#ragStatusBox', 'Added 1 files successfully', READ_WAIT);
  // Digits on either side are no broken word.
  const text = 'The quarterly report was approved by the\nwell-known board in 2020-\n2021.';
  assert.deepEqual(await ragSearch(h, 'report'), [text]);
  assert.deepEqual(await ragSearch(h, 're-'), []);
});
