// Start-up: the order of the native calls and what a failing step leaves.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, useBrowser } from './harness.mjs';

useBrowser();

const FILL_SETTINGS = [
  'get_custom_prompt', 'get_groq_model', 'get_text_size',
  'get_crm_integration_enabled', 'get_crm_provider', 'get_crm_object_type', 'get_crm_mode',
  'get_rag_enabled', 'get_input_devices', 'get_selected_microphone',
  'get_zapier_webhook_url',
  'get_crm_integration_enabled', 'get_crm_mode',
];

test('start-up with the model present and CRM off calls the native side in its fixed order', async (t) => {
  const h = await openPage(t, {
    answers: {
      get_api_key: { value: 'gsk_stored' },
      get_text_size: { value: '1.5' },
      get_enable_screenshots: { value: false },
      get_zapier_webhook_url: { value: 'https://hooks.example.test/hooks/catch/1/' },
    },
  });
  await h.untilStarted();
  const calls = await h.calls();
  assert.deepEqual(calls.map((c) => c.name),
    ['is_recording', 'get_api_key', 'get_text_size', 'get_enable_screenshots', 'check_model_status', ...FILL_SETTINGS]);
  assert.ok(calls.every((c) => c.args === null), 'the loaders pass no arguments');

  const p = h.page;
  assert.equal(await p.inputValue('#apiKey'), 'gsk_stored');
  assert.equal(await p.textContent('#apiStatus'), 'API key loaded.');
  assert.equal(await p.evaluate(() => document.documentElement.style.getPropertyValue('--text-size-multiplier')), '1.5');
  assert.equal(await p.evaluate(() => getComputedStyle(document.getElementById('transcription')).fontSize), '21px');
  assert.equal(await p.isChecked('#screenshotToggle'), false);
  assert.equal(await p.inputValue('#promptTextarea'), 'Answer briefly: {}');
  assert.equal(await p.inputValue('#zapierWebhookUrl'), 'https://hooks.example.test/hooks/catch/1/');
  assert.equal(await p.textContent('#zapierStatus'), 'Zapier webhook URL loaded.');
  assert.equal(await h.display('#setupModal'), 'none');
  assert.equal(await h.display('#container'), 'flex');
  // With CRM off the strip says so and keeps its switch within reach.
  assert.equal(await h.display('#crmStatusIndicator'), 'flex');
  assert.equal(await p.textContent('#crmStatusText'), 'CRM Integration: Disabled');
  assert.equal(await p.isChecked('#crmQuickToggle'), false);
  assert.equal(await h.listenerCount('rag-indexing-progress'), 1);
  assert.deepEqual(h.bridge, [], 'start-up sends nothing to the bridge');
});

test('with the model missing the overlay covers the view and the fields still fill behind it', async (t) => {
  const h = await openPage(t, {
    answers: {
      check_model_status: { value: false },
      get_crm_integration_enabled: { value: true },
      get_crm_provider: { value: 'HUBSPOT' },
      // Stored by an older version; the loader stores Contact in its place.
      get_crm_object_type: { seq: [{ value: 'Deal' }, { value: 'Contact' }] },
      get_zapier_webhook_url: { value: 'https://hooks.example.test/z' },
      get_input_devices: { value: ['Mic One'] },
    },
  });
  await h.untilStarted();
  assert.equal(await h.display('#setupModal'), 'flex');
  assert.equal(await h.display('#container'), 'none');
  assert.equal(await h.page.textContent('#downloadModelBtn'), 'Download AI Model');
  assert.equal(await h.page.inputValue('#promptTextarea'), 'Answer briefly: {}');
  assert.equal(await h.page.inputValue('#crmObjectTypeSelect'), 'Contact', 'HubSpot creates no deals: its first type instead');
  assert.equal(await h.page.inputValue('#zapierWebhookUrl'), 'https://hooks.example.test/z');
  assert.deepEqual(await h.page.$$eval('#micDeviceSelect option', (o) => o.map((x) => x.textContent)),
    ['Default (System Default)', 'Mic One']);
  assert.equal(await h.page.textContent('#crmStatusText'), 'CRM Integration: Enabled (HubSpot - Contact)');
  assert.deepEqual((await h.names()).slice(0, 6),
    ['is_recording', 'get_api_key', 'get_text_size', 'get_enable_screenshots', 'check_model_status', 'get_custom_prompt']);
  await h.screenshot('model-overlay');
});

