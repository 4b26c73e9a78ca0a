// A fake CRM on 127.0.0.1 for the page and end-to-end tests: takes every
// request, keeps its method, path and body, and answers 201 with a new
// record's id.
import { createServer } from 'node:http';

export async function startFakeCrm() {
  const requests = [];
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      requests.push({ method: req.method, path: req.url, body });
      res.writeHead(201, { 'Content-Type': 'application/json' });
      res.end('{"id":"new-1","success":true}');
    });
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return {
    requests,
    url: `http://127.0.0.1:${server.address().port}`,
    close: () => new Promise((ok) => server.close(ok)),
  };
}
