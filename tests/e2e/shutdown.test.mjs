// Closing the real window while long operations run: the program ends with
// exit code 0. Every outside service sits behind a proxy that accepts and
// never answers, so each operation is still waiting when the window closes;
// the proxy then drops every connection at once, so the waiting tasks wake
// while the program is ending.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { availableParallelism } from 'node:os';
import { join } from 'node:path';

import {
  Session, binary, exitRecordingWrapper, freePort, makeHome, screenCapture, throughProxy, until,
  writeSettings, xWindowGeometry,
} from './driver.mjs';
import { recordAndStop, transcriptOnDisk, webhookReceiver } from './recording.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function stallingProxy() {
  const sockets = new Set();
  const server = createServer((s) => { sockets.add(s); s.on('error', () => {}); s.on('close', () => sockets.delete(s)); });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    port: server.address().port,
    connections: () => sockets.size,
    release() { for (const s of sockets) s.destroy(); },
    close() { this.release(); server.close(); },
  };
}

// Starts a bridge request and leaves it waiting; its failure once the program ends is expected.
const pending = (url, init) => { fetch(url, init).catch(() => {}); };

const operations = [
  { name: 'an ask', start: ({ bridge }) => pending(`${bridge}/halvix/ask`), inFlight: ({ proxy }) => proxy.connections() > 0 },
  {
    name: 'a text-ask',
    start: ({ bridge }) => pending(`${bridge}/halvix/text-ask`, { method: 'POST', body: '{"message":"hello"}' }),
    inFlight: ({ proxy }) => proxy.connections() > 0,
  },
  {
    name: 'a recording',
    start: ({ bridge }) => pending(`${bridge}/halvix/start`, { method: 'POST' }),
    inFlight: async ({ s }) => (await s.evaluate('() => window.halvix.invoke("is_recording")')).v === true,
  },
  {
    name: 'a model download',
    start: ({ s }) => s.execute('window.halvix.invoke("download_model").catch(() => {});'),
    inFlight: ({ proxy }) => proxy.connections() > 0,
  },
  {
    name: 'an ingestion',
    start: ({ s, home }) => {
      const file = join(home, 'big.txt');
      writeFileSync(file, 'Words for the knowledge base to chunk and store. '.repeat(200000));
      return s.execute(`window.halvix.invoke("rag_add_files", { paths: [${JSON.stringify(file)}] }).catch(() => {});`);
    },
    inFlight: () => true,
  },
];

for (const op of operations) {
  test(`closing the window during ${op.name} ends the program with exit code 0`, async () => {
    const env = makeHome('shutdown');
    const proxy = await stallingProxy();
    const port = await freePort();
    const { wrapper, exitFile } = exitRecordingWrapper(env.HOME);
    writeSettings(env, { groq_api_key: 'test-key', enable_screenshots: false });
    Object.assign(env, {
      BRIDGE_PORT: String(port),
      ...throughProxy(proxy.port),
    });
    const s = await Session.start(env, { program: wrapper });
    try {
      await s.waitFor("return document.readyState === 'complete'");
      const ctx = { s, proxy, home: env.HOME, bridge: `http://127.0.0.1:${port}` };
      await op.start(ctx);
      await until(() => op.inFlight(ctx), `${op.name} to be under way`);
      await s.closeWindow().catch(() => {});
      proxy.release();
      await until(() => existsSync(exitFile), 'the program to end');
      assert.equal(readFileSync(exitFile, 'utf8').trim(), '0');
    } finally {
      await s.close();
      proxy.close();
    }
  });
}

const MIC_TEXT = 'Thanks for joining. Let us go through the quarterly numbers, the hiring plan for the ' +
  'support team, and the date of the launch, then agree on who writes the summary for the board.';
const SYSTEM_TEXT = 'Sounds good. Revenue grew eleven percent, we hired four people in support, and the ' +
  'launch moves to the second week of March because the payment provider needs more time.';

// True while a window named Halvix is shown.
const visibleWindow = () =>
  spawnSync('xdotool', ['search', '--onlyvisible', '--name', 'Halvix'], { encoding: 'utf8' }).stdout.trim() !== '';

// What the close may take: a Stop's handover (30 s and a moment for the
// stop itself), then the webhook's queue (10 s), and start-up's slack.
const CLOSE_BOUND_MS = 35000 + 10000 + 5000;

