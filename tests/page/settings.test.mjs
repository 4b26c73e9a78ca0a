// The settings dialog: loading, the debounced save of all settings, the CRM
// options, the microphone list, the update check and the two links.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { DEFAULT_MODEL, openPage, useBrowser } from './harness.mjs';

useBrowser();

const SAVE_ORDER = ['save_api_key', 'save_custom_prompt', 'save_groq_model', 'save_text_size',
  'save_crm_integration_enabled', 'save_crm_provider', 'save_crm_mode', 'save_crm_object_type',
  'save_rag_enabled', 'save_zapier_webhook_url'];
const saves = (calls) => calls.filter((c) => SAVE_ORDER.includes(c.name));

test('a burst of edits gives one save of all ten settings, 500 ms after the last', async (t) => {
  const h = await openPage(t, { answers: { get_zapier_webhook_url: { value: 'https://hooks.example.test/keep' } } });
  await h.untilStarted();
  await h.openSettings();
  await h.clearCalls();
  const p = h.page;

  await p.type('#apiKey', ' gsk_new ');
  assert.equal(await p.textContent('#apiStatus'), 'Saving...');
  await h.tick(300);
  await p.fill('#promptTextarea', 'New prompt {}\n');
  await p.selectOption('#textSizeSelect', '1.3');
  assert.equal(await p.evaluate(() => document.documentElement.style.getPropertyValue('--text-size-multiplier')), '1.3',
    'the size applies at once');
  await p.click('#ragTab');
  await p.check('#ragToggle');
  await h.clearCalls(); // the RAG switch's own status refresh
  await h.tick(499);
  assert.deepEqual(saves(await h.calls()), [], 'nothing is saved before 500 ms have passed since the last edit');
  await h.tick(1);
  await h.untilCall('get_crm_mode');
  const calls = await h.calls();
  assert.deepEqual(calls.map((c) => c.name), [...SAVE_ORDER, 'get_crm_integration_enabled', 'get_crm_mode']);
  assert.deepEqual(calls.slice(0, 10).map((c) => c.args), [
    { apiKey: 'gsk_new' },
    { prompt: 'New prompt {}\n' },
    { model: DEFAULT_MODEL },
    { size: '1.3' },
    { enabled: false },
    { provider: 'SALESFORCE' },
    { mode: 'create' },
    { objectType: 'Lead' },
    { enabled: true },
    { url: 'https://hooks.example.test/keep' },
  ]);
  await h.untilText('#savePromptBtn', '✓ Saved!');
  await h.tick(2000);
  assert.equal(await p.textContent('#savePromptBtn'), 'Save Settings');
  await h.tick(5000);
  assert.equal(await p.textContent('#apiStatus'), '');
  assert.equal(saves(await h.calls()).length, 10, 'exactly one save');
});

test('the key field status reads Saving..., then Saved automatically. once saved, then nothing', async (t) => {
  const h = await openPage(t);
  await h.untilStarted();
  await h.openSettings();
  await h.page.type('#apiKey', 'k');
  assert.equal(await h.page.textContent('#apiStatus'), 'Saving...');
  await h.tick(600);
  await h.untilText('#apiStatus', 'Saved automatically.');
  await h.tick(2000);
  assert.equal(await h.page.textContent('#apiStatus'), '');
});

test('closing the dialog sends a pending save at once', async (t) => {
  const cases = [
    { name: 'the close button', close: (p) => p.click('#closeSettingsBtn') },
    { name: 'the backdrop', close: (p) => p.mouse.click(5, 5) },
    { name: 'Escape', close: (p) => p.keyboard.press('Escape') },
  ];
  for (const c of cases) {
    const h = await openPage(t);
    await h.untilStarted();
    await h.openSettings();
    await h.page.click('#zapierTab');
    await h.clearCalls();
    await h.page.type('#zapierWebhookUrl', 'https://hooks.example.test/typed');
    await c.close(h.page);
    assert.equal(await h.display('#settingsModal'), 'none', c.name);
    // No clock tick: the save goes out with the close.
    await h.untilCall('save_zapier_webhook_url');
    assert.deepEqual(saves(await h.calls()).map((x) => x.name), SAVE_ORDER, c.name);
    assert.deepEqual((await h.calls()).find((x) => x.name === 'save_zapier_webhook_url').args,
      { url: 'https://hooks.example.test/typed' }, c.name);
    await h.tick(1000);
    assert.equal(saves(await h.calls()).length, 10, `${c.name}: the timer sends nothing more`);
  }
});

