// Closing the real window while long operations run: the program ends with
// exit code 0. Every outside service sits behind a proxy that accepts and
// never answers, so each operation is still waiting when the window closes;
// the proxy then drops every connection at once, so the waiting tasks wake
// while the program is ending.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';

import { Session, binary, freePort, makeHome, throughProxy } from './driver.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function stallingProxy() {
  const sockets = new Set();
  const server = createServer((s) => { sockets.add(s); s.on('error', () => {}); s.on('close', () => sockets.delete(s)); });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    port: server.address().port,
    connections: () => sockets.size,
    release() { for (const s of sockets) s.destroy(); },
    close() { this.release(); server.close(); },
  };
}

async function until(check, what, ms = 20000) {
  const deadline = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

// Starts a bridge request and leaves it waiting; its failure once the program ends is expected.
const pending = (url, init) => { fetch(url, init).catch(() => {}); };

const operations = [
  { name: 'an ask', start: ({ bridge }) => pending(`${bridge}/halvix/ask`), inFlight: ({ proxy }) => proxy.connections() > 0 },
  {
    name: 'a text-ask',
    start: ({ bridge }) => pending(`${bridge}/halvix/text-ask`, { method: 'POST', body: '{"message":"hello"}' }),
    inFlight: ({ proxy }) => proxy.connections() > 0,
  },
  {
    name: 'a recording',
    start: ({ bridge }) => pending(`${bridge}/halvix/start`, { method: 'POST' }),
    inFlight: async ({ s }) => (await s.evaluate('() => window.halvix.invoke("is_recording")')).v === true,
  },
  {
    name: 'a model download',
    start: ({ s }) => s.execute('window.halvix.invoke("download_model").catch(() => {});'),
    inFlight: ({ proxy }) => proxy.connections() > 0,
  },
  {
    name: 'an ingestion',
    start: ({ s, home }) => {
      const file = join(home, 'big.txt');
      writeFileSync(file, 'Words for the knowledge base to chunk and store. '.repeat(200000));
      return s.execute(`window.halvix.invoke("rag_add_files", { paths: [${JSON.stringify(file)}] }).catch(() => {});`);
    },
    inFlight: () => true,
  },
];

for (const op of operations) {
  test(`closing the window during ${op.name} ends the program with exit code 0`, async () => {
    const env = makeHome('shutdown');
    const proxy = await stallingProxy();
    const port = await freePort();
    const exitFile = join(env.HOME, 'exit-code');
    // WebKitWebDriver starts the wrapper, which records the real program's exit code;
    // renamed into place, so the file never exists empty.
    const wrapper = join(env.HOME, 'halvix-wrapper');
    writeFileSync(wrapper, `#!/bin/sh\n'${binary}' "$@"\necho $? > '${exitFile}.tmp'\nmv '${exitFile}.tmp' '${exitFile}'\n`);
    chmodSync(wrapper, 0o755);
    const dataDir = join(env.XDG_DATA_HOME, 'com.halvix.desktop');
    mkdirSync(dataDir, { recursive: true });
    writeFileSync(join(dataDir, 'config.json'), '{"groq_api_key": "test-key", "enable_screenshots": false}');
    Object.assign(env, {
      BRIDGE_PORT: String(port),
      ...throughProxy(proxy.port),
    });
    const s = await Session.start(env, { program: wrapper });
    try {
      await s.waitFor("return document.readyState === 'complete'");
      const ctx = { s, proxy, home: env.HOME, bridge: `http://127.0.0.1:${port}` };
      await op.start(ctx);
      await until(() => op.inFlight(ctx), `${op.name} to be under way`);
      await s.closeWindow().catch(() => {});
      proxy.release();
      await until(() => existsSync(exitFile), 'the program to end');
      assert.equal(readFileSync(exitFile, 'utf8').trim(), '0');
    } finally {
      await s.close();
      proxy.close();
    }
  });
}
