// The page's web process ending under the real program: the window loads
// its page again while the native side goes on.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { chmodSync, existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { Session, binary, freePort, makeHome, screenCapture, until, writeSettings, xWindowGeometry } from './driver.mjs';
import { play, record, speech, webhookReceiver } from './recording.mjs';

const closeWindow = process.env.HALVIX_CLOSE_WINDOW ?? 'build/tests/support/close_window';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A wrapper that runs the real program with its standard output and error
// in files and its process id in another.
function observedProgram(home) {
  const out = join(home, 'stdout.txt');
  const errors = join(home, 'stderr.txt');
  const pidFile = join(home, 'pid');
  const wrapper = join(home, 'halvix-observed');
  writeFileSync(wrapper, `#!/bin/sh\necho $$ > '${pidFile}'\nexec '${binary}' "$@" >>'${out}' 2>>'${errors}'\n`);
  chmodSync(wrapper, 0o755);
  const text = (file) => (existsSync(file) ? readFileSync(file, 'utf8') : '');
  return {
    wrapper,
    out: () => text(out),
    errors: () => text(errors),
    pid: () => Number(readFileSync(pidFile, 'utf8').trim()),
    // The program's web processes (the kernel cuts the name to 15 bytes).
    webProcesses() {
      const pid = this.pid();
      const children = readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').trim().split(/\s+/).filter(Boolean);
      return children.filter((c) => {
        try { return readFileSync(`/proc/${c}/comm`, 'utf8').trim() === 'WebKitWebProces'; } catch { return false; }
      });
    },
    running() {
      try { process.kill(this.pid(), 0); return true; } catch { return false; }
    },
  };
}

// How many pixels of a screen capture have the notes' background colour.
function notePixels(png) {
  const counted = spawnSync('convert', [png, '-fill', 'black', '+opaque', '#3a3000', '-fill', 'white', '-opaque', '#3a3000',
    '-format', '%[fx:mean*w*h]', 'info:'], { encoding: 'utf8' });
  return Number(counted.stdout);
}

const MIC_TEXT = 'Thanks for joining. Let us go through the quarterly numbers and the hiring plan for the support team.';

// WebKitWebDriver ends its session when the page's web process dies, and the
// program runs on: after the kill the test sees the window through the X
// server, the program's output, the bridge and the webhook, as a person and
// other programs would.
test('a web process killed while recording: the page comes back, the recording goes on and its Stop notifies', async () => {
  const env = makeHome('page-restart');
  const receiver = await webhookReceiver();
  writeSettings(env, { zapier_webhook_url: receiver.url, enable_screenshots: false });
  const port = await freePort();
  env.BRIDGE_PORT = String(port);
  const transcript = async () => (await fetch(`http://127.0.0.1:${port}/halvix/transcript`)).text();
  // The page's start-up asks for this once per load.
  const pageLoads = () => program.out().split('\n').filter((l) => l.startsWith('get_rag_enabled called')).length;
  const program = observedProgram(env.HOME);
  const s = await Session.start(env, { program: program.wrapper });
  try {
    await s.waitFor("return document.readyState === 'complete'");
    await until(() => pageLoads() === 1, 'the page to start up');
    await record(s, env.HOME, { mic: MIC_TEXT });
    await until(async () => /^\[MIC\] /.test(await transcript()), 'the first words in the transcript', 60000);
    const button = await s.execute(`const r = document.getElementById('recordButton').getBoundingClientRect();
      return { x: Math.round(r.x + r.width / 2), y: Math.round(r.y + r.height / 2) };`);
    const [first] = program.webProcesses();
    assert.ok(first, 'the page has a web process');
    process.kill(Number(first), 'SIGKILL');
    const killedAt = Date.now();

    // The page is loaded again and runs its start-up.
    await until(() => pageLoads() === 2, 'the page to load again', 30000);
    const backMs = Date.now() - killedAt;
    console.log(`the page started up again ${backMs} ms after the kill`);
    assert.notEqual(program.webProcesses()[0], first);
    assert.deepEqual(program.errors().split('\n').filter((l) => l.includes('web process')),
      ["The page's web process crashed; loading the page again"]);
    // The note under the status line, in its own colour (no other part of
    // the page shows it now), and the button as a recording's.
    await until(() => notePixels(screenCapture('e2e-page-restarted-recording')) > 1000, 'the restart note on the screen', 10000);

    // The same recording goes on: what it had is kept and more comes in.
    const before = await transcript();
    await play(speech(env.HOME, 'after', MIC_TEXT), 'micfeed');
    await until(async () => (await transcript()).length > before.length, 'the transcript to grow after the restart', 60000);

    // The page knows it records: a click on its button stops the recording.
    const win = xWindowGeometry('Halvix');
    const clicked = spawnSync('xdotool', ['mousemove', '--window', win.id, String(button.x), String(button.y), 'click', '1']);
    assert.equal(clicked.status, 0, String(clicked.stderr));
    const stopped = () => receiver.posts.filter((p) => p.event === 'recording_stopped');
    await until(() => stopped().length > 0, 'the recording_stopped post', 60000);
    const { data } = stopped()[0];
    assert.ok(data.transcript.startsWith(before), 'one recording from before the kill to the Stop');
    assert.ok(data.transcript.length > before.length);
    await sleep(500);
    screenCapture('e2e-page-restarted-stopped');
    assert.equal(stopped().length, 1);
    assert.ok(program.running(), 'the program runs on');

    spawnSync(closeWindow, [win.id]);
    await until(() => !program.running(), 'the program to end after its window closed', 30000);
  } finally {
    await s.close();
    receiver.close();
    if (program.running()) process.kill(program.pid(), 'SIGKILL');
  }
});
