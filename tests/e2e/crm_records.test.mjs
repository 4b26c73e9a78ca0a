// A record from the chat service's extraction to the CRM in the real program:
// the question asks the fake chat service (behind a proxy that terminates TLS
// for its host with a certificate of a test CA, trusted inside the program's
// own mount namespace), the confirmation shows the preview, Send creates the
// record with stored tokens at a fake CRM. The preview is, key for key, the
// body the CRM receives.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startFakeCrm } from '../fakes/fake_crm.mjs';
import { heldAcceptFront } from '../fakes/held_accept.mjs';
import { chatProxy, certificates, programTrusting, trustingPrefix } from './chat_service.mjs';
import {
  Session, exitRecordingWrapper, makeHome, screenCapture, throughProxy, until, xWindowGeometry,
} from './driver.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const text = (s, selector) => s.execute(`return document.querySelector(${JSON.stringify(selector)}).textContent;`);
const click = (s, selector) => s.execute(`document.querySelector(${JSON.stringify(selector)}).click();`);

const cases = [
  { name: 'salesforce-opportunity-blank', provider: 'SALESFORCE', objectType: 'Opportunity',
    record: { Name: null, Amount: null, StageName: null, CloseDate: null, Type: null, Description: null, Probability: null, NextStep: 'Send the quote tomorrow' },
    shows: ['Type: New Business', 'NextStep: Send the quote tomorrow'] },
  { name: 'hubspot-contact', provider: 'HUBSPOT', objectType: 'Contact',
    record: { firstname: 'Ann', lastname: 'Lee', email: 'ann@example.test', phone: null, company: 'Acme', jobtitle: null, lifecyclestage: 'lead', notes: 'Likes tea' },
    shows: ['company: Acme', 'lifecyclestage: lead'], hides: ['notes'] },
];

for (const c of cases) {
  test(`the preview is what the CRM receives: ${c.name}`, async () => {
    const env = makeHome('crm-records');
    const tls = certificates(env.HOME);
    const proxy = await chatProxy(tls, () => JSON.stringify(c.record));
    const crm = await startFakeCrm();
    const wrapper = programTrusting(env.HOME, tls);
    const dataDir = join(env.XDG_DATA_HOME, 'com.halvix.desktop');
    mkdirSync(dataDir, { recursive: true });
    const later = Math.floor(Date.now() / 1000) + 3600;
    writeFileSync(join(dataDir, 'config.json'), JSON.stringify({
      groq_api_key: 'test-key', enable_screenshots: false,
      crm_integration_enabled: true, crm_provider: c.provider, crm_object_type: c.objectType, crm_mode: 'create',
      salesforce_access_token: 'stored-salesforce-token', salesforce_base_url: crm.url, salesforce_token_expires: later,
      hubspot_access_token: 'stored-hubspot-token', hubspot_token_expires: later,
    }));
    Object.assign(env, {
      HS_API_BASE_URL: crm.url,
      ...throughProxy(proxy.port),
    });
    const s = await Session.start(env, { program: wrapper });
    try {
      await s.waitFor("return document.readyState === 'complete' && document.getElementById('crmStatusText').textContent.includes('Enabled')");
      await click(s, '#questionButton');
      await s.waitFor("return document.getElementById('crmDataPreview').textContent !== '' || document.getElementById('crmStatus').textContent.startsWith('❌')");
      const preview = await text(s, '#crmDataPreview');
      assert.equal(await text(s, '#crmStatus'), 'Review the data above and click "Send to CRM" to proceed.');
      // The page scrolls the section into view smoothly: photograph it once the scrolling has stopped.
      await s.evaluate(`async () => {
        for (let last = -1; last !== scrollY;) {
          last = scrollY;
          await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        }
      }`);
      await s.screenshot(`e2e-crm-preview-${c.name}`);
      await click(s, '#crmSendBtn');
      await s.waitFor("return document.getElementById('crmStatus').textContent.startsWith('✅') || document.getElementById('crmStatus').textContent.startsWith('❌')");
      assert.match(await text(s, '#crmStatus'), new RegExp(`^✅ Successfully created ${c.objectType} in ${c.provider}!`));
      assert.equal(crm.requests.length, 1);
      const body = JSON.parse(crm.requests[0].body);
      const sent = c.provider === 'HUBSPOT' ? body.properties : body;
      assert.equal(preview, Object.entries(sent).map(([k, v]) => `${k}: ${v}`).join('\n'));
      for (const line of c.shows) assert.ok(preview.split('\n').includes(line), line);
      for (const key of c.hides ?? []) assert.ok(!preview.includes(key), `${key} is not shown`);
    } finally {
      await s.close();
      proxy.close();
      crm.close();
    }
  });
}

