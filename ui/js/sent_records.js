// The records this page has created in a CRM. A record created once is not
// sent again, however it comes back: a second click, the text chat offering
// it anew ("send it"), or an extraction that yields it again would each make
// a duplicate in the user's CRM.

// Memory held for later is bounded: past it the oldest record is forgotten.
const MAX_RECORDS = 64;

const sent = new Set();

// The same text for equal records, whatever the order of their keys.
function canonical(value) {
  if (Array.isArray(value)) return `[${value.map(canonical).join(',')}]`;
  if (value !== null && typeof value === 'object') {
    const keys = Object.keys(value).sort();
    return `{${keys.map((k) => `${JSON.stringify(k)}:${canonical(value[k])}`).join(',')}}`;
  }
  return JSON.stringify(value) ?? 'null';
}

function keyOf(record, provider, objectType) {
  return JSON.stringify([provider, objectType, canonical(record)]);
}

export function markSent(record, provider, objectType) {
  const key = keyOf(record, provider, objectType);
  sent.delete(key);
  sent.add(key);
  while (sent.size > MAX_RECORDS) sent.delete(sent.values().next().value);
}

// Whether `record` was created as that provider's object type already.
export function wasSent(record, provider, objectType) {
  return sent.has(keyOf(record, provider, objectType));
}