test('Stop and then closing the window at once hands the whole recording to the webhook, on one core', async () => {
  const env = makeHome('handover');
  const receiver = await webhookReceiver();
  // The whole program, its web process included, on one core.
  const core = availableParallelism() - 1;
  const { wrapper, exitFile } = exitRecordingWrapper(env.HOME, `taskset -c ${core} `);
  writeSettings(env, { zapier_webhook_url: receiver.url, enable_screenshots: false });
  env.BRIDGE_PORT = String(await freePort());
  const s = await Session.start(env, { program: wrapper });
  try {
    await s.waitFor("return document.readyState === 'complete'");
    await recordAndStop(s, env.HOME, { mic: MIC_TEXT, system: SYSTEM_TEXT });
    const closed = Date.now();
    // The driver answers once the program has ended.
    const closing = s.closeWindow().catch(() => {});
    // The window goes at once, whatever is still being handed on.
    await until(() => !visibleWindow(), 'the window to go', 3000);
    screenCapture('e2e-closed-while-handing-on');
    await until(() => existsSync(exitFile), 'the program to end', CLOSE_BOUND_MS);
    const took = Date.now() - closed;
    await closing;
    assert.equal(readFileSync(exitFile, 'utf8').trim(), '0');

    const stopped = receiver.posts.filter((p) => p.event === 'recording_stopped');
    assert.equal(stopped.length, 1, `posts: ${JSON.stringify(receiver.posts.map((p) => p.event))}`);
    const { transcript, length, note } = stopped[0].data;
    assert.equal(note, undefined, `cut short ${took} ms after the close: ${note}`);
    assert.equal(transcript, transcriptOnDisk(env.HOME), 'the whole recording, as on disk once the program ended');
    assert.equal(length, Buffer.byteLength(transcript));
    assert.match(transcript, /\[MIC\] /);
    assert.match(transcript, /\[SYSTEM\] /);
  } finally {
    await s.close();
    receiver.close();
  }
});

// A receiver that takes the post and never answers holds the end only to its
// bound; a second start meanwhile (started again at once, as a person does
// when the window seems gone) says it waits, and opens once the first has
// ended, in place of a dialog about the port.
test('a receiver that never answers holds the close only to its bound; a second start waits for it and then opens', async () => {
  const env = makeHome('stalled-hook');
  const receiver = await webhookReceiver({ answers: false });
  const { wrapper, exitFile } = exitRecordingWrapper(env.HOME);
  writeSettings(env, { zapier_webhook_url: receiver.url, enable_screenshots: false });
  env.BRIDGE_PORT = String(await freePort());
  const s = await Session.start(env, { program: wrapper });
  let second;
  try {
    await s.waitFor("return document.readyState === 'complete'");
    await recordAndStop(s, env.HOME, { mic: 'Please send the notes to everyone after the call.' });
    const closed = Date.now();
    const closing = s.closeWindow().catch(() => {});
    await until(() => !visibleWindow(), 'the window to go', 3000);

    second = spawn(binary, [], { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    second.stdout.on('data', (d) => { stdout += d; });
    second.stderr.on('data', (d) => { stderr += d; });
    await until(() => stdout !== '', 'the second start to say it waits', 10000);
    assert.match(stdout, /^Halvix is still finishing with these settings after its window closed; it opens once that has ended \(at most \d+ s\)\n$/);
    await until(() => receiver.posts.some((p) => p.event === 'recording_stopped'), 'the post to arrive', CLOSE_BOUND_MS);
    assert.equal(existsSync(exitFile), false, 'still waiting for the receiver');
    assert.equal(visibleWindow(), false, 'no window while the first is finishing');
    screenCapture('e2e-second-start-while-finishing');

    await until(() => existsSync(exitFile), 'the program to end', CLOSE_BOUND_MS);
    const ended = Date.now();
    assert.ok(ended - closed < CLOSE_BOUND_MS);
    assert.equal(readFileSync(exitFile, 'utf8').trim(), '0');
    await closing;
    await until(visibleWindow, () => `the second start's window (exit ${second.exitCode}): ${stdout} ${stderr}`, 20000);
    console.log(`the second window showed ${Date.now() - ended} ms after the first ended`);
    assert.equal(second.exitCode, null, `the second runs: ${stderr}`);
    assert.doesNotMatch(stderr, /Bridge bind failed/);
    const res = await fetch(`http://127.0.0.1:${env.BRIDGE_PORT}/health`);
    assert.equal(await res.text(), 'ok', 'the second serves the bridge');
    screenCapture('e2e-second-start-opened');
  } finally {
    second?.kill();
    await s.close();
    receiver.close();
  }
});
