// The audio mode of the main view: recording through the bridge, the meters,
// the question and its answer, the transcript and screenshot controls, the
// level panel and the mode switch.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, useBrowser } from './harness.mjs';

useBrowser();

const meter = (p, which) => p.evaluate((w) => ({
  width: document.getElementById(`${w}MeterOverlay`).style.width,
  text: document.getElementById(`${w}LevelValue`).textContent,
}), which);
const button = (p) => p.$eval('#recordButton', (b) => ({ text: b.textContent, recording: b.classList.contains('recording') }));
const levelListeners = async (h) => [await h.listenerCount('mic-audio-level'), await h.listenerCount('system-audio-level')];
const IDLE = { text: 'Start Recording Audio', recording: false };
const RECORDING = { text: 'Stop Recording', recording: true };

test('a start from the page gives one pair of level listeners whichever of reply and event comes first', async (t) => {
  for (const order of ['reply first', 'event first']) {
    await t.test(order, async (st) => {
      const h = await openPage(st, { bridge: { '/halvix/start': { held: true } } });
      await h.untilStarted();
      const p = h.page;
      assert.equal(await h.listenerCount('recording-started'), 1, 'subscribed once at load');
      await p.click('#recordButton');
      await h.untilBridge('/halvix/start');
      assert.deepEqual(await button(p), IDLE, 'Starting still shows the idle button');
      if (order === 'reply first') {
        await h.settleBridge('/halvix/start', { body: 'starting' });
        await h.untilText('#status', 'Recording...');
        await h.emit('recording-started', null);
      } else {
        await h.emit('recording-started', null);
        await h.settleBridge('/halvix/start', { body: 'starting' });
      }
      await h.until(async () => (await levelListeners(h)).join() === '1,1', 'the level listeners');
      await h.page.waitForTimeout(50);
      assert.deepEqual(await levelListeners(h), [1, 1]);
      assert.deepEqual(await button(p), RECORDING);
      assert.equal(await h.text('#status'), 'Recording...');

      // Each level event writes its meter once; the value is clamped.
      for (const c of [
        { level: -30, width: '50%', text: '-30.0 dB' },
        { level: 3, width: '0%', text: '0.0 dB' },
        { level: -75, width: '100%', text: '-60.0 dB' },
        { level: -7.5, width: '12.5%', text: '-7.5 dB' },
      ]) {
        await h.emit('mic-audio-level', c.level);
        assert.deepEqual(await meter(p, 'mic'), { width: c.width, text: c.text }, `mic ${c.level}`);
      }
      await h.emit('system-audio-level', -15);
      assert.deepEqual(await meter(p, 'system'), { width: '25%', text: '-15.0 dB' });

      await p.click('#recordButton');
      await h.untilText('#status', 'Recording stopped.');
      assert.deepEqual(await button(p), IDLE);
      assert.deepEqual(await levelListeners(h), [0, 0]);
      assert.deepEqual(await meter(p, 'mic'), { width: '100%', text: '-60.0 dB' });
      assert.deepEqual(await meter(p, 'system'), { width: '100%', text: '-60.0 dB' });
      await h.emit('mic-audio-level', -5);
      assert.equal((await meter(p, 'mic')).text, '-60.0 dB', 'no meter moves after a stop');
      assert.deepEqual(h.bridgeRequests.map((r) => `${r.method} ${r.path}`), ['GET /halvix/start', 'GET /halvix/stop']);
    });
  }
});

test('a recording driven by another program through the bridge shows on the page', async (t) => {
  const h = await openPage(t);
  await h.untilStarted();
  const p = h.page;
  await h.emit('recording-started', null);
  await h.until(async () => (await levelListeners(h)).join() === '1,1', 'the level listeners');
  assert.deepEqual(await button(p), RECORDING);
  await h.emit('system-audio-level', -45);
  assert.equal((await meter(p, 'system')).text, '-45.0 dB');
  await h.emit('recording-started', null);
  await h.page.waitForTimeout(50);
  assert.deepEqual(await levelListeners(h), [1, 1], 'a repeated start adds no listeners');
  await h.emit('recording-stopped', null);
  assert.deepEqual(await button(p), IDLE);
  assert.equal(await h.text('#status'), 'Recording stopped.');
  assert.deepEqual(await meter(p, 'system'), { width: '100%', text: '-60.0 dB' });
  // The page's next click starts, since the event left it idle.
  await p.click('#recordButton');
  await h.untilBridge('/halvix/start');
  assert.deepEqual(h.bridge.length, 1);
});

