// The CRM strip with its switch, and the record confirmation: preview, send
// (sign-in, then creation), its failures and timers, and Cancel.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, useBrowser } from './harness.mjs';

useBrowser();

const TOKENS = { access_token: 'tok-123', base_url: 'https://crm.example.test', refresh_token: null };
const crmOn = (provider, objectType, extra = {}) => ({
  get_crm_integration_enabled: { value: true },
  get_crm_provider: { value: provider },
  get_crm_object_type: { value: objectType },
  crm_authorize: { value: TOKENS },
  crm_create_contact: { value: 'Created with id 00Q1' },
  crm_record_preview: { native: true },
  ...extra,
});

// Opens the page with CRM on and brings `record` into the confirmation
// through the audio-mode question; returns once its preview has come.
async function withRecord(t, record, { provider = 'SALESFORCE', objectType = 'Contact', answers = {} } = {}) {
  const h = await openPage(t, {
    answers: crmOn(provider, objectType, answers),
    bridge: { '/halvix/ask': { body: typeof record === 'string' ? record : JSON.stringify(record) } },
  });
  await h.untilStarted();
  await h.page.click('#questionButton');
  await h.untilText('#status', 'Analysis complete.');
  await h.untilPreview();
  await h.clearCalls();
  return h;
}
const statusColour = (h) => h.page.$eval('#crmStatus', (e) => e.style.color);
const GREEN = 'rgb(74, 255, 74)';
const RED = 'rgb(255, 74, 74)';
const callsOf = async (h, name) => (await h.calls()).filter((c) => c.name === name);

test('the strip names the provider and the object type or read mode', async (t) => {
  const cases = [
    { name: 'HubSpot contact, create mode', provider: 'HUBSPOT', mode: 'create', type: 'Contact', text: 'CRM Integration: Enabled (HubSpot - Contact)' },
    { name: 'HubSpot, read mode', provider: 'HUBSPOT', mode: 'read', type: 'Contact', text: 'CRM Integration: Enabled (HubSpot - Read Mode)' },
    { name: 'no stored object type', provider: 'DYNAMICS', mode: '', type: null, text: 'CRM Integration: Enabled (Dynamics 365 - Unknown)' },
    { name: 'no stored provider', provider: null, mode: 'create', type: 'Lead', text: 'CRM Integration: Enabled (Unknown - Lead)' },
  ];
  for (const c of cases) {
    await t.test(c.name, async (st) => {
      const h = await openPage(st, { answers: { ...crmOn(c.provider, c.type), get_crm_mode: { value: c.mode } } });
      await h.untilStarted();
      assert.equal(await h.display('#crmStatusIndicator'), 'flex');
      assert.equal(await h.text('#crmStatusText'), c.text);
      assert.equal(await h.text('#crmStatusIcon'), '✅');
      assert.equal(await h.page.$eval('#crmStatusText', (e) => e.style.color), 'rgb(45, 143, 45)');
      assert.equal(await h.page.isChecked('#crmQuickToggle'), true);
      if (c.name === 'HubSpot contact, create mode') await h.screenshot('crm-strip');
    });
  }
});

test('the quick switch turns CRM off and hands on to the settings toggle', async (t) => {
  const h = await openPage(t, { answers: { ...crmOn('SALESFORCE', 'Lead'), save_crm_integration_enabled: { value: null } } });
  await h.untilStarted();
  const p = h.page;
  await h.setAnswer('get_crm_integration_enabled', { value: false });
  await h.clearCalls();
  await p.uncheck('#crmQuickToggle');
  // The strip stays, so that its switch can turn CRM on again.
  await h.untilText('#crmStatusText', 'CRM Integration: Disabled');
  assert.equal(await h.display('#crmStatusIndicator'), 'flex');
  assert.equal(await p.isChecked('#crmIntegrationToggle'), false);
  assert.deepEqual((await h.calls()).slice(0, 3).map((c) => [c.name, c.args]),
    [['save_crm_integration_enabled', { enabled: false }], ['get_crm_integration_enabled', null], ['get_crm_mode', null]]);
  // The settings toggle's own handling schedules the save of all settings.
  await h.tick(500);
  await h.untilCall('save_zapier_webhook_url');
  assert.deepEqual((await callsOf(h, 'save_crm_integration_enabled')).map((c) => c.args), [{ enabled: false }, { enabled: false }]);
  assert.equal((await callsOf(h, 'crm_authorize')).length, 0);
});