test('a field reads Saved automatically. only once the save has answered', async (t) => {
  const h = await openPage(t, { answers: { save_zapier_webhook_url: { held: true } } });
  await h.untilStarted();
  await h.openSettings();
  const p = h.page;
  await p.click('#zapierTab');
  await p.type('#zapierWebhookUrl', 'https://hooks.example.test/a');
  await h.tick(5000);
  await h.untilCall('save_zapier_webhook_url');
  assert.equal(await p.textContent('#zapierStatus'), 'Saving...', 'the save has not answered yet');
  // An edit while that save runs: its answer does not speak for this one.
  await p.type('#zapierWebhookUrl', '/b');
  assert.ok(await p.evaluate(() => window.__shim.settle('save_zapier_webhook_url', { value: null })));
  await h.tick(100);
  assert.equal(await p.textContent('#zapierStatus'), 'Saving...');
  await h.tick(400);
  await h.untilCall('save_zapier_webhook_url', 2);
  assert.ok(await p.evaluate(() => window.__shim.settle('save_zapier_webhook_url', { value: null })));
  await h.untilText('#zapierStatus', 'Saved automatically.');
  await h.tick(2000);
  assert.equal(await p.textContent('#zapierStatus'), '');

  // A refused save says so, beside the field and in the alert.
  await p.click('#generalTab');
  await p.type('#apiKey', 'k');
  await h.page.evaluate(() => window.__shim.setAnswer('save_api_key', { reject: 'No space left on device (os error 28)' }));
  await h.tick(600);
  await h.untilText('#apiStatus', 'Not saved.');
  assert.deepEqual(h.dialogs, ['Error saving settings: No space left on device (os error 28)']);
  await h.tick(5000);
  assert.equal(await p.textContent('#apiStatus'), 'Not saved.');
});

// The ten saves go in order and the first refusal stops the rest: each text
// field's line tells what became of its own value.
test('each field status tells what became of its own save: saved, refused or not tried', async (t) => {
  const NOT_TRIED = 'Not tried: an earlier setting was not saved.';
  const cases = [
    { refused: 'save_api_key', key: 'Not saved.', webhook: NOT_TRIED },
    { refused: 'save_custom_prompt', key: 'Saved automatically.', webhook: NOT_TRIED },
    { refused: 'save_zapier_webhook_url', key: 'Saved automatically.', webhook: 'Not saved.' },
  ];
  for (const c of cases) {
    await t.test(c.refused, async (st) => {
      const h = await openPage(st, { answers: { [c.refused]: { reject: 'Failed to write config.json: read-only' } } });
      await h.untilStarted();
      await h.openSettings();
      await h.page.type('#apiKey', 'gsk_typed');
      await h.page.click('#zapierTab');
      await h.page.type('#zapierWebhookUrl', 'https://hooks.example.test/typed');
      await h.tick(500);
      await h.untilText('#zapierStatus', c.webhook);
      assert.equal(await h.text('#apiStatus'), c.key);
      // A saved value's line clears; the others stay.
      await h.tick(5000);
      assert.equal(await h.text('#apiStatus'), c.key === 'Saved automatically.' ? '' : c.key);
      assert.equal(await h.text('#zapierStatus'), c.webhook);
    });
  }
});