test('a page loaded again while the program records shows the recording, says it was restarted, and stops it', async (t) => {
  const h = await openPage(t, { answers: { is_recording: { value: true } } });
  await h.untilStarted();
  const p = h.page;
  const note = () => p.$eval('#transcriptionNote', (n) => (n.hidden ? null : n.textContent));
  await h.until(async () => (await button(p)).recording, 'the recording shown');
  assert.equal(await h.text('#status'), 'Recording...');
  await h.until(async () => (await levelListeners(h)).join() === '1,1', 'the level listeners');
  const restarted = 'The page was restarted: its web process crashed. The rest of the program, a recording included, went on.';
  await h.emit('page-restarted', restarted);
  assert.equal(await note(), restarted);
  await h.screenshot('page-restarted-recording');
  await p.click('#recordButton');
  await h.untilBridge('/halvix/stop');
  assert.deepEqual(h.bridgeRequests.map((r) => r.path), ['/halvix/stop'], 'the click stops the recording it was shown');
  assert.equal(await note(), restarted, 'the note stays until the next recording');
  await h.emit('recording-started', null);
  assert.equal(await note(), null);
});

test('the status area shows while the transcript trails the audio and while a stop finishes it', async (t) => {
  const h = await openPage(t);
  await h.untilStarted();
  const p = h.page;
  const note = () => p.$eval('#transcriptionNote', (n) => (n.hidden ? null : n.textContent));
  assert.equal(await note(), null, 'nothing to say at load');
  await h.emit('recording-started', null);
  await h.until(async () => (await levelListeners(h)).join() === '1,1', 'the level listeners');

  for (const c of [
    { lag: 7, shown: 'Transcription is 7 s behind the audio.' },
    { lag: 112, shown: 'Transcription is 112 s behind the audio.' },
    { lag: 0, shown: null },
  ]) {
    await h.emit('transcription-lag', c.lag);
    assert.equal(await note(), c.shown, `lag ${c.lag}`);
  }
  assert.equal(await h.text('#status'), 'Recording...', 'the status line keeps its own message');

  await h.emit('transcription-lag', 40);
  await h.screenshot('transcription-behind');
  // Stopped by another program: the stop waits for the transcript.
  await h.emit('transcript-finishing', null);
  assert.equal(await note(), 'Finishing the transcript...');
  assert.deepEqual(await button(p), IDLE);
  assert.deepEqual(await levelListeners(h), [0, 0]);
  assert.equal(await h.text('#status'), 'Recording stopped.');
  await h.screenshot('transcript-finishing');
  await h.emit('recording-stopped', null);
  assert.equal(await note(), 'Transcription is 40 s behind the audio.', 'the lag stays until it is taken down');
  await h.emit('transcription-lag', 0);
  assert.equal(await note(), null);

  // A new recording takes the finishing note down; it is not finished in its place.
  await h.emit('transcript-finishing', null);
  await h.emit('recording-started', null);
  assert.equal(await note(), null);
  await p.check('#textChatToggle');
  await h.emit('transcription-lag', 9);
  assert.equal(await p.isVisible('#transcriptionNote'), false, 'hidden in text mode');
  await p.uncheck('#textChatToggle');
  assert.equal(await p.isVisible('#transcriptionNote'), true);
});

