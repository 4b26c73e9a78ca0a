// The page's pure rules, run directly under node.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  crmCreateArgs, crmPromptTemplate, crmSendCheck, crmStripText, errorLine, errorText, extractRecord,
  formatCrmDataSimple, formatKb, isHttpsUrl, isModelLoadError, meterReading, micSelectionIndex, modelChoice, objectTypesFor, ragFileName,
  ragProgress, ragStatusLine, saveAllCalls, zapierSavedText,
} from '../../ui/js/logic.js';
import { LIMITS, Refusal, TextBudget } from '../../ui/js/document_limits.js';
import { FULL_OF_NULS, decodePlainText } from '../../ui/js/plain_text.js';

const table = (cases, fn) => {
  for (const c of cases) test(c.name, () => fn(c));
};

describe('meterReading', () => {
  table([
    { name: 'silence covers the track', level: -60, width: '100%', text: '-60.0 dB' },
    { name: 'full scale uncovers it', level: 0, width: '0%', text: '0.0 dB' },
    { name: 'half way', level: -30, width: '50%', text: '-30.0 dB' },
    { name: 'one decimal', level: -12.345, text: '-12.3 dB' },
    { name: 'below the range is clamped', level: -90, width: '100%', text: '-60.0 dB' },
    { name: 'above the range is clamped', level: 6, width: '0%', text: '0.0 dB' },
  ], (c) => {
    const r = meterReading(c.level);
    if (c.width) assert.equal(r.overlayWidth, c.width);
    assert.equal(r.text, c.text);
  });
});

describe('extractRecord', () => {
  table([
    { name: 'json fence', answer: 'Here:\n```json\n{"a": 1}\n```\nthanks', record: { a: 1 } },
    { name: 'first json fence wins', answer: '```json {"a":1} ``` and ```json {"a":2} ```', record: { a: 1 } },
    { name: 'plain fence keeps a language word, dropped by the brace step', answer: '```JSON\n{"b": true}\n```', record: { b: true } },
    { name: 'plain fence without a word', answer: '```\n{"c": null}\n```', record: { c: null } },
    { name: 'unclosed json fence uses the whole answer', answer: 'x ```json {"d": 4}', record: { d: 4 } },
    { name: 'bare object in prose', answer: 'The record is {"e": "f"} as asked.', record: { e: 'f' } },
    { name: 'nested braces keep the outer pair', answer: 'ok {"g": {"h": 1}} end', record: { g: { h: 1 } } },
    { name: 'an array candidate is no record', answer: '```json\n[1, 2]\n```', error: true },
    { name: 'a bare number is no record', answer: '42', error: true },
    { name: 'a JSON text is no record', answer: '"Ada"', error: true },
    { name: 'true is no record', answer: 'true', error: true },
    { name: 'null is no record', answer: 'null', error: true },
    { name: 'no JSON at all fails', answer: 'I could not find a person.', error: true },
    { name: 'a closing brace before the opening one fails', answer: '} nothing {', error: true },
  ], (c) => {
    const r = extractRecord(c.answer);
    if (c.error) assert.ok(typeof r.error === 'string' && !('record' in r));
    else assert.deepEqual(r.record, c.record);
  });

  test('the chat variant has no brace step', () => {
    assert.ok(extractRecord('The record is {"e": 1}.', { braces: false }).error);
    assert.deepEqual(extractRecord('```json\n{"e": 1}\n```', { braces: false }).record, { e: 1 });
    assert.ok(extractRecord('```JSON\n{"e": 1}\n```', { braces: false }).error, 'capital JSON stays in the candidate');
  });
});

describe('failure texts carry "Error:" once', () => {
  table([
    { name: 'a page error gives its message', text: errorLine(errorText(new Error('Failed to fetch'))), out: 'Error: Failed to fetch' },
    { name: 'a native rejection stays as sent', text: errorText('config locked'), out: 'config locked' },
    { name: 'a text without the word gains it', text: errorLine('busy'), out: 'Error: busy' },
    { name: 'a text that carries it keeps one', text: errorLine('Error: model overloaded'), out: 'Error: model overloaded' },
    { name: 'any case of the word counts', text: errorLine('error sending request: refused'), out: 'error sending request: refused' },
    { name: 'a longer word is not the prefix', text: errorLine('Errors were found'), out: 'Error: Errors were found' },
  ], (c) => assert.equal(c.text, c.out));
});