test('a rejected step is logged to the console and start-up goes on', async (t) => {
  const cases = [
    { name: 'key', answers: { get_api_key: { reject: 'keyring locked' } }, log: 'Error loading API key: keyring locked' },
    { name: 'text size', answers: { get_text_size: { seq: [{ reject: 'bad file' }, { value: '1.0' }] } }, log: 'Error loading text size: bad file' },
    { name: 'screenshot flag', answers: { get_enable_screenshots: { reject: 'nope' } }, log: 'Error loading screenshot setting: nope' },
    { name: 'model check', answers: { check_model_status: { reject: 'gone' } }, log: 'gone' },
  ];
  for (const c of cases) {
    await t.test(c.name, async (st) => {
      const h = await openPage(st, { answers: c.answers });
      await h.untilStarted();
      const names = await h.names();
      assert.deepEqual(names.slice(0, 5), ['is_recording', 'get_api_key', 'get_text_size', 'get_enable_screenshots', 'check_model_status']);
      assert.deepEqual(names.slice(5), FILL_SETTINGS);
      assert.ok(h.console.some((m) => m.type === 'error' && m.text.includes(c.log)),
        `console: ${JSON.stringify(h.console)}`);
      assert.equal(await h.page.inputValue('#apiKey'), '');
      assert.equal(await h.page.textContent('#apiStatus'), '');
      assert.equal(await h.page.isChecked('#screenshotToggle'), true, 'the markup default stays');
      assert.equal(await h.display('#setupModal'), 'none');
    });
  }
});

test('the level panel starts collapsed only for the stored text "true"', async (t) => {
  const cases = [
    { name: 'true', stored: 'true', collapsed: true },
    { name: 'false', stored: 'false', collapsed: false },
    { name: 'capitals', stored: 'TRUE', collapsed: false },
    { name: 'nothing', stored: undefined, collapsed: false },
  ];
  for (const c of cases) {
    await t.test(c.name, async (st) => {
      const h = await openPage(st, { storage: c.stored === undefined ? {} : { levelSectionCollapsed: c.stored } });
      await h.untilStarted();
      const classes = await h.page.evaluate(() => [
        document.getElementById('levelContent').classList.contains('collapsed'),
        document.getElementById('levelChevron').classList.contains('collapsed')]);
      assert.deepEqual(classes, [c.collapsed, c.collapsed]);
    });
  }
});

test('each step waits for the one before; the controls are live while start-up waits', async (t) => {
  // Slow at start-up only: the opening reads the key again.
  const h = await openPage(t, { answers: { get_api_key: { seq: [{ delay: 1000, value: 'gsk_slow' }, { value: 'gsk_slow' }] }, check_model_status: { never: true } } });
  await h.untilCall('get_api_key');
  await h.tick(999);
  assert.deepEqual(await h.names(), ['is_recording', 'get_api_key'], 'nothing but the recording state runs before the key has answered');
  await h.tick(1);
  await h.untilCall('check_model_status');
  assert.equal(await h.page.inputValue('#apiKey'), 'gsk_slow');

  // Start-up now waits for ever at the model check; the dialog still opens and loads.
  await h.openSettings();
  assert.ok((await h.names()).includes('get_zapier_webhook_url'));
  assert.equal(await h.page.inputValue('#promptTextarea'), 'Answer briefly: {}');
  // The confirmation's buttons get their handlers only in the last step.
  await h.page.click('#ragTab');
  await h.page.click('#ragRemoveAllBtn');
  await h.clearCalls();
  await h.page.click('#removeAllConfirmBtn');
  assert.equal(await h.display('#removeAllConfirmModal'), 'flex');
  assert.deepEqual(await h.names(), []);
});

test('a note under the title says what start-up waits for until each wait has ended', async (t) => {
  const h = await openPage(t, { answers: { check_model_status: { never: true } } });
  await h.untilCall('check_model_status');
  const p = h.page;
  const note = () => p.$eval('#startupNote', (n) => (n.hidden ? null : n.innerText));
  const settings = "the settings file's lock (held by another process) or the keyring";
  const store = 'the knowledge base (its store may be held by another program)';
  const line = (what) => `Start-up is waiting for ${what}; the window works meanwhile.`;
  await p.evaluate(() => { document.getElementById('status').textContent = 'Recording...'; });
  assert.equal(await note(), null);

  const steps = [
    { waiting_for: settings, ended: false, shown: [settings] },
    { waiting_for: store, ended: false, shown: [settings, store] },
    { waiting_for: settings, ended: true, shown: [store] },
    // An end without its start, and an end told twice, change nothing.
    { waiting_for: 'the disk', ended: true, shown: [store] },
    { waiting_for: settings, ended: true, shown: [store] },
  ];
  for (const step of steps) {
    await h.emit('startup-waiting', { waiting_for: step.waiting_for, ended: step.ended });
    assert.equal(await note(), step.shown.map(line).join('\n'), JSON.stringify(step));
  }
  await h.screenshot('startup-waiting-note');
  // Shown in text mode too: start-up's waits are not the recording's.
  await p.click('#textChatToggle');
  assert.equal(await p.isVisible('#startupNote'), true);
  await h.emit('startup-waiting', { waiting_for: store, ended: true });
  assert.equal(await note(), null);
  assert.equal(await p.isVisible('#startupNote'), false);
  assert.equal(await p.textContent('#status'), 'Recording...', 'the status line is left as it was');
});
