// The page on the bridge's own port: with BRIDGE_PORT set to a free port,
// Record, Stop, Ask and the text chat work from the page of the real program,
// and a listener on the default port (another user's program, say) hears
// nothing, not even when the page itself tries to reach it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { chatProxy, certificates, programTrusting } from './chat_service.mjs';
import { Session, freePort, makeHome, throughProxy } from './driver.mjs';

const DEFAULT_PORT = 5010;
const ASK_ANSWER = 'Nothing much was said in the meeting.';
const CHAT_ANSWER = 'The agenda has two items.';

// Counts every connection to the default port and answers none of them.
async function strangerOnDefaultPort() {
  let connections = 0;
  const server = createServer((socket) => { connections += 1; socket.destroy(); });
  await new Promise((ok, fail) => {
    server.once('error', (e) => fail(new Error(`port ${DEFAULT_PORT} must be free for this test: ${e.message}`)));
    server.listen(DEFAULT_PORT, '127.0.0.1', ok);
  });
  return { connections: () => connections, close: () => server.close() };
}

const text = (s, selector) => s.execute(`return document.querySelector(${JSON.stringify(selector)}).textContent;`);
// A few frames, so a screenshot shows what the page now holds.
const settled = (s) => s.evaluate('() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(r))))');
const recording = async (s) => (await s.evaluate('() => window.halvix.invoke("is_recording")')).v;

test('Record, Stop, Ask and the chat reach the bridge on BRIDGE_PORT and nothing else', async () => {
  const stranger = await strangerOnDefaultPort();
  const env = makeHome('bridge-port');
  const tls = certificates(env.HOME);
  const chat = await chatProxy(tls, (body) => (JSON.stringify(body).includes('agenda') ? CHAT_ANSWER : ASK_ANSWER));
  const port = await freePort();
  assert.notEqual(port, DEFAULT_PORT);
  const dataDir = join(env.XDG_DATA_HOME, 'com.halvix.desktop');
  mkdirSync(dataDir, { recursive: true });
  writeFileSync(join(dataDir, 'config.json'), '{"groq_api_key": "test-key", "enable_screenshots": false}');
  Object.assign(env, { BRIDGE_PORT: String(port), ...throughProxy(chat.port) });
  const s = await Session.start(env, { program: programTrusting(env.HOME, tls) });
  try {
    await s.waitFor("return document.readyState === 'complete'");
    const policy = await s.execute('return document.querySelector(\'meta[http-equiv="Content-Security-Policy"]\').content;');
    // Besides the bridge, only the page's own files (the document reader's script).
    assert.match(policy, new RegExp(`; connect-src http://127\\.0\\.0\\.1:${port} 'self'; `), 'the policy allows the bridge alone');

    await s.clickOn('#recordButton');
    await s.waitFor("return document.getElementById('status').textContent !== ''");
    assert.equal(await text(s, '#status'), 'Recording...');
    await s.waitFor('return document.getElementById("recordButton").textContent === "Stop Recording"');
    assert.equal(await recording(s), true, 'this program records');

    await s.clickOn('#recordButton');
    await s.waitFor("return document.getElementById('status').textContent === 'Recording stopped.'");
    assert.equal(await recording(s), false);

    await s.clickOn('#questionButton');
    // The button is off from the click until the answer has been shown.
    await s.waitFor("return !document.getElementById('questionButton').disabled");
    assert.equal(await text(s, '#status'), 'Analysis complete.');
    assert.equal(await text(s, '#transcription'), `AI Response:${ASK_ANSWER}`);
    await settled(s);
    await s.screenshot('e2e-bridge-port-ask');

    await s.clickOn('#textChatToggle');
    await s.typeInto('#textInput', 'What is on the agenda?');
    await s.clickOn('#sendTextBtn');
    await s.waitFor("return document.querySelectorAll('#conversationHistory .message.ai').length > 0");
    assert.deepEqual(await s.execute("return [...document.querySelectorAll('#conversationHistory .message')].map((m) => m.textContent);"),
      ['What is on the agenda?', CHAT_ANSWER]);
    assert.equal(chat.requests.length, 2, 'the ask and the chat each asked the chat service once');

    // The policy keeps the page off every other port, the default one included.
    const reached = await s.evaluate(`() => fetch('http://127.0.0.1:${DEFAULT_PORT}/halvix/start').then(() => 'reached', () => 'refused')`);
    assert.deepEqual(reached, { ok: true, v: 'refused' });

    await settled(s);
    await s.screenshot('e2e-bridge-port-chat');
    assert.equal(stranger.connections(), 0, `nothing reached port ${DEFAULT_PORT}`);
  } finally {
    await s.close();
    chat.close();
    stranger.close();
  }
});
