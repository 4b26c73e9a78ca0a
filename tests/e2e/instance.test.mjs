// One program per settings folder in one desktop session (one session bus):
// a second start on the folder brings the running window forward and ends,
// whatever its bridge port; a start on another folder runs beside it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { readFileSync, statSync, writeFileSync, renameSync } from 'node:fs';
import { join } from 'node:path';

import { Session, binary, freePort, makeHome, screenCapture, until, writeSettings } from './driver.mjs';

const PRESENTED = 'Halvix is already running with these settings: its window was brought forward';

// The top-level windows from the top of the stack down, by name.
function stacking() {
  const out = spawnSync('xwininfo', ['-root', '-children'], { encoding: 'utf8' }).stdout;
  return [...out.matchAll(/^\s+0x[0-9a-f]+ "([^"]*)": .* (\d+)x(\d+)\+/gm)]
    .filter((m) => Number(m[2]) > 100)
    .map((m) => m[1]);
}

// A window over the whole screen, as another program's would be.
async function coveringWindow() {
  const cover = spawn('xmessage', ['-geometry', '1280x800+0+0', 'another program'], { stdio: 'ignore' });
  await until(() => stacking()[0] === 'xmessage', 'the covering window');
  return cover;
}

// Runs the program outside the driver, as a desktop launcher would.
function start(env) {
  const child = spawn(binary, [], { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  const run = { child, stdout: '', stderr: '' };
  child.stdout.on('data', (d) => { run.stdout += d; });
  child.stderr.on('data', (d) => { run.stderr += d; });
  run.exited = new Promise((r) => child.once('exit', (code) => r(code)));
  return run;
}

const windowsNamed = (name) =>
  spawnSync('xdotool', ['search', '--onlyvisible', '--name', name], { encoding: 'utf8' }).stdout.trim().split('\n').filter(Boolean);

test('a second start on the same settings brings the first window forward and ends; the first answers on', async () => {
  const env = makeHome('instance');
  writeSettings(env, { groq_api_key: 'gsk_first', custom_prompt: 'Answer briefly: {}' });
  env.BRIDGE_PORT = String(await freePort());
  const file = join(env.XDG_DATA_HOME, 'com.halvix.desktop', 'config.json');
  const s = await Session.start(env);
  try {
    await s.waitFor("return document.readyState === 'complete'");
    // Once start-up has protected the key, the file stays as it is.
    await until(() => readFileSync(file, 'utf8').includes('halvix-protected'), 'the key protected');
    const before = { text: readFileSync(file, 'utf8'), mtime: statSync(file).mtimeMs };

    // The same port, and another one, as the port-taken dialog once advised.
    for (const [name, port] of [['the same port', env.BRIDGE_PORT], ['another port', String(await freePort())]]) {
      const cover = await coveringWindow();
      const second = start({ ...env, BRIDGE_PORT: port });
      const code = await Promise.race([second.exited, new Promise((r) => setTimeout(() => r('still running'), 20000))]);
      try {
        assert.equal(code, 0, `${name}: ${second.stderr}`);
        assert.equal(second.stdout, `${PRESENTED}\n`, name);
        await until(() => stacking()[0] === 'Halvix', `${name}: the first window on top (${stacking()})`, 5000);
        if (name === 'the same port') {
          // A moment for the raised window to paint.
          await new Promise((r) => setTimeout(r, 500));
          screenCapture('e2e-second-start-presented');
        }
      } finally {
        second.child.kill();
        cover.kill();
      }
      assert.deepEqual(windowsNamed('Halvix').length, 1, `${name}: one window`);
      assert.deepEqual(await s.evaluate("() => window.halvix.invoke('get_crm_mode')"), { ok: true, v: 'create' });
    }
    const res = await fetch(`http://127.0.0.1:${env.BRIDGE_PORT}/health`);
    assert.equal(await res.text(), 'ok', 'the first bridge serves on');
    assert.deepEqual({ text: readFileSync(file, 'utf8'), mtime: statSync(file).mtimeMs }, before, 'the file is untouched');

    // Another settings folder is another program: it opens beside this one.
    const other = start({ ...makeHome('instance-other'), BRIDGE_PORT: '0' });
    try {
      await until(() => windowsNamed('Halvix').length === 2, 'a second window for another folder', 20000);
      assert.equal(other.child.exitCode, null);
    } finally {
      other.child.kill();
      await other.exited;
    }
  } finally {
    await s.close();
  }
});

// Another writer (a script, or a copy of the program on another desktop)
// stores a key after this window loaded its own: the dialog shows the stored
// key when it opens, and an edit of the webhook alone keeps it.
test('the key field shows another writer\'s save when the dialog opens, and a later save keeps it', async () => {
  const env = makeHome('instance-key');
  writeSettings(env, { groq_api_key: 'gsk_loaded_at_start' });
  env.BRIDGE_PORT = '0';
  const file = join(env.XDG_DATA_HOME, 'com.halvix.desktop', 'config.json');
  const s = await Session.start(env);
  try {
    await s.waitFor("return document.readyState === 'complete'");
    await s.waitFor("return document.getElementById('apiKey').value === 'gsk_loaded_at_start'");
    await until(() => readFileSync(file, 'utf8').includes('halvix-protected'), 'the key protected');
    const stored = JSON.parse(readFileSync(file, 'utf8'));
    writeFileSync(`${file}.other`, JSON.stringify({ ...stored, groq_api_key: 'gsk_from_the_other_writer' }));
    renameSync(`${file}.other`, file);

    await s.clickOn('#settingsBtn');
    await s.waitFor("return getComputedStyle(document.getElementById('settingsModal')).display === 'flex'");
    assert.equal(await s.execute("return document.getElementById('apiKey').value"), 'gsk_from_the_other_writer');
    await s.clickOn('#zapierTab');
    await s.typeInto('#zapierWebhookUrl', 'https://hooks.example.test/hooks/catch/1/a');
    await s.waitFor("return document.getElementById('zapierStatus').textContent === 'Saved automatically.'");
    assert.deepEqual(await s.evaluate("() => window.halvix.invoke('get_api_key')"), { ok: true, v: 'gsk_from_the_other_writer' });
    assert.match(readFileSync(file, 'utf8'), /"zapier_webhook_url": "https:\/\/hooks\.example\.test\/hooks\/catch\/1\/a"/);
    await s.clickOn('#generalTab');
    await s.screenshot('e2e-key-after-another-writer');
  } finally {
    await s.close();
  }
});
