// The first-run download of the speech model.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, useBrowser } from './harness.mjs';

useBrowser();

async function offered(t, options = {}) {
  const h = await openPage(t, { ...options, answers: { check_model_status: { value: false }, download_model: { held: true }, ...options.answers } });
  await h.untilStarted();
  return h;
}

const screen = (h) => h.page.evaluate(() => ({
  button: getComputedStyle(document.getElementById('downloadModelBtn')).display,
  caption: document.getElementById('downloadModelBtn').textContent,
  progress: getComputedStyle(document.getElementById('downloadProgress')).display,
  width: document.getElementById('progressBar').style.width,
  text: document.getElementById('progressText').textContent,
  colour: getComputedStyle(document.getElementById('progressText')).color,
  overlay: getComputedStyle(document.getElementById('setupModal')).display,
  main: getComputedStyle(document.getElementById('container')).display,
}));

test('progress to 100 and completion hide the overlay 2 s later and drop both listeners', async (t) => {
  const h = await offered(t);
  const p = h.page;
  assert.deepEqual(await p.$$eval('#setupContent > *', (es) => es.map((e) => e.textContent)), [
    'First-Time Setup',
    'Halvix needs to download the AI model for audio transcription.',
    'This is a one-time download of approximately 150MB.',
    'Download AI Model',
    'Starting download...',
    "The model will be downloaded from Hugging Face's official repository.",
  ]);
  assert.equal(await p.evaluate(() => typeof window.startModelDownload), 'function');
  await p.click('#downloadModelBtn');
  await h.untilCall('download_model');
  // Both subscriptions stand before the download is asked for.
  assert.equal(await h.listenerCount('model-download-progress'), 1);
  assert.equal(await h.listenerCount('model-download-complete'), 1);
  let s = await screen(h);
  assert.deepEqual([s.button, s.progress, s.width, s.text], ['none', 'block', '', 'Starting download...']);

  for (const percent of [0, 42, 100]) {
    await h.emit('model-download-progress', percent);
    s = await screen(h);
    assert.deepEqual([s.width, s.text], [`${percent}%`, `Downloading... ${percent}%`]);
  }
  await h.emit('model-download-complete', null);
  await h.settle('download_model', { value: null });
  s = await screen(h);
  assert.deepEqual([s.text, s.colour, s.overlay], ['✅ Download complete!', 'rgb(74, 255, 74)', 'flex']);
  await h.tick(1999);
  assert.equal((await screen(h)).overlay, 'flex');
  await h.tick(1);
  s = await screen(h);
  assert.deepEqual([s.overlay, s.main], ['none', 'flex']);
  assert.equal(await h.listenerCount('model-download-progress'), 0);
  assert.equal(await h.listenerCount('model-download-complete'), 0);
});

test('a download without a known length goes from Starting download... straight to complete', async (t) => {
  const h = await offered(t, { answers: { download_model: { value: null } } });
  await h.page.click('#downloadModelBtn');
  await h.untilCall('download_model');
  assert.equal((await screen(h)).text, 'Starting download...');
  await h.emit('model-download-complete', null);
  const s = await screen(h);
  assert.deepEqual([s.text, s.width], ['✅ Download complete!', '']);
});

test('a failed download offers a retry without doubling the listeners', async (t) => {
  const h = await offered(t);
  const p = h.page;
  await p.click('#downloadModelBtn');
  await h.untilCall('download_model');
  await h.emit('model-download-progress', 30);
  await h.settle('download_model', { reject: 'error sending request: connection refused' });
  await h.untilText('#progressText', '❌ Download failed: error sending request: connection refused');
  let s = await screen(h);
  assert.deepEqual([s.colour, s.button, s.caption, s.progress, s.width],
    ['rgb(255, 74, 74)', 'block', 'Retry Download', 'block', '30%']);
  assert.equal(await h.listenerCount('model-download-progress'), 0, 'the failed run let go of its listeners');

  await p.click('#downloadModelBtn');
  await h.untilCall('download_model', 2);
  s = await screen(h);
  assert.deepEqual([s.text, s.colour, s.width, s.button], ['Starting download...', 'rgb(204, 204, 204)', '', 'none'],
    'the retry shows no trace of the failure');
  await h.screenshot('model-retry-started');
  assert.equal(await h.listenerCount('model-download-progress'), 1);
  assert.equal(await h.listenerCount('model-download-complete'), 1);
  await h.emit('model-download-progress', 55);
  assert.equal((await screen(h)).text, 'Downloading... 55%');
  await h.emit('model-download-complete', null);
  await h.settle('download_model', { value: null });
  await h.tick(2000);
  s = await screen(h);
  assert.deepEqual([s.overlay, s.main], ['none', 'flex']);
});

test('a subscription that cannot be made fails the download like the command would', async (t) => {
  const h = await offered(t, { listenRejects: { 'model-download-complete': 'listen refused' } });
  await h.page.click('#downloadModelBtn');
  await h.untilText('#progressText', '❌ Download failed: listen refused');
  assert.ok(!(await h.names()).includes('download_model'), 'nothing is downloaded without both listeners');
  assert.equal(await h.listenerCount('model-download-progress'), 0);
});

const notice = (h) => h.page.evaluate(() => ({
  shown: !document.getElementById('modelNotice').hidden,
  text: document.getElementById('modelNoticeText').textContent,
  recordDisabled: document.getElementById('recordButton').disabled,
}));