test('the quick switch turned on in read mode signs in once, to the selected provider', async (t) => {
  const h = await openPage(t, {
    answers: {
      save_crm_integration_enabled: { value: null }, get_crm_mode: { value: 'read' }, get_crm_provider: { value: 'HUBSPOT' },
      crm_authorize: { reject: 'OAuth sign-in replaced by a new sign-in' },
    },
  });
  await h.untilStarted();
  await h.page.check('#crmModeRead');
  await h.setAnswer('get_crm_integration_enabled', { value: true });
  await h.page.$eval('#crmQuickToggle', (e) => e.click());
  await h.until(() => h.console.some((m) => m.text.startsWith('HubSpot auth preflight failed:')), 'the console note');
  // A second sign-in would end the first one and open a second browser tab.
  assert.deepEqual((await callsOf(h, 'crm_authorize')).map((c) => c.args), [{ providerName: 'HUBSPOT' }]);
  assert.equal(await h.display('#crmStatusIndicator'), 'flex');
  assert.equal(await h.page.isChecked('#crmIntegrationToggle'), true);
});

test('the quick switch turns CRM on again from the strip', async (t) => {
  const h = await openPage(t, { answers: { ...crmOn('HUBSPOT', 'Contact'), get_crm_integration_enabled: { value: false }, save_crm_integration_enabled: { value: null } } });
  await h.untilStarted();
  const p = h.page;
  assert.equal(await p.isVisible('#crmQuickToggle'), true, 'reachable while CRM is off');
  assert.equal(await h.text('#crmStatusText'), 'CRM Integration: Disabled');
  assert.equal(await p.isChecked('#crmQuickToggle'), false);
  await h.screenshot('crm-strip-off');
  await h.setAnswer('get_crm_integration_enabled', { value: true });
  await h.clearCalls();
  await p.check('#crmQuickToggle');
  await h.untilText('#crmStatusText', 'CRM Integration: Enabled (HubSpot - Contact)');
  assert.deepEqual((await callsOf(h, 'save_crm_integration_enabled')).map((c) => c.args), [{ enabled: true }]);
  assert.equal(await p.isChecked('#crmIntegrationToggle'), true);
  assert.equal(await p.isChecked('#crmQuickToggle'), true);
});

// A wrong client secret, say: the token exchange is refused after the browser step.
const SIGN_IN_REFUSED = 'Token exchange failed: 401 Unauthorized: {"error":"invalid_client"}';

test('a failed read-mode sign-in shows beside the toggle and in the strip, not Enabled', async (t) => {
  const h = await openPage(t, {
    answers: {
      ...crmOn('HUBSPOT', 'Contact'), get_crm_integration_enabled: { value: false }, get_crm_mode: { value: 'read' },
      crm_authorize: { seq: [{ reject: SIGN_IN_REFUSED }, { value: TOKENS }] },
    },
  });
  await h.untilStarted();
  await h.openSettings();
  const p = h.page;
  await p.check('#crmIntegrationToggle');
  await h.untilText('#crmAuthStatus', `HubSpot sign-in failed: ${SIGN_IN_REFUSED}`);
  // The flag is stored by the deferred save; the strip follows it.
  await h.setAnswer('get_crm_integration_enabled', { value: true });
  await h.tick(500);
  await h.untilText('#crmStatusText', 'CRM Integration: Sign-in failed (HubSpot - Read Mode)');
  assert.equal(await h.text('#crmStatusIcon'), '❌');
  assert.equal(await p.$eval('#crmStatusText', (e) => e.style.color), 'rgb(255, 74, 74)');
  assert.equal(await p.$eval('#crmStatusText', (e) => e.title), SIGN_IN_REFUSED);
  await p.$eval('#crmAuthStatus', (e) => e.scrollIntoView({ block: 'center' }));
  await h.screenshot('crm-read-sign-in-failed-dialog');
  await p.click('#closeSettingsBtn');
  await h.screenshot('crm-read-sign-in-failed-strip');

  // Turned off and on again, the sign-in now succeeds and the failure is gone.
  await h.openSettings();
  await p.uncheck('#crmIntegrationToggle');
  assert.equal(await h.text('#crmAuthStatus'), '');
  await p.check('#crmIntegrationToggle');
  await h.untilCall('crm_authorize', 2);
  await h.tick(500);
  await h.untilText('#crmStatusText', 'CRM Integration: Enabled (HubSpot - Read Mode)');
  assert.equal(await h.text('#crmAuthStatus'), '');
  assert.equal(await h.text('#crmStatusIcon'), '✅');
});