test('a debug copy that cannot be written is noted under the status until the next recording', async (t) => {
  const h = await openPage(t);
  await h.untilStarted();
  const p = h.page;
  const lines = () => p.$eval('#transcriptionNote', (n) => (n.hidden ? null : n.innerText.split('\n')));
  const failed = "The transcript's debug copy is not being updated: /home/u/Documents/halvix/transcript_debug.txt: No space left on device";
  await h.emit('recording-started', null);
  await h.emit('transcript-debug-error', failed);
  assert.deepEqual(await lines(), [failed]);
  assert.equal(await h.text('#status'), 'Recording...');
  // Beside the lag, and kept through the stop: the copy is still stale.
  await h.emit('transcription-lag', 12);
  assert.deepEqual(await lines(), ['Transcription is 12 s behind the audio.', failed]);
  await h.emit('transcription-lag', 0);
  await h.emit('recording-stopped', null);
  assert.deepEqual(await lines(), [failed]);
  await h.screenshot('transcript-debug-copy-failed');
  // The next recording is told anew if its writes fail too.
  await h.emit('recording-started', null);
  assert.equal(await lines(), null);
});

test('a start followed by a quick stop leaves no level listeners behind', async (t) => {
  const h = await openPage(t);
  await h.untilStarted();
  await h.page.evaluate(() => {
    window.__shim.emit('recording-started', null);
    window.__shim.emit('recording-stopped', null);
  });
  await h.page.waitForTimeout(100);
  assert.deepEqual(await levelListeners(h), [0, 0]);
  assert.deepEqual(await button(h.page), IDLE);
});

test('a failed start or stop reports the failure and leaves the button idle', async (t) => {
  const cases = [
    { name: 'start answered 500', start: { status: 500, body: 'busy' }, status: 'Error: Failed to start recording: busy' },
    { name: 'bridge not running', start: { abort: true }, status: 'Error: Failed to fetch' },
    { name: 'stop answered 500', stop: { status: 500, body: 'x' }, status: 'Error: Failed to stop recording: x' },
    { name: 'stop not reachable', stop: { abort: true }, status: 'Error: Failed to fetch' },
  ];
  for (const c of cases) {
    await t.test(c.name, async (st) => {
      const bridge = {};
      if (c.start) bridge['/halvix/start'] = c.start;
      if (c.stop) bridge['/halvix/stop'] = c.stop;
      const h = await openPage(st, { bridge });
      await h.untilStarted();
      const p = h.page;
      await p.click('#recordButton');
      if (c.stop) {
        await h.untilText('#status', 'Recording...');
        await p.click('#recordButton');
      }
      await h.untilText('#status', c.status);
      assert.deepEqual(await button(p), IDLE);
      if (c.stop) {
        assert.deepEqual(await levelListeners(h), [1, 1], 'a failed stop leaves the listeners as they are');
      }
      // Idle again: the next click asks for a start.
      await p.click('#recordButton');
      await h.until(() => h.bridgeRequests.at(-1)?.path === '/halvix/start' && h.bridgeRequests.length === (c.stop ? 3 : 2),
        'the next start');
    });
  }
});

test('two quick clicks on Record send a start and then a stop', async (t) => {
  const h = await openPage(t, { bridge: { '/halvix/start': { held: true }, '/halvix/stop': { held: true } } });
  await h.untilStarted();
  const p = h.page;
  await p.click('#recordButton');
  await p.click('#recordButton');
  await h.untilBridge('/halvix/stop');
  assert.deepEqual(h.bridgeRequests.map((r) => r.path), ['/halvix/start', '/halvix/stop']);
  await h.settleBridge('/halvix/start', { body: 'starting' });
  await h.until(async () => (await button(p)).recording, 'the button of a recording that is being stopped');
  assert.equal(await h.text('#status'), '', 'the start does not speak over the Stop clicked after it');
  await h.settleBridge('/halvix/stop', { body: 'stopping' });
  await h.untilText('#status', 'Recording stopped.');
  assert.deepEqual(await button(p), IDLE);
  assert.deepEqual(await levelListeners(h), [0, 0]);
});

