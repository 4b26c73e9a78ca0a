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

// A Clear clicked right after Stop empties the transcript the page and the
// bridge show; the webhook still gets what the stopped recording said.
test('Stop and then Clear at once: the webhook gets the recording, the transcript is cleared', async () => {
  const env = makeHome('stop-clear');
  const receiver = await webhookReceiver();
  const core = String(availableParallelism() - 1);
  const spinner = spawn('taskset', ['-c', core, 'sh', '-c', 'while :; do :; done'], { stdio: 'ignore' });
  const { wrapper } = exitRecordingWrapper(env.HOME, `taskset -c ${core} `);
  writeSettings(env, { zapier_webhook_url: receiver.url, enable_screenshots: false });
  const port = await freePort();
  env.BRIDGE_PORT = String(port);
  const s = await Session.start(env, { program: wrapper });
  try {
    await s.waitFor("return document.readyState === 'complete'");
    await record(s, env.HOME, { mic: MIC_TEXT });
    await stopRecording(s);
    await s.clickOn('#clearTranscriptBtn');
    await s.waitFor("return document.getElementById('status').textContent === 'Transcript cleared.'");
    // On the busy core the engine may still hold the frame before the clicks.
    await s.evaluate('() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))');
    await s.screenshot('e2e-stop-then-clear');

    const stopped = () => receiver.posts.filter((p) => p.event === 'recording_stopped');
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
    await s.close();
    receiver.close();
    spinner.kill();
  }
});
