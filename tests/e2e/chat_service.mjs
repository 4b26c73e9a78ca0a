// The chat service for tests of the real program: a proxy that terminates
// TLS for the service's fixed host with a certificate of a test CA, which the
// program trusts inside its own mount namespace (see programTrusting).
import { execFileSync } from 'node:child_process';
import { chmodSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { TLSSocket } from 'node:tls';
import { join } from 'node:path';
import { binary } from './driver.mjs';

const CHAT_HOST = 'api.groq.com';
const SYSTEM_CAS = '/etc/ssl/certs/ca-certificates.crt';

// A CA and a certificate for the chat host that it signed, in `dir`.
export function certificates(dir) {
  const o = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: 'pipe' });
  o('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=Halvix test CA');
  o('req', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'host.key', '-out', 'host.csr', '-subj', `/CN=${CHAT_HOST}`);
  writeFileSync(join(dir, 'host.ext'), `subjectAltName=DNS:${CHAT_HOST}\n`);
  o('x509', '-req', '-in', 'host.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'host.pem', '-days', '2', '-extfile', 'host.ext');
  const bundle = join(dir, 'bundle.crt');
  writeFileSync(bundle, readFileSync(SYSTEM_CAS, 'utf8') + readFileSync(join(dir, 'ca.pem'), 'utf8'));
  return { key: readFileSync(join(dir, 'host.key')), cert: readFileSync(join(dir, 'host.pem')), bundle };
}

// What runs the program named after it with the system CAs plus the test CA
// of `tls` as its trusted bundle; nothing outside its namespace changes.
export const trustingPrefix = (tls) =>
  `unshare -m sh -c 'mount --bind "$0" ${SYSTEM_CAS} && exec "$@"' '${tls.bundle}' `;

// A wrapper in `dir` that runs the real program trusting the test CA of `tls`.
export function programTrusting(dir, tls) {
  const wrapper = join(dir, 'halvix-wrapper');
  writeFileSync(wrapper, `#!/bin/sh\nexec ${trustingPrefix(tls)}'${binary}' "$@"\n`);
  chmodSync(wrapper, 0o755);
  return wrapper;
}

const listen = (server) => new Promise((ok) => server.listen(0, '127.0.0.1', () => ok(server.address().port)));

// The chat service: every completion answers `content(body)`, where `body` is
// the request's parsed JSON; `requests` holds each body in arrival order.
export async function chatProxy(tls, content) {
  const requests = [];
  const chat = createServer((req, res) => {
    const parts = [];
    req.on('data', (d) => parts.push(d));
    req.on('end', () => {
      let body = null;
      try { body = JSON.parse(Buffer.concat(parts).toString('utf8')); } catch { /* kept as null */ }
      requests.push(body);
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ choices: [{ message: { role: 'assistant', content: content(body) } }] }));
    });
  });
  const proxy = createServer();
  proxy.on('connect', (_req, socket) => {
    socket.write('HTTP/1.1 200 Connection Established\r\n\r\n');
    chat.emit('connection', new TLSSocket(socket, { isServer: true, key: tls.key, cert: tls.cert }));
  });
  return { port: await listen(proxy), requests, close: () => proxy.close() };
}
