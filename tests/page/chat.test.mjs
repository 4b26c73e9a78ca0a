// Text chat mode: what a send carries, how answers and failures join the
// conversation, photos, the keyboard and clearing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, useBrowser } from './harness.mjs';

useBrowser();

// A 1x1 PNG.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');
const photoFile = { name: 'dot.png', mimeType: 'image/png', buffer: PNG };

const messages = (p) => p.$$eval('#conversationHistory > .message', (list) => list.map((m) => ({
  type: m.className,
  text: m.querySelector('.message-content').textContent,
  photo: m.querySelector('img.message-photo')?.getAttribute('src') ?? null,
})));
const sent = (h) => h.bridgeRequests.filter((r) => r.path === '/halvix/text-ask')
  .map((r) => ({ type: r.headers['content-type'], method: r.method, body: JSON.parse(r.body) }));

async function openChat(t, options) {
  const h = await openPage(t, options);
  await h.untilStarted();
  await h.page.check('#textChatToggle');
  return h;
}

test('a conversation sends its whole history and shows answers as text', async (t) => {
  const answer = 'Line one <img src=x onerror="window.__hit=1">\nLine two';
  const h = await openChat(t, { bridge: { '/halvix/text-ask': { held: true } } });
  const p = h.page;
  await p.fill('#textInput', '  Hello there  ');
  await p.click('#sendTextBtn');
  await h.untilBridge('/halvix/text-ask');
  assert.equal(await p.inputValue('#textInput'), '');
  assert.equal(await p.isDisabled('#sendTextBtn'), true);
  assert.deepEqual(sent(h), [{
    type: 'application/json', method: 'POST',
    body: { message: 'Hello there', history: [{ type: 'user', content: 'Hello there' }], photo: '' },
  }]);
  await h.settleBridge('/halvix/text-ask', { body: answer });
  await h.until(async () => (await messages(p)).length === 2, 'the answer');
  assert.equal(await p.isDisabled('#sendTextBtn'), false);
  const [, ai] = await messages(p);
  assert.deepEqual(ai, { type: 'message ai', text: 'Line one <img src=x onerror="window.__hit=1">Line two', photo: null });
  assert.equal(await p.$$eval('#conversationHistory .message.ai br', (b) => b.length), 1);
  assert.equal(await p.evaluate(() => window.__hit), undefined);

  // An error reply stands in for the answer and travels as an "ai" item.
  await p.fill('#textInput', 'Again');
  await p.click('#sendTextBtn');
  await h.settleBridge('/halvix/text-ask', { status: 500, body: 'Channel error' });
  await h.until(async () => (await messages(p)).length === 4, 'the error note');
  assert.equal((await messages(p))[3].text, 'Error: Channel error');
  await p.fill('#textInput', 'Third');
  await p.click('#sendTextBtn');
  await h.untilBridge('/halvix/text-ask', 3);
  assert.deepEqual(sent(h)[2].body.history, [
    { type: 'user', content: 'Hello there' },
    { type: 'ai', content: answer },
    { type: 'user', content: 'Again' },
    { type: 'ai', content: 'Error: Channel error' },
    { type: 'user', content: 'Third' },
  ]);
  await h.settleBridge('/halvix/text-ask', { body: 'Fine.' });
  await h.until(async () => (await messages(p)).length === 6, 'the third answer');
  await h.screenshot('chat');
});

test('a failure after the request stands in as the apology', async (t) => {
  const cases = [
    { name: 'bridge not running', bridge: { '/halvix/text-ask': { abort: true } } },
    { name: 'flag not readable', bridge: { '/halvix/text-ask': { body: 'hi' } },
      answers: { get_crm_integration_enabled: { seq: [{ value: false }, { value: false }, { reject: 'locked' }] } } },
  ];
  for (const c of cases) {
    await t.test(c.name, async (st) => {
      const h = await openChat(st, { bridge: c.bridge, answers: c.answers });
      await h.page.fill('#textInput', 'Question');
      await h.page.press('#textInput', 'Enter');
      await h.until(async () => (await messages(h.page)).length === 2, 'the apology');
      assert.deepEqual((await messages(h.page)).map((m) => m.text),
        ['Question', 'Sorry, there was an error processing your message.']);
      assert.equal(await h.page.isDisabled('#sendTextBtn'), false);
    });
  }
});

