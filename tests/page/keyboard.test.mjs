// Keyboard use: what Tab reaches and in which order, focus in the overlays,
// and Escape.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, useBrowser } from './harness.mjs';

useBrowser();

const focusedId = (p) => p.evaluate(() => {
  const a = document.activeElement;
  return a === document.body || a === null ? null : a.id || `${a.tagName}.${a.className}`;
});

// The ids Tab visits from the top of the page, one round; Shift+Tab when `back`.
async function tabRound(p, { from = null, limit = 60, back = false } = {}) {
  if (from) await p.focus(from);
  const seen = [];
  for (let i = 0; i < limit; i += 1) {
    await p.keyboard.press(back ? 'Shift+Tab' : 'Tab');
    const id = await focusedId(p);
    if (id === null || seen.includes(id)) break;
    seen.push(id);
  }
  return seen;
}

// Boxes of the visited controls; each one must sit to the right of the one
// before on the same line, or below it.
async function boxes(p, ids) {
  return p.evaluate((list) => list.map((id) => {
    const r = document.getElementById(id).getBoundingClientRect();
    return { id, top: r.top, bottom: r.bottom, left: r.left };
  }), ids);
}
function assertReadingOrder(list) {
  for (let i = 1; i < list.length; i += 1) {
    const [a, b] = [list[i - 1], list[i]];
    const sameLine = b.top < a.bottom && a.top < b.bottom;
    assert.ok(sameLine ? b.left > a.left : b.top >= a.bottom - 1,
      `${b.id} follows ${a.id} in reading order (${JSON.stringify([a, b])})`);
  }
}

test('the gear is a named button and Tab walks the main view in reading order', async (t) => {
  const h = await openPage(t);
  await h.untilStarted();
  const p = h.page;
  const gear = p.getByRole('button', { name: 'Settings', exact: true });
  assert.equal(await gear.evaluate((e) => e.id), 'settingsBtn');

  const order = await tabRound(p);
  assert.deepEqual(order, ['settingsBtn', 'levelHeader', 'recordButton', 'questionButton',
    'clearTranscriptBtn', 'screenshotToggle', 'textChatToggle', 'crmQuickToggle']);
  assertReadingOrder(await boxes(p, order));

  // The panel header works from the keyboard as it does with the mouse.
  await p.focus('#levelHeader');
  await p.keyboard.press('Enter');
  assert.equal(await p.getAttribute('#levelHeader', 'aria-expanded'), 'false');
  await p.keyboard.press(' ');
  assert.equal(await p.getAttribute('#levelHeader', 'aria-expanded'), 'true');

  await p.focus('#settingsBtn');
  await p.keyboard.press('Enter');
  await h.until(async () => (await h.display('#settingsModal')) === 'flex', 'the dialog');
});

test('the settings dialog takes focus, keeps Tab inside in reading order and gives focus back', async (t) => {
  const h = await openPage(t, { answers: { get_crm_integration_enabled: { value: true } } });
  await h.untilStarted();
  const p = h.page;
  await p.setViewportSize({ width: 900, height: 2400 });
  await p.focus('#settingsBtn');
  await p.keyboard.press('Enter');
  await h.until(async () => (await focusedId(p)) === 'closeSettingsBtn', 'focus in the dialog');

  const forward = await tabRound(p);
  const inside = await p.evaluate((ids) => ids.every((id) => document.getElementById(id)
    ?.closest('#settingsModal')), forward);
  assert.ok(inside, `every stop is in the dialog: ${forward}`);
  assert.equal(forward.at(-1), 'closeSettingsBtn', 'Tab from the last control comes back to the first');
  const stops = ['closeSettingsBtn', ...forward.slice(0, -1)];
  assert.ok(stops.length > 15, `the General tab's controls: ${stops}`);
  // Radio buttons are one stop for the whole group; the others have ids.
  assertReadingOrder(await boxes(p, stops.filter((id) => !id.startsWith('crmMode'))));
  assert.deepEqual(stops.slice(0, 6), ['closeSettingsBtn', 'generalTab', 'ragTab', 'zapierTab', 'micTab', 'apiKey']);
  assert.deepEqual(stops.slice(-2), ['savePromptBtn', 'okSettingsBtn']);

  // Shift+Tab from the first control goes round to the last.
  await p.focus('#closeSettingsBtn');
  await p.keyboard.press('Shift+Tab');
  assert.equal(await focusedId(p), 'okSettingsBtn');

  await p.keyboard.press('Escape');
  assert.equal(await h.display('#settingsModal'), 'none');
  assert.equal(await focusedId(p), 'settingsBtn');
});

test('Escape closes the topmost overlay or the record confirmation, one at a time', async (t) => {
  const cases = [
    {
      name: 'settings dialog',
      open: async (h) => { await h.openSettings(); },
      closed: ['#settingsModal'],
    },
    {
      name: 'remove-all confirmation over the settings dialog',
      open: async (h) => {
        await h.openSettings();
        await h.page.evaluate(() => { document.getElementById('removeAllConfirmModal').style.display = 'flex'; });
      },
      closed: ['#removeAllConfirmModal'],
      open_after: ['#settingsModal'],
    },
    {
      name: 'first-run screen',
      answers: { check_model_status: { value: false } },
      closed: ['#setupModal'],
      focus: 'modelNoticeBtn',
    },
    {
      name: 'record confirmation',
      answers: { get_crm_integration_enabled: { value: true } },
      bridge: { '/halvix/ask': { body: '{"FirstName":"Ada","LastName":"Lovelace"}' } },
      open: async (h) => {
        await h.page.click('#questionButton');
        await h.until(async () => (await h.display('#crmConfirmationSection')) === 'block', 'the confirmation');
      },
      closed: ['#crmConfirmationSection'],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async (st) => {
      const h = await openPage(st, { answers: c.answers, bridge: c.bridge });
      await h.untilStarted();
      await c.open?.(h);
      await h.page.keyboard.press('Escape');
      for (const s of c.closed) assert.equal(await h.display(s), 'none', s);
      for (const s of c.open_after ?? []) assert.equal(await h.display(s), 'flex', s);
      if (c.focus) assert.equal(await focusedId(h.page), c.focus);
    });
  }
});

test('Escape typed into a text entry keeps the record; on the page it drops it', async (t) => {
  const cases = [
    { name: 'in the chat box', focus: '#textInput', kept: true },
    { name: 'on the page itself', focus: null, kept: false },
    { name: 'on the chat send button', focus: '#sendTextBtn', kept: false },
  ];
  for (const c of cases) {
    await t.test(c.name, async (st) => {
      const h = await openPage(st, {
        answers: { get_crm_integration_enabled: { value: true }, crm_record_preview: { value: { LastName: 'Lovelace' } } },
        bridge: { '/halvix/text-ask': { body: '{"FirstName":"Ada","LastName":"Lovelace"}' } },
      });
      await h.untilStarted();
      const p = h.page;
      await p.check('#textChatToggle');
      await p.fill('#textInput', 'Ada Lovelace called');
      await p.click('#sendTextBtn');
      await h.until(async () => (await h.display('#crmConfirmationSection')) === 'block', 'the confirmation');
      if (c.focus) await p.focus(c.focus);
      else await p.evaluate(() => document.activeElement?.blur());
      await p.keyboard.press('Escape');
      assert.equal(await h.display('#crmConfirmationSection'), c.kept ? 'block' : 'none');
      if (!c.kept) return;
      await h.clearCalls();
      await p.click('#crmSendBtn');
      await h.untilCall('crm_authorize');
    });
  }
});
