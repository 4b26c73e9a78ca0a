// Long words and addresses in the real window: WebKitGTK lays the chat out,
// so only it shows that a message keeps an address inside its box.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { chatProxy, certificates, programTrusting } from './chat_service.mjs';
import { Session, makeHome, throughProxy } from './driver.mjs';

test('a long address in a chat message and its answer wraps inside the message', async () => {
  const url = `https://files.example.test/shared/${'Quarterly_Report_'.repeat(12)}final.pdf?token=${'a1b2c3d4'.repeat(8)}`;
  const env = makeHome('chat-wrapping');
  const tls = certificates(env.HOME);
  const proxy = await chatProxy(tls, () => `The report is at ${url} as agreed.`);
  const dataDir = join(env.XDG_DATA_HOME, 'com.halvix.desktop');
  mkdirSync(dataDir, { recursive: true });
  writeFileSync(join(dataDir, 'config.json'), JSON.stringify({ groq_api_key: 'test-key', enable_screenshots: false }));
  Object.assign(env, throughProxy(proxy.port));
  const s = await Session.start(env, { program: programTrusting(env.HOME, tls) });
  try {
    await s.waitFor("return document.readyState === 'complete'");
    await s.clickOn('#textChatToggle');
    await s.typeInto('#textInput', `Where is ${url}?`);
    await s.clickOn('#sendTextBtn');
    await s.waitFor("return document.querySelectorAll('#conversationHistory > .message').length === 2");
    const layout = await s.execute(`const list = document.getElementById('conversationHistory');
      const right = list.getBoundingClientRect().right;
      return {
        sideways: list.scrollWidth - list.clientWidth,
        page: document.scrollingElement.scrollWidth - innerWidth,
        outside: [...list.querySelectorAll('.message-content')].map((m) => Math.max(0, m.getBoundingClientRect().right - right)),
      };`);
    assert.deepEqual(layout, { sideways: 0, page: 0, outside: [0, 0] });
    // The first photograph may hold the frame before the last change.
    for (let i = 0; i < 2; i++) {
      await new Promise((r) => setTimeout(r, 300));
      await s.screenshot('e2e-chat-long-address');
    }
  } finally {
    await s.close();
    proxy.close();
  }
});