test('a photo goes with the next message only, and the same file can be chosen again', async (t) => {
  const h = await openChat(t, { bridge: { '/halvix/text-ask': { body: 'A dot.' } } });
  const p = h.page;
  const chooser = p.waitForEvent('filechooser');
  await p.click('#photoUploadBtn');
  await (await chooser).setFiles(photoFile);
  // The read is asynchronous; nothing shows before the send.
  await p.waitForTimeout(200);
  assert.equal((await messages(p)).length, 0);
  await p.click('#sendTextBtn');
  await h.untilBridge('/halvix/text-ask');
  const [first] = sent(h);
  assert.equal(first.body.message, '');
  assert.match(first.body.photo, /^data:image\/png;base64,/);
  assert.deepEqual(first.body.history, [{ type: 'user', content: '' }], 'the photo does not travel in the history');
  await h.until(async () => (await messages(p)).length === 2, 'the answer');
  const [user] = await messages(p);
  assert.deepEqual(user, { type: 'message user', text: '', photo: first.body.photo });
  assert.equal(await p.inputValue('#photoUpload'), '', 'the choice is emptied');

  await p.fill('#textInput', 'No photo now');
  await p.click('#sendTextBtn');
  await h.untilBridge('/halvix/text-ask', 2);
  assert.equal(sent(h)[1].body.photo, '');

  await p.setInputFiles('#photoUpload', photoFile);
  await p.waitForTimeout(200);
  await p.fill('#textInput', 'Same dot');
  await p.click('#sendTextBtn');
  await h.untilBridge('/halvix/text-ask', 3);
  assert.equal(sent(h)[2].body.photo, first.body.photo);
});

test('blank input without a photo sends nothing; Enter sends, Shift+Enter breaks the line', async (t) => {
  const h = await openChat(t, { bridge: { '/halvix/text-ask': { body: 'ok' } } });
  const p = h.page;
  await p.fill('#textInput', '   ');
  await p.click('#sendTextBtn');
  await p.press('#textInput', 'Enter');
  await p.waitForTimeout(100);
  assert.equal(sent(h).length, 0);
  assert.equal(await p.inputValue('#textInput'), '   ', 'the input stays as it was');
  assert.equal((await messages(p)).length, 0);

  await p.fill('#textInput', '');
  await p.type('#textInput', 'one');
  await p.keyboard.down('Shift');
  await p.keyboard.press('Enter');
  await p.keyboard.up('Shift');
  await p.type('#textInput', 'two');
  assert.equal(await p.inputValue('#textInput'), 'one\ntwo');
  for (let i = 0; i < 12; i += 1) {
    await p.keyboard.down('Shift');
    await p.keyboard.press('Enter');
    await p.keyboard.up('Shift');
  }
  assert.equal(await p.$eval('#textInput', (e) => e.style.height), '200px', 'the area grows to at most 200 px');
  await p.press('#textInput', 'Enter');
  await h.untilBridge('/halvix/text-ask');
  assert.equal(sent(h)[0].body.message, 'one\ntwo');
  assert.equal(await p.inputValue('#textInput'), '');
  assert.equal(await p.$eval('#textInput', (e) => e.style.height), '44px');
});

test('Enter that confirms an input method\'s composition sends nothing', async (t) => {
  const h = await openChat(t, { bridge: { '/halvix/text-ask': { body: 'ok' } } });
  const p = h.page;
  await p.fill('#textInput', 'にほんご');
  // What Chromium and WebKit deliver while a composition is open: the flag, or
  // the key code 229 on engines that do not set it.
  const cases = [
    { name: 'composing', init: { key: 'Enter', isComposing: true } },
    { name: 'key code 229', init: { key: 'Enter' }, keyCode: 229 },
  ];
  for (const c of cases) {
    const prevented = await p.$eval('#textInput', (input, { init, keyCode }) => {
      const event = new KeyboardEvent('keydown', { ...init, bubbles: true, cancelable: true });
      if (keyCode) Object.defineProperty(event, 'keyCode', { value: keyCode });
      input.dispatchEvent(event);
      return event.defaultPrevented;
    }, c);
    assert.equal(prevented, false, `${c.name}: the input method keeps its Enter`);
  }
  await p.waitForTimeout(100);
  assert.equal(sent(h).length, 0);
  assert.equal(await p.inputValue('#textInput'), 'にほんご');
  // Once the composition has ended, Enter sends.
  await p.press('#textInput', 'Enter');
  await h.untilBridge('/halvix/text-ask');
  assert.equal(sent(h)[0].body.message, 'にほんご');
});