// Read mode answers from CRM data, but a message that asks to create a record
// is answered in create mode: its record opens the confirmation and is sent.
test('in read mode a chat message that asks to create a contact offers the record and sends it', async () => {
  const record = { firstname: 'John', lastname: 'Smith', email: 'john@acme.test', phone: null, company: 'Acme', jobtitle: null, lifecyclestage: null, notes: null };
  const env = makeHome('crm-read-create');
  const tls = certificates(env.HOME);
  const proxy = await chatProxy(tls, () => JSON.stringify(record));
  const crm = await startFakeCrm();
  const dataDir = join(env.XDG_DATA_HOME, 'com.halvix.desktop');
  mkdirSync(dataDir, { recursive: true });
  const later = Math.floor(Date.now() / 1000) + 3600;
  writeFileSync(join(dataDir, 'config.json'), JSON.stringify({
    groq_api_key: 'test-key', enable_screenshots: false,
    crm_integration_enabled: true, crm_provider: 'HUBSPOT', crm_object_type: 'Contact', crm_mode: 'read',
    hubspot_access_token: 'stored-hubspot-token', hubspot_token_expires: later,
  }));
  Object.assign(env, { HS_API_BASE_URL: crm.url, ...throughProxy(proxy.port) });
  const s = await Session.start(env, { program: programTrusting(env.HOME, tls) });
  try {
    await s.waitFor("return document.readyState === 'complete' && document.getElementById('crmStatusText').textContent.includes('Read Mode')");
    await s.clickOn('#textChatToggle');
    await s.typeInto('#textInput', 'Create a contact for John Smith, john@acme.test');
    await s.clickOn('#sendTextBtn');
    await s.waitFor("return document.getElementById('crmDataPreview').textContent !== '' || document.getElementById('crmStatus').textContent.startsWith('❌')");
    assert.equal(await text(s, '#crmStatus'), 'Review the data above and click "Send to CRM" to proceed.');
    assert.match(await text(s, '#crmDataPreview'), /^email: john@acme\.test$/m);
    // The page scrolls the section into view smoothly: photograph it once the scrolling has stopped.
    await s.evaluate(`async () => {
      await new Promise((r) => setTimeout(r, 200));
      for (let last = -1; last !== scrollY;) {
        last = scrollY;
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      }
    }`);
    await s.screenshot('e2e-crm-read-mode-create');
    await click(s, '#crmSendBtn');
    await s.waitFor("return document.getElementById('crmStatus').textContent.startsWith('✅') || document.getElementById('crmStatus').textContent.startsWith('❌')");
    assert.match(await text(s, '#crmStatus'), /^✅ Successfully created Contact in HUBSPOT!/);
    assert.equal(crm.requests.length, 1);
    assert.equal(JSON.parse(crm.requests[0].body).properties.lastname, 'Smith');
  } finally {
    await s.close();
    proxy.close();
    crm.close();
  }
});

// Waits until the page has stopped scrolling and painted: a photograph
// taken earlier can show a frame from before the last changes.
const settled = (s) => s.evaluate(`async () => {
  await new Promise((r) => setTimeout(r, 200));
  for (let last = -1; last !== scrollY;) {
    last = scrollY;
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  }
}`);