// At the window's close the user is told which values the settings file does
// not hold, and why: only those that differ from what was loaded or saved,
// and never in an alert, which the hidden window would hold unanswered.
test('a close tells which changed settings were not stored, and why', async (t) => {
  const LOCKED = 'Timed out after 10000 ms waiting for the settings lock';
  const cases = [
    { name: 'a refused save', answers: { save_api_key: { reject: LOCKED } },
      lines: [`Settings not saved: the Zapier webhook URL. Error saving settings: ${LOCKED}`] },
    { name: 'a save that does not finish within the bound', answers: { save_api_key: { held: true } }, late: true,
      lines: ['Settings not saved: the Zapier webhook URL. The save did not finish within 10 s of the window closing.'] },
    { name: 'a refusal of a later setting', answers: { save_rag_enabled: { reject: LOCKED } },
      lines: [`Settings not saved: the Zapier webhook URL. Error saving settings: ${LOCKED}`] },
    { name: 'a refusal after the changed setting was stored', answers: { save_zapier_webhook_url: { seq: [{ value: null }] }, save_api_key: { seq: [{ value: null }, { reject: LOCKED }] } },
      twice: true, lines: [] },
    { name: 'a save that answered', answers: {}, lines: [] },
  ];
  for (const c of cases) {
    await t.test(c.name, async (st) => {
      const h = await openPage(st, { answers: c.answers });
      await h.untilStarted();
      await h.openSettings();
      const p = h.page;
      await p.click('#zapierTab');
      await p.type('#zapierWebhookUrl', 'https://hooks.example.test/typed');
      if (c.twice) {
        // Stored once; the next save of all settings, with that value unchanged, is refused.
        await h.tick(500);
        await h.untilText('#zapierStatus', 'Saved automatically.');
        await p.dispatchEvent('#textSizeSelect', 'change');
      }
      // As the native side does when the window closes, before the delayed save's 500 ms.
      await p.evaluate(() => { window.__shim.closing(10000).then((lines) => { window.__told = lines; }); });
      if (c.late) {
        await h.untilCall('save_api_key');
        await h.tick(10000);
      }
      const told = await h.until(() => p.evaluate(() => window.__told), 'the close to settle');
      assert.deepEqual(told, c.lines);
      assert.deepEqual(h.dialogs, [], 'no alert at the close');
    });
  }
});

// A close while start-up still loads the fields (its reads answer from
// workers, a moment each) tells of nothing: the page holds no value of the
// user's yet.
test('a close during start-up tells of no unsaved setting', async (t) => {
  const h = await openPage(t, { answers: { get_zapier_webhook_url: { held: true } } });
  await h.untilCall('get_zapier_webhook_url');
  const p = h.page;
  await p.evaluate(() => { window.__shim.closing(10000).then((lines) => { window.__told = lines; }); });
  assert.deepEqual(await h.until(() => p.evaluate(() => window.__told), 'the close to settle'), []);
});

test('the window closes only once a pending save has been sent and answered', async (t) => {
  const h = await openPage(t, { answers: { save_custom_prompt: { held: true } } });
  await h.untilStarted();
  await h.openSettings();
  const p = h.page;
  // The settings' and the record send's.
  assert.equal(await p.evaluate(() => window.__shim.listenerCount('window-closing')), 2);
  await h.clearCalls();
  await p.fill('#promptTextarea', 'Typed just before closing {}');
  // As the native side does when the window closes.
  await p.evaluate(() => {
    window.__closed = false;
    window.__shim.closing().then(() => { window.__closed = true; });
  });
  await h.untilCall('save_custom_prompt');
  assert.equal(await p.evaluate(() => window.__closed), false, 'the close waits for the save');
  assert.ok(await p.evaluate(() => window.__shim.settle('save_custom_prompt', { value: null })));
  await h.until(() => p.evaluate(() => window.__closed), 'the close to go on');
  assert.deepEqual(saves(await h.calls()).map((x) => x.name), SAVE_ORDER);

  // With nothing pending the close goes on at once.
  await p.evaluate(() => { window.__closed = false; window.__shim.closing().then(() => { window.__closed = true; }); });
  await h.until(() => p.evaluate(() => window.__closed), 'the close with nothing pending');
});