test('isModelLoadError knows the two model failures of a start and nothing else', () => {
  assert.equal(isModelLoadError('Failed to load Whisper model: Failed to create a new whisper context.'), true);
  assert.equal(isModelLoadError('Whisper model not found at "/x/ggml-base.en.bin"'), true);
  assert.equal(isModelLoadError('no input device'), false);
  assert.equal(isModelLoadError('Failed to start system audio thread: Resource temporarily unavailable'), false);
});

test('formatCrmDataSimple uses the default text form of each value', () => {
  assert.equal(formatCrmDataSimple({ FirstName: 'Ada', LastName: null, Amount: 12.5, Tags: ['a', 'b'], Nested: { x: 1 }, Done: true }),
    'FirstName: Ada\nLastName: null\nAmount: 12.5\nTags: a,b\nNested: [object Object]\nDone: true');
  // An answer of bare null or a number parses as well; it previews as nothing.
  assert.equal(formatCrmDataSimple(null), '');
  assert.equal(formatCrmDataSimple(42), '');
});

describe('crmSendCheck', () => {
  table([
    { name: 'HubSpot contact needs lastname', record: { firstname: 'A' }, provider: 'HUBSPOT', type: 'Contact', error: 'lastname is required for HubSpot Contact creation' },
    { name: 'blank lastname counts as none', record: { lastname: '   ' }, provider: 'HUBSPOT', type: 'Contact', error: 'lastname is required for HubSpot Contact creation' },
    { name: 'Salesforce contact needs LastName', record: { FirstName: 'A', LastName: null }, provider: 'SALESFORCE', type: 'Contact', error: 'LastName is required for Salesforce Contact creation' },
    { name: 'a lead without LastName passes', record: {}, provider: 'SALESFORCE', type: 'Lead', error: null },
    { name: 'HubSpot creates no deals', record: { dealname: 'Big', lastname: 'Roe' }, provider: 'HUBSPOT', type: 'Deal',
      error: 'HubSpot records can only be created as contacts; Deal is not supported. Choose Contact as the object type.' },
    { name: 'event needs a subject', record: { Subject: ' ' }, provider: 'SALESFORCE', type: 'Event', error: 'Subject is required for Salesforce Event creation' },
    { name: 'event with negative duration', record: { Subject: 'Call', DurationInMinutes: -30 }, provider: 'SALESFORCE', type: 'Event', error: 'DurationInMinutes must be a positive number' },
    { name: 'event with zero duration passes (sent as 60)', record: { Subject: 'Call', DurationInMinutes: 0 }, provider: 'SALESFORCE', type: 'Event', error: null },
  ], (c) => assert.equal(crmSendCheck(c.record, c.provider, c.type), c.error));
});