test('a failed quick-switch save flips the switch back and changes nothing else', async (t) => {
  const h = await openPage(t, { answers: { ...crmOn('HUBSPOT', 'Deal'), save_crm_integration_enabled: { reject: 'read-only config' } } });
  await h.untilStarted();
  await h.clearCalls();
  // A plain click: the switch flips back by itself, which page.uncheck would refuse.
  await h.page.$eval('#crmQuickToggle', (e) => e.click());
  await h.until(() => h.console.some((m) => m.text.startsWith('Error toggling CRM:')), 'the console note');
  assert.equal(await h.page.isChecked('#crmQuickToggle'), true);
  assert.equal(await h.page.isChecked('#crmIntegrationToggle'), true);
  assert.equal(await h.display('#crmStatusIndicator'), 'flex');
  assert.deepEqual(await h.names(), ['save_crm_integration_enabled']);
});

test('the preview shows the fields the request will carry, one line per key in the default text form, as text', async (t) => {
  const record = '{"Subject": "<b>Call</b>", "Location": null, "DurationInMinutes": 45, "IsAllDayEvent": true, "Mood": "keen"}';
  const h = await withRecord(t, record, { objectType: 'Event' });
  assert.equal(await h.text('#crmDataPreview'),
    'Description: \nDurationInMinutes: 45\nEndDateTime: null\nIsAllDayEvent: true\nLocation: null\nStartDateTime: \nSubject: <b>Call</b>');
  assert.equal(await h.page.$$eval('#crmDataPreview *', (e) => e.length), 0);
  assert.equal(await statusColour(h), GREEN);
  await h.screenshot('crm-confirmation');
});

test('a HubSpot contact is signed in and created with the shared keys', async (t) => {
  const record = { firstname: 'Ada', lastname: 'Lovelace', email: 'ada@example.test', phone: '+44 1', company: 'Engines', jobtitle: 'Analyst' };
  const h = await withRecord(t, record,
    { provider: 'HUBSPOT', answers: { crm_authorize: { held: true }, crm_create_contact: { held: true } } });
  const p = h.page;
  await p.click('#crmSendBtn');
  await h.untilCall('crm_authorize');
  assert.equal(await p.isDisabled('#crmSendBtn'), true);
  assert.equal(await h.text('#crmStatus'), '🔐 Checking HUBSPOT connection...');
  assert.deepEqual(await h.names(), ['get_crm_provider', 'get_crm_object_type', 'crm_record_preview', 'crm_authorize']);
  await h.tick(1999);
  assert.equal(await h.text('#crmStatus'), '🔐 Checking HUBSPOT connection...');
  await h.tick(1);
  assert.equal(await h.text('#crmStatus'), '🔐 Authenticating with HUBSPOT... (Check your browser for the OAuth login page.)');
  await h.settle('crm_authorize', { value: TOKENS });
  await h.untilCall('crm_create_contact');
  assert.equal(await h.text('#crmStatus'), '📝 Creating Contact in HUBSPOT...');
  const [create] = await callsOf(h, 'crm_create_contact');
  assert.deepEqual(create.args, {
    providerName: 'HUBSPOT', accessToken: 'tok-123', baseUrl: 'https://crm.example.test', objectType: 'Contact',
    firstName: 'Ada', lastName: 'Lovelace', email: 'ada@example.test', subject: '+44 1', description: '',
    startDateTime: 'Analyst', endDateTime: 'Engines', location: '', durationInMinutes: 60, eventType: '', isAllDayEvent: false,
  });
  assert.equal((await callsOf(h, 'text_chat_record_sent')).length, 0, 'not sent before the CRM has it');
  await h.settle('crm_create_contact', { value: 'Created' });
  await h.untilText('#crmStatus', '✅ Successfully created Contact in HUBSPOT! Check your HUBSPOT account.');
  // The text chat then no longer answers with it from the conversation.
  assert.deepEqual((await callsOf(h, 'text_chat_record_sent')).map((c) => c.args), [{ record }]);
  assert.equal(await statusColour(h), GREEN);
  assert.equal(await p.isDisabled('#crmSendBtn'), true, 'a created record is not sent again');
  await h.screenshot('crm-sent');
  await h.tick(14999);
  assert.equal(await h.display('#crmConfirmationSection'), 'block');
  await h.tick(1);
  assert.equal(await h.display('#crmConfirmationSection'), 'none');
  assert.equal(await h.text('#crmStatus'), '');
});

test('a sign-in that answers within two seconds never shows the browser hint', async (t) => {
  const h = await withRecord(t, { LastName: 'Hopper' }, { answers: { crm_authorize: { held: true } } });
  const seen = [];
  await h.page.exposeFunction('__seen', (s) => seen.push(s));
  await h.page.evaluate(() => new MutationObserver(() => window.__seen(document.getElementById('crmStatus').textContent))
    .observe(document.getElementById('crmStatus'), { childList: true, characterData: true, subtree: true }));
  await h.page.click('#crmSendBtn');
  await h.untilCall('crm_authorize');
  await h.tick(1500);
  await h.settle('crm_authorize', { value: TOKENS });
  await h.untilText('#crmStatus', /^✅ Successfully created Contact in SALESFORCE/);
  await h.tick(5000);
  assert.ok(!seen.some((s) => s.includes('Authenticating')), seen.join(' | '));
  assert.ok(seen.includes('✅ Connected to SALESFORCE. Preparing to send...'));
});

