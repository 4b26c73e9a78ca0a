// The knowledge-base tab: adding files, the list, removing, the status line
// and the indexing progress.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, truncateSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { makeDocx, makePdf } from './documents.mjs';
import { NATIVE_RAG, openRagTab, ragSearch, useBrowser } from './harness.mjs';

// An addition that reads a document first fetches and starts the readers'
// 2 MB module, which takes seconds on a loaded machine.
const READ_WAIT = 30000;

useBrowser();

const DOCS = [
  { id: 7, title: 'notes.md', path: 'notes.md', size: 1536 },
  { id: 3, title: '', path: 'C:\\Users\\me\\pricing.txt', size: 100 },
  { id: 1, title: '', path: '/home/me/plan.csv', size: 0 },
];
const status = (over = {}) => ({ value: { rag_enabled: true, doc_count: 3, chunk_count: 0, last_indexed: 'Not implemented yet', ...over } });

const rows = (h) => h.page.$$eval('#ragFileList .rag-row', (rs) => rs.map((r) => [
  r.querySelector('.rag-row-info span').textContent,
  r.querySelector('.rag-size').textContent,
  r.querySelector('.rag-remove-btn').dataset.id]));

test('the status line and the list follow the native answers', async (t) => {
  const h = await openRagTab(t, { rag_status: status(), rag_list_files: { value: DOCS } });
  assert.equal(await h.page.textContent('#ragStatusBox'), 'RAG: Enabled | Documents: 3 | Chunks: 0 | Last indexed: Not implemented yet');
  assert.equal(await h.page.isChecked('#ragToggle'), true, 'the switch follows rag_status');
  assert.deepEqual(await rows(h), [['notes.md', '1.5 KB', '7'], ['pricing.txt', '0.1 KB', '3'], ['plan.csv', '0.0 KB', '1']]);

  await h.setAnswer('rag_status', { value: { rag_enabled: false, doc_count: 0, chunk_count: 0, last_indexed: 'RAG not initialized' } });
  await h.setAnswer('rag_list_files', { value: [] });
  await h.page.click('#generalTab');
  await h.page.click('#ragTab');
  await h.untilText('#ragFileList', 'No files yet. Click "Add Files".');
  assert.equal(await h.page.textContent('#ragStatusBox'), 'RAG: Disabled | Documents: 0 | Chunks: 0 | Last indexed: RAG not initialized');

  await h.setAnswer('rag_status', { reject: 'RAG manager not initialized' });
  await h.page.click('#ragTab');
  await h.untilText('#ragStatusBox', 'Error loading RAG status: RAG manager not initialized');
  assert.equal(await h.page.textContent('#ragFileList'), '', 'no "No files yet" for a list not read');

  // A list that cannot be read shows neither the rows of before nor an empty knowledge base.
  const inUse = 'The knowledge base is in use by another program; it opens here once that program has closed it';
  await h.setAnswer('rag_status', status());
  await h.setAnswer('rag_list_files', { value: DOCS });
  await h.page.click('#ragTab');
  await h.untilText('#ragStatusBox', 'RAG: Enabled | Documents: 3 | Chunks: 0 | Last indexed: Not implemented yet');
  assert.equal((await rows(h)).length, 3);
  await h.setAnswer('rag_list_files', { reject: inUse });
  await h.page.click('#ragTab');
  await h.untilText('#ragStatusBox', `Error loading RAG status: ${inUse}`);
  assert.equal(await h.page.textContent('#ragFileList'), '');
});

test('the switch saves with the others and rewrites the short status line', async (t) => {
  const h = await openRagTab(t, { rag_status: status({ rag_enabled: false }) });
  await h.page.check('#ragToggle');
  await h.untilText('#ragStatusBox', 'RAG: Enabled | Documents: 3 | Chunks: 0');
  await h.clearCalls();
  await h.tick(500);
  await h.untilCall('save_rag_enabled');
  assert.deepEqual((await h.calls()).find((c) => c.name === 'save_rag_enabled').args, { enabled: true });
});