// The chat's last user turn, as the chat service receives it.
const lastTurn = (body) => body?.messages?.at(-1)?.content?.[0]?.text ?? '';
const systemPrompt = (body) => body?.messages?.[0]?.content?.[0]?.text ?? '';

// `wrap(home, tls)`: the program WebDriver starts, if not the trusting wrapper.
async function chatSession(name, {
  mode, crm, answer, provider = 'HUBSPOT', objectType = 'Contact', wrap = programTrusting,
}) {
  const env = makeHome(name);
  const tls = certificates(env.HOME);
  const proxy = await chatProxy(tls, answer);
  const dataDir = join(env.XDG_DATA_HOME, 'com.halvix.desktop');
  mkdirSync(dataDir, { recursive: true });
  const later = Math.floor(Date.now() / 1000) + 3600;
  writeFileSync(join(dataDir, 'config.json'), JSON.stringify({
    groq_api_key: 'test-key', enable_screenshots: false,
    crm_integration_enabled: true, crm_provider: provider, crm_object_type: objectType, crm_mode: mode,
    hubspot_access_token: 'stored-hubspot-token', hubspot_token_expires: later,
    salesforce_access_token: 'stored-salesforce-token', salesforce_base_url: crm.url, salesforce_token_expires: later,
  }));
  Object.assign(env, { HS_API_BASE_URL: crm.url, ...throughProxy(proxy.port) });
  const s = await Session.start(env, { program: wrap(env.HOME, tls) });
  await s.waitFor("return document.readyState === 'complete' && document.getElementById('crmStatusText').textContent.includes('Enabled')");
  await s.clickOn('#textChatToggle');
  let sent = 0;
  // Types a message and waits for its answer in the conversation.
  s.say = async (message) => {
    sent += 1;
    await s.typeInto('#textInput', message);
    await s.clickOn('#sendTextBtn');
    await s.waitFor(`return document.querySelectorAll('#conversationHistory > .message').length === ${2 * sent}
      && !document.getElementById('sendTextBtn').disabled`, { timeoutMs: 90000 });
  };
  s.done = async () => { await s.close(); proxy.close(); };
  return { s, proxy };
}