// The bridge takes the Stop's copy of the transcript when it takes the
// request; the Clear is a command the window runs at once. A Clear clicked
// with the Stop, or before the bridge has taken it, goes once it has.
test('a Clear clicked with the Stop waits until the bridge has taken the Stop', async (t) => {
  for (const c of [
    { name: 'the Stop answered', stop: { body: 'stopping' } },
    { name: 'the bridge not reachable', stop: { abort: true } },
  ]) {
    await t.test(c.name, async (st) => {
      const h = await openPage(st, {
        answers: { clear_transcript: { value: null } },
        bridge: { '/halvix/stop': { held: true } },
      });
      await h.untilStarted();
      const p = h.page;
      await p.click('#recordButton');
      await h.untilText('#status', 'Recording...');
      await p.evaluate(() => {
        document.getElementById('recordButton').click();
        document.getElementById('clearTranscriptBtn').click();
      });
      await h.untilBridge('/halvix/stop');
      await p.waitForTimeout(200);
      assert.ok(!(await h.names()).includes('clear_transcript'), 'no Clear before the Stop is taken');
      await h.settleBridge('/halvix/stop', c.stop);
      await h.untilCall('clear_transcript');
      await h.untilText('#status', 'Transcript cleared.');
    });
  }
});

// A status says what the user did last: the late reply or recording event of
// an earlier click leaves a newer click's status alone, while news from
// elsewhere (a program driving the bridge) still shows.
test('a late reply or event of an earlier click does not replace a newer status', async (t) => {
  const cases = [
    { name: 'Stop, Ask, then the stop event', event: 'recording-stopped' },
    { name: 'Stop, Ask, then the finishing event', event: 'transcript-finishing' },
    { name: 'Stop, Ask answered, then the stop event', event: 'recording-stopped', answered: true },
    { name: 'Start, Ask, then the start event', event: 'recording-started', start: true },
  ];
  for (const c of cases) {
    await t.test(c.name, async (st) => {
      const h = await openPage(st, { bridge: { '/halvix/ask': { held: true } } });
      await h.untilStarted();
      const p = h.page;
      await p.click('#recordButton');
      await h.untilText('#status', 'Recording...');
      if (!c.start) {
        await p.click('#recordButton');
        await h.untilText('#status', 'Recording stopped.');
      }
      await p.click('#questionButton');
      await h.untilText('#status', 'Asking AI...');
      if (c.answered) {
        await h.settleBridge('/halvix/ask', { body: 'An answer' });
        await h.untilText('#status', 'Analysis complete.');
      }
      await h.emit(c.event, null);
      await p.waitForTimeout(50);
      const asked = c.answered ? 'Analysis complete.' : 'Asking AI...';
      assert.equal(await h.text('#status'), asked);
      assert.deepEqual(await button(p), c.start ? RECORDING : IDLE);
      if (!c.answered) {
        await h.settleBridge('/halvix/ask', { body: 'An answer' });
        await h.untilText('#status', 'Analysis complete.');
      }
    });
  }
  await t.test('a stop by another program while asking', async (st) => {
    const h = await openPage(st, { bridge: { '/halvix/ask': { held: true } } });
    await h.untilStarted();
    await h.emit('recording-started', null);
    await h.untilText('#status', 'Recording...');
    await h.page.click('#questionButton');
    await h.untilText('#status', 'Asking AI...');
    await h.emit('recording-stopped', null);
    assert.equal(await h.text('#status'), 'Recording stopped.', 'news, not the echo of a click');
  });
});

// "Transcript cleared." and the screenshot switch's line go 2 s later; what
// has been shown since (a question asked, news from elsewhere) stays.
test('a short-lived status leaves alone what was shown after it', async (t) => {
  const cases = [
    { name: 'Clear, then Ask', first: (p) => p.click('#clearTranscriptBtn'), shown: 'Transcript cleared.',
      then: (h) => h.page.click('#questionButton'), kept: 'Asking AI...' },
    { name: 'the screenshot switch, then Ask', first: (p) => p.uncheck('#screenshotToggle'),
      shown: 'Screenshots disabled.', then: (h) => h.page.click('#questionButton'), kept: 'Asking AI...' },
    { name: 'Clear, then a recording started elsewhere', first: (p) => p.click('#clearTranscriptBtn'),
      shown: 'Transcript cleared.', then: (h) => h.emit('recording-started', null), kept: 'Recording...' },
  ];
  for (const c of cases) {
    await t.test(c.name, async (st) => {
      const h = await openPage(st, {
        answers: { clear_transcript: { value: null }, save_enable_screenshots: { value: null } },
        bridge: { '/halvix/ask': { held: true } },
      });
      await h.untilStarted();
      await c.first(h.page);
      await h.untilText('#status', c.shown);
      await c.then(h);
      await h.untilText('#status', c.kept);
      await h.tick(2000);
      assert.equal(await h.text('#status'), c.kept);
    });
  }
});

