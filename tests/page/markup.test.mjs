// The markup and theme as a person sees them, and outside text kept as text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { PAGE, openPage, useBrowser } from './harness.mjs';

useBrowser();

const EVIL = '<img src=x onerror="window.__pwned=1">';

test('screenshots of the main view and of each settings tab', async (t) => {
  const h = await openPage(t, {
    answers: {
      get_api_key: { value: 'gsk_0123456789' },
      get_crm_integration_enabled: { value: true },
      get_crm_provider: { value: 'SALESFORCE' },
      get_crm_object_type: { value: 'Contact' },
      get_zapier_webhook_url: { value: 'https://hooks.zapier.com/hooks/catch/123/abc/' },
      rag_status: { value: { rag_enabled: true, doc_count: 2, chunk_count: 0, last_indexed: 'Not implemented yet' } },
      rag_list_files: { value: [
        { id: 2, title: 'meeting-notes.md', path: 'meeting-notes.md', size: 1536 },
        { id: 1, title: '', path: '/home/u/docs/pricing.txt', size: 20480 },
      ] },
    },
  });
  await h.untilStarted();
  await h.screenshot('main-view');

  // Tall enough that the dialog's card shows whole.
  await h.page.setViewportSize({ width: 900, height: 2100 });
  await h.page.click('#settingsBtn');
  await h.until(async () => (await h.display('#settingsModal')) === 'flex', 'the dialog');
  for (const tab of ['general', 'rag', 'zapier', 'mic']) {
    await h.page.click(`#${tab}Tab`);
    await h.until(async () => (await h.display(`#${tab}TabContent`)) === 'block', `the ${tab} panel`);
    await h.screenshot(`settings-${tab}`);
    // Exactly one panel is shown, and it belongs to the active tab.
    const shown = await h.page.$$eval('.tab-content', (ps) => ps.filter((p) => getComputedStyle(p).display !== 'none').map((p) => p.id));
    assert.deepEqual(shown, [`${tab}TabContent`]);
    assert.deepEqual(await h.page.$$eval('.tab-button.active', (b) => b.map((x) => x.id)), [`${tab}Tab`]);
  }
  await h.page.click('#ragTab');
  await h.page.click('#ragRemoveAllBtn');
  await h.screenshot('remove-all-confirm');
});

test('the built page is one file with nothing the policy would block', () => {
  const html = readFileSync(PAGE, 'utf8');
  const markup = html.replace(/<(script|style)\b[^>]*>[\s\S]*?<\/\1>/g, '');
  assert.doesNotMatch(markup, /<[^>]*\son[a-z]+\s*=/i, 'no inline event handlers');
  assert.doesNotMatch(markup, /<[^>]*\sstyle\s*=/i, 'no style attributes');
  assert.doesNotMatch(markup, /<(link|script)\b[^>]*\s(href|src)\s*=/i, 'nothing loaded from a file or elsewhere');
  assert.equal((html.match(/<script\b/g) ?? []).length, 1, 'one inline module script');
  assert.match(html, /<script type="module">/);
});

test('the markup: captions, initial states and the text-size rule', async (t) => {
  const h = await openPage(t);
  await h.untilStarted();
  const p = h.page;
  assert.equal(await p.title(), 'Halvix');
  const ids = await p.$$eval('[id]', (all) => all.map((e) => e.id));
  assert.equal(new Set(ids).size, ids.length, 'ids are unique');
  assert.deepEqual(await p.$$eval('body > [id]', (all) => all.map((e) => e.id)),
    ['setupModal', 'settingsModal', 'container', 'removeAllConfirmModal']);
  const hidden = ['textMode', 'crmConfirmationSection', 'settingsModal', 'setupModal',
    'removeAllConfirmModal', 'crmConfigSection', 'ragIndexingProgressBarContainer', 'ragTabContent',
    'zapierTabContent', 'micTabContent'];
  for (const id of hidden) assert.equal(await h.display(`#${id}`), 'none', id);
  assert.equal(await p.textContent('#micLevelValue'), '-60.0 dB');
  assert.equal(await p.$eval('#micMeterOverlay', (e) => getComputedStyle(e).width === getComputedStyle(e.parentElement).width), true);
  assert.equal(await p.isChecked('#crmModeCreate'), true);
  assert.deepEqual(await p.$$eval('#textSizeSelect option', (o) => o.map((x) => `${x.value}=${x.textContent}`)),
    ['0.9=90%', '1.0=100%', '1.1=110%', '1.2=120%', '1.3=130%', '1.4=140%', '1.5=150%', '1.6=160%',
      '1.7=170%', '1.8=180%', '1.9=190%', '2.0=200%']);
  assert.deepEqual(await p.$$eval('#crmProviderSelect option', (o) => o.map((x) => [x.value, x.disabled])),
    [['SALESFORCE', false], ['HUBSPOT', false], ['ZOHO', true], ['DYNAMICS', true]]);
  assert.equal(await p.getAttribute('#apiKey', 'type'), 'password');

  // The multiplier scales body text only: headings, bold text, buttons, fields and lists keep their size.
  const sizes = () => p.evaluate(() => Object.fromEntries(
    ['#transcription', '#status', 'h1', '#crmIntegrationToggle + b', '#recordButton', '#apiKey', '#modelSelector']
      .map((s) => [s, getComputedStyle(document.querySelector(s)).fontSize])));
  const before = await sizes();
  await p.evaluate(() => document.documentElement.style.setProperty('--text-size-multiplier', '2.0'));
  const doubled = await sizes();
  assert.equal(doubled['#transcription'], '28px');
  assert.equal(doubled['#status'], '28px');
  for (const s of ['h1', '#crmIntegrationToggle + b', '#recordButton', '#apiKey', '#modelSelector']) {
    assert.equal(doubled[s], before[s], s);
  }
  await p.evaluate(() => document.documentElement.style.setProperty('--text-size-multiplier', '0.9'));
  assert.equal((await sizes())['#transcription'], '12.6px');
});