describe('crmCreateArgs', () => {
  const tokens = { access_token: 'tok', refresh_token: 'r', base_url: 'https://api.example.test', expires_in: 10 };
  test('a HubSpot contact sends phone, job title and company in the shared keys', () => {
    const args = crmCreateArgs({ firstname: 'Ada', lastname: 'L', email: 'a@x', phone: '555', company: 'Acme', jobtitle: 'CTO', notes: 'met' }, 'HUBSPOT', 'Contact', tokens);
    assert.deepEqual(args, {
      providerName: 'HUBSPOT', accessToken: 'tok', baseUrl: 'https://api.example.test', objectType: 'Contact',
      firstName: 'Ada', lastName: 'L', email: 'a@x', subject: '555', description: 'met', startDateTime: 'CTO',
      endDateTime: 'Acme', location: '', durationInMinutes: 60, eventType: '', isAllDayEvent: false,
    });
    assert.equal(Object.keys(args).length, 15);
  });
  test('a Salesforce event carries its own fields and keeps JSON types', () => {
    const args = crmCreateArgs({ Subject: 'Demo', Description: 'd', StartDateTime: 's', EndDateTime: 'e', Location: 'HQ', DurationInMinutes: 45, IsAllDayEvent: true, Department: 'x' }, 'SALESFORCE', 'Event', tokens);
    assert.deepEqual([args.subject, args.startDateTime, args.endDateTime, args.location, args.durationInMinutes, args.isAllDayEvent],
      ['Demo', 's', 'e', 'HQ', 45, true]);
  });
  test('the fields a template asks for go along as the record holds them', () => {
    const opportunity = { Name: 'Analytical Ltd renewal', Amount: '12,000', StageName: 'Negotiation', CloseDate: '2025-11-30',
      Type: null, Description: 'Renewal', Probability: 70 };
    const args = crmCreateArgs(opportunity, 'SALESFORCE', 'Opportunity', tokens);
    assert.deepEqual([args.name, args.amount, args.stageName, args.closeDate, args.probability, 'type' in args],
      ['Analytical Ltd renewal', 12000, 'Negotiation', '2025-11-30', 70, false]);
    const cases = [
      { name: 'lead', provider: 'SALESFORCE', type: 'Lead', record: { LeadSource: 'Web form', Status: 'New', Department: 'R&D' },
        extra: { leadSource: 'Web form', status: 'New' } },
      { name: 'contact', provider: 'SALESFORCE', type: 'Contact', record: { Department: 'R&D', Status: 'x' }, extra: { department: 'R&D' } },
      { name: 'task', provider: 'SALESFORCE', type: 'Task', record: { Priority: 'High', ActivityDate: '2025-12-01', Status: ' ' },
        extra: { priority: 'High', activityDate: '2025-12-01' } },
      { name: 'case', provider: 'SALESFORCE', type: 'Case', record: { Origin: 'Phone', Type: 'Problem' }, extra: { origin: 'Phone', type: 'Problem' } },
      { name: 'hubspot contact', provider: 'HUBSPOT', type: 'Contact', record: { lifecyclestage: 'lead', Status: 'x' }, extra: { lifecycleStage: 'lead' } },
      { name: 'an amount that is no number', provider: 'SALESFORCE', type: 'Opportunity', record: { Amount: 'a lot', Probability: '70%' },
        extra: { probability: 70 } },
      { name: 'zoho has none', provider: 'ZOHO', type: 'Lead', record: { LeadSource: 'Web' }, extra: {} },
    ];
    for (const c of cases) {
      const all = crmCreateArgs(c.record, c.provider, c.type, tokens);
      const extra = Object.fromEntries(Object.entries(all).slice(15));
      assert.deepEqual(extra, c.extra, c.name);
    }
  });
  test('absent values fall through; a number stays a number', () => {
    const args = crmCreateArgs({ Phone: 5551234, Company: 'Co', DurationInMinutes: 0, IsAllDayEvent: false }, 'SALESFORCE', 'Contact', tokens);
    assert.deepEqual([args.subject, args.endDateTime, args.durationInMinutes, args.description], [5551234, 'Co', 60, '']);
  });
});

test('crmStripText names the provider and the mode or object type', () => {
  assert.equal(crmStripText('HUBSPOT', 'create', 'Contact'), 'CRM Integration: Enabled (HubSpot - Contact)');
  assert.equal(crmStripText('HUBSPOT', 'read', 'Contact'), 'CRM Integration: Enabled (HubSpot - Read Mode)');
  assert.equal(crmStripText('DYNAMICS', 'create', null), 'CRM Integration: Enabled (Dynamics 365 - Unknown)');
  assert.equal(crmStripText('ACME', 'create', 'Lead'), 'CRM Integration: Enabled (ACME - Lead)');
  assert.equal(crmStripText(null, 'create', 'Lead'), 'CRM Integration: Enabled (Unknown - Lead)');
});

describe('objectTypesFor', () => {
  table([
    { name: 'empty provider means Salesforce', provider: '', current: 'Lead', selected: 'Lead', types: ['Lead', 'Case', 'Task', 'Contact', 'Opportunity', 'Event'] },
    { name: 'lower-case hubspot is HubSpot: contacts only', provider: 'hubspot', current: 'Task', selected: 'Contact', types: ['Contact'] },
    { name: 'HubSpot offers no type it cannot create', provider: 'HUBSPOT', current: 'Deal', selected: 'Contact', types: ['Contact'] },
    { name: 'Zoho creates contacts only', provider: 'ZOHO', current: 'Lead', selected: 'Contact', types: ['Contact'] },
    { name: 'Salesforce keeps its types', provider: 'SALESFORCE', current: 'Event', selected: 'Event', types: ['Lead', 'Case', 'Task', 'Contact', 'Opportunity', 'Event'] },
  ], (c) => {
    const r = objectTypesFor(c.provider, c.current);
    assert.equal(r.selected, c.selected);
    assert.deepEqual(r.types, c.types);
  });
});

test('modelChoice keeps a listed model and replaces any other', () => {
  assert.deepEqual(modelChoice('meta-llama/llama-4-scout-17b-16e-instruct'), { model: 'meta-llama/llama-4-scout-17b-16e-instruct', save: false });
  assert.deepEqual(modelChoice('gpt-x'), { model: 'meta-llama/llama-4-scout-17b-16e-instruct', save: true });
});