test('with CRM off the answer shows as plain text under its label', async (t) => {
  const answer = 'First line <img src=x onerror="window.__hit=1">\nSecond <b>line</b>';
  const h = await openPage(t, { bridge: { '/halvix/ask': { held: true } } });
  await h.untilStarted();
  const p = h.page;
  await p.click('#questionButton');
  await h.untilBridge('/halvix/ask');
  assert.equal(await h.text('#status'), 'Asking AI...');
  assert.equal(await p.isDisabled('#questionButton'), true);
  await h.settleBridge('/halvix/ask', { body: answer });
  await h.untilText('#status', 'Analysis complete.');
  assert.equal(await p.isDisabled('#questionButton'), false);
  const shown = await p.$eval('#transcription', (e) => ({
    label: e.querySelector('b')?.textContent,
    text: e.textContent,
    breaks: e.querySelectorAll('br').length,
    elements: [...e.querySelectorAll('*')].map((n) => n.tagName),
  }));
  assert.deepEqual(shown, {
    label: 'AI Response:',
    text: 'AI Response:First line <img src=x onerror="window.__hit=1">Second <b>line</b>',
    breaks: 2,
    elements: ['B', 'BR', 'BR'],
  });
  assert.equal(await p.evaluate(() => window.__hit), undefined);
  assert.equal(await h.display('#crmConfirmationSection'), 'none');
  await h.screenshot('answer');
});

test('a failed question reports in the status line and keeps the previous answer', async (t) => {
  const cases = [
    { name: 'error reply', ask: { status: 500, body: 'Channel error' }, status: 'Error: Failed to ask AI: Channel error' },
    { name: 'bridge not running', ask: { abort: true }, status: 'Error: Failed to fetch' },
    { name: 'flag not readable', answers: { get_crm_integration_enabled: { seq: [{ value: false }, { value: false }, { value: false }, { reject: 'config locked' }] } },
      status: 'Error: config locked' },
  ];
  for (const c of cases) {
    await t.test(c.name, async (st) => {
      const h = await openPage(st, { answers: c.answers, bridge: { '/halvix/ask': { seq: [{ body: 'Earlier answer' }, c.ask ?? { body: 'x' }] } } });
      await h.untilStarted();
      await h.page.click('#questionButton');
      await h.untilText('#status', 'Analysis complete.');
      await h.page.click('#questionButton');
      await h.untilText('#status', c.status);
      assert.equal(await h.text('#transcription'), 'AI Response:Earlier answer');
      assert.equal(await h.page.isDisabled('#questionButton'), false);
    });
  }
});

test('a question without a key shows the help for adding one, not the marker', async (t) => {
  const h = await openPage(t, { bridge: { '/halvix/ask': { status: 500, body: 'NO_GROQ_KEY: No Groq API key is set. Add your key in Settings to ask questions.' } } });
  await h.untilStarted();
  const p = h.page;
  // The settings dialog is on another tab when the help is used.
  await h.openSettings();
  await p.click('#zapierTab');
  await p.click('#closeSettingsBtn');
  await p.click('#questionButton');
  await h.untilText('#status', 'Error: No Groq API key is set. Add your key in Settings to ask questions.');
  assert.doesNotMatch(await h.text('#transcription'), /NO_GROQ_KEY/);
  assert.match(await h.text('#transcription'), /Get a Groq API key/);
  assert.equal(await p.isDisabled('#questionButton'), false);
  await h.screenshot('ask-no-key');
  await h.clearCalls();
  await p.click('#transcription >> text=Get a Groq API key');
  await h.untilCall('open_external_link');
  assert.deepEqual((await h.calls()).find((c) => c.name === 'open_external_link').args, { url: 'https://console.groq.com/keys' });
  await p.click('#transcription >> text=Open Settings');
  await h.until(async () => (await h.display('#settingsModal')) === 'flex', 'the settings dialog');
  await h.until(() => p.evaluate(() => document.activeElement?.id === 'apiKey'), 'the key field to have the focus');
  assert.equal(await h.display('#generalTabContent'), 'block');
  assert.equal(await h.display('#zapierTabContent'), 'none');
});

