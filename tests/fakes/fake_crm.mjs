// A fake CRM on 127.0.0.1 for the page and end-to-end tests: takes every
// request and keeps its method, path and body. HubSpot searches are answered
// from `contacts` (a contact matches a filter group when each of its filters'
// values is one of the property's words, case aside; a search without groups
// matches every contact, as a count of all asks); every other request
// answers 201 with a new record's id. `refuse` set: each request's connection
// is closed unanswered, as by a CRM that cannot be reached; `stall` set:
// requests are held until close().
import { createServer } from 'node:http';

const SEARCH = /^\/crm\/v3\/objects\/(\w+)\/search$/;

const words = (value) => String(value ?? '').toLowerCase().split(/\s+/).filter(Boolean);
const matches = (contact, group) => group.filters.every(
  (f) => words(contact[f.propertyName]).includes(String(f.value).toLowerCase()));

function searchAnswer(contacts, type, body) {
  if (type !== 'contacts') return { results: [] };
  let groups = [];
  try { groups = JSON.parse(body).filterGroups ?? []; } catch { /* no groups */ }
  const found = contacts.filter((c) => groups.length === 0 || groups.some((g) => matches(c, g)));
  return { total: found.length, results: found.map((properties, i) => ({ id: String(i + 1), properties })) };
}

export async function startFakeCrm({ contacts = [] } = {}) {
  const requests = [];
  const fake = { refuse: false, stall: false };
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      // `ok`: answered (a record created), not refused.
      requests.push({ method: req.method, path: req.url, body, ok: !fake.refuse && !fake.stall });
      if (fake.refuse) { req.socket.destroy(); return; }
      if (fake.stall) return;
      const search = SEARCH.exec(req.url);
      if (search) {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(searchAnswer(contacts, search[1], body)));
        return;
      }
      res.writeHead(201, { 'Content-Type': 'application/json' });
      res.end('{"id":"new-1","success":true}');
    });
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return Object.assign(fake, {
    requests,
    url: `http://127.0.0.1:${server.address().port}`,
    close: () => new Promise((ok) => { server.closeAllConnections(); server.close(ok); }),
  });
}