describe('crmPromptTemplate', () => {
  test('Salesforce Lead, line by line', () => {
    assert.equal(crmPromptTemplate('SALESFORCE', 'Lead'), [
      'Analyze this audio transcript: "{}"',
      '',
      'Extract and structure the following information for a Salesforce Lead record. Return ONLY a JSON object with these exact fields (use null for missing data):',
      '',
      '{',
      '  "FirstName": "string or null",',
      '  "LastName": "string or null",',
      '  "Company": "string or null",',
      '  "Email": "string or null",',
      '  "Phone": "string or null",',
      '  "LeadSource": "string or null",',
      '  "Status": "string or null",',
      '  "Description": "string or null"',
      '}',
      '',
      'Be extremely careful with spelling and data accuracy. If uncertain about any field, use null.',
    ].join('\n'));
  });
  test('Salesforce Event has its own ending', () => {
    const t = crmPromptTemplate('SALESFORCE', 'Event');
    assert.match(t, /with these exact fields:\n/);
    assert.ok(t.endsWith('- If you cannot determine subject, create one based on the content\n\nBe extremely careful with spelling and data accuracy.'));
    assert.match(t, /"IsAllDayEvent": "boolean or null"\n\}\n\nCRITICAL REQUIREMENTS:\n- Subject MUST/);
  });
  test('the HubSpot template ends with its note', () => {
    assert.ok(crmPromptTemplate('HUBSPOT', 'Contact').endsWith("use null.\nNote: Field names must be lowercase to match HubSpot's API."));
  });
  test('unknown combinations have none', () => {
    for (const [p, o] of [['ZOHO', 'Lead'], ['HUBSPOT', 'Lead'], ['HUBSPOT', 'Deal'], ['SALESFORCE', 'Deal'], ['SALESFORCE', 'constructor'], ['', '']]) {
      assert.equal(crmPromptTemplate(p, o), null, `${p}/${o}`);
    }
  });
});

test('saveAllCalls maps the fields to ten saves in their fixed order', () => {
  const calls = saveAllCalls({ apiKey: '  k \n', prompt: ' p ', model: 'm', textSize: '1.2', crmEnabled: true,
    crmProvider: 'HUBSPOT', crmModeRead: true, crmObjectType: 'Deal', ragEnabled: false, zapierUrl: ' https://z/ ' });
  assert.deepEqual(calls, [
    ['save_api_key', { apiKey: 'k' }],
    ['save_custom_prompt', { prompt: ' p ' }],
    ['save_groq_model', { model: 'm' }],
    ['save_text_size', { size: '1.2' }],
    ['save_crm_integration_enabled', { enabled: true }],
    ['save_crm_provider', { provider: 'HUBSPOT' }],
    ['save_crm_mode', { mode: 'read' }],
    ['save_crm_object_type', { objectType: 'Deal' }],
    ['save_rag_enabled', { enabled: false }],
    ['save_zapier_webhook_url', { url: 'https://z/' }],
  ]);
  assert.equal(saveAllCalls({ apiKey: '', prompt: '', model: '', textSize: '', crmEnabled: false, crmProvider: '', crmModeRead: false, crmObjectType: '', ragEnabled: false, zapierUrl: '' })[6][1].mode, 'create');
});

test('zapierSavedText and micSelectionIndex', () => {
  assert.equal(zapierSavedText(' \t'), 'Integration disabled.');
  assert.equal(zapierSavedText('https://x'), 'Saved automatically.');
  const devices = ['A', 'B'];
  assert.equal(micSelectionIndex(devices, 'B'), 2);
  assert.equal(micSelectionIndex(devices, 'Default'), 0);
  assert.equal(micSelectionIndex(devices, 'Gone'), 0);
  assert.equal(micSelectionIndex(['Default'], 'Default'), 0, 'a device named Default is never chosen over the first entry');
});

describe('isHttpsUrl', () => {
  table([
    { name: 'https', url: 'https://example.test/x.deb', ok: true },
    { name: 'upper-case scheme', url: 'HTTPS://example.test/', ok: true },
    { name: 'http', url: 'http://example.test/x.deb', ok: false },
    { name: 'file', url: 'file:///etc/passwd', ok: false },
    { name: 'script', url: 'javascript:alert(1)', ok: false },
    { name: 'relative', url: '/x.deb', ok: false },
    { name: 'not text', url: null, ok: false },
  ], (c) => assert.equal(isHttpsUrl(c.url), c.ok));
});

