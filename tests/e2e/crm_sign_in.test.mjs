// The read-mode sign-in of the real program, as a user turns it on: the
// default browser (a fake registered for http and https) is sent to the
// selected provider's authorization address, and a finished sign-in's tokens
// serve the next one without a browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { Session, freePort, makeHome } from './driver.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// A few frames, so a screenshot shows what the page now holds.
const settled = (s) => s.evaluate('() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(r))))');

// Registers a browser that only writes down each address it is given.
function fakeBrowser(env) {
  const log = join(env.HOME, 'opened.log');
  const script = join(env.HOME, 'fake-browser');
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`);
  chmodSync(script, 0o755);
  const apps = join(env.XDG_DATA_HOME, 'applications');
  mkdirSync(apps, { recursive: true });
  writeFileSync(join(apps, 'fake-browser.desktop'), `[Desktop Entry]
Type=Application
Name=Fake browser
Exec=${script} %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;
`);
  mkdirSync(env.XDG_CONFIG_HOME, { recursive: true });
  writeFileSync(join(env.XDG_CONFIG_HOME, 'mimeapps.list'), `[Default Applications]
x-scheme-handler/http=fake-browser.desktop
x-scheme-handler/https=fake-browser.desktop
`);
  return () => (existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter(Boolean) : []);
}

// Both providers' token endpoint: one token set for every code, or, with
// `refuse`, the answer to a wrong client secret.
async function tokenServer({ refuse = false } = {}) {
  const seen = [];
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      seen.push(`${req.method} ${req.url}`);
      res.setHeader('Content-Type', 'application/json');
      if (refuse) {
        res.statusCode = 401;
        res.end('{"error":"invalid_client","error_description":"client secret is wrong"}');
        return;
      }
      res.end(JSON.stringify({
        access_token: `access-${req.url.slice(1, 3)}-0123456789`, refresh_token: 'refresh-1',
        instance_url: 'https://sf.example.test', expires_in: 3600,
      }));
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { seen, url: `http://127.0.0.1:${server.address().port}`, close: () => server.close() };
}

test('read mode signs in to the selected provider, once', async () => {
  const env = makeHome('crm-sign-in');
  const opened = fakeBrowser(env);
  const tokens = await tokenServer();
  const loopback = await freePort();
  Object.assign(env, {
    BRIDGE_PORT: String(await freePort()),
    LOOPBACK_PORT: String(loopback),
    HS_SCOPES: 'crm.objects.contacts.read', HS_CLIENT_ID: 'hs-client',
    HS_AUTH_URL: `${tokens.url}/hubspot/authorize`, HS_TOKEN_URL: `${tokens.url}/hs/token`,
    SF_SCOPES: 'api refresh_token', SF_CLIENT_ID: 'sf-client',
    SF_AUTH_URL: `${tokens.url}/salesforce/authorize`, SF_TOKEN_URL: `${tokens.url}/sf/token`,
  });
  const s = await Session.start(env);
  try {
    await s.waitFor("return document.readyState === 'complete'");
    // Opening the dialog waits for the stored settings, which start-up loads too.
    await s.execute("document.getElementById('settingsBtn').click()");
    await s.waitFor("return getComputedStyle(document.getElementById('settingsModal')).display === 'flex'");
    const cases = [
      { provider: 'HUBSPOT', authorize: env.HS_AUTH_URL, token: '/hs/token' },
      { provider: 'SALESFORCE', authorize: env.SF_AUTH_URL, token: '/sf/token' },
    ];
    for (const [i, c] of cases.entries()) {
      // The user picks the provider and read mode, then turns CRM on.
      await s.execute(`const provider = document.getElementById('crmProviderSelect');
        provider.value = arguments[0];
        provider.dispatchEvent(new Event('change'));
        document.getElementById('crmModeRead').click();
        const toggle = document.getElementById('crmIntegrationToggle');
        if (toggle.checked) toggle.click();
        toggle.click();`, [c.provider]);
      for (let n = 0; opened().length <= i && n < 400; n++) await sleep(50);
      assert.equal(opened().length, i + 1, `${c.provider}: the browser opens`);
      const address = new URL(opened()[i]);
      assert.equal(`${address.origin}${address.pathname}`, c.authorize);
      // The provider sends the browser back with a code.
      const back = await fetch(`http://127.0.0.1:${loopback}/oauth/callback?code=c&state=${address.searchParams.get('state')}`);
      assert.equal(back.headers.get('content-type'), 'text/html; charset=UTF-8');
      assert.match(await back.text(), /Auth complete/);
      for (let n = 0; !tokens.seen.includes(`POST ${c.token}`) && n < 200; n++) await sleep(50);
      assert.ok(tokens.seen.includes(`POST ${c.token}`), JSON.stringify(tokens.seen));

      // The next sign-in takes the stored tokens.
      const again = await s.evaluate(`() => window.halvix.invoke('crm_authorize', { providerName: '${c.provider}' })`);
      assert.equal(again.ok, true, again.e);
      assert.equal(again.v.access_token, `access-${c.token.slice(1, 3)}-0123456789`);
      assert.equal(opened().length, i + 1, `${c.provider}: no second browser`);
    }
  } finally {
    await s.close();
    tokens.close();
  }
});