test('a rejected save stops the rest, raises the alert and skips the strip refresh', async (t) => {
  const h = await openPage(t, { answers: { save_groq_model: { reject: 'Failed to write config.json: read-only' } } });
  await h.untilStarted();
  await h.openSettings();
  await h.clearCalls();
  await h.page.click('#okSettingsBtn');
  await h.until(() => h.dialogs.length > 0, 'the alert');
  assert.deepEqual(h.dialogs, ['Error saving settings: Failed to write config.json: read-only']);
  await h.until(async () => (await h.display('#settingsModal')) === 'none', 'Ok to close after the failure');
  assert.deepEqual(await h.names(), ['save_api_key', 'save_custom_prompt', 'save_groq_model']);
  assert.equal(await h.page.textContent('#savePromptBtn'), 'Save Settings');
});

test('loading the CRM options applies the stored provider, object type and mode', async (t) => {
  const cases = [
    { name: 'nothing stored', provider: null, type: null, mode: null, list: 'Lead', types: 'salesforce' },
    { name: 'HubSpot, no object type', provider: 'HUBSPOT', type: null, mode: 'create', list: 'Contact', types: 'contacts' },
    // A type the provider's list lacks (an older or hand-edited file) gives way
    // to the provider's first type, selected and stored at once.
    { name: 'HubSpot deal', provider: 'HUBSPOT', type: 'Deal', mode: 'create', list: 'Contact', types: 'contacts', stores: 'Contact' },
    { name: 'HubSpot task, read mode', provider: 'HUBSPOT', type: 'Task', mode: 'read', list: 'Contact', types: 'contacts', stores: 'Contact', read: true },
    { name: 'Zoho lead', provider: 'ZOHO', type: 'Lead', mode: 'create', list: 'Contact', types: 'contacts', stores: 'Contact', template: 'Prompt template not available for this combination.' },
    { name: 'Salesforce ticket', provider: 'SALESFORCE', type: 'Ticket', mode: 'create', list: 'Lead', types: 'salesforce', stores: 'Lead' },
    { name: 'Zoho has no template', provider: 'ZOHO', type: null, mode: 'create', list: 'Contact', types: 'contacts', template: 'Prompt template not available for this combination.' },
    { name: 'read mode hides the create part', provider: 'SALESFORCE', type: 'Task', mode: 'read', list: 'Task', types: 'salesforce', read: true },
  ];
  const TYPES = { salesforce: ['Lead', 'Case', 'Task', 'Contact', 'Opportunity', 'Event'], contacts: ['Contact'] };
  for (const c of cases) {
    await t.test(c.name, async (st) => {
      const h = await openPage(st, {
        answers: {
          get_crm_integration_enabled: { value: true },
          get_crm_provider: { value: c.provider },
          get_crm_object_type: { value: c.type },
          get_crm_mode: { value: c.mode },
        },
      });
      await h.untilStarted();
      const p = h.page;
      assert.equal(await p.inputValue('#crmProviderSelect'), c.provider ?? 'SALESFORCE');
      assert.deepEqual(await p.$$eval('#crmObjectTypeSelect option', (o) => o.map((x) => x.value)), TYPES[c.types]);
      assert.equal(await p.inputValue('#crmObjectTypeSelect'), c.list);
      assert.equal(await p.isChecked('#crmModeRead'), Boolean(c.read));
      assert.equal(await h.display('#crmConfigSection'), 'block');
      assert.equal(await h.display('#crmCreateModeSection'), c.read ? 'none' : 'block');
      assert.equal(await p.isDisabled('#promptTextarea'), true, 'the custom prompt is locked while CRM is on');
      const template = await p.inputValue('#crmPromptTextarea');
      if (c.template) assert.equal(template, c.template);
      else assert.match(template, new RegExp(`for a (Salesforce|HubSpot) ${c.list} record`));
      assert.match(await p.textContent('#crmIntegrationDescription'), c.read ? /query Salesforce data/ : /structured for CRM data entry/);
      const saves = (await h.calls()).filter((x) => x.name.startsWith('save_')).map((x) => [x.name, x.args]);
      // Start-up loads once; the opening of the dialog would load (and store) again.
      assert.deepEqual(saves, c.stores ? [['save_crm_object_type', { objectType: c.stores }]] : [], 'loading saves nothing else');
      if (c.name === 'HubSpot deal') {
        await h.openSettings();
        await p.$eval('#crmObjectTypeSelect', (e) => e.scrollIntoView({ block: 'center' }));
        await h.screenshot('settings-stored-type-replaced');
      }
    });
  }
});

