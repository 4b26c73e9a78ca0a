// The page's pure rules: no DOM, no native calls, so node --test runs them.

export const DEFAULT_MODEL = 'meta-llama/llama-4-scout-17b-16e-instruct';
export const validModels = [DEFAULT_MODEL];

// The failure's text form: a native rejection is already plain text; a page
// error gives its message, so a caller's own "Error:" is not doubled.
export function errorText(error) {
  return error instanceof Error ? error.message : `${error}`;
}

// A status line for a failure: "Error: " once, even when the text already
// carries it (native texts often do).
export function errorLine(text) {
  const t = String(text);
  return /^error\b/i.test(t) ? t : `Error: ${t}`;
}

// The native side marks an error for a missing chat-service key; the page
// shows its help instead. Returns the text after the marker, or null.
const NO_KEY_MARKER = 'NO_GROQ_KEY:';
export function missingKeyText(text) {
  const t = String(text);
  const at = t.indexOf(NO_KEY_MARKER);
  return at === -1 ? null : t.slice(at + NO_KEY_MARKER.length).trim();
}

export const GROQ_KEYS_URL = 'https://console.groq.com/keys';

// Start failures that come from the speech model file rather than the devices:
// those the page answers with an offer to download the model again.
export function isModelLoadError(text) {
  return /^(Failed to load Whisper model|Whisper model not found)\b/.test(String(text));
}

// --- level meters ---

export function meterReading(level) {
  const clamped = Math.min(0, Math.max(-60, Number(level)));
  const safe = Number.isNaN(clamped) ? -60 : clamped;
  const fill = ((safe + 60) / 60) * 100;
  return { overlayWidth: `${100 - fill}%`, text: `${safe.toFixed(1)} dB` };
}

// --- answer-to-record extraction ---

const JSON_FENCE = /```json\s*([\s\S]*?)\s*```/;
const ANY_FENCE = /```\s*([\s\S]*?)\s*```/;