test('with CRM on the answer is cut to a record or shown with the invalid-answer message', async (t) => {
  const fence = '```';
  const cases = [
    { name: 'json fence', answer: `${fence}json\n{"FirstName": "Ada", "LastName": "Lovelace"}\n${fence}`, preview: 'Email: \nFirstName: Ada\nLastName: Lovelace' },
    { name: 'sentence, object, word', answer: 'Here it is: {"LastName": "Hopper"} done', preview: 'Email: \nFirstName: \nLastName: Hopper' },
    { name: 'capital JSON fence', answer: `${fence}JSON\n{"LastName": "Curie"}\n${fence}`, preview: 'Email: \nFirstName: \nLastName: Curie' },
    { name: 'two objects side by side', answer: 'Two: {"a": 1} {"b": 2}', error: /^Invalid JSON response: .+\. Please try again\.$/ },
    { name: 'words after the object', answer: '{"a": 1} and more', error: /^Invalid JSON response: .+\. Please try again\.$/ },
  ];
  for (const c of cases) {
    await t.test(c.name, async (st) => {
      const h = await openPage(st, {
        answers: {
          get_crm_integration_enabled: { value: true }, get_crm_provider: { value: 'SALESFORCE' },
          get_crm_object_type: { value: 'Contact' }, crm_record_preview: { native: true },
        },
        bridge: { '/halvix/ask': { seq: [{ body: '{"LastName": "Earlier"}' }, { body: c.answer }] } },
      });
      await h.untilStarted();
      const p = h.page;
      await p.click('#questionButton');
      await h.untilText('#status', 'Analysis complete.');
      await h.untilText('#crmDataPreview', 'Email: \nFirstName: \nLastName: Earlier');
      await p.click('#questionButton');
      await h.until(async () => (await h.calls()).filter((x) => x.name === 'get_crm_integration_enabled').length === 4, 'the second flag read');
      await h.untilText('#status', 'Analysis complete.');
      assert.equal(await h.display('#crmConfirmationSection'), 'block');
      if (c.preview) {
        await h.untilText('#crmDataPreview', c.preview);
        assert.equal(await h.text('#transcription'), '', 'a record leaves the answer area alone');
        assert.equal(await h.text('#crmStatus'), 'Review the data above and click "Send to CRM" to proceed.');
      } else {
        assert.match(await h.text('#crmStatus'), c.error);
        assert.equal(await p.$eval('#crmStatus', (e) => e.style.color), 'rgb(255, 74, 74)');
        assert.equal(await h.text('#transcription'), `AI Response:${c.answer}`);
        // The earlier record does not belong to this answer: it is no longer offered.
        assert.equal(await p.isVisible('#crmDataPreview'), false);
        assert.equal(await p.isVisible('#crmSendBtn'), false);
      }
    });
  }
});

test('Clear Transcript and the transcript events empty the answer area', async (t) => {
  const h = await openPage(t, {
    answers: { clear_transcript: { seq: [{ value: null }, { reject: 'Transcript lock poisoned' }] } },
    bridge: { '/halvix/ask': { body: 'An answer' } },
  });
  await h.untilStarted();
  const p = h.page;
  // Before anything was recorded.
  await p.click('#clearTranscriptBtn');
  await h.untilText('#status', 'Transcript cleared.');
  await h.tick(1999);
  assert.equal(await h.text('#status'), 'Transcript cleared.');
  await h.tick(1);
  assert.equal(await h.text('#status'), '');

  await p.click('#questionButton');
  await h.untilText('#status', 'Analysis complete.');
  await p.click('#clearTranscriptBtn');
  await h.untilText('#status', 'Error clearing transcript: Transcript lock poisoned');
  assert.equal(await h.text('#transcription'), 'AI Response:An answer', 'a rejection keeps the answer');

  await h.emit('transcript-cleared', null);
  assert.equal(await h.text('#transcription'), '');
  assert.equal(await h.text('#status'), 'Transcript cleared.');
  await h.tick(2000);
  assert.equal(await h.text('#status'), '');
  await h.emit('transcript-clear-error', 'no lock');
  assert.equal(await h.text('#status'), 'Error clearing transcript: no lock');
  assert.ok(!h.bridge.some((u) => u.endsWith('/halvix/clear')), 'the button never uses the bridge');
  assert.deepEqual((await h.calls()).filter((c) => c.name === 'clear_transcript').map((c) => c.args), [null, null]);
});