test('a stored model outside the list is replaced and saved at once', async (t) => {
  const h = await openPage(t, { answers: { get_groq_model: { value: 'llama-3.1-8b-instant' } } });
  await h.untilStarted();
  const calls = await h.calls();
  const i = calls.findIndex((c) => c.name === 'save_groq_model');
  assert.equal(calls[i - 1].name, 'get_groq_model');
  assert.deepEqual(calls[i].args, { model: DEFAULT_MODEL });
  assert.equal(await h.page.inputValue('#modelSelector'), DEFAULT_MODEL);
});

test('changing the provider rebuilds the object types: HubSpot offers contacts only', async (t) => {
  const h = await openPage(t, { answers: { get_crm_integration_enabled: { value: true } } });
  await h.untilStarted();
  await h.openSettings();
  const p = h.page;
  const cases = [
    { from: 'Contact', to: 'HUBSPOT', expect: 'Contact' },
    { from: 'Task', to: 'HUBSPOT', expect: 'Contact' },
  ];
  for (const c of cases) {
    await p.selectOption('#crmProviderSelect', 'SALESFORCE');
    await p.selectOption('#crmObjectTypeSelect', c.from);
    await p.selectOption('#crmProviderSelect', c.to);
    assert.deepEqual(await p.$$eval('#crmObjectTypeSelect option', (o) => o.map((x) => x.value)), ['Contact']);
    assert.equal(await p.inputValue('#crmObjectTypeSelect'), c.expect, `${c.from} -> ${c.to}`);
    assert.match(await p.inputValue('#crmPromptTextarea'), new RegExp(`HubSpot ${c.expect} record`));
  }
});

test('turning CRM on signs in first to the selected provider, in read mode only', async (t) => {
  const cases = [
    { name: 'read, Salesforce', mode: 'read', provider: 'SALESFORCE', display: 'Salesforce' },
    { name: 'read, HubSpot', mode: 'read', provider: 'HUBSPOT', display: 'HubSpot' },
    { name: 'create, HubSpot', mode: 'create', provider: 'HUBSPOT' },
  ];
  for (const c of cases) {
    await t.test(c.name, async (st) => {
      const h = await openPage(st, {
        answers: { get_crm_mode: { value: c.mode }, get_crm_provider: { value: c.provider }, crm_authorize: { reject: 'no browser' } },
      });
      await h.untilStarted();
      await h.openSettings();
      await h.clearCalls();
      await h.page.check('#crmIntegrationToggle');
      assert.equal(await h.display('#crmConfigSection'), 'block');
      await h.untilCall('get_crm_mode');
      const names = await h.names();
      assert.deepEqual(names, c.mode === 'read'
        ? ['crm_authorize', 'get_crm_integration_enabled', 'get_crm_mode']
        : ['get_crm_integration_enabled', 'get_crm_mode']);
      if (c.mode === 'read') {
        assert.deepEqual((await h.calls())[0].args, { providerName: c.provider });
        assert.ok(h.console.some((m) => m.text.startsWith(`${c.display} auth preflight failed:`)), 'the console note names the provider');
      }
      await h.tick(500);
      await h.untilCall('save_zapier_webhook_url');
      const enabled = (await h.calls()).find((c) => c.name === 'save_crm_integration_enabled');
      assert.deepEqual(enabled.args, { enabled: true });
    });
  }
});