test('a read-mode sign-in refused at the token exchange is shown beside the toggle and in the strip', async () => {
  const env = makeHome('crm-sign-in-refused');
  const opened = fakeBrowser(env);
  const tokens = await tokenServer({ refuse: true });
  const loopback = await freePort();
  Object.assign(env, {
    BRIDGE_PORT: String(await freePort()),
    LOOPBACK_PORT: String(loopback),
    HS_SCOPES: 'crm.objects.contacts.read', HS_CLIENT_ID: 'hs-client', HS_CLIENT_SECRET: 'wrong-secret',
    HS_AUTH_URL: `${tokens.url}/hubspot/authorize`, HS_TOKEN_URL: `${tokens.url}/hs/token`,
  });
  const s = await Session.start(env);
  try {
    await s.waitFor("return document.readyState === 'complete'");
    await s.execute("document.getElementById('settingsBtn').click()");
    await s.waitFor("return getComputedStyle(document.getElementById('settingsModal')).display === 'flex'");
    await s.execute(`const provider = document.getElementById('crmProviderSelect');
      provider.value = 'HUBSPOT';
      provider.dispatchEvent(new Event('change'));
      document.getElementById('crmModeRead').click();
      document.getElementById('crmIntegrationToggle').click();`);
    for (let n = 0; opened().length === 0 && n < 400; n++) await sleep(50);
    const address = new URL(opened()[0]);
    await fetch(`http://127.0.0.1:${loopback}/oauth/callback?code=c&state=${address.searchParams.get('state')}`).then((r) => r.text());
    await s.waitFor("return document.getElementById('crmAuthStatus').textContent !== ''");
    assert.match(await s.execute("return document.getElementById('crmAuthStatus').textContent"), /^HubSpot sign-in failed: /);
    await s.execute("document.getElementById('crmAuthStatus').scrollIntoView({ block: 'center' })");
    await settled(s);
    await s.screenshot('e2e-crm-sign-in-refused-dialog');
    // The flag is stored by the deferred save; the strip then shows the failure, not Enabled.
    await s.waitFor("return document.getElementById('crmStatusText').textContent === 'CRM Integration: Sign-in failed (HubSpot - Read Mode)'");
    await s.execute("document.getElementById('closeSettingsBtn').click(); document.getElementById('crmStatusIndicator').scrollIntoView({ block: 'center' });");
    await settled(s);
    await s.screenshot('e2e-crm-sign-in-refused-strip');
  } finally {
    await s.close();
    tokens.close();
  }
});