test('text from outside with markup in it is shown literally', async (t) => {
  const h = await openPage(t, {
    answers: {
      get_input_devices: { value: [EVIL] },
      rag_status: { value: { rag_enabled: false, doc_count: 1, chunk_count: 0, last_indexed: EVIL } },
      rag_list_files: { value: [{ id: 1, title: EVIL, path: EVIL, size: 10 }] },
      check_for_updates: { value: { current_version: '0.1.5', latest_version: EVIL, has_update: true, download_url: 'https://dl.example.test/x', release_notes: EVIL } },
      rag_build_index: { reject: EVIL },
    },
  });
  await h.untilStarted();
  await h.page.click('#settingsBtn');
  await h.page.click('#generalTab');
  await h.page.click('#checkUpdateBtn');
  await h.untilText('#updateStatus', /Update Available/);
  await h.page.click('#ragTab');
  await h.untilText('#ragFileList', new RegExp(EVIL.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
  await h.page.click('#ragBuildIndexBtn');
  await h.untilText('#ragStatusBox', `Error building index: ${EVIL}`);

  const p = h.page;
  assert.equal(await p.$$eval('img', (i) => i.length), 0, 'no element was made from outside text');
  assert.equal(await p.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(await p.$$eval('#micDeviceSelect option', (o) => o.map((x) => x.textContent)),
    ['Default (System Default)', EVIL]);
  assert.match(await p.textContent('#updateStatus'), new RegExp(`Latest: ${EVIL.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}`));
  assert.equal(await p.$eval('.update-notes', (e) => e.textContent), EVIL);
});

test('a long answer lengthens the page; a long conversation scrolls inside its list', async (t) => {
  const h = await openPage(t);
  await h.untilStarted();
  const p = h.page;
  const audio = await p.evaluate(() => {
    document.getElementById('transcription').textContent = 'answer line\n'.repeat(200);
    const t = document.getElementById('transcription').getBoundingClientRect();
    return { page: document.scrollingElement.scrollHeight, view: innerHeight, answer: t.height };
  });
  assert.ok(audio.page > audio.view, 'the page scrolls as a whole');
  assert.ok(audio.answer > 200 * 14, 'the answer area grows with its content');

  // Text mode as the mode switch leaves it: the switch ticked, the chat panel a
  // column, the card a column filling the free height.
  await p.check('#textChatToggle');
  const text = await p.evaluate(() => {
    const show = (id, d) => { document.getElementById(id).style.display = d; };
    show('audioMode', 'none'); show('textMode', 'flex'); show('status', 'none'); show('transcription', 'none');
    Object.assign(document.getElementById('mainSection').style, { display: 'flex', flexDirection: 'column', flex: '1', minHeight: '0' });
    const list = document.getElementById('conversationHistory');
    for (let i = 0; i < 100; i++) {
      const m = document.createElement('div');
      m.className = `message ${i % 2 ? 'ai' : 'user'}`;
      m.append(Object.assign(document.createElement('div'), { className: 'message-content', textContent: `message ${i}` }));
      list.append(m);
    }
    return {
      page: document.scrollingElement.scrollHeight, view: innerHeight,
      inputBottom: document.getElementById('sendTextBtn').getBoundingClientRect().bottom,
      listScrolls: list.scrollHeight > list.clientHeight,
    };
  });
  assert.ok(text.page <= text.view, `the page itself does not scroll (${text.page} > ${text.view})`);
  assert.ok(text.inputBottom <= text.view, 'the input row stays in view');
  assert.ok(text.listScrolls, 'the list scrolls inside');
  await h.screenshot('text-mode-layout');
});

// An address or a word longer than its box's width wraps inside the box:
// nothing runs out of it, and no box nor the page scrolls sideways.
test('long words and addresses wrap inside their boxes', async (t) => {
  const url = `https://files.example.test/shared/${'Quarterly_Report_'.repeat(12)}final.pdf?token=${'a1b2c3d4'.repeat(8)}`;
  const word = 'Donaudampfschifffahrtsgesellschaftskapitän'.repeat(6);
  const h = await openPage(t, {
    answers: {
      rag_list_files: { value: [{ id: 1, title: `${word}.txt`, path: `/docs/${word}.txt`, size: 2048 }] },
      rag_build_index: { reject: `database is locked: ${url}` },
    },
    bridge: { '/halvix/text-ask': { body: `See ${url} and ${word}.` }, '/halvix/ask': { status: 500, body: url } },
  });
  await h.untilStarted();
  const p = h.page;
  // Every box that shows one of the texts, and how far it runs out of itself.
  const overflows = () => p.evaluate(([a, b]) => {
    const out = [];
    for (const e of document.querySelectorAll('body *')) {
      if (!e.getClientRects().length || e.childElementCount > 0 && !e.matches('.message-content')) continue;
      if (!e.textContent.includes(a) && !e.textContent.includes(b)) continue;
      // A name cut with an ellipsis is meant to be clipped.
      if (getComputedStyle(e.parentElement).textOverflow === 'ellipsis') continue;
      const box = e.getBoundingClientRect();
      const parent = e.parentElement.getBoundingClientRect();
      if (e.scrollWidth > e.clientWidth + 1 && getComputedStyle(e).textOverflow !== 'ellipsis') out.push(`${e.id || e.className} scrolls`);
      if (box.right > parent.right + 1) out.push(`${e.id || e.className} runs out by ${Math.round(box.right - parent.right)} px`);
    }
    for (const id of ['conversationHistory', 'ragFileList']) {
      const e = document.getElementById(id);
      if (e.scrollWidth > e.clientWidth + 1) out.push(`${id} scrolls sideways`);
    }
    if (document.scrollingElement.scrollWidth > innerWidth) out.push('the page scrolls sideways');
    return out;
  }, [url.slice(0, 60), word.slice(0, 60)]);

  await p.click('#questionButton');
  await h.untilText('#status', `Error: Failed to ask AI: ${url}`);
  await h.emit('transcript-debug-error', `The transcript's debug copy is not being updated: /home/${word}/Documents/halvix/transcript_debug.txt: No space left on device`);
  assert.deepEqual(await overflows(), [], 'main view');

  await p.check('#textChatToggle');
  await p.fill('#textInput', `Please open ${url}`);
  await p.click('#sendTextBtn');
  await h.until(async () => (await p.$$('#conversationHistory > .message')).length === 2, 'the answer');
  assert.deepEqual(await overflows(), [], 'chat');
  await h.screenshot('long-words-chat');

  await h.openSettings();
  await p.click('#ragTab');
  await h.untilText('#ragFileList', new RegExp(word));
  await p.click('#ragBuildIndexBtn');
  await h.untilText('#ragStatusBox', `Error building index: database is locked: ${url}`);
  assert.deepEqual(await overflows(), [], 'knowledge base');
  await h.screenshot('long-words-rag');
});

test('no text on screen sends the user to Windows facilities', async (t) => {
  const h = await openPage(t);
  await h.untilStarted();
  // Every text node and the texts of titles and placeholders, shown or not.
  const texts = await h.page.evaluate(() => {
    const out = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (!['SCRIPT', 'STYLE'].includes(n.parentElement.tagName)) out.push(n.textContent);
    }
    for (const e of document.querySelectorAll('[title], [placeholder], [aria-label]')) {
      out.push(e.title, e.placeholder ?? '', e.getAttribute('aria-label') ?? '');
    }
    return out.join(' ');
  });
  assert.doesNotMatch(texts, /Windows|Privacy Settings/);
  assert.match(await h.text('.mic-tip'), /the system's sound settings/);
});