test('the first-run overlay closes; recording says why it waits while chat, settings and the knowledge base work', async (t) => {
  const h = await offered(t, { bridge: { '/halvix/text-ask': { body: 'Chat works' } } });
  const p = h.page;
  await p.click('#closeSetupBtn');
  let s = await screen(h);
  assert.deepEqual([s.overlay, s.main], ['none', 'flex']);
  assert.deepEqual(await notice(h), {
    shown: true,
    text: 'Recording is unavailable: the speech model for transcription is not downloaded yet.',
    recordDisabled: true,
  });
  assert.equal(await p.getAttribute('#recordButton', 'title'),
    'Recording is unavailable: the speech model for transcription is not downloaded yet.');
  await h.screenshot('model-notice');

  await h.openSettings();
  await p.click('#ragTab');
  await h.untilCall('rag_list_files', 2);
  await p.click('#closeSettingsBtn');

  await p.check('#textChatToggle');
  await p.fill('#textInput', 'Hello');
  await p.click('#sendTextBtn');
  await h.untilText('#conversationHistory', 'HelloChat works');
  await p.uncheck('#textChatToggle');

  // The notice leads back to the download, which then frees Record.
  await p.click('#modelNoticeBtn');
  assert.equal((await screen(h)).overlay, 'flex');
  await p.click('#downloadModelBtn');
  await h.untilCall('download_model');
  await h.emit('model-download-complete', null);
  await h.settle('download_model', { value: null });
  await h.tick(2000);
  s = await screen(h);
  assert.deepEqual([s.overlay, s.main], ['none', 'flex']);
  const after = await notice(h);
  assert.deepEqual([after.shown, after.recordDisabled], [false, false]);
});

test('a start that fails on the model file names the load error and offers the download again', async (t) => {
  const loadError = 'Failed to load Whisper model: Failed to create a new whisper context.';
  const cases = [
    { name: 'file does not load', body: loadError, offer: true },
    { name: 'file went missing', body: 'Whisper model not found at "/opt/halvix/resources/models/ggml-base.en.bin"', offer: true },
    { name: 'a device problem is no model problem', body: 'no input device', offer: false },
  ];
  for (const c of cases) {
    await t.test(c.name, async (st) => {
      const h = await openPage(st, { bridge: { '/halvix/start': { status: 500, body: c.body } }, answers: { download_model: { held: true } } });
      await h.untilStarted();
      const p = h.page;
      await p.click('#recordButton');
      await h.untilText('#status', `Error: Failed to start recording: ${c.body}`);
      if (!c.offer) {
        assert.equal(await h.display('#setupModal'), 'none');
        assert.equal((await notice(h)).shown, false);
        return;
      }
      assert.deepEqual(await p.$$eval('#setupContent > :not(#downloadProgress)', (es) => es.map((e) => e.textContent)), [
        'Speech Model Problem',
        `The speech model could not be loaded: ${c.body}`,
        'Downloading it again replaces the file (approximately 150MB).',
        'Download AI Model Again',
        "The model will be downloaded from Hugging Face's official repository.",
      ]);
      assert.equal(await h.display('#setupModal'), 'flex');
      await p.click('#closeSetupBtn');
      assert.deepEqual(await notice(h), {
        shown: true, text: `The speech model could not be loaded: ${c.body}`, recordDisabled: false,
      });
      await p.click('#modelNoticeBtn');
      await p.click('#downloadModelBtn');
      await h.untilCall('download_model');
      await h.emit('model-download-complete', null);
      await h.settle('download_model', { value: null });
      await h.tick(2000);
      assert.equal(await h.display('#setupModal'), 'none');
      assert.equal((await notice(h)).shown, false);
    });
  }
});

// The page follows the recording events whatever it believed of the model: a
// recording that starts (another program's, through the bridge) has loaded
// the model, so nothing offers its download any more, and Stop stops it.
test('a recording that starts while the model seemed missing takes the notice away and can be stopped', async (t) => {
  const cases = [
    { name: 'first-run screen closed', close: true },
    { name: 'first-run screen still offered' },
    { name: 'a download under way keeps its screen', download: true },
  ];
  for (const c of cases) {
    await t.test(c.name, async (st) => {
      const h = await offered(st);
      const p = h.page;
      if (c.close) await p.click('#closeSetupBtn');
      if (c.download) {
        await p.click('#downloadModelBtn');
        await h.untilCall('download_model');
      }
      await h.emit('recording-started', null);
      assert.equal(await h.text('#recordButton'), 'Stop Recording');
      const n = await notice(h);
      assert.deepEqual([n.shown, n.recordDisabled], [false, false]);
      assert.equal(await p.getAttribute('#recordButton', 'title'), '');
      const s = await screen(h);
      assert.deepEqual([s.overlay, s.main], c.download ? ['flex', 'none'] : ['none', 'flex']);
      if (c.download) return;
      if (c.close) await h.screenshot('model-found-by-a-recording');
      await p.click('#recordButton');
      await h.untilText('#status', 'Recording stopped.');
      assert.deepEqual(h.bridgeRequests.map((r) => r.path), ['/halvix/stop']);
      assert.equal(await p.isDisabled('#recordButton'), false, 'the model is there: Start stays usable');
    });
  }
});