test('the page\'s checks stop a send before any sign-in', async (t) => {
  const cases = [
    { name: 'Salesforce contact without last name', provider: 'SALESFORCE', type: 'Contact', record: { FirstName: 'A', LastName: '  ' },
      error: 'LastName is required for Salesforce Contact creation' },
    { name: 'HubSpot contact without last name', provider: 'HUBSPOT', type: 'Contact', record: { firstname: 'A' },
      error: 'lastname is required for HubSpot Contact creation' },
    { name: 'event without subject', provider: 'SALESFORCE', type: 'Event', record: { Subject: null, DurationInMinutes: 30 },
      error: 'Subject is required for Salesforce Event creation' },
    { name: 'event with a negative duration', provider: 'SALESFORCE', type: 'Event', record: { Subject: 'Call', DurationInMinutes: -30 },
      error: 'DurationInMinutes must be a positive number' },
    { name: 'a HubSpot type it cannot create, stored earlier', provider: 'HUBSPOT', type: 'Deal', record: { dealname: 'Big', lastname: 'Roe' },
      error: 'HubSpot records can only be created as contacts; Deal is not supported. Choose Contact as the object type.' },
  ];
  for (const c of cases) {
    await t.test(c.name, async (st) => {
      const h = await withRecord(st, c.record, { provider: c.provider, objectType: c.type });
      await h.page.click('#crmSendBtn');
      await h.untilText('#crmStatus', `❌ Error: ${c.error}`);
      assert.equal(await statusColour(h), RED);
      assert.deepEqual(await h.names(), ['get_crm_provider', 'get_crm_object_type']);
      assert.equal(await h.page.isDisabled('#crmSendBtn'), false);
      await h.tick(19999);
      assert.equal(await h.display('#crmConfirmationSection'), 'block');
      await h.tick(1);
      assert.equal(await h.display('#crmConfirmationSection'), 'none');
      assert.equal(await h.text('#crmStatus'), '');
    });
  }
});

test('records that pass the page\'s checks reach the command with their values', async (t) => {
  const cases = [
    { name: 'Lead without last name', provider: 'SALESFORCE', type: 'Lead', record: { FirstName: 'A', Company: 'Acme', Department: 'R&D' },
      expect: { lastName: '', endDateTime: 'Acme', durationInMinutes: 60 } },
    { name: 'event with duration 0', provider: 'SALESFORCE', type: 'Event', record: { Subject: 'Call', DurationInMinutes: 0, IsAllDayEvent: true },
      expect: { subject: 'Call', durationInMinutes: 60, isAllDayEvent: true } },
  ];
  for (const c of cases) {
    await t.test(c.name, async (st) => {
      const h = await withRecord(st, c.record, { provider: c.provider, objectType: c.type });
      await h.page.click('#crmSendBtn');
      await h.untilText('#crmStatus', /^✅ Successfully created/);
      const [create] = await callsOf(h, 'crm_create_contact');
      for (const [key, value] of Object.entries(c.expect)) assert.deepEqual(create.args[key], value, key);
      assert.ok(!Object.values(create.args).includes('R&D'), 'the department is not read');
    });
  }
});