test('the screenshot switch saves each change and keeps the user\'s state on a rejection', async (t) => {
  const h = await openPage(t, {
    answers: { save_enable_screenshots: { seq: [{ value: null }, { value: null }, { reject: 'disk full' }] } },
  });
  await h.untilStarted();
  const p = h.page;
  await p.uncheck('#screenshotToggle');
  await h.untilText('#status', 'Screenshots disabled.');
  await h.tick(2000);
  assert.equal(await h.text('#status'), '');
  await p.check('#screenshotToggle');
  await h.untilText('#status', 'Screenshots enabled.');
  await p.uncheck('#screenshotToggle');
  await h.untilText('#status', 'Error updating screenshot setting: disk full');
  assert.equal(await p.isChecked('#screenshotToggle'), false);
  assert.deepEqual((await h.calls()).filter((c) => c.name === 'save_enable_screenshots').map((c) => c.args),
    [{ enabled: false }, { enabled: true }, { enabled: false }]);
});

test('the level panel folds on a click and stays folded after a restart', async (t) => {
  const h = await openPage(t);
  await h.untilStarted();
  const p = h.page;
  const folded = () => p.evaluate(() => [
    document.getElementById('levelContent').classList.contains('collapsed'),
    document.getElementById('levelChevron').classList.contains('collapsed'),
    localStorage.getItem('levelSectionCollapsed'),
  ]);
  await p.click('#levelHeader');
  assert.deepEqual(await folded(), [true, true, 'true']);
  await h.screenshot('levels-folded');
  await p.reload();
  await h.untilStarted();
  assert.deepEqual(await folded(), [true, true, 'true']);
  await p.click('#levelHeader');
  assert.deepEqual(await folded(), [false, false, 'false']);
});

test('the Text Chat switch flips the panels; recording goes on in text mode', async (t) => {
  const h = await openPage(t);
  await h.untilStarted();
  const p = h.page;
  const shown = async () => ({
    audio: await h.display('#audioMode'),
    text: await h.display('#textMode'),
    status: await h.display('#status'),
    answer: await h.display('#transcription'),
  });
  await p.check('#textChatToggle');
  assert.deepEqual(await shown(), { audio: 'none', text: 'flex', status: 'none', answer: 'none' });
  assert.deepEqual(await p.$eval('#mainSection', (e) => [getComputedStyle(e).display, getComputedStyle(e).flexDirection]),
    ['flex', 'column']);
  assert.notEqual(await p.evaluate(() => document.activeElement.id), 'textInput');
  await h.tick(100);
  assert.equal(await p.evaluate(() => document.activeElement.id), 'textInput');
  await h.emit('recording-started', null);
  await h.until(async () => (await levelListeners(h)).join() === '1,1', 'the level listeners');
  await h.screenshot('text-mode');
  await p.uncheck('#textChatToggle');
  assert.deepEqual(await shown(), { audio: 'block', text: 'none', status: 'block', answer: 'block' });
  assert.deepEqual(await button(p), RECORDING);
  assert.equal(await h.text('#status'), 'Recording...');
  await h.emit('mic-audio-level', -20);
  await h.emit('system-audio-level', -35);
  await h.screenshot('audio-recording');
});

test('a failure text that already says Error: shows it once', async (t) => {
  const h = await openPage(t, { bridge: { '/halvix/text-ask': { status: 500, body: 'Error: model overloaded' } } });
  await h.untilStarted();
  const p = h.page;
  await p.check('#textChatToggle');
  await p.fill('#textInput', 'Hi');
  await p.click('#sendTextBtn');
  await h.until(async () => (await p.$$('#conversationHistory > .message')).length === 2, 'the error note');
  assert.equal(await p.textContent('#conversationHistory > .message.ai'), 'Error: model overloaded');
});