test('adding files sends text files whole and documents as their text, in one call', async (t) => {
  const h = await openRagTab(t, { rag_add_files_with_content: { seq: [{ value: 3 }, { value: 1 }] } });
  await h.clearCalls();
  const chooser = h.page.waitForEvent('filechooser');
  await h.page.click('#ragAddFilesBtn');
  const files = [
    { name: 'a.txt', mimeType: 'text/plain', buffer: Buffer.from('plain ascii\nline two') },
    { name: 'b.md', mimeType: 'text/markdown', buffer: Buffer.concat([Buffer.from([0xff, 0xfe]), Buffer.from('naïve ünïcode', 'utf16le')]) },
    { name: 'C.PDF', mimeType: 'application/pdf', buffer: makePdf([['Quarterly budget review', 'Customer churn (low)'], ['Second page']]) },
  ];
  const fc = await chooser;
  assert.equal(fc.isMultiple(), true);
  await fc.setFiles(files);
  await h.untilText('#ragStatusBox', 'Added 3 files successfully', READ_WAIT);
  // Reading a file also asks what the web process holds.
  const calls = (await h.calls()).filter((c) => c.name !== 'reader_memory');
  assert.deepEqual(calls.map((c) => c.name), ['rag_add_files_with_content', 'rag_status', 'rag_list_files']);
  assert.deepEqual(calls[0].args, { files: [
    { name: 'a.txt', content: 'plain ascii\nline two' },
    { name: 'b.md', content: 'naïve ünïcode' },
    { name: 'C.PDF', content: 'Quarterly budget review\nCustomer churn (low)\n\nSecond page' },
  ], reportFailures: true });
  assert.equal(await h.page.$eval('#ragFilePicker', (e) => e.files.length), 0, 'the selection is cleared');

  // The same file chosen again is added again; the count is what was stored.
  const again = h.page.waitForEvent('filechooser');
  await h.page.click('#ragAddFilesBtn');
  await (await again).setFiles([files[0]]);
  await h.untilText('#ragStatusBox', 'Added 1 files successfully', READ_WAIT);
  assert.equal((await h.names()).filter((n) => n === 'rag_add_files_with_content').length, 2);
});

test('a PDF and a DOCX are stored as their text', async (t) => {
  const h = await openRagTab(t, NATIVE_RAG);
  // The reader is a script of its own, fetched when first needed: inlined, its
  // 2 MB held up every start-up of the page.
  assert.equal(h.reader.loads, 0, 'the reader is not loaded with the page');
  await h.chooseFiles([
    { name: 'report.pdf', mimeType: 'application/pdf', buffer: makePdf([['Quarterly budget review', 'Marketing spend rose'], ['Customer churn fell']]) },
    { name: 'notes.docx', mimeType: 'application/vnd.openxmlformats-officedocument.wordprocessingml.document',
      buffer: await makeDocx(['Meeting with Acme Corporation', 'Renewal signed for three years']) },
  ]);
  await h.untilText('#ragStatusBox', 'Added 2 files successfully', READ_WAIT);
  assert.deepEqual((await rows(h)).map((r) => r[0]).sort(), ['notes.docx', 'report.pdf']);
  assert.deepEqual(await ragSearch(h, 'budget churn'), ['Quarterly budget review\nMarketing spend rose\n\nCustomer churn fell']);
  assert.deepEqual(await ragSearch(h, 'renewal'), ['Meeting with Acme Corporation\n\nRenewal signed for three years\n\n']);
  // Nothing of either file's syntax reached the store.
  for (const word of ['endobj', 'stream', 'Helvetica', 'document.xml', 'Content_Types']) {
    assert.deepEqual(await ragSearch(h, word), [], word);
  }
  assert.equal(h.reader.loads, 1, 'the reader is fetched once, for both files');
  await h.screenshot('rag-documents-added');
});