test('sign-in and creation failures end with their messages in red', async (t) => {
  const cases = [
    { name: 'browser sign-in timed out', answers: { crm_authorize: { reject: 'OAuth timeout: No callback received within 5 minutes. Please try again.' } },
      status: '❌ Error: OAuth timeout: The authentication took too long. Please try again and complete the login in your browser promptly.' },
    { name: 'sign-in rejected', answers: { crm_authorize: { reject: 'Failed to bind the callback port: address in use' } },
      status: '❌ Error: SALESFORCE authentication failed: Failed to bind the callback port: address in use. Please check your SALESFORCE connection and try again.' },
    { name: 'no access token', answers: { crm_authorize: { value: { access_token: '', base_url: 'x' } } },
      status: '❌ Error: SALESFORCE authentication failed: No access token received from SALESFORCE. Please check your SALESFORCE connection and try again.' },
    { name: 'creation rejected', answers: { crm_create_contact: { reject: 'invalid args for command crm_create_contact: subject: expected a string' } },
      status: '❌ Error: invalid args for command crm_create_contact: subject: expected a string' },
    { name: 'a provider the native side does not know', answers: { get_crm_provider: { value: 'FOO' }, crm_authorize: { reject: 'Unknown provider' } },
      status: '❌ Error: FOO authentication failed: Unknown provider. Please check your FOO connection and try again.' },
    { name: 'provider not readable', answers: { get_crm_provider: { seq: [{ value: 'SALESFORCE' }, { value: 'SALESFORCE' }, { reject: 'config locked' }] } },
      status: '❌ Error: config locked' },
  ];
  for (const c of cases) {
    await t.test(c.name, async (st) => {
      const h = await withRecord(st, { LastName: 'Hopper', Phone: '555 0100' }, { answers: c.answers });
      await h.page.click('#crmSendBtn');
      await h.untilText('#crmStatus', c.status);
      assert.equal(await statusColour(h), RED);
      assert.equal(await h.page.isDisabled('#crmSendBtn'), false);
      assert.equal((await callsOf(h, 'text_chat_record_sent')).length, 0, 'a record not created is not noted as sent');
      // The held record stays: a second click sends it again.
      await h.setAnswer('crm_authorize', { value: TOKENS });
      await h.setAnswer('crm_create_contact', { value: 'ok' });
      await h.setAnswer('get_crm_provider', { value: 'SALESFORCE' });
      await h.page.click('#crmSendBtn');
      await h.untilText('#crmStatus', /^✅ Successfully created Contact in SALESFORCE/);
    });
  }
});

// Send, then the window closes: the close waits for the send under way, and
// a send that fails then is told to the user.
test('a close waits for a send under way and tells of its failure', async (t) => {
  const UNREACHABLE = 'Failed to create Contact: SALESFORCE did not answer (connection refused)';
  const cases = [
    { name: 'created', outcome: { value: 'Created with id 00Q1' }, lines: [] },
    { name: 'refused', outcome: { reject: UNREACHABLE }, lines: [`The Contact was not created in SALESFORCE: ${UNREACHABLE}`] },
  ];
  for (const c of cases) {
    await t.test(c.name, async (st) => {
      const h = await withRecord(st, { LastName: 'Hopper' }, { answers: { crm_create_contact: { held: true } } });
      const p = h.page;
      await p.click('#crmSendBtn');
      await p.evaluate(() => { window.__shim.closing().then((lines) => { window.__told = lines; }); });
      await h.untilCall('crm_create_contact');
      assert.equal(await p.evaluate(() => window.__told), undefined, 'the close waits for the send');
      await h.settle('crm_create_contact', c.outcome);
      assert.deepEqual(await h.until(() => p.evaluate(() => window.__told), 'the close to settle'), c.lines);
    });
  }
});

test('Cancel drops the record; the next extraction opens the section with its own preview', async (t) => {
  const h = await openPage(t, {
    answers: crmOn('SALESFORCE', 'Lead'),
    bridge: { '/halvix/ask': { seq: [{ body: '{"LastName": "First"}' }, { body: '{"LastName": "Second"}' }] } },
  });
  await h.untilStarted();
  const p = h.page;
  await p.click('#questionButton');
  await h.untilText('#crmDataPreview', /\nLastName: First\n/);
  await p.click('#crmCancelBtn');
  assert.equal(await h.display('#crmConfirmationSection'), 'none');
  assert.equal(await h.text('#crmStatus'), '');
  assert.match(await h.text('#crmDataPreview'), /\nLastName: First\n/, 'the hidden preview keeps its text');
  await p.click('#questionButton');
  await h.untilText('#crmDataPreview', /\nLastName: Second\n/);
  assert.equal(await h.display('#crmConfirmationSection'), 'block');
  await h.clearCalls();
  await p.click('#crmSendBtn');
  await h.untilCall('crm_create_contact');
  assert.equal((await callsOf(h, 'crm_create_contact'))[0].args.lastName, 'Second');
});

// Brings an answer in through the main view's question or a chat message.
const VIEWS = {
  async main(t, answers, bodies) {
    const h = await openPage(t, { answers, bridge: { '/halvix/ask': { seq: bodies.map((body) => ({ body })) } } });
    await h.untilStarted();
    let asked = 0;
    h.answer = async () => {
      asked += 1;
      await h.page.$eval('#status', (e) => { e.textContent = ''; });
      await h.page.click('#questionButton');
      await h.untilBridge('/halvix/ask', asked);
      await h.untilText('#status', 'Analysis complete.');
    };
    return h;
  },
  async chat(t, answers, bodies) {
    const h = await openPage(t, { answers, bridge: { '/halvix/text-ask': { seq: bodies.map((body) => ({ body })) } } });
    await h.untilStarted();
    await h.page.check('#textChatToggle');
    let asked = 0;
    h.answer = async () => {
      asked += 1;
      await h.page.fill('#textInput', `message ${asked}`);
      await h.page.click('#sendTextBtn');
      await h.until(async () => (await h.page.$$('#conversationHistory > .message')).length === 2 * asked, 'the answer');
      await h.until(async () => !(await h.page.isDisabled('#sendTextBtn')), 'the send to end');
    };
    return h;
  },
};
const shown = (h, selector) => h.page.isVisible(selector);