test('clearing the Zapier field reads Integration disabled. and removes the stored URL', async (t) => {
  const h = await openPage(t, { answers: { get_zapier_webhook_url: { value: 'https://hooks.example.test/a' } } });
  await h.untilStarted();
  await h.openSettings();
  await h.page.click('#zapierTab');
  await h.page.fill('#zapierWebhookUrl', '   ');
  assert.equal(await h.page.textContent('#zapierStatus'), 'Saving...');
  await h.tick(600);
  await h.untilText('#zapierStatus', 'Integration disabled.');
  await h.untilCall('save_zapier_webhook_url');
  assert.deepEqual((await h.calls()).find((c) => c.name === 'save_zapier_webhook_url').args, { url: '' });
});

test('a webhook address that cannot be posted to is saved, with a warning beside the field', async (t) => {
  const WARNING = 'This is not an absolute http or https address: no notification will be sent to it.';
  // A stored address that cannot work is flagged as soon as the dialog shows it.
  const h = await openPage(t, { answers: { get_zapier_webhook_url: { value: 'not a url' } } });
  await h.untilStarted();
  await h.openSettings();
  const p = h.page;
  await p.click('#zapierTab');
  assert.equal(await p.textContent('#zapierUrlWarning'), WARNING);
  await h.screenshot('settings-webhook-warning');
  const cases = [
    { name: 'relative address', url: 'hooks.zapier.com/hooks/catch/1/abc', warns: true },
    { name: 'other scheme', url: 'ftp://hooks.example.test/a', warns: true },
    { name: 'scheme without host', url: 'https://', warns: true },
    { name: 'https', url: 'https://hooks.zapier.com/hooks/catch/1/abc', warns: false },
    { name: 'http in capitals', url: 'HTTP://hooks.example.test/a', warns: false },
    { name: 'empty', url: '', warns: false, status: 'Integration disabled.' },
    { name: 'plain words', url: 'not a url', warns: true },
  ];
  for (const c of cases) {
    await h.clearCalls();
    await p.fill('#zapierWebhookUrl', c.url);
    assert.equal(await p.textContent('#zapierUrlWarning'), c.warns ? WARNING : '', c.name);
    await h.tick(600);
    await h.untilText('#zapierStatus', c.status ?? 'Saved automatically.');
    await h.untilCall('save_zapier_webhook_url');
    assert.deepEqual((await h.calls()).find((x) => x.name === 'save_zapier_webhook_url').args, { url: c.url }, c.name);
    await h.tick(2000);
  }
});

test('the microphone list selects the stored device and saves a choice at once', async (t) => {
  const h = await openPage(t, { answers: { get_selected_microphone: { value: 'USB Headset' } } });
  await h.untilStarted();
  const p = h.page;
  assert.equal(await p.inputValue('#micDeviceSelect'), 'USB Headset');
  await h.openSettings();
  await p.click('#micTab');
  await h.untilText('#micStatus', 'Found 2 devices.');
  await h.tick(3000);
  assert.equal(await p.textContent('#micStatus'), '');

  await p.selectOption('#micDeviceSelect', 'Default');
  await h.untilText('#micStatus', 'Microphone saved.');
  assert.equal(await p.$eval('#micStatus', (e) => e.style.color), 'rgb(16, 185, 129)');
  assert.deepEqual((await h.calls()).filter((c) => c.name === 'save_selected_microphone').map((c) => c.args),
    [{ name: 'Default' }]);

  await h.setAnswer('save_selected_microphone', { reject: 'disk full' });
  await p.selectOption('#micDeviceSelect', 'Built-in Microphone');
  await h.untilText('#micStatus', 'Error saving selection.');
  assert.equal(await p.$eval('#micStatus', (e) => e.style.color), 'rgb(239, 68, 68)');

  // A stored device that is gone leaves the first entry selected; a failed listing reports in red.
  await h.setAnswer('get_selected_microphone', { value: 'Unplugged Mic' });
  await p.click('#refreshMicsBtn');
  await h.untilText('#micStatus', 'Found 2 devices.');
  assert.equal(await p.inputValue('#micDeviceSelect'), 'Default');
  assert.ok(!(await h.calls()).some((c) => c.name === 'save_selected_microphone' && c.args.name === 'Unplugged Mic'));
  await h.setAnswer('get_input_devices', { reject: 'no server' });
  await p.click('#refreshMicsBtn');
  await h.untilText('#micStatus', 'Error loading devices.');
});

