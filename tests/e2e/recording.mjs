// A recording in the real program as a person makes one: speech by espeak-ng
// played into the session's sound server, the record button, and a webhook
// receiver that keeps what the program posts.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';

// A webhook receiver on 127.0.0.1 that keeps every post; with `answers`
// false it takes each post whole and never answers.
export async function webhookReceiver({ answers = true } = {}) {
  const posts = [];
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      posts.push(JSON.parse(body));
      if (answers) res.end('ok');
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    url: `http://127.0.0.1:${server.address().port}/hook`,
    posts,
    close() { server.closeAllConnections(); server.close(); },
  };
}

// Speech by espeak-ng played into a sink of the session's sound server in
// real time: "micfeed" is the microphone, "speakers" the system sound.
export function speech(home, name, text) {
  const file = join(home, `${name}.wav`);
  const made = spawnSync('espeak-ng', ['-s', '150', '-w', file, text], { timeout: 20000 });
  assert.equal(made.status, 0, `espeak-ng: ${made.stderr}`);
  return file;
}
export function play(file, sink) {
  return new Promise((ok, fail) => {
    const p = spawn('paplay', [`--device=${sink}`, file], { stdio: 'ignore' });
    p.once('exit', (code) => (code === 0 ? ok() : fail(new Error(`paplay into ${sink}: exit ${code}`))));
  });
}

// The debug copy of the transcript in the test home's Documents folder.
export function transcriptOnDisk(home) {
  const text = readFileSync(join(home, 'Documents', 'halvix', 'transcript_debug.txt'), 'utf8');
  const m = /^=== Transcript Debug - [^\n]* ===\n([\s\S]*)\n\n$/.exec(text);
  assert.ok(m, `debug file: ${JSON.stringify(text.slice(0, 200))}`);
  return m[1];
}

// Starts recording with the button and waits while `mic` and `system` are
// spoken (both at once when both are given).
export async function record(s, home, { mic, system }) {
  const files = [mic && speech(home, 'mic', mic), system && speech(home, 'system', system)].filter(Boolean);
  await s.clickOn('#recordButton');
  await s.waitFor("return document.getElementById('recordButton').textContent === 'Stop Recording'");
  const sinks = [mic && 'micfeed', system && 'speakers'].filter(Boolean);
  await Promise.all(files.map((f, i) => play(f, sinks[i])));
}

// Stops as a person would: the button, until the page says it has stopped.
export async function stopRecording(s) {
  await s.clickOn('#recordButton');
  await s.waitFor("return document.getElementById('status').textContent === 'Recording stopped.'");
}

export async function recordAndStop(s, home, spoken) {
  await record(s, home, spoken);
  await stopRecording(s);
}