test('only a JSON object is offered as a record, in the main view and the chat', async (t) => {
  const fence = '```';
  const cases = [
    { name: 'object', answer: '{"LastName": "Lovelace"}', record: true },
    { name: 'number', answer: '42' },
    { name: 'string', answer: '"Lovelace"' },
    { name: 'true', answer: 'true' },
    { name: 'array', answer: '["Lovelace", "Hopper"]' },
    { name: 'null', answer: 'null' },
    { name: 'fenced array', answer: `${fence}json\n[{"LastName": "Lovelace"}, {"LastName": "Hopper"}]\n${fence}` },
  ];
  for (const view of ['main', 'chat']) {
    for (const c of cases) {
      await t.test(`${view}: ${c.name}`, async (st) => {
        const h = await VIEWS[view](st, crmOn('SALESFORCE', 'Contact'), [c.answer]);
        await h.answer();
        assert.equal(await shown(h, '#crmSendBtn'), Boolean(c.record), 'Send is offered');
        if (c.record) {
          await h.untilText('#crmDataPreview', 'Email: \nFirstName: \nLastName: Lovelace');
          return;
        }
        assert.equal(await shown(h, '#crmDataPreview'), false);
        if (view === 'main') {
          assert.match(await h.text('#crmStatus'), /^Invalid JSON response: .+\. Please try again\.$/);
        } else {
          assert.equal(await h.display('#crmConfirmationSection'), 'none');
        }
        assert.equal((await callsOf(h, 'crm_create_contact')).length, 0);
      });
    }
  }
});

// The native side tells how it answered the message: a send intent makes one
// read-mode message a create-mode one, whose answer is a record to confirm.
test('in the chat only a create-mode answer is offered as a record, read mode included', async (t) => {
  const fence = '```';
  const cases = [
    { name: 'read mode quotes records', mode: 'read',
      reply: `Here is what Salesforce holds:\n${fence}json\n{"Name": "Ann Lee", "Email": "ann@example.test"}\n${fence}` },
    { name: 'read mode, a send intent', mode: 'create', record: true,
      reply: `${fence}json\n{"FirstName": "John", "LastName": "Smith", "Email": "john@acme.test"}\n${fence}` },
    { name: 'a mode neither create nor read', mode: 'default', reply: '{"LastName": "Smith"}' },
  ];
  for (const c of cases) {
    await t.test(c.name, async (st) => {
      const h = await VIEWS.chat(st, { ...crmOn('SALESFORCE', 'Contact'), get_crm_mode: { value: 'read' }, text_chat_mode: { value: c.mode } }, [c.reply]);
      await h.answer();
      assert.deepEqual((await callsOf(h, 'text_chat_mode')).map((x) => x.args), [{ message: 'message 1' }]);
      assert.equal(await shown(h, '#crmSendBtn'), Boolean(c.record));
      if (c.record) {
        await h.untilText('#crmDataPreview', 'Email: john@acme.test\nFirstName: John\nLastName: Smith');
        return;
      }
      assert.equal(await h.display('#crmConfirmationSection'), 'none');
      assert.equal((await callsOf(h, 'crm_authorize')).length + (await callsOf(h, 'crm_create_contact')).length, 0);
    });
  }
});

test('the stale confirmation: an answer without a record hides the record of an earlier one', async (t) => {
  for (const view of ['main', 'chat']) {
    await t.test(view, async (st) => {
      const h = await VIEWS[view](st, crmOn('SALESFORCE', 'Contact'), ['{"LastName": "Earlier"}', 'No record in this answer.']);
      await h.answer();
      assert.equal(await shown(h, '#crmSendBtn'), true);
      await h.answer();
      assert.equal(await shown(h, '#crmSendBtn'), false, 'Send is not offered under the new answer');
      assert.equal(await shown(h, '#crmDataPreview'), false);
      // Nothing of the earlier record can be sent any more.
      await h.page.$eval('#crmSendBtn', (b) => b.click());
      await h.untilText('#crmStatus', '❌ Error: No CRM data available');
      assert.equal((await callsOf(h, 'crm_create_contact')).length, 0);
    });
  }
  await t.test('main view with CRM switched off since', async (st) => {
    const h = await VIEWS.main(st, crmOn('SALESFORCE', 'Contact'), ['{"LastName": "Earlier"}', 'A plain answer.']);
    await h.answer();
    await h.setAnswer('get_crm_integration_enabled', { value: false });
    await h.page.click('#questionButton');
    await h.untilText('#transcription', 'AI Response:A plain answer.');
    assert.equal(await h.display('#crmConfirmationSection'), 'none');
  });
});