test('the update check shows each outcome and offers only an https download', async (t) => {
  const h = await openPage(t, {
    answers: {
      check_for_updates: { held: true },
    },
  });
  await h.untilStarted();
  await h.openSettings();
  const p = h.page;
  const check = async (outcome) => {
    await p.click('#checkUpdateBtn');
    assert.equal(await p.textContent('#updateStatus'), 'Checking for updates...');
    assert.equal(await p.isDisabled('#checkUpdateBtn'), true);
    await h.settle('check_for_updates', outcome);
    await h.until(async () => !(await p.isDisabled('#checkUpdateBtn')), 'the button to come back');
    return p.$eval('#updateStatus', (e) => [...e.querySelectorAll('h4, p, button')].map((x) => x.textContent));
  };
  const update = (url) => ({ value: { current_version: '0.1.5', latest_version: '0.2.0', has_update: true, download_url: url, release_notes: 'Faster answers' } });

  assert.deepEqual(await check(update('https://downloads.example.test/halvix-0.2.0.deb')),
    ['🆕 Update Available!', 'Current: 0.1.5', 'Latest: 0.2.0', 'Faster answers', '⬇️ Download Update']);
  await h.clearCalls();
  await p.click('#downloadUpdateBtn');
  await h.untilCall('open_external_link');
  assert.deepEqual((await h.calls()).map((c) => c.args), [{ url: 'https://downloads.example.test/halvix-0.2.0.deb' }]);

  // Any other address is shown as text with the reason: no button that does nothing.
  for (const url of ['http://downloads.example.test/x.deb', 'file:///etc/passwd', 'javascript:alert(1)', 'not a url']) {
    assert.deepEqual(await check(update(url)), ['🆕 Update Available!', 'Current: 0.1.5', 'Latest: 0.2.0', 'Faster answers',
      'The download address is not an https address, so Halvix does not open it:', url], url);
    assert.equal(await p.$('#downloadUpdateBtn'), null, url);
    if (url.startsWith('http:')) {
      await p.$eval('#updateStatus', (e) => e.scrollIntoView({ block: 'end' }));
      await h.screenshot('update-not-https');
    }
  }

  // A manifest that names no address offers none, and gives no reason about one.
  for (const url of [null, '']) {
    assert.deepEqual(await check(update(url)), ['🆕 Update Available!', 'Current: 0.1.5', 'Latest: 0.2.0', 'Faster answers'], `${url}`);
  }

  assert.deepEqual(await check({ value: { current_version: '0.1.5', latest_version: '0.1.5', has_update: false, download_url: 'https://x', release_notes: 'n' } }),
    ['✅ Up to Date', 'Current Version: 0.1.5', 'You have the latest version installed.']);
  // The native text's own lead-in is not said twice.
  assert.deepEqual(await check({ reject: 'Failed to check updates: the reply passed 64 KiB' }),
    ['❌ Error', 'Failed to check for updates: the reply passed 64 KiB']);
  assert.deepEqual(await check({ reject: 'Failed to fetch version info: HTTP 404 Not Found' }),
    ['❌ Error', 'Failed to check for updates: Failed to fetch version info: HTTP 404 Not Found']);
});

