// The records this page has created in a CRM. A record created once is not
// sent again, however it comes back: a second click, the text chat offering
// it anew ("send it"), or an extraction that yields it again, in the same or
// in other words ("12,000" or 12000, a default spelt out), would each make a
// duplicate in the user's CRM. So a record is known by what its creation
// request carries (the fields the preview shows, for that provider's object
// type), not by the extraction's wording.

// Memory held for later is bounded: past it the oldest record is forgotten.
const MAX_RECORDS = 64;

const sent = new Set();

// The same text for equal fields, whatever the order of their keys.
function canonical(value) {
  if (Array.isArray(value)) return `[${value.map(canonical).join(',')}]`;
  if (value !== null && typeof value === 'object') {
    const keys = Object.keys(value).sort();
    return `{${keys.map((k) => `${JSON.stringify(k)}:${canonical(value[k])}`).join(',')}}`;
  }
  return JSON.stringify(value) ?? 'null';
}

function keyOf(fields, provider, objectType) {
  return JSON.stringify([provider, objectType, canonical(fields)]);
}

// `fields`: what the creation request carried (the native preview's answer).
export function markSent(fields, provider, objectType) {
  const key = keyOf(fields, provider, objectType);
  sent.delete(key);
  sent.add(key);
  while (sent.size > MAX_RECORDS) sent.delete(sent.values().next().value);
}

// Whether a request carrying `fields` created that provider's object type already.
export function wasSent(fields, provider, objectType) {
  return sent.has(keyOf(fields, provider, objectType));
}