test('a newer record outlives the timers and the status of an earlier send', async (t) => {
  const cases = [
    { name: 'failed send, new record 5 s later', answers: { crm_authorize: { reject: 'port in use' } }, status: /^❌ Error: /, after: 5000 },
    { name: 'failed send, new record 19.9 s later', answers: { crm_authorize: { reject: 'port in use' } }, status: /^❌ Error: /, after: 19900 },
    { name: 'successful send, new record 10 s later', answers: {}, status: /^✅ Successfully created/, after: 10000 },
  ];
  for (const view of ['main', 'chat']) {
    for (const c of cases) {
      await t.test(`${view}: ${c.name}`, async (st) => {
        const h = await VIEWS[view](st, crmOn('SALESFORCE', 'Contact', c.answers), ['{"LastName": "First"}', '{"LastName": "Second"}']);
        await h.answer();
        await h.page.click('#crmSendBtn');
        await h.untilText('#crmStatus', c.status);
        await h.tick(c.after);
        await h.answer();
        await h.untilText('#crmDataPreview', 'Email: \nFirstName: \nLastName: Second');
        await h.tick(25000);
        assert.equal(await h.display('#crmConfirmationSection'), 'block', 'the old timer left the new record alone');
        assert.equal(await h.text('#crmStatus'), 'Review the data above and click "Send to CRM" to proceed.');
        assert.equal(await shown(h, '#crmSendBtn'), true);
      });
    }
  }
  await t.test('a send still running when the new record arrives', async (st) => {
    const h = await VIEWS.main(st, crmOn('SALESFORCE', 'Contact', { crm_create_contact: { held: true } }),
      ['{"LastName": "First"}', '{"LastName": "Second"}']);
    await h.answer();
    await h.page.click('#crmSendBtn');
    await h.untilCall('crm_create_contact');
    await h.answer();
    await h.settle('crm_create_contact', { reject: 'CRM said no' });
    await h.until(async () => !(await h.page.isDisabled('#crmSendBtn')), 'the send to end');
    await h.tick(25000);
    assert.equal(await h.text('#crmStatus'), 'Review the data above and click "Send to CRM" to proceed.');
    assert.equal(await h.display('#crmConfirmationSection'), 'block');
    assert.equal((await callsOf(h, 'crm_create_contact'))[0].args.lastName, 'First');
  });
});

// Each record reaches the CRM once: after its creation Send stays off, also
// when the record comes back (the chat's "send it", an extraction that yields
// it again, after Cancel); another record, or the same one for another
// provider, is sent.
test('a created record is sent once, however it comes back', async (t) => {
  const ann = '{"LastName": "Ann", "Email": "ann@example.test"}';
  // The same record with its keys in another order.
  const annAgain = '{"Email": "ann@example.test", "LastName": "Ann"}';
  const bob = '{"LastName": "Bob"}';
  for (const view of ['main', 'chat']) {
    await t.test(view, async (st) => {
      const h = await VIEWS[view](st, crmOn('SALESFORCE', 'Contact'), [ann, annAgain, bob, ann, ann]);
      const creations = async () => (await callsOf(h, 'crm_create_contact')).map((c) => c.args.lastName);
      const click = () => h.page.$eval('#crmSendBtn', (b) => b.click());
      await h.answer();
      const looksOff = () => h.page.$eval('#crmSendBtn', (b) => getComputedStyle(b).backgroundImage === 'none');
      assert.equal(await looksOff(), false);
      await click();
      await h.untilText('#crmStatus', /^✅ Successfully created Contact in SALESFORCE!/);
      assert.equal(await h.page.isDisabled('#crmSendBtn'), true);
      assert.equal(await looksOff(), true, 'and looks it');
      await click();
      await h.tick(100);

      await h.answer();
      await h.untilText('#crmStatus', '✅ Already created Contact in SALESFORCE; it is not sent again.');
      assert.equal(await h.page.isDisabled('#crmSendBtn'), true);
      assert.match(await h.text('#crmDataPreview'), /LastName: Ann/);
      await click();
      await h.tick(100);
      assert.deepEqual(await creations(), ['Ann']);

      await h.answer();
      await h.untilText('#crmDataPreview', /LastName: Bob/);
      assert.equal(await h.page.isDisabled('#crmSendBtn'), false);
      await click();
      await h.untilText('#crmStatus', /^✅ Successfully created/);

      await h.page.click('#crmCancelBtn');
      await h.answer();
      await h.untilText('#crmStatus', /^✅ Already created/);
      assert.equal(await h.page.isDisabled('#crmSendBtn'), true);

      await h.setAnswer('get_crm_provider', { value: 'ZOHO' });
      await h.answer();
      await h.untilText('#crmStatus', 'Review the data above and click "Send to CRM" to proceed.');
      await h.untilPreview();
      assert.equal(await h.page.isDisabled('#crmSendBtn'), false, 'not created in Zoho yet');
      await click();
      await h.untilText('#crmStatus', /^✅ Successfully created Contact in ZOHO!/);
      assert.deepEqual(await creations(), ['Ann', 'Bob', 'Ann']);
    });
  }
  // A click while the first send still runs, and the record offered again
  // meanwhile: one creation.
  await t.test('the record offered again while its send runs', async (st) => {
    const h = await VIEWS.chat(st, crmOn('SALESFORCE', 'Contact', { crm_create_contact: { held: true } }), [ann, ann]);
    await h.answer();
    await h.page.click('#crmSendBtn');
    await h.untilCall('crm_create_contact');
    await h.answer();
    await h.settle('crm_create_contact', { value: 'Created' });
    await h.untilText('#crmStatus', '✅ Already created Contact in SALESFORCE; it is not sent again.');
    assert.equal(await h.page.isDisabled('#crmSendBtn'), true);
    assert.equal((await callsOf(h, 'crm_create_contact')).length, 1);
  });
});

