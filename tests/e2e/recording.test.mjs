// Recording in the real window with the whole program on one core that a
// spinning process keeps busy, the transcription still working when the
// Stop comes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { availableParallelism } from 'node:os';

import { Session, exitRecordingWrapper, freePort, makeHome, until, writeSettings } from './driver.mjs';
import { record, stopRecording, webhookReceiver } from './recording.mjs';

const MIC_TEXT = 'Thanks for joining. Let us go through the quarterly numbers, the hiring plan for the ' +
  'support team, and the date of the launch.';
// About twelve seconds of speech: four blocks of the transcription.
const LONG_TEXT = 'Thanks for joining everyone. Today we go through the quarterly numbers for the north ' +
  'region, the hiring plan for the support team in the spring, the budget for the new office, ' +
  'and the date of the product launch in the autumn.';

// The program with a webhook receiver, on the last core beside a spinning
// process, so the window, its web engine and the bridge fall behind one
// another.
async function busyProgram(name) {
  const env = makeHome(name);
  const receiver = await webhookReceiver();
  const core = String(availableParallelism() - 1);
  const spinner = spawn('taskset', ['-c', core, 'sh', '-c', 'while :; do :; done'], { stdio: 'ignore' });
  const { wrapper } = exitRecordingWrapper(env.HOME, `taskset -c ${core} `);
  writeSettings(env, { zapier_webhook_url: receiver.url, enable_screenshots: false });
  const port = await freePort();
  env.BRIDGE_PORT = String(port);
  const s = await Session.start(env, { program: wrapper });
  return {
    env, receiver, port, s,
    stopped: () => receiver.posts.filter((p) => p.event === 'recording_stopped'),
    async close() {
      await s.close();
      receiver.close();
      spinner.kill();
    },
  };
}

// A Clear clicked right after Stop empties the transcript the page and the
// bridge show; the webhook still gets what the stopped recording said.
test('Stop and then Clear at once: the webhook gets the recording, the transcript is cleared', async () => {
  const run = await busyProgram('stop-clear');
  const { env, port, s, stopped } = run;
  try {
    await s.waitFor("return document.readyState === 'complete'");
    await record(s, env.HOME, { mic: MIC_TEXT });
    await stopRecording(s);
    await s.clickOn('#clearTranscriptBtn');
    await s.waitFor("return document.getElementById('status').textContent === 'Transcript cleared.'");
    // On the busy core the engine may still hold the frame before the clicks.
    await s.evaluate('() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))');
    await s.screenshot('e2e-stop-then-clear');

    await until(() => stopped().length > 0, 'the recording_stopped post', 60000);
    const { transcript, length, note } = stopped()[0].data;
    assert.equal(note, undefined, note);
    assert.match(transcript, /^\[MIC\] /);
    assert.equal(length, Buffer.byteLength(transcript));
    await s.waitFor("return document.getElementById('recordButton').textContent === 'Start Recording Audio'");
    await s.screenshot('e2e-stop-then-clear-handed-over');
    const shown = await fetch(`http://127.0.0.1:${port}/halvix/transcript`);
    assert.equal(await shown.text(), '', 'the Clear emptied the transcript, also of what came in after it');
    assert.equal(stopped().length, 1);
  } finally {
    await run.close();
  }
});

// The page's Stop travels to the bridge over HTTP while its Clear is a
// command on the window's thread: on the busy core the Clear can get there
// first. Whenever it is clicked after the Stop, the Stop's post holds the
// recording as a Stop alone hands it on.
test('a Clear clicked with the Stop or 300 ms after it leaves the whole recording in the Stop\'s post', async (t) => {
  const run = await busyProgram('stop-with-clear');
  const { env, port, s, stopped } = run;
  const blocks = (text) => (text.match(/\[(MIC|SYSTEM)\] /g) ?? []).length;
  try {
    await s.waitFor("return document.readyState === 'complete'");
    let alone = 0;
    for (const c of [
      { name: 'stop-alone', clicks: "rec.click();" },
      { name: 'stop-and-clear-at-once', clicks: 'rec.click(); clear.click();' },
      { name: 'clear-300-ms-after-stop', clicks: 'rec.click(); setTimeout(() => clear.click(), 300);' },
    ]) {
      const before = stopped().length;
      await record(s, env.HOME, { mic: LONG_TEXT });
      await s.execute(`const rec = document.getElementById('recordButton');
        const clear = document.getElementById('clearTranscriptBtn'); ${c.clicks}`);
      await until(() => stopped().length > before, `the recording_stopped post (${c.name})`, 90000);
      const { transcript, note } = stopped()[before].data;
      t.diagnostic(`${c.name}: ${blocks(transcript)} blocks`);
      assert.equal(note, undefined, `${c.name}: ${note}`);
      await s.waitFor("return document.getElementById('recordButton').textContent === 'Start Recording Audio'");
      await s.evaluate('() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))');
      await s.screenshot(`e2e-${c.name}`);
      if (c.name === 'stop-alone') {
        alone = blocks(transcript);
        assert.ok(alone >= 3, `a Stop alone hands on the recording: ${JSON.stringify(transcript)}`);
        await s.clickOn('#clearTranscriptBtn');
        await s.waitFor("return document.getElementById('status').textContent === 'Transcript cleared.'");
        continue;
      }
      // The recordings differ in length by the moment of the click: a block at most.
      assert.ok(blocks(transcript) >= alone - 1,
        `${c.name}: ${blocks(transcript)} blocks where a Stop alone gave ${alone}: ${JSON.stringify(transcript)}`);
      const shown = await fetch(`http://127.0.0.1:${port}/halvix/transcript`);
      assert.equal(await shown.text(), '', `${c.name}: the Clear emptied the transcript`);
    }
  } finally {
    await run.close();
  }
});
