// The real program under the test session's display, driven by WebKitWebDriver.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';

import { createServer } from 'node:net';

import { Session, binary, freePort, makeHome, screenCapture, until, xWindowGeometry } from './driver.mjs';

test('the window opens on the embedded page and commands round-trip', async () => {
  const env = makeHome('startup');
  const port = await freePort();
  env.BRIDGE_PORT = String(port);
  // What a window closed during a model download leaves behind.
  const part = join(env.XDG_DATA_HOME, 'halvix', 'models', 'ggml-base.en.bin.part');
  mkdirSync(dirname(part), { recursive: true });
  writeFileSync(part, 'lmgg half a model');
  const s = await Session.start(env);
  try {
    await s.waitFor("return document.readyState === 'complete'");
    assert.equal(existsSync(part), false, 'the partial model of an earlier run is removed at start-up');
    assert.equal(await s.title(), 'Halvix');
    assert.match(await s.url(), /^halvix:\/\/localhost\/index\.html$/);

    const win = xWindowGeometry('Halvix');
    assert.ok(win, 'no visible window named Halvix');
    assert.equal(win.title, 'Halvix');
    assert.equal(win.width, 800);
    assert.equal(win.height, 600);

    // A command through the real dispatcher, and the framework's rejection of an unknown one.
    assert.deepEqual(await s.evaluate('() => window.halvix.invoke("rag_reindex_all")'), { ok: true, v: null });
    assert.deepEqual(await s.evaluate('() => window.halvix.invoke("Get_api_key")'),
      { ok: false, e: 'Command Get_api_key not found' });
    // Only the command call and the event subscription are exposed.
    assert.equal(await s.execute('return Object.keys(window.halvix).sort().join(",")'), 'invoke,listen');

    // The page is served with its Content-Security-Policy: inline script without a matching hash is refused.
    const inlineRan = await s.evaluate(`async () => {
      window.__inlineRan = false;
      const el = document.createElement('script');
      el.textContent = 'window.__inlineRan = true';
      document.body.appendChild(el);
      await new Promise((r) => setTimeout(r, 100));
      return window.__inlineRan;
    }`);
    assert.deepEqual(inlineRan, { ok: true, v: false });

    // An event emitted off the UI thread (the bridge's clear route) reaches the page.
    await s.execute(`window.__cleared = 0;
      window.halvix.listen('transcript-cleared', () => { window.__cleared += 1; });`);
    const res = await fetch(`http://127.0.0.1:${port}/halvix/clear`);
    assert.equal(res.status, 200);
    await s.waitFor('return window.__cleared === 1');

    await s.screenshot('e2e-startup-page');
    screenCapture('e2e-startup-screen');
  } finally {
    await s.close();
  }
});