// A record is known by the request that creates it: an extraction in other
// words that makes the same request is the same record.
test('the same record in other words is created once', async (t) => {
  const first = { Name: 'Acme renewal', Amount: '12,000', Probability: '70%' };
  const sameRequest = [
    { name: 'numbers without signs, the default type spelt out',
      record: { Name: 'Acme renewal', Amount: '12000', Probability: '70', Type: 'New Business' } },
    { name: 'numbers as numbers, a key no request carries, a null',
      record: { Probability: 70, Name: 'Acme renewal', Amount: 12000, Mood: 'keen', StageName: null } },
  ];
  const other = { Name: 'Acme renewal', Amount: '13,000', Probability: '70%' };
  const bodies = [first, ...sameRequest.map((c) => c.record), other].map((r) => JSON.stringify(r));
  for (const view of ['main', 'chat']) {
    await t.test(view, async (st) => {
      const h = await VIEWS[view](st, crmOn('SALESFORCE', 'Opportunity'), bodies);
      const click = () => h.page.$eval('#crmSendBtn', (b) => b.click());
      await h.answer();
      await click();
      await h.untilText('#crmStatus', /^✅ Successfully created Opportunity in SALESFORCE!/);
      const created = await h.text('#crmDataPreview');
      for (const c of sameRequest) {
        await h.answer();
        await h.untilText('#crmStatus', '✅ Already created Opportunity in SALESFORCE; it is not sent again.');
        assert.equal(await h.text('#crmDataPreview'), created, c.name);
        assert.equal(await h.page.isDisabled('#crmSendBtn'), true, c.name);
        await click();
        await h.tick(100);
      }
      // The text chat passes over each wording from now on, as over the one sent.
      assert.deepEqual((await callsOf(h, 'text_chat_record_sent')).map((c) => c.args.record),
        [first, ...sameRequest.map((c) => c.record)]);

      await h.answer();
      await h.untilText('#crmDataPreview', /^Amount: 13000$/m);
      assert.equal(await h.page.isDisabled('#crmSendBtn'), false, 'another amount is another record');
      await click();
      await h.untilText('#crmStatus', /^✅ Successfully created/);
      assert.deepEqual((await callsOf(h, 'crm_create_contact')).map((c) => c.args.amount), [12000, 13000]);
    });
  }
});

test('Cancel closes the invalid-answer panel by mouse', async (t) => {
  const h = await openPage(t, { answers: crmOn('SALESFORCE', 'Contact'), bridge: { '/halvix/ask': { body: 'No record in this answer.' } } });
  await h.untilStarted();
  const p = h.page;
  await p.click('#questionButton');
  await h.untilText('#status', 'Analysis complete.');
  assert.match(await h.text('#crmStatus'), /^Invalid JSON response: /);
  assert.equal(await shown(h, '#crmSendBtn'), false);
  assert.equal(await shown(h, '#crmCancelBtn'), true);
  await p.click('#crmCancelBtn');
  assert.equal(await h.display('#crmConfirmationSection'), 'none');
});