// Read mode against HubSpot: names with apostrophes are searched whole, and a
// CRM that cannot be reached is reported to the chat service as such, not as
// an empty search.
test('read mode: O’Brien is found whole, and an unreachable HubSpot is no "no records"', async () => {
  const crm = await startFakeCrm({ contacts: [
    { firstname: 'Siobhan', lastname: "O'Brien", email: 'siobhan.obrien@example.test' },
    { firstname: 'Siobhan', lastname: 'Murphy', email: 'siobhan.murphy@example.test' },
  ] });
  const { s, proxy } = await chatSession('crm-read-names', { mode: 'read', crm, answer: () => 'Here is what the CRM says.' });
  try {
    await s.say('What is the email of Siobhan O’Brien?');
    const found = systemPrompt(proxy.requests.at(-1));
    assert.match(found, /First Name: Siobhan, Last Name: O'Brien, Email: siobhan\.obrien@example\.test/);
    assert.ok(!found.includes('Murphy'), 'only the O’Brien is sent to the chat service');

    crm.refuse = true;
    await s.say('What is the email of Bram Okonkwo?');
    const unreachable = systemPrompt(proxy.requests.at(-1));
    assert.match(unreachable, /Note: Could not query HubSpot data\. Error: HubSpot search request failed: HubSpot did not answer \(.*\)\. Please ensure you are authenticated\./);
    assert.ok(!unreachable.includes('No records found'), 'nothing was searched, so nothing was "not found"');
    await settled(s);
    await s.screenshot('e2e-crm-read-unreachable');
  } finally {
    await s.done();
    await crm.close();
  }
});

// Create mode, two people in one conversation: "send it" right after an
// answer confirms that answer's record without asking the chat service; once
// a record is sent, the next request is extracted anew and its own record is
// offered and sent.
test('create mode: two records in one conversation, each sent once', async () => {
  const john = { firstname: 'John', lastname: 'Smith', email: 'john@a.test', phone: null, company: null, jobtitle: null };
  const jane = { firstname: 'Jane', lastname: 'Doe', email: 'jane@b.test', phone: null, company: null, jobtitle: null };
  const crm = await startFakeCrm();
  const answer = (body) => {
    const turn = lastTurn(body);
    if (turn.includes('John')) return JSON.stringify(john);
    if (turn.includes('Jane')) return JSON.stringify(jane);
    return 'Which contact?';
  };
  const { s, proxy } = await chatSession('crm-two-records', { mode: 'create', crm, answer });
  const status = () => text(s, '#crmStatus');
  const send = async () => {
    await click(s, '#crmSendBtn');
    await s.waitFor("return /^[✅❌]/.test(document.getElementById('crmStatus').textContent)");
    assert.match(await status(), /^✅ Successfully created Contact in HUBSPOT!/);
  };
  const previewOf = (email) => s.waitFor(`return document.getElementById('crmDataPreview').textContent.includes('email: ${email}')`);
  try {
    await s.say('Add John Smith, john@a.test');
    await previewOf('john@a.test');
    await s.say('send it');
    await previewOf('john@a.test');
    assert.equal(proxy.requests.length, 1, '"send it" took the answer\'s record without a chat request');
    await send();

    await s.say('Now Jane Doe, jane@b.test');
    await previewOf('jane@b.test');
    assert.equal(proxy.requests.length, 2);
    assert.match(lastTurn(proxy.requests[1]), /^Now Jane Doe/);
    assert.doesNotMatch(await text(s, '#crmDataPreview'), /John|Smith/);
    await settled(s);
    await s.screenshot('e2e-crm-second-record');
    await send();

    const created = crm.requests.filter((r) => r.method === 'POST').map((r) => JSON.parse(r.body).properties.lastname);
    assert.deepEqual(created, ['Smith', 'Doe']);
    await settled(s);
    await s.screenshot('e2e-crm-second-record-sent');
  } finally {
    await s.done();
    await crm.close();
  }
});

// Send, then Send again: a record reaches the CRM once. A failed send is
// retried; after the creation Send stays off, also when "send it" has the
// chat service extract the same record again; the next person's record is
// sent.
test('create mode: Send twice and "send it" after a send create one record each', async () => {
  const john = { firstname: 'John', lastname: 'Smith', email: 'john@a.test', phone: null, company: null, jobtitle: null };
  const jane = { firstname: 'Jane', lastname: 'Doe', email: 'jane@b.test', phone: null, company: null, jobtitle: null };
  const crm = await startFakeCrm();
  // As a model does, the record is extracted from the whole conversation.
  const answer = (body) => {
    if (lastTurn(body).includes('Jane')) return JSON.stringify(jane);
    return JSON.stringify(body).includes('John') ? JSON.stringify(john) : 'Which contact?';
  };
  const { s } = await chatSession('crm-send-once', { mode: 'create', crm, answer });
  const status = () => text(s, '#crmStatus');
  const sendDisabled = () => s.execute("return document.getElementById('crmSendBtn').disabled;");
  // A person's click; on a disabled button it does nothing.
  const clickSend = () => s.clickOn('#crmSendBtn').catch(() => {});
  const sent = async () => {
    await s.waitFor("return /^[✅❌]/.test(document.getElementById('crmStatus').textContent)");
    return status();
  };
  // Send is off: a click sends nothing. Photographed as it stands.
  const clickInVain = async (shot) => {
    assert.equal(await sendDisabled(), true);
    await clickSend();
    await new Promise((r) => setTimeout(r, 1000));
    await settled(s);
    await s.screenshot(shot);
  };
  const created = () => crm.requests.filter((r) => r.method === 'POST' && r.ok).map((r) => JSON.parse(r.body).properties.lastname);
  try {
    await s.say('Add John Smith, john@a.test');
    await s.waitFor("return document.getElementById('crmDataPreview').textContent.includes('email: john@a.test')");
    crm.refuse = true;
    await clickSend();
    assert.match(await sent(), /^❌ /);
    assert.equal(await sendDisabled(), false, 'a failed send can be tried again');
    crm.refuse = false;
    await clickSend();
    assert.match(await sent(), /^✅ Successfully created Contact in HUBSPOT!/);
    await clickInVain('e2e-crm-sent-once');

    await s.say('send it');
    await s.waitFor("return document.getElementById('crmStatus').textContent.startsWith('✅ Already created')");
    assert.equal(await status(), '✅ Already created Contact in HUBSPOT; it is not sent again.');
    assert.match(await text(s, '#crmDataPreview'), /email: john@a\.test/);
    await clickInVain('e2e-crm-send-it-after-send');

    await s.say('Now Jane Doe, jane@b.test');
    await s.waitFor("return document.getElementById('crmDataPreview').textContent.includes('email: jane@b.test')");
    assert.equal(await sendDisabled(), false);
    await clickSend();
    assert.match(await sent(), /^✅ Successfully created Contact in HUBSPOT!/);
    assert.deepEqual(created(), ['Smith', 'Doe']);
  } finally {
    await s.done();
    await crm.close();
  }
});

// "send it" after a send has the chat service extract the record again, in
// other words: the same request, so nothing is created, and the next request
// is extracted anew rather than answered with that wording.
test('create mode: the same opportunity in other words is created once', async () => {
  const acme = { Name: 'Acme renewal', Amount: '12,000', Probability: '70%' };
  const acmeAgain = { Name: 'Acme renewal', Amount: '12000', Probability: '70', Type: 'New Business' };
  const globex = { Name: 'Globex pilot', Amount: '5,000', Probability: '20%' };
  const crm = await startFakeCrm();
  const answer = (body) => {
    const turn = lastTurn(body);
    if (turn.includes('Globex')) return JSON.stringify(globex);
    if (turn.includes('Acme')) return JSON.stringify(acme);
    return JSON.stringify(acmeAgain);
  };
  const { s, proxy } = await chatSession('crm-other-words', { mode: 'create', crm, answer, provider: 'SALESFORCE', objectType: 'Opportunity' });
  const status = () => text(s, '#crmStatus');
  const outcome = async () => {
    await s.waitFor("return /^[✅❌]/.test(document.getElementById('crmStatus').textContent)");
    return status();
  };
  const created = () => crm.requests.filter((r) => r.method === 'POST').map((r) => r.body);
  try {
    await s.say('Add the Acme renewal opportunity, 12,000 at 70%');
    await s.waitFor("return document.getElementById('crmDataPreview').textContent.includes('Name: Acme renewal')");
    const preview = await text(s, '#crmDataPreview');
    await s.clickOn('#crmSendBtn');
    assert.match(await outcome(), /^✅ Successfully created Opportunity in SALESFORCE!/);

    await s.say('send it');
    assert.equal(proxy.requests.length, 2, 'the record sent is passed over: the chat service extracts again');
    assert.equal(await outcome(), '✅ Already created Opportunity in SALESFORCE; it is not sent again.');
    assert.equal(await text(s, '#crmDataPreview'), preview);
    assert.equal(await s.execute("return document.getElementById('crmSendBtn').disabled;"), true);
    await s.clickOn('#crmSendBtn').catch(() => {});
    await new Promise((r) => setTimeout(r, 1000));
    await settled(s);
    await s.screenshot('e2e-crm-other-words');
    assert.equal(created().length, 1);

    await s.say('Now the Globex pilot, 5,000 at 20%');
    await s.waitFor("return document.getElementById('crmDataPreview').textContent.includes('Name: Globex pilot')");
    assert.equal(proxy.requests.length, 3);
    await s.clickOn('#crmSendBtn');
    assert.match(await outcome(), /^✅ Successfully created Opportunity in SALESFORCE!/);
    const bodies = created().map((b) => JSON.parse(b));
    assert.deepEqual(bodies.map((b) => [b.Name, b.Amount, b.Probability]), [['Acme renewal', 12000, 70], ['Globex pilot', 5000, 20]]);
  } finally {
    await s.done();
    await crm.close();
  }
});

// Send in the text chat, then the window closed at once, against a CRM that
// is slow to take the connection: the close waits for the send, and the
// record is created once; a send that fails then is told in a message before
// the program ends.
test('Send and then closing the window at once: the record is created, or its failure told', async (t) => {
  const record = { firstname: 'John', lastname: 'Smith', email: 'john@acme.test', phone: null, company: 'Acme', jobtitle: null, lifecyclestage: null, notes: null };
  const cases = [
    { name: 'created', created: ['Smith'] },
    { name: 'refused', refuse: true, created: [], told: /^The Contact was not created in HUBSPOT: HubSpot did not answer/m },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const crm = await startFakeCrm();
      crm.refuse = Boolean(c.refuse);
      const front = await heldAcceptFront(Number(new URL(crm.url).port));
      let stderr;
      let exitFile;
      const wrap = (home, tls) => {
        stderr = join(home, 'stderr');
        const made = exitRecordingWrapper(home, trustingPrefix(tls), { stderr });
        exitFile = made.exitFile;
        return made.wrapper;
      };
      const { s } = await chatSession('crm-send-close', { mode: 'create', crm: front, answer: () => JSON.stringify(record), wrap });
      try {
        await s.say('Create a contact for John Smith, john@acme.test');
        await s.waitFor("return document.getElementById('crmDataPreview').textContent.includes('email: john@acme.test')");
        await s.clickOn('#crmSendBtn');
        const closing = s.closeWindow().catch(() => {});
        // The CRM takes no connection for a while; today's program would have
        // ended long before it does.
        await sleep(3000);
        // On a loaded machine the held queue may already have taken the
        // request: the program may then have ended, but only with the send
        // made.
        const ended = existsSync(exitFile);
        assert.ok(!ended || crm.requests.some((r) => r.method === 'POST'),
          'the program waits for the send');
        front.release();
        const released = Date.now();
        if (c.told) {
          // The CRM takes the connection at the client's next try (within its
          // 15 s connect limit); the message comes once the send has failed.
          await until(() => c.told.test(readFileSync(stderr, 'utf8')), 'the failure on standard error', 30000);
          const dialog = xWindowGeometry('Halvix');
          assert.ok(dialog, 'a message for the failed send');
          assert.ok(dialog.width < 800 && dialog.height < 600, `the message, not the window: ${dialog.width}x${dialog.height}`);
          screenCapture(`e2e-crm-send-close-${c.name}`);
          spawnSync('xdotool', ['windowfocus', '--sync', dialog.id], { timeout: 10000 });
          spawnSync('xdotool', ['key', '--clearmodifiers', 'Escape'], { timeout: 10000 });
        }
        // Within the request's own limits (15 s to connect, 60 s in all) and slack.
        await until(() => existsSync(exitFile), 'the program to end', 90000);
        console.log(`${c.name}: the program ended ${Date.now() - released} ms after the CRM took connections`);
        await closing;
        assert.equal(readFileSync(exitFile, 'utf8').trim(), '0');
        const posts = crm.requests.filter((r) => r.method === 'POST');
        assert.deepEqual(posts.filter((r) => r.ok).map((r) => JSON.parse(r.body).properties.lastname), c.created);
        assert.ok(posts.length >= 1, 'the request reached the CRM');
      } finally {
        await s.done();
        await front.close();
        await crm.close();
      }
    });
  }
});