test('links that leave the page open in the system browser, not in the window', async () => {
  const env = makeHome('links');
  // The default browser is a desktop entry of ours that logs what it is given.
  const log = join(env.HOME, 'opened.txt');
  const script = join(env.HOME, 'fake-browser');
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`);
  chmodSync(script, 0o755);
  mkdirSync(join(env.XDG_DATA_HOME, 'applications'), { recursive: true });
  writeFileSync(join(env.XDG_DATA_HOME, 'applications', 'fake-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Fake browser\nExec=${script} %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\n`);
  mkdirSync(env.XDG_CONFIG_HOME, { recursive: true });
  writeFileSync(join(env.XDG_CONFIG_HOME, 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/https=fake-browser.desktop\nx-scheme-handler/http=fake-browser.desktop\n');
  const s = await Session.start(env);
  try {
    await s.waitFor("return document.readyState === 'complete'");
    await s.execute(`const a = document.createElement('a');
      a.id = 'external'; a.href = 'https://example.com/new-window'; a.target = '_blank';
      a.textContent = 'external link';
      // Above any overlay the page may show (the first-run download, for one).
      Object.assign(a.style, { position: 'fixed', top: '0', left: '0', zIndex: '2147483647', background: '#fff' });
      document.body.appendChild(a);`);
    // A real click (a user gesture), as a person would follow the link.
    const link = await s.cmd('POST', '/element', { using: 'css selector', value: '#external' });
    await s.cmd('POST', `/element/${Object.values(link)[0]}/click`, {});
    await s.execute("setTimeout(() => { location.href = 'https://example.com/same-window'; }, 200);");
    const deadline = Date.now() + 10000;
    while (Date.now() < deadline && !(existsSync(log) && readFileSync(log, 'utf8').split('\n').length > 2)) {
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.deepEqual(readFileSync(log, 'utf8').trim().split('\n').sort(),
      ['https://example.com/new-window', 'https://example.com/same-window']);
    assert.match(await s.url(), /^halvix:\/\/localhost\//);
  } finally {
    await s.close();
  }
});

test('localStorage survives a restart', async () => {
  const env = makeHome('storage');
  const first = await Session.start(env);
  try {
    await first.waitFor("return document.readyState === 'complete'");
    await first.execute("localStorage.setItem('levelSectionCollapsed', 'true')");
    // Give the storage process time to flush before the program ends.
    await new Promise((r) => setTimeout(r, 1500));
  } finally {
    await first.close();
  }
  const second = await Session.start(env);
  try {
    await second.waitFor("return document.readyState === 'complete'");
    assert.equal(await second.execute("return localStorage.getItem('levelSectionCollapsed')"), 'true');
  } finally {
    await second.close();
  }
});

// A second start, as from a desktop launcher: the reason shows in a dialog in
// place of the window, and the program ends with 101 once it is closed.
test('a taken bridge port shows why in a dialog, then ends start-up with exit code 101', async () => {
  const taken = createServer();
  await new Promise((r) => taken.listen(0, '127.0.0.1', r));
  const { port } = taken.address();
  const env = { ...process.env, ...makeHome('taken'), BRIDGE_PORT: String(port) };
  // Every top-level window mapped from here on: the main window must never
  // show, not even for a moment before the dialog replaces it.
  const maps = spawn('xev', ['-root', '-event', 'substructure'], { stdio: ['ignore', 'pipe', 'ignore'] });
  let mapLog = '';
  maps.stdout.on('data', (d) => { mapLog += d; });
  await new Promise((r) => setTimeout(r, 300));
  const child = spawn(binary, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((r) => child.once('exit', (code) => r(code)));
  try {
    const dialog = xWindowGeometry('Halvix');
    assert.ok(dialog, 'no visible dialog');
    assert.equal(dialog.title, 'Halvix');
    assert.ok(dialog.width < 800 && dialog.height < 600, `the dialog, not the main window: ${dialog.width}x${dialog.height}`);
    const shown = spawnSync('xdotool', ['search', '--onlyvisible', '--name', 'Halvix'], { encoding: 'utf8' });
    assert.deepEqual(shown.stdout.trim().split('\n'), [dialog.id], 'the main window is hidden behind nothing');
    await new Promise((r) => setTimeout(r, 200));
    const mapped = [...mapLog.matchAll(/MapNotify event[^\n]*\n\s*event 0x[0-9a-f]+, window (0x[0-9a-f]+), override NO/g)]
      .map((m) => String(Number.parseInt(m[1], 16)));
    assert.deepEqual(mapped, [dialog.id], 'only the dialog was ever mapped');
    screenCapture('e2e-second-start-dialog');
    assert.equal(child.exitCode, null, 'the program waits for the dialog');
    // The searches above held this process's loop: let the child's stderr in.
    const line = new RegExp(`Bridge bind failed on 127\\.0\\.0\\.1:${port}: `);
    for (let i = 0; i < 100 && !line.test(stderr); i++) await new Promise((r) => setTimeout(r, 50));
    assert.match(stderr, line);

    spawnSync('xdotool', ['windowfocus', '--sync', dialog.id], { timeout: 10000 });
    spawnSync('xdotool', ['key', '--clearmodifiers', 'Escape'], { timeout: 10000 });
    const code = await Promise.race([exited, new Promise((r) => setTimeout(() => r('still running'), 20000))]);
    assert.equal(code, 101);
  } finally {
    maps.kill();
    child.kill();
    taken.close();
  }
});

// Another process holds the settings file's lock and the knowledge base's
// (a copy of the program mid-save, or a stuck holder): the window shows at
// once and start-up says on standard output and in the window what it
// waits for, until the wait ends; in the window a read answers at once while
// a save waits for the lock.
test('with both locks held elsewhere the window shows at once and a read answers while a save waits', async () => {
  const env = makeHome('locks');
  env.BRIDGE_PORT = '0';
  const settingsLock = join(env.XDG_DATA_HOME, 'com.halvix.desktop', 'config.json.lock');
  const ragLock = join(env.XDG_DATA_HOME, 'halvix', 'rag_store', 'config.json.lock');
  for (const lock of [settingsLock, ragLock]) mkdirSync(dirname(lock), { recursive: true });
  // A group of its own: the locks go with every process of it.
  const holder = spawn('flock', [settingsLock, 'flock', ragLock, 'sleep', '60'], { stdio: 'ignore', detached: true });
  const release = () => { try { process.kill(-holder.pid, 'SIGKILL'); } catch { /* gone */ } };
  const out = join(env.HOME, 'stdout');
  const wrapper = join(env.HOME, 'halvix-wrapper');
  writeFileSync(wrapper, `#!/bin/sh\nexec '${binary}' "$@" > '${out}'\n`);
  chmodSync(wrapper, 0o755);
  let s;
  try {
    await until(() => spawnSync('flock', ['-n', ragLock, 'true']).status === 1, 'both locks held');
    const started = Date.now();
    s = await Session.start(env, { program: wrapper });
    const shown = () => spawnSync('xdotool', ['search', '--onlyvisible', '--name', 'Halvix'], { encoding: 'utf8' }).stdout.trim() !== '';
    await until(shown, 'the window', 30000);
    const shownMs = Date.now() - started;
    console.log(`window shown ${shownMs} ms after the start, with both locks held`);
    // Before, start-up waited out both locks (10 s and 5 s) before the window.
    assert.ok(shownMs < 8000, `the window showed after ${shownMs} ms`);
    await s.waitFor("return document.readyState === 'complete'");
    await until(() => (readFileSync(out, 'utf8').match(/^Start-up is waiting for /gm) ?? []).length === 2,
      () => `start-up to say what it waits for: ${readFileSync(out, 'utf8')}`, 10000);
    const said = readFileSync(out, 'utf8').split('\n').filter((l) => l.startsWith('Start-up is waiting for ')).sort();
    assert.deepEqual(said, [
      'Start-up is waiting for the knowledge base (its store may be held by another program); the window works meanwhile',
      "Start-up is waiting for the settings file's lock (held by another process) or the keyring; the window works meanwhile",
    ]);
    // The window says it too, for a user who sees no standard output. The
    // knowledge base's wait ends by itself after 5 s; the settings' lasts
    // while the lock is held (up to 10 s).
    const note = "const n = document.getElementById('startupNote'); return n.hidden ? '' : n.innerText;";
    await s.waitFor(`${note.replace('return', 'const t =')} return t.includes('settings file');`);
    const lines = (await s.execute(note)).split('\n');
    assert.ok(lines.includes(`${said[1]}.`), lines.join('\n'));
    assert.ok(lines.every((l) => said.includes(l.slice(0, -1))), lines.join('\n'));
    // The capture can trail the page's last change by a frame or two.
    await new Promise((r) => setTimeout(r, 300));
    await s.screenshot('e2e-start-with-locks-held');

    const read = await s.evaluate(`async () => {
      window.__save = window.halvix.invoke('save_zapier_webhook_url', { url: 'https://hooks.example.test/x' })
        .then(() => 'saved', (e) => e);
      await new Promise((r) => setTimeout(r, 300));
      const t0 = performance.now();
      const mode = await window.halvix.invoke('get_crm_mode');
      return { mode, ms: performance.now() - t0 };
    }`);
    assert.equal(read.ok, true, read.e);
    console.log(`get_crm_mode answered in ${Math.round(read.v.ms)} ms while the save waited`);
    assert.equal(read.v.mode, 'create');
    assert.ok(read.v.ms < 1000, `the read waited ${read.v.ms} ms`);
    release();
    assert.deepEqual(await s.evaluate('() => window.__save'), { ok: true, v: 'saved' });
    assert.deepEqual(await s.evaluate("() => window.halvix.invoke('get_zapier_webhook_url')"),
      { ok: true, v: 'https://hooks.example.test/x' });
    await s.waitFor("return document.getElementById('startupNote').hidden");
    await new Promise((r) => setTimeout(r, 300));
    await s.screenshot('e2e-start-after-locks-released');
  } finally {
    release();
    await s?.close();
  }
});

test('without a display start-up fails with exit code 101', () => {
  const env = { ...process.env, ...makeHome('nodisplay') };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const r = spawnSync(binary, [], { env, encoding: 'utf8', timeout: 20000 });
  assert.equal(r.status, 101);
  assert.match(r.stderr, /error while running Halvix application: failed to open the display/);
});