describe('knowledge-base texts', () => {
  table([
    { name: 'full line', status: { rag_enabled: true, doc_count: 2, chunk_count: 5, last_indexed: 'Not implemented yet' }, line: 'RAG: Enabled | Documents: 2 | Chunks: 5 | Last indexed: Not implemented yet' },
    { name: 'missing counts and no last indexed end with a space', status: { rag_enabled: false }, line: 'RAG: Disabled | Documents: 0 | Chunks: 0 ' },
    { name: 'empty last indexed', status: { rag_enabled: true, doc_count: 1, chunk_count: 0, last_indexed: '' }, line: 'RAG: Enabled | Documents: 1 | Chunks: 0 ' },
  ], (c) => assert.equal(ragStatusLine(c.status), c.line));
  test('the short line ends after the chunk count and can follow the switch', () => {
    assert.equal(ragStatusLine({ rag_enabled: false, doc_count: 3, chunk_count: 0, last_indexed: 'x' }, { full: false, enabled: true }),
      'RAG: Enabled | Documents: 3 | Chunks: 0');
  });
  test('file names and sizes', () => {
    assert.equal(ragFileName({ title: 'T', path: '/a/b' }), 'T');
    assert.equal(ragFileName({ title: '', path: '/home/u/notes.txt' }), 'notes.txt');
    assert.equal(ragFileName({ title: '', path: 'C:\\docs\\plan.md' }), 'plan.md');
    assert.equal(formatKb(1536), '1.5 KB');
    assert.equal(formatKb(0), '0.0 KB');
  });
  test('progress', () => {
    assert.equal(ragProgress({ current: 0, total: 0 }), null);
    assert.deepEqual(ragProgress({ current: 3, total: 4, file: 'f' }), { width: '75%', text: 'Indexing... 3/4 (75%)' });
    assert.deepEqual(ragProgress({ current: 1, total: 8 }), { width: '13%', text: 'Indexing... 1/8 (13%)' });
  });
});

describe('TextBudget', () => {
  // The limit is in bytes of UTF-8, which is what the store keeps.
  table([
    { name: 'ASCII up to the limit passes', parts: ['a'.repeat(LIMITS.textBytes)], refused: false },
    { name: 'one byte past it is refused', parts: ['a'.repeat(LIMITS.textBytes - 1), 'bc'], refused: true },
    { name: 'a letter outside ASCII counts its UTF-8 bytes', parts: ['a'.repeat(LIMITS.textBytes - 2), 'é'], refused: false },
    { name: 'and passes the limit by its bytes, not its one unit', parts: ['a'.repeat(LIMITS.textBytes - 2), '€'], refused: true },
  ], (c) => {
    const budget = new TextBudget();
    const add = () => c.parts.forEach((p) => budget.add(p));
    if (c.refused) assert.throws(add, (e) => e instanceof Refusal && e.message === 'more than 64 MiB of text');
    else assert.doesNotThrow(add);
  });
});

describe('decodePlainText', () => {
  const le = (text) => Buffer.from(text, 'utf16le');
  const utf32 = (text) => Buffer.from([...text].flatMap((ch) => [ch.charCodeAt(0), 0, 0, 0]));
  table([
    { name: 'UTF-16LE without a mark', bytes: le('Budget approved'), text: 'Budget approved' },
    { name: 'UTF-16BE without a mark', bytes: le('Budget approved').swap16(), text: 'Budget approved' },
    { name: 'Cyrillic UTF-16, NULs only in its spaces', bytes: le('Отчёт за второй квартал готов'), text: 'Отчёт за второй квартал готов' },
    { name: 'a cut-off last byte of UTF-16', bytes: le('Budget approved').subarray(0, 29), text: 'Budget approve\ufffd' },
    { name: 'a mark names the encoding', bytes: Buffer.concat([Buffer.from([0xfe, 0xff]), le('Fee').swap16()]), text: 'Fee' },
    // Not UTF-16: NULs few, or in both bytes of a unit.
    { name: 'a stray NUL leaves UTF-8 as it is', bytes: Buffer.from('Total\0 due in March'), text: 'Total\0 due in March' },
    { name: 'UTF-16 of two letters is too short to tell', bytes: le('Hi'), refused: true },
    { name: 'UTF-32 is refused', bytes: utf32('Budget approved'), refused: true },
    { name: 'zeros are refused', bytes: Buffer.alloc(4096), refused: true },
    { name: 'an empty file is an empty text', bytes: Buffer.alloc(0), text: '' },
  ], (c) => {
    const decode = () => decodePlainText(new Uint8Array(c.bytes));
    if (c.refused) assert.throws(decode, (e) => e instanceof Refusal && e.message === FULL_OF_NULS);
    else assert.equal(decode(), c.text);
  });
});