test('a chat message without a key shows the help for adding one, not the marker', async (t) => {
  const h = await openChat(t, { bridge: { '/halvix/text-ask': { status: 500, body: 'NO_GROQ_KEY: No Groq API key is set. Add your key in Settings to use the chat.' } } });
  const p = h.page;
  await p.fill('#textInput', 'Hello');
  await p.press('#textInput', 'Enter');
  await h.until(async () => (await messages(p)).length === 2, 'the answer');
  const [, ai] = await messages(p);
  assert.doesNotMatch(ai.text, /NO_GROQ_KEY/);
  assert.match(ai.text, /^Error: No Groq API key is set\. Add your key in Settings to use the chat\./);
  assert.match(ai.text, /Get a Groq API key/);
  await h.screenshot('chat-no-key');
  // The help's turn travels on as the text the user saw, marker-free.
  await p.fill('#textInput', 'Again');
  await p.press('#textInput', 'Enter');
  await h.untilBridge('/halvix/text-ask', 2);
  assert.equal(sent(h)[1].body.history[1].content, 'Error: No Groq API key is set. Add your key in Settings to use the chat.');

  await h.clearCalls();
  await p.click('#conversationHistory .message.ai >> text=Get a Groq API key');
  await h.untilCall('open_external_link');
  assert.deepEqual((await h.calls()).find((c) => c.name === 'open_external_link').args, { url: 'https://console.groq.com/keys' });
  await p.click('#conversationHistory .message.ai >> text=Open Settings');
  await h.until(async () => (await h.display('#settingsModal')) === 'flex', 'the settings dialog');
  await h.until(() => p.evaluate(() => document.activeElement?.id === 'apiKey'), 'the key field to have the focus');
  assert.equal(await h.display('#generalTabContent'), 'block');
});

test('with CRM on a fenced or bare record opens the confirmation; an object inside a sentence does not', async (t) => {
  const fence = '```';
  const cases = [
    { name: 'bare object', answer: '{"LastName": "Lovelace", "Email": "ada@example.test"}', preview: 'Email: ada@example.test\nFirstName: \nLastName: Lovelace' },
    { name: 'json fence', answer: `Here:\n${fence}json\n{"LastName": "Hopper"}\n${fence}`, preview: 'Email: \nFirstName: \nLastName: Hopper' },
    { name: 'object after a sentence', answer: 'The record is {"LastName": "Curie"} as asked.', preview: null },
  ];
  for (const c of cases) {
    await t.test(c.name, async (st) => {
      const h = await openChat(st, {
        answers: {
          get_crm_integration_enabled: { value: true }, get_crm_provider: { value: 'SALESFORCE' },
          get_crm_object_type: { value: 'Contact' }, crm_record_preview: { native: true },
        },
        bridge: { '/halvix/text-ask': { body: c.answer } },
      });
      const p = h.page;
      await p.fill('#textInput', 'Make a lead');
      await p.click('#sendTextBtn');
      await h.until(async () => (await messages(p)).length === 2, 'the answer');
      assert.equal((await messages(p))[1].text, c.answer.replaceAll('\n', ''), 'the answer joins the conversation either way');
      if (c.preview) {
        assert.equal(await h.display('#crmConfirmationSection'), 'block');
        await h.untilText('#crmDataPreview', c.preview);
        await h.tick(100);
        await h.screenshot(`chat-record-${c.name.replaceAll(' ', '-')}`);
      } else {
        assert.equal(await h.display('#crmConfirmationSection'), 'none');
        assert.equal(await h.text('#crmStatus'), '', 'nothing reports the failed parse');
      }
    });
  }
});

test('clearing empties the list, drops the held record and keeps the input; a late answer is then the only item', async (t) => {
  const h = await openChat(t, {
    answers: { get_crm_integration_enabled: { value: true }, get_crm_provider: { value: 'SALESFORCE' }, get_crm_object_type: { value: 'Lead' } },
    bridge: { '/halvix/text-ask': { seq: [{ body: '{"LastName": "Kept"}' }, { held: true }] } },
  });
  const p = h.page;
  await p.fill('#textInput', 'first');
  await p.click('#sendTextBtn');
  await h.until(async () => (await h.display('#crmConfirmationSection')) === 'block', 'the confirmation');
  await p.fill('#textInput', 'second');
  await p.click('#sendTextBtn');
  await h.untilBridge('/halvix/text-ask', 2);
  await p.fill('#textInput', 'draft');
  await p.hover('#clearConversationBtn');
  assert.deepEqual(await p.$eval('#clearConversationBtn', (b) => [b.style.background, b.querySelector('svg').style.stroke]),
    ['rgb(74, 74, 74)', 'rgb(224, 224, 224)']);
  await p.click('#clearConversationBtn');
  await p.mouse.move(0, 0);
  assert.deepEqual(await p.$eval('#clearConversationBtn', (b) => [b.style.background, b.querySelector('svg').style.stroke]),
    ['transparent', 'rgb(204, 204, 204)']);
  assert.deepEqual(await messages(p), []);
  assert.equal(await h.display('#crmConfirmationSection'), 'none');
  assert.equal(await p.inputValue('#textInput'), 'draft');
  await h.settleBridge('/halvix/text-ask', { body: 'Late answer' });
  await h.until(async () => (await messages(p)).length === 1, 'the late answer');
  assert.deepEqual((await messages(p)).map((m) => m.text), ['Late answer']);

  // The held record is gone: a send from a reopened section has nothing to send.
  await p.evaluate(() => { document.getElementById('crmConfirmationSection').style.display = 'block'; });
  await p.click('#crmSendBtn');
  await h.untilText('#crmStatus', '❌ Error: No CRM data available');
});