test('a document whose text cannot be had is refused by name and not stored', async (t) => {
  const h = await openRagTab(t, NATIVE_RAG);
  const good = makePdf([['Confidential pricing sheet']]);
  const pdf = (name, buffer) => ({ name, mimeType: 'application/pdf', buffer });
  await h.chooseFiles([
    pdf('secret.pdf', makePdf([['Confidential pricing sheet']], { userPassword: 'secret' })),
    pdf('broken.pdf', Buffer.concat([Buffer.from('%PDF-1.4\n'), Buffer.alloc(300, 0x9c)])),
  ]);
  await h.untilText('#ragStatusBox', 'Added 0 of 2 files; secret.pdf: protected by a password; '
    + 'broken.pdf: damaged or not a PDF', READ_WAIT);
  assert.equal((await h.names()).includes('rag_add_files_with_content'), false, 'nothing to send');
  await h.untilText('#ragFileList', 'No files yet. Click "Add Files".');

  await h.chooseFiles([
    pdf('scan.pdf', makePdf([null, null])),
    pdf('cut.pdf', good.subarray(0, 30)),
    { name: 'old.docx', mimeType: 'application/octet-stream', buffer: Buffer.from('d0cf11e0a1b11ae1000000000000000000000000', 'hex') },
    { name: 'ok.txt', mimeType: 'text/plain', buffer: Buffer.from('confidential notes') },
  ]);
  await h.untilText('#ragStatusBox', 'Added 1 of 4 files; scan.pdf: no text found; '
    + 'cut.pdf: damaged or not a PDF; old.docx: damaged, encrypted or not a DOCX document', READ_WAIT);
  assert.deepEqual((await rows(h)).map((r) => r[0]), ['ok.txt']);
  assert.deepEqual(await ragSearch(h, 'confidential pricing'), ['confidential notes']);
  await h.screenshot('rag-documents-refused');
});