test('the transcript-debug link and the key-console link call the native side', async (t) => {
  const h = await openPage(t, { answers: { open_transcript_debug: { seq: [{ value: 'no transcript recorded' }, { value: 'opened' }, { reject: 'Failed to open file: no handler' }] } } });
  await h.untilStarted();
  await h.openSettings();
  const p = h.page;
  for (let i = 0; i < 3; i++) {
    await p.click('#transcriptDebugLink');
    await h.untilCall('open_transcript_debug', i + 1);
  }
  await h.until(() => h.dialogs.length >= 2, 'two alerts');
  assert.deepEqual(h.dialogs, ['No transcript recorded yet.', 'Error opening transcript file: Failed to open file: no handler']);
  assert.equal(new URL(p.url()).hash, '', 'the link does not navigate');

  await p.click('#groqLink');
  await h.untilCall('open_external_link');
  const link = (await h.calls()).find((c) => c.name === 'open_external_link').args.url;
  assert.equal(new URL(link).protocol, 'https:');
  assert.equal(new URL(link).pathname, '/keys');
});

test('opening loads before showing; the backdrop closes, the card does not', async (t) => {
  const h = await openPage(t, { answers: { get_custom_prompt: { value: 'stored prompt' } } });
  await h.untilStarted();
  await h.clearCalls();
  await h.page.$eval('#promptTextarea', (e) => { e.value = 'edited in page memory'; });
  await h.clearCalls();
  await h.openSettings();
  const names = await h.names();
  assert.deepEqual(names.slice(0, 2), ['get_api_key', 'get_custom_prompt']);
  assert.ok(names.indexOf('rag_status') > names.indexOf('get_selected_microphone'));
  assert.equal(names[names.length - 1], 'get_zapier_webhook_url');
  assert.equal(await h.page.inputValue('#promptTextarea'), 'stored prompt', 'opening reloads the fields');
  await h.page.click('#settingsModal .modal-content h2');
  assert.equal(await h.display('#settingsModal'), 'flex');
  await h.page.mouse.click(5, 5);
  assert.equal(await h.display('#settingsModal'), 'none');
});

// Another copy of the program, or another writer, changed the key after this
// page loaded it: the opening shows the stored key, and the next save of all
// settings (here for an edit of the prompt alone) writes that key back, not
// the one the page held.
test('the key field is read at each opening, so a save keeps what another writer stored', async (t) => {
  const cases = [
    { name: 'a new key', later: 'gsk_from_the_other_writer', field: 'gsk_from_the_other_writer' },
    { name: 'the key removed', later: null, field: '' },
  ];
  for (const c of cases) {
    await t.test(c.name, async (st) => {
      const h = await openPage(st, { answers: { get_api_key: { seq: [{ value: 'gsk_loaded_at_start' }, { value: c.later }] } } });
      await h.untilStarted();
      assert.equal(await h.page.inputValue('#apiKey'), 'gsk_loaded_at_start');
      await h.openSettings();
      assert.equal(await h.page.inputValue('#apiKey'), c.field);
      await h.clearCalls();
      await h.page.fill('#promptTextarea', 'an edit of the prompt alone');
      await h.tick(500);
      await h.untilCall('save_zapier_webhook_url');
      const saved = (await h.calls()).find((x) => x.name === 'save_api_key');
      assert.deepEqual(saved.args, { apiKey: c.field });
    });
  }
});

// A save still under way when the dialog opens again (the settings file held
// by another process): the fields are read once it has answered, so they
// show what it stored rather than what stood before it.
test('an opening reads the fields only after the saves this page sent have answered', async (t) => {
  const h = await openPage(t, { answers: { save_custom_prompt: { held: true } } });
  await h.untilStarted();
  await h.openSettings();
  await h.page.fill('#promptTextarea', 'edited just before closing');
  await h.page.click('#closeSettingsBtn');
  await h.untilCall('save_custom_prompt');
  await h.clearCalls();
  await h.page.click('#settingsBtn');
  await h.page.waitForTimeout(100);
  assert.deepEqual((await h.names()).filter((n) => n.startsWith('get_')), [], 'nothing read while the save waits');
  assert.equal(await h.display('#settingsModal'), 'none');
  await h.page.evaluate(() => window.__shim.settle('save_custom_prompt', { value: null }));
  await h.until(async () => (await h.display('#settingsModal')) === 'flex', 'the dialog');
  const names = await h.names();
  assert.ok(names.indexOf('save_zapier_webhook_url') < names.indexOf('get_api_key'), names.join());
});
