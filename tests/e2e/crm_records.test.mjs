// A record from the chat service's extraction to the CRM in the real program:
// the question asks the fake chat service (behind a proxy that terminates TLS
// for its host with a certificate of a test CA, trusted inside the program's
// own mount namespace), the confirmation shows the preview, Send creates the
// record with stored tokens at a fake CRM. The preview is, key for key, the
// body the CRM receives. The page reaches the bridge at its fixed port.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { TLSSocket } from 'node:tls';
import { join } from 'node:path';
import { startFakeCrm } from '../fakes/fake_crm.mjs';
import { Session, binary, makeHome, throughProxy } from './driver.mjs';

const CHAT_HOST = 'api.groq.com';
const SYSTEM_CAS = '/etc/ssl/certs/ca-certificates.crt';

// A CA and a certificate for the chat host that it signed, in `dir`.
function certificates(dir) {
  const o = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: 'pipe' });
  o('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=Halvix test CA');
  o('req', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'host.key', '-out', 'host.csr', '-subj', `/CN=${CHAT_HOST}`);
  writeFileSync(join(dir, 'host.ext'), `subjectAltName=DNS:${CHAT_HOST}\n`);
  o('x509', '-req', '-in', 'host.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'host.pem', '-days', '2', '-extfile', 'host.ext');
  const bundle = join(dir, 'bundle.crt');
  writeFileSync(bundle, readFileSync(SYSTEM_CAS, 'utf8') + readFileSync(join(dir, 'ca.pem'), 'utf8'));
  return { key: readFileSync(join(dir, 'host.key')), cert: readFileSync(join(dir, 'host.pem')), bundle };
}

const listen = (server) => new Promise((ok) => server.listen(0, '127.0.0.1', () => ok(server.address().port)));

// The chat service: every completion answers `content()`.
async function chatProxy(tls, content) {
  const chat = createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ choices: [{ message: { role: 'assistant', content: content() } }] }));
    });
  });
  const proxy = createServer();
  proxy.on('connect', (_req, socket) => {
    socket.write('HTTP/1.1 200 Connection Established\r\n\r\n');
    chat.emit('connection', new TLSSocket(socket, { isServer: true, key: tls.key, cert: tls.cert }));
  });
  return { port: await listen(proxy), close: () => proxy.close() };
}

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
    const wrapper = join(env.HOME, 'halvix-wrapper');
    writeFileSync(wrapper, `#!/bin/sh\nexec unshare -m sh -c 'mount --bind "$0" ${SYSTEM_CAS} && exec "$@"' '${tls.bundle}' '${binary}' "$@"\n`);
    chmodSync(wrapper, 0o755);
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
      await s.waitFor("return document.readyState === 'complete' && getComputedStyle(document.getElementById('crmStatusIndicator')).display !== 'none'");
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