// Only a JSON object is a record: a number, text, true, null or an array
// would preview as nothing and create an empty or made-up record.
export function isRecord(value) {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

// Cuts a JSON record out of an answer. `braces` adds the first-"{"-to-last-"}"
// step that the audio mode uses. Returns { record } (always an object) or { error }.
export function extractRecord(answer, { braces = true } = {}) {
  const text = String(answer);
  let candidate = text;
  if (text.includes('```json')) {
    const m = JSON_FENCE.exec(text);
    if (m) candidate = m[1].trim();
  } else if (text.includes('```')) {
    const m = ANY_FENCE.exec(text);
    if (m) candidate = m[1].trim();
  }
  if (braces && !candidate.trim().startsWith('{')) {
    const open = candidate.indexOf('{');
    const close = candidate.lastIndexOf('}');
    if (open !== -1 && close > open) candidate = candidate.slice(open, close + 1);
  }
  let value;
  try {
    value = JSON.parse(candidate);
  } catch (e) {
    return { error: e.message };
  }
  return isRecord(value) ? { record: value } : { error: 'the answer holds no JSON object' };
}

// --- CRM record preview, send mapping and strip ---

// An answer of bare null parses too; it has no keys rather than a crash.
export function formatCrmDataSimple(data) {
  const record = Object(data);
  return Object.keys(record).map((key) => `${key}: ${record[key]}`).join('\n');
}

const present = (v) => !(v === undefined || v === null || v === false || v === 0 || v === '');
const firstPresent = (...values) => values.find(present);

const FIELD_KEYS = {
  HUBSPOT: { firstName: 'firstname', lastName: 'lastname', email: 'email', phone: 'phone', company: 'company', jobTitle: 'jobtitle' },
  OTHER: { firstName: 'FirstName', lastName: 'LastName', email: 'Email', phone: 'Phone', company: 'Company', jobTitle: 'Title' },
};

// The six person fields of a record by the provider's keys; absent ones are "".
export function crmFields(record, provider) {
  const keys = provider === 'HUBSPOT' ? FIELD_KEYS.HUBSPOT : FIELD_KEYS.OTHER;
  const out = {};
  for (const [field, key] of Object.entries(keys)) {
    const v = record[key];
    out[field] = present(v) ? v : '';
  }
  return out;
}

// The page's own checks before a send; returns the failure message or null.
export function crmSendCheck(record, provider, objectType) {
  // A type stored before the list offered contacts only; record creation refuses it with this text.
  if (provider === 'HUBSPOT' && objectType !== 'Contact') {
    return `HubSpot records can only be created as contacts; ${objectType} is not supported. Choose Contact as the object type.`;
  }
  const { lastName } = crmFields(record, provider);
  const blank = (v) => !present(v) || String(v).trim() === '';
  if (objectType === 'Contact' && blank(lastName)) {
    return provider === 'HUBSPOT'
      ? 'lastname is required for HubSpot Contact creation'
      : 'LastName is required for Salesforce Contact creation';
  }
  if (provider !== 'HUBSPOT' && objectType === 'Event') {
    if (blank(record.Subject)) return 'Subject is required for Salesforce Event creation';
    const d = record.DurationInMinutes;
    if (present(d) && !(d > 0)) return 'DurationInMinutes must be a positive number';
  }
  return null;
}

// Per object type, the fields its extraction template asks for beyond the
// fifteen fixed arguments: argument name, the record's key, and whether it is
// a number.
const CONFIRMED_FIELDS = {
  'SALESFORCE Lead': [['leadSource', 'LeadSource'], ['status', 'Status']],
  'SALESFORCE Contact': [['department', 'Department']],
  'SALESFORCE Opportunity': [['name', 'Name'], ['amount', 'Amount', true], ['stageName', 'StageName'],
    ['closeDate', 'CloseDate'], ['nextStep', 'NextStep'], ['type', 'Type'], ['probability', 'Probability', true]],
  'SALESFORCE Task': [['priority', 'Priority'], ['status', 'Status'], ['activityDate', 'ActivityDate'], ['type', 'Type']],
  'SALESFORCE Case': [['priority', 'Priority'], ['origin', 'Origin'], ['status', 'Status'], ['type', 'Type']],
  'HUBSPOT Contact': [['lifecycleStage', 'lifecyclestage']],
};

// "12,000", "$12000" or "70%" as the number they show; anything else is no number.
export function recordNumber(value) {
  if (typeof value === 'number') return Number.isFinite(value) ? value : undefined;
  if (typeof value !== 'string') return undefined;
  const bare = value.trim().replace(/^[$€£]\s*/, '').replace(/\s*%$/, '').replaceAll(',', '');
  if (!/^-?\d+(\.\d+)?$/.test(bare)) return undefined;
  return Number(bare);
}

// The fifteen arguments of crm_create_contact, then each further field the
// record holds, so what is created is what the preview showed; values of
// the fifteen keep their JSON type.
export function crmCreateArgs(record, provider, objectType, tokens) {
  const f = crmFields(record, provider);
  const orEmpty = (...values) => {
    const v = firstPresent(...values);
    return v === undefined ? '' : v;
  };
  return {
    providerName: provider,
    accessToken: tokens.access_token,
    baseUrl: tokens.base_url,
    objectType,
    firstName: f.firstName,
    lastName: f.lastName,
    email: f.email,
    subject: orEmpty(f.phone, record.Subject),
    description: orEmpty(record.Description, record.notes),
    startDateTime: orEmpty(f.jobTitle, record.StartDateTime),
    endDateTime: orEmpty(f.company, record.EndDateTime),
    location: orEmpty(record.Location),
    durationInMinutes: present(record.DurationInMinutes) ? record.DurationInMinutes : 60,
    eventType: '',
    isAllDayEvent: present(record.IsAllDayEvent) ? record.IsAllDayEvent : false,
    ...confirmedFields(record, provider, objectType),
  };
}

function confirmedFields(record, provider, objectType) {
  const out = {};
  for (const [arg, key, isNumber] of CONFIRMED_FIELDS[`${provider} ${objectType}`] ?? []) {
    const v = record[key];
    if (isNumber) {
      const n = recordNumber(v);
      if (n !== undefined) out[arg] = n;
    } else if (v !== undefined && v !== null && typeof v !== 'object' && String(v).trim() !== '') {
      out[arg] = String(v);
    }
  }
  return out;
}

const PROVIDER_NAMES = { HUBSPOT: 'HubSpot', SALESFORCE: 'Salesforce', ZOHO: 'Zoho', DYNAMICS: 'Dynamics 365' };

export function providerDisplayName(provider) {
  if (provider === null || provider === undefined) return 'Unknown';
  return PROVIDER_NAMES[provider] ?? String(provider);
}

export function crmStripText(provider, mode, objectType) {
  const detail = mode === 'read' ? 'Read Mode' : (objectType || 'Unknown');
  return `CRM Integration: Enabled (${providerDisplayName(provider)} - ${detail})`;
}

// --- settings dialog ---

export const SALESFORCE_TYPES = ['Lead', 'Case', 'Task', 'Contact', 'Opportunity', 'Event'];
// The other providers create contacts only: no other type is offered.
const CONTACT_ONLY = ['Contact'];

// The list the object-type select shows for a provider list value, and the
// entry selected after the rebuild.
export function objectTypesFor(providerValue, current) {
  const provider = (providerValue || '').toUpperCase() || 'SALESFORCE';
  const types = provider === 'SALESFORCE' ? SALESFORCE_TYPES : CONTACT_ONLY;
  return { types, selected: types.includes(current) ? current : 'Contact' };
}

// The model rule: a stored id outside validModels is replaced (and saved).
export function modelChoice(stored) {
  return validModels.includes(stored) ? { model: stored, save: false } : { model: DEFAULT_MODEL, save: true };
}

const s = 'string or null';
const CRM_FIELDS = {
  SALESFORCE: {
    Lead: [['FirstName', s], ['LastName', s], ['Company', s], ['Email', s], ['Phone', s], ['LeadSource', s], ['Status', s], ['Description', s]],
    Case: [['Subject', s], ['Description', s], ['Priority', 'High/Medium/Low or null'], ['Origin', s], ['Status', s], ['Type', s]],
    Task: [['Subject', s], ['Description', s], ['Priority', 'High/Normal/Low or null'], ['Status', s], ['ActivityDate', 'YYYY-MM-DD or null'], ['Type', s]],
    Contact: [['FirstName', s], ['LastName', s], ['Email', s], ['Phone', s], ['Title', s], ['Department', s], ['Description', s]],
    Opportunity: [['Name', s], ['Amount', 'number or null'], ['StageName', s], ['CloseDate', 'YYYY-MM-DD or null'], ['Type', s], ['Description', s], ['Probability', 'number (0-100) or null']],
    Event: [['Subject', 'string (MANDATORY - create a descriptive title for the event)'], ['Description', s], ['StartDateTime', 'YYYY-MM-DDTHH:MM:SS or null'], ['EndDateTime', 'YYYY-MM-DDTHH:MM:SS or null'], ['Location', s], ['DurationInMinutes', 'number (MANDATORY - estimate duration in minutes, use 60 if uncertain)'], ['IsAllDayEvent', 'boolean or null']],
  },
  HUBSPOT: {
    Contact: [['firstname', s], ['lastname', s], ['email', s], ['phone', s], ['company', s], ['jobtitle', s], ['lifecyclestage', s], ['notes', s]],
  },
};
const PROVIDER_WORDS = { SALESFORCE: 'Salesforce', HUBSPOT: 'HubSpot' };
const CAREFUL = 'Be extremely careful with spelling and data accuracy.';

// The shown extraction template for a provider and object type, or null.
export function crmPromptTemplate(provider, objectType) {
  if (!Object.hasOwn(CRM_FIELDS, provider) || !Object.hasOwn(CRM_FIELDS[provider], objectType)) return null;
  const fields = CRM_FIELDS[provider][objectType];
  const event = provider === 'SALESFORCE' && objectType === 'Event';
  const lines = [
    'Analyze this audio transcript: "{}"',
    '',
    `Extract and structure the following information for a ${PROVIDER_WORDS[provider]} ${objectType} record. Return ONLY a JSON object with these exact fields${event ? ':' : ' (use null for missing data):'}`,
    '',
    '{',
    ...fields.map(([name, hint], i) => `  "${name}": "${hint}"${i < fields.length - 1 ? ',' : ''}`),
    '}',
    '',
  ];
  if (event) {
    lines.push('CRITICAL REQUIREMENTS:',
      '- Subject MUST be a meaningful string, never null',
      '- DurationInMinutes MUST be a positive number, never null',
      '- If you cannot determine duration, use 60 as default',
      '- If you cannot determine subject, create one based on the content',
      '', CAREFUL);
  } else {
    lines.push(`${CAREFUL} If uncertain about any field, use null.`);
  }
  if (provider === 'HUBSPOT') {
    lines.push("Note: Field names must be lowercase to match HubSpot's API.");
  }
  return lines.join('\n');
}

// The fields of the settings dialog that a save of all settings writes.
// `fields` holds the raw control values; returns [command, args] in order.
export function saveAllCalls(fields) {
  return [
    ['save_api_key', { apiKey: fields.apiKey.trim() }],
    ['save_custom_prompt', { prompt: fields.prompt }],
    ['save_groq_model', { model: fields.model }],
    ['save_text_size', { size: fields.textSize }],
    ['save_crm_integration_enabled', { enabled: fields.crmEnabled }],
    ['save_crm_provider', { provider: fields.crmProvider }],
    ['save_crm_mode', { mode: fields.crmModeRead ? 'read' : 'create' }],
    ['save_crm_object_type', { objectType: fields.crmObjectType }],
    ['save_rag_enabled', { enabled: fields.ragEnabled }],
    ['save_zapier_webhook_url', { url: fields.zapierUrl.trim() }],
  ];
}

export function zapierSavedText(fieldValue) {
  return fieldValue.trim() === '' ? 'Integration disabled.' : 'Saved automatically.';
}

// Which entry of the microphone list to select: the index in [Default, ...devices].
export function micSelectionIndex(devices, stored) {
  const i = devices.indexOf(stored);
  return stored === 'Default' || i === -1 ? 0 : i + 1;
}

// The webhook is posted with http or https only; anything else, a relative
// address included, is refused there and no notification goes out.
export function isWebhookUrl(text) {
  const t = String(text).trim();
  if (!/^https?:\/\/[^/?#\s]/i.test(t)) return false;
  try {
    return new URL(t).hostname !== '';
  } catch {
    return false;
  }
}

export function webhookWarning(fieldValue) {
  const t = fieldValue.trim();
  if (t === '' || isWebhookUrl(t)) return '';
  return 'This is not an absolute http or https address: no notification will be sent to it.';
}

// The update's download button opens only https addresses.
export function isHttpsUrl(url) {
  try {
    return new URL(String(url)).protocol === 'https:';
  } catch {
    return false;
  }
}

// --- knowledge base ---

const count = (v) => (v ? v : 0);

// The status line; `full` false ends it after the chunk count.
export function ragStatusLine(status, { full = true, enabled = status.rag_enabled } = {}) {
  const head = `RAG: ${enabled ? 'Enabled' : 'Disabled'} | Documents: ${count(status.doc_count)} | Chunks: ${count(status.chunk_count)}`;
  if (!full) return head;
  const last = status.last_indexed;
  return `${head} ${typeof last === 'string' && last !== '' ? `| Last indexed: ${last}` : ''}`;
}

export function ragFileName(doc) {
  if (doc.title) return doc.title;
  const parts = String(doc.path ?? '').split(/[\\/]/);
  return parts[parts.length - 1];
}

// The outcome of an addition: the count the native side stored, then each
// refused file with its reason.
// The status after an addition of `chosen` files of which `added` were
// stored; `notAdded` names the others ({ name, reason }), in selection order.
export function ragAddedLine(chosen, added, notAdded = []) {
  if (notAdded.length === 0) return `Added ${chosen} files successfully`;
  return [`Added ${added} of ${chosen} files`, ...notAdded.map((f) => `${f.name}: ${f.reason}`)].join('; ');
}

export function formatKb(size) {
  return `${(Number(size) / 1024).toFixed(1)} KB`;
}

// What the progress bar shows for one indexing event: null hides it.
export function ragProgress(payload) {
  const { current, total } = payload ?? {};
  if (current === 0 && total === 0) return null;
  const percent = Math.round((current / total) * 100);
  return { width: `${percent}%`, text: `Indexing... ${current}/${total} (${percent}%)` };
}