test('a file over 256 MiB is refused before it reaches a reader', async (t) => {
  const h = await openRagTab(t, { rag_add_files_with_content: { value: 1 } });
  const dir = mkdtempSync(join(tmpdir(), 'halvix-page-big-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  // Sparse: no disk space taken; the browser is handed the path.
  const big = join(dir, 'big.pdf');
  const at = join(dir, 'limit.txt');
  writeFileSync(big, '');
  truncateSync(big, 256 * 1024 * 1024 + 1);
  writeFileSync(at, 'small');
  await h.page.evaluate(() => {
    window.__read = [];
    const post = Worker.prototype.postMessage;
    Worker.prototype.postMessage = function (message, ...rest) {
      window.__read.push(message?.file?.name);
      return post.call(this, message, ...rest);
    };
  });
  await h.chooseFiles([big, at]);
  await h.untilText('#ragStatusBox', 'Added 1 of 2 files; big.pdf: larger than the limit of 256 MiB', READ_WAIT);
  assert.deepEqual((await h.calls()).find((c) => c.name === 'rag_add_files_with_content').args,
    { files: [{ name: 'limit.txt', content: 'small' }], reportFailures: true });
  assert.deepEqual(await h.page.evaluate(() => window.__read), ['limit.txt']);
});

test('a rejected addition reports and keeps the selection', async (t) => {
  const h = await openRagTab(t, { rag_add_files_with_content: { reject: 'RAG manager not initialized' } });
  const chooser = h.page.waitForEvent('filechooser');
  await h.page.click('#ragAddFilesBtn');
  await (await chooser).setFiles([{ name: 'x.txt', mimeType: 'text/plain', buffer: Buffer.from('x') }]);
  await h.untilText('#ragStatusBox', 'Error adding files: RAG manager not initialized');
  assert.equal(await h.page.$eval('#ragFilePicker', (e) => e.files.length), 1);
  assert.ok(h.console.some((m) => m.type === 'error' && m.text.startsWith('Error adding files:')));
});

test('one Remove button deletes its document and refreshes; a failed delete changes nothing', async (t) => {
  const h = await openRagTab(t, { rag_status: status(), rag_list_files: { value: DOCS } });
  await h.clearCalls();
  await h.setAnswer('rag_list_files', { value: DOCS.slice(1) });
  await h.page.click('.rag-remove-btn[data-id="7"]');
  await h.until(async () => (await rows(h)).length === 2, 'the refreshed list');
  const calls = await h.calls();
  assert.deepEqual(calls.map((c) => c.name), ['rag_delete_file', 'rag_status', 'rag_list_files']);
  assert.deepEqual(calls[0].args, { id: 7 });

  await h.clearCalls();
  await h.setAnswer('rag_delete_file', { reject: 'database is locked' });
  await h.page.click('.rag-remove-btn[data-id="3"]');
  await h.untilCall('rag_delete_file');
  await h.tick(50);
  assert.deepEqual(await h.names(), ['rag_delete_file'], 'no refresh after a failed delete');
  assert.equal((await rows(h)).length, 2);
});

test('remove all asks first, deletes one at a time in list order, then refreshes', async (t) => {
  const h = await openRagTab(t, { rag_status: status(), rag_list_files: { value: DOCS }, rag_delete_file: { held: true } });
  const p = h.page;
  await p.click('#ragRemoveAllBtn');
  assert.equal(await h.display('#removeAllConfirmModal'), 'flex');
  await p.mouse.click(5, 5); // the backdrop does nothing
  assert.equal(await h.display('#removeAllConfirmModal'), 'flex');
  await h.clearCalls();
  await p.click('#removeAllCancelBtn');
  assert.equal(await h.display('#removeAllConfirmModal'), 'none');
  assert.deepEqual(await h.names(), [], 'Cancel removes nothing');

  await p.click('#ragRemoveAllBtn');
  await p.click('#removeAllConfirmBtn');
  assert.equal(await h.display('#removeAllConfirmModal'), 'none');
  await h.untilCall('rag_delete_file');
  assert.equal(await p.textContent('#ragStatusBox'), 'Removing all files...');
  for (const id of [7, 3, 1]) {
    await h.untilCall('rag_delete_file', [7, 3, 1].indexOf(id) + 1);
    const deletes = (await h.calls()).filter((c) => c.name === 'rag_delete_file');
    assert.deepEqual(deletes.at(-1).args, { id }, 'in list order');
    assert.equal(deletes.length, [7, 3, 1].indexOf(id) + 1, 'never two at once');
    if (id === 1) await h.setAnswer('rag_list_files', { value: [] });
    await h.settle('rag_delete_file', { value: null });
  }
  await h.untilText('#ragStatusBox', 'Removed 3 files successfully.');
  assert.deepEqual((await h.names()).slice(-2), ['rag_status', 'rag_list_files']);
  await h.untilText('#ragFileList', 'No files yet. Click "Add Files".');

  // Nothing listed: nothing to remove.
  await p.click('#ragRemoveAllBtn');
  await p.click('#removeAllConfirmBtn');
  await h.untilText('#ragStatusBox', 'No files to remove.');
});

test('the first failed delete ends remove all', async (t) => {
  const h = await openRagTab(t, { rag_status: status(), rag_list_files: { value: DOCS },
    rag_delete_file: { seq: [{ value: null }, { reject: 'disk I/O error' }, { value: null }] } });
  await h.clearCalls();
  await h.page.click('#ragRemoveAllBtn');
  await h.page.click('#removeAllConfirmBtn');
  await h.untilText('#ragStatusBox', 'Error removing files: disk I/O error');
  assert.deepEqual(await h.names(), ['rag_list_files', 'rag_delete_file', 'rag_delete_file']);
});

test('build and reindex report in the status box', async (t) => {
  const h = await openRagTab(t, { rag_status: status(), rag_list_files: { value: DOCS }, rag_build_index: { held: true } });
  const p = h.page;
  await p.click('#ragBuildIndexBtn');
  assert.equal(await p.textContent('#ragStatusBox'), 'Indexing… (extract → chunk → embed → upsert)');
  await h.clearCalls();
  await h.setAnswer('rag_list_files', { value: DOCS.slice(0, 1) });
  await h.settle('rag_build_index', { value: null });
  await h.until(async () => (await rows(h)).length === 1, 'the rebuilt list');
  assert.equal(await p.textContent('#ragStatusBox'), 'Indexing completed.');
  assert.deepEqual(await h.names(), ['rag_list_files'], 'the status and switch are left alone');

  const cases = [
    { button: '#ragBuildIndexBtn', cmd: 'rag_build_index', reject: 'no db', text: 'Error building index: no db' },
    { button: '#ragReindexAllBtn', cmd: 'rag_reindex_all', value: null, text: 'Reindexing completed.' },
    { button: '#ragReindexAllBtn', cmd: 'rag_reindex_all', reject: 'busy', text: 'Error reindexing: busy' },
  ];
  for (const c of cases) {
    await h.setAnswer(c.cmd, 'reject' in c ? { reject: c.reject } : { value: c.value });
    await p.click(c.button);
    await h.untilText('#ragStatusBox', c.text);
  }
});

test('indexing progress events drive the bar until a zero payload hides it', async (t) => {
  const h = await openRagTab(t);
  const p = h.page;
  const cases = [
    { payload: { current: 3, total: 4, file: 'a.txt' }, shown: 'block', width: '75%', text: 'Indexing... 3/4 (75%)' },
    { payload: { current: 1, total: 3, file: 'a.txt' }, shown: 'block', width: '33%', text: 'Indexing... 1/3 (33%)' },
    { payload: { current: 2, total: 3, file: 'a.txt' }, shown: 'block', width: '67%', text: 'Indexing... 2/3 (67%)' },
    { payload: { current: 0, total: 0, file: '' }, shown: 'none', width: '67%', text: 'Indexing... 2/3 (67%)' },
  ];
  for (const c of cases) {
    await h.emit('rag-indexing-progress', c.payload);
    assert.equal(await h.display('#ragIndexingProgressBarContainer'), c.shown, JSON.stringify(c.payload));
    assert.equal(await p.$eval('#ragIndexingProgressBar', (e) => e.style.width), c.width);
    assert.equal(await p.textContent('#ragIndexingProgressText'), c.text);
  }
});

// The progress line belongs to the work under way: it goes when the addition,
// the rebuild or the reindex has ended, answered or refused.
test('the indexing line goes when the work that showed it has ended', async (t) => {
  const file = { name: 'a.txt', mimeType: 'text/plain', buffer: Buffer.from('some words') };
  const cases = [
    { name: 'addition stored', cmd: 'rag_add_files_with_content', start: (h) => h.chooseFiles([file]), outcome: { value: { added: 1, failed: [] } } },
    { name: 'addition refused', cmd: 'rag_add_files_with_content', start: (h) => h.chooseFiles([file]), outcome: { reject: 'RAG manager not initialized' } },
    { name: 'rebuild', cmd: 'rag_build_index', start: (h) => h.page.click('#ragBuildIndexBtn'), outcome: { value: null } },
    { name: 'reindex refused', cmd: 'rag_reindex_all', start: (h) => h.page.click('#ragReindexAllBtn'), outcome: { reject: 'busy' } },
  ];
  for (const c of cases) {
    await t.test(c.name, async (st) => {
      const h = await openRagTab(st, { [c.cmd]: { held: true } });
      await c.start(h);
      await h.untilCall(c.cmd);
      await h.emit('rag-indexing-progress', { current: 4, total: 4, file: 'a.txt' });
      assert.equal(await h.display('#ragIndexingProgressBarContainer'), 'block');
      await h.settle(c.cmd, c.outcome);
      await h.until(async () => (await h.display('#ragIndexingProgressBarContainer')) === 'none', 'the line to go');
    });
  }
});
