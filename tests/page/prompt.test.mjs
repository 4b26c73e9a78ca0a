// The prompt field: a huge paste is cut to the field's bound at once and
// said so, and a prompt the settings file cannot hold is refused beside it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, useBrowser } from './harness.mjs';

useBrowser();

const LIMIT_TEXT = 'The prompt can hold at most 100,000 characters.';

test('a 17 MB paste is cut to the bound with a message, and the window answers during it', async (t) => {
  const h = await openPage(t);
  await h.untilStarted();
  await h.openSettings();
  await h.clearCalls();
  const p = h.page;
  await p.focus('#promptTextarea');

  // The paste runs in the page; a probe sent right after it must be answered
  // soon, as a click or a key would be.
  const started = Date.now();
  const paste = p.evaluate(() => {
    document.execCommand('insertText', false, 'x'.repeat(17 << 20));
  });
  await p.evaluate(() => 1);
  const answeredMs = Date.now() - started;
  await paste;
  t.diagnostic(`probe answered after ${answeredMs} ms`);
  // Generous for a loaded machine; without the bound this took minutes.
  assert.ok(answeredMs < 3000, `the page answered only after ${answeredMs} ms`);

  assert.equal(await p.$eval('#promptTextarea', (e) => e.value.length), 100000);
  assert.equal(await h.text('#promptStatus'), LIMIT_TEXT);
  await h.screenshot('prompt-cut');

  await h.tick(500);
  await h.untilCall('save_custom_prompt');
  const saved = (await h.calls()).find((c) => c.name === 'save_custom_prompt');
  assert.equal(saved.args.prompt.length, 100000);

  // Room again: the message goes.
  await p.press('#promptTextarea', 'Backspace');
  assert.equal(await h.text('#promptStatus'), '');
});

test('a prompt too large to store is refused beside the field, the rest kept', async (t) => {
  const h = await openPage(t, { answers: { save_api_key: { native: true }, save_custom_prompt: { native: true },
    get_api_key: { native: true }, get_custom_prompt: { native: true } } });
  await h.untilStarted();
  await h.openSettings();
  const p = h.page;
  await p.fill('#apiKey', 'gsk_kept');
  await p.fill('#promptTextarea', 'short prompt');
  await h.tick(500);
  await h.untilText('#savePromptBtn', '✓ Saved!');

  // More than the field takes by typing: a value the page itself was given
  // (an older prompt, a script) still meets the native bound.
  await p.$eval('#promptTextarea', (e) => {
    e.value = '\u0001'.repeat(3 << 20);
    e.dispatchEvent(new Event('input'));
  });
  await h.tick(500);
  // 18 MiB of escaped text goes to the native side and back: slow under load.
  await h.untilText('#promptStatus', /^Error saving the prompt: Settings too large to store: /, 60000);
  assert.match(await h.text('#promptStatus'), /over its limit of 16 MiB .*nothing was saved$/);
  assert.deepEqual(h.dialogs, [], 'beside the field, not in an alert');
  await h.screenshot('prompt-too-large');

  const native = async (name) => p.evaluate((n) => window.halvix.invoke(n), name);
  assert.equal(await native('get_api_key'), 'gsk_kept');
  assert.equal(await native('get_custom_prompt'), 'short prompt');
});
