// The record confirmation with the native side's own preview and creation
// commands, sending through the real HTTP client to a fake CRM on 127.0.0.1:
// what the preview shows is, key for key, what the CRM receives.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startFakeCrm } from '../fakes/fake_crm.mjs';
import { openPage, useBrowser } from './harness.mjs';

useBrowser();

async function fakeCrm(t) {
  const crm = await startFakeCrm();
  t.after(crm.close);
  return crm;
}

async function confirmationOf(t, crm, { provider, objectType, record }) {
  const h = await openPage(t, {
    answers: {
      get_crm_integration_enabled: { value: true },
      get_crm_provider: { value: provider },
      get_crm_object_type: { value: objectType },
      crm_authorize: { value: { access_token: 'tok-1', base_url: crm.url, refresh_token: null } },
      crm_record_preview: { native: true },
      crm_create_contact: { native: true },
    },
    // The chat service's extraction, as the bridge answers it.
    bridge: { '/halvix/ask': { body: JSON.stringify(record) } },
  });
  await h.untilStarted();
  await h.page.click('#questionButton');
  await h.untilPreview();
  return h;
}

// The preview's form of a set of fields: one "key: value" line each.
const lines = (fields) => Object.entries(fields).map(([k, v]) => `${k}: ${v}`).join('\n');

test('the preview is the record the CRM receives, with every template field set and with fields left blank', async (t) => {
  // Per case the records by form; `shows`: lines the preview of a form must hold.
  const cases = [
    { name: 'lead', objectType: 'Lead',
      full: { FirstName: 'Ann', LastName: 'Lee', Company: 'Acme', Email: 'ann@example.test', Phone: '555 0100', LeadSource: 'Trade Show', Status: 'Working - Contacted', Description: 'Met at the fair' },
      blank: { FirstName: null, LastName: null, Company: null, Email: null, Phone: null, LeadSource: null, Status: null, Description: null },
      shows: { blank: ['Status: Open - Not Contacted', 'LeadSource: Web'] } },
    { name: 'contact', objectType: 'Contact',
      full: { FirstName: 'Ann', LastName: 'Lee', Email: 'ann@example.test', Phone: '555 0100', Title: 'Buyer', Department: 'Purchasing', Description: 'Key account' },
      blank: { FirstName: null, LastName: 'Lee', Email: null, Phone: null, Title: null, Department: null, Description: null } },
    { name: 'opportunity', objectType: 'Opportunity',
      full: { Name: 'Acme renewal', Amount: 12000, StageName: 'Negotiation', CloseDate: '2031-03-14', Type: 'Existing Customer - Upgrade', Description: 'Two more seats', Probability: 70, NextStep: 'Send the quote tomorrow' },
      blank: { Name: null, Amount: null, StageName: null, CloseDate: null, Type: null, Description: null, Probability: null },
      shows: { full: ['NextStep: Send the quote tomorrow', 'Amount: 12000'], blank: ['Type: New Business'] },
      // No amount or probability is made up for a record that gave none.
      unset: { blank: ['Amount', 'Probability'] } },
    { name: 'opportunity with numbers no 64-bit integer holds', objectType: 'Opportunity',
      full: { Name: 'Huge', Amount: 1e19, Probability: -1e300 },
      shows: { full: ['Amount: 10000000000000000000', 'Probability: -1e+300'] } },
    { name: 'task', objectType: 'Task',
      full: { Subject: 'Call Ann', Description: 'About the quote', Priority: 'High', Status: 'Not Started', ActivityDate: '2031-03-15', Type: 'Call' },
      blank: { Subject: null, Description: null, Priority: null, Status: null, ActivityDate: null, Type: null } },
    { name: 'case', objectType: 'Case',
      full: { Subject: 'Broken login', Description: 'Since Monday', Priority: 'High', Origin: 'Phone', Status: 'Working', Type: 'Problem' },
      blank: { Subject: null, Description: null, Priority: null, Origin: null, Status: null, Type: null } },
    { name: 'event', objectType: 'Event',
      full: { Subject: 'Demo', Description: 'Product demo', StartDateTime: '2031-03-14T10:00:00-08:00', EndDateTime: '2031-03-14T11:00:00-08:00', Location: 'Room 1', DurationInMinutes: 90, IsAllDayEvent: false },
      blank: { Subject: 'Demo', Description: null, StartDateTime: null, EndDateTime: null, Location: null, DurationInMinutes: null, IsAllDayEvent: null } },
    { name: 'HubSpot contact', provider: 'HUBSPOT', objectType: 'Contact',
      full: { firstname: 'Ann', lastname: 'Lee', email: 'ann@example.test', phone: '555 0100', company: 'Acme', jobtitle: 'Buyer', lifecyclestage: 'lead', notes: 'Likes tea' },
      blank: { firstname: null, lastname: 'Lee', email: null, phone: null, company: null, jobtitle: null, lifecyclestage: null },
      unsent: ['notes'] },
  ];
  for (const c of cases) {
    for (const form of ['full', 'blank'].filter((f) => c[f])) {
      await t.test(`${c.name}, ${form}`, async (st) => {
        const crm = await fakeCrm(st);
        const provider = c.provider ?? 'SALESFORCE';
        const record = c[form];
        const h = await confirmationOf(st, crm, { provider, objectType: c.objectType, record });
        const preview = await h.text('#crmDataPreview');
        assert.equal(await h.text('#crmStatus'), 'Review the data above and click "Send to CRM" to proceed.');
        if (c.name === 'opportunity' && form === 'blank') await h.screenshot('crm-preview-defaults');
        await h.page.click('#crmSendBtn');
        await h.untilText('#crmStatus', new RegExp(`^✅ Successfully created ${c.objectType} in ${provider}!`));
        assert.equal(crm.requests.length, 1);
        const fields = JSON.parse(crm.requests[0].body);
        const sent = provider === 'HUBSPOT' ? fields.properties : fields;
        assert.equal(preview, lines(sent));
        for (const line of c.shows?.[form] ?? []) assert.ok(preview.split('\n').includes(line), line);
        for (const key of c.unset?.[form] ?? []) assert.ok(!(key in sent), `${key} is not sent`);
        // Every text the extraction gave is sent, but those no request carries.
        for (const [key, value] of Object.entries(record)) {
          if (typeof value !== 'string') continue;
          const unsent = (c.unsent ?? []).includes(key);
          assert.equal(Object.values(sent).includes(value), !unsent, `${key} is ${unsent ? 'not ' : ''}sent`);
          assert.equal(preview.includes(value), !unsent, `${key} is ${unsent ? 'not ' : ''}shown`);
        }
      });
    }
  }
});

test('a HubSpot deal is refused as the native side refuses it, before any sign-in or request', async (t) => {
  const crm = await fakeCrm(t);
  const h = await confirmationOf(t, crm, { provider: 'HUBSPOT', objectType: 'Deal', record: { dealname: 'Big', amount: 5000 } });
  const refusal = '❌ Error: HubSpot records can only be created as contacts; Deal is not supported. Choose Contact as the object type.';
  assert.equal(await h.text('#crmStatus'), refusal);
  assert.equal(await h.text('#crmDataPreview'), '');
  await h.clearCalls();
  await h.page.click('#crmSendBtn');
  await h.untilCall('get_crm_object_type');
  await h.until(async () => !(await h.page.isDisabled('#crmSendBtn')), 'the send to end');
  assert.equal(await h.text('#crmStatus'), refusal);
  assert.deepEqual(await h.names(), ['get_crm_provider', 'get_crm_object_type']);
  assert.equal(crm.requests.length, 0);
});
