// The settings file and the prompt field in the real program: a clear-text
// key from a hand edit is stored protected by the start, and a 17 MB paste
// into the prompt is cut at once, leaving every stored setting in place.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { spawn, spawnSync } from 'node:child_process';
import {
  Session, binary, exitRecordingWrapper, makeHome, screenCapture, until, writeSettings, xWindowGeometry,
} from './driver.mjs';

const closeWindow = process.env.HALVIX_CLOSE_WINDOW ?? 'build/tests/support/close_window';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

test('a start protects a clear-text key; a 17 MB paste is cut and the window answers', async () => {
  const env = makeHome('settings-file');
  const dir = join(env.XDG_DATA_HOME, 'com.halvix.desktop');
  const file = join(dir, 'config.json');
  mkdirSync(dir, { recursive: true });
  writeFileSync(file, JSON.stringify({ groq_api_key: 'gsk_hand_edited', selected_microphone_name: 'USB mic' }));

  const s = await Session.start(env);
  try {
    await s.waitFor("return document.readyState === 'complete'");
    // Start-up protects it beside the window, which does not wait for it.
    await until(() => !readFileSync(file, 'utf8').includes('gsk_hand_edited'), () => readFileSync(file, 'utf8'), 10000);
    const stored = readFileSync(file, 'utf8');
    assert.match(stored, /"groq_api_key": "halvix-protected:v1:/);
    assert.deepEqual(await s.evaluate("() => window.halvix.invoke('get_api_key')"), { ok: true, v: 'gsk_hand_edited' });

    await s.execute("document.getElementById('settingsBtn').click()");
    await s.waitFor("return getComputedStyle(document.getElementById('settingsModal')).display === 'flex'");
    const pasteMs = await s.execute(`const e = document.getElementById('promptTextarea');
      e.focus();
      e.select();
      const t0 = performance.now();
      document.execCommand('insertText', false, 'x'.repeat(17 << 20));
      return performance.now() - t0;`);
    console.log(`17 MB insertion into the prompt field: ${Math.round(pasteMs)} ms`);
    // Generous for a loaded machine.
    assert.ok(pasteMs < 5000, `the insertion held the page for ${pasteMs} ms`);
    assert.equal(await s.execute("return document.getElementById('promptTextarea').value.length"), 100000);
    assert.equal(await s.execute("return document.getElementById('promptStatus').textContent"),
      'The prompt can hold at most 100,000 characters.');

    // The debounced save stores the cut prompt beside the rest.
    await s.waitFor(`return document.getElementById('savePromptBtn').textContent === '✓ Saved!'`);
    await s.execute("document.getElementById('promptTextarea').scrollIntoView({ block: 'center' })");
    await s.screenshot('e2e-prompt-cut');
    const after = readFileSync(file, 'utf8');
    assert.ok(after.includes(`"custom_prompt": "${'x'.repeat(100000)}"`));
    assert.match(after, /"groq_api_key": "halvix-protected:v1:/);
    assert.match(after, /"selected_microphone_name": "USB mic"/);
    assert.deepEqual(await s.evaluate("() => window.halvix.invoke('get_api_key')"), { ok: true, v: 'gsk_hand_edited' });
  } finally {
    await s.close();
  }
});

// A person types a webhook address and closes the window before the delayed
// save has fired: the window waits for that save, so the next start has it.
test('a webhook address typed just before the window closes is there after a restart', async () => {
  const env = makeHome('settings-close');
  const file = join(env.XDG_DATA_HOME, 'com.halvix.desktop', 'config.json');
  const url = 'https://hooks.example.test/hooks/catch/42/typed-then-closed';
  // The program runs in a session of its own, so the driver's end of the
  // session cannot cut short what it does once its window has closed; the
  // wrapper records when it has ended.
  const ended = join(env.HOME, 'ended');
  const run = join(env.HOME, 'halvix-run');
  const wrapper = join(env.HOME, 'halvix-wrapper');
  writeFileSync(run, `#!/bin/sh\n'${binary}' "$@"\necho $? > '${ended}.tmp'\nmv '${ended}.tmp' '${ended}'\n`);
  writeFileSync(wrapper, `#!/bin/sh\nsetsid '${run}' "$@" &\nwait\n`);
  chmodSync(run, 0o755);
  chmodSync(wrapper, 0o755);
  const first = await Session.start(env, { program: wrapper });
  try {
    await first.waitFor("return document.readyState === 'complete'");
    await first.clickOn('#settingsBtn');
    await first.waitFor("return getComputedStyle(document.getElementById('settingsModal')).display === 'flex'");
    await first.clickOn('#zapierTab');
    const win = xWindowGeometry('Halvix');
    assert.ok(win, 'the window on the display');
    await first.typeInto('#zapierWebhookUrl', url);
    // At once, well inside the delayed save's 500 ms, as the window
    // manager's close button does.
    const started = Date.now();
    const closed = spawnSync(closeWindow, [win.id], { encoding: 'utf8' });
    assert.equal(closed.status, 0, closed.stderr);
    for (const end = Date.now() + 30000; !existsSync(ended) && Date.now() < end;) await sleep(20);
    console.log(`from the close to the program's end: ${Date.now() - started} ms`);
  } finally {
    await first.close();
  }
  assert.equal(readFileSync(ended, 'utf8').trim(), '0');
  assert.match(readFileSync(file, 'utf8'), new RegExp(`"zapier_webhook_url": "${url}"`));

  const second = await Session.start(env);
  try {
    await second.waitFor("return document.readyState === 'complete'");
    assert.deepEqual(await second.evaluate("() => window.halvix.invoke('get_zapier_webhook_url')"), { ok: true, v: url });
    await second.clickOn('#settingsBtn');
    await second.waitFor("return getComputedStyle(document.getElementById('settingsModal')).display === 'flex'");
    await second.clickOn('#zapierTab');
    await second.waitFor(`return document.getElementById('zapierWebhookUrl').value === ${JSON.stringify(url)}`);
    // The driver's photograph can be the frame before the last change.
    await sleep(300);
    await second.screenshot('e2e-settings-after-restart');
    await second.screenshot('e2e-settings-after-restart');
  } finally {
    await second.close();
  }
});

// Another process holds the settings lock while a webhook address is typed
// and the window closed: the save cannot be stored, and before the program
// ends a message names what was not saved. The file stays as it was.
test('a close whose last save cannot be stored says what was not saved', async () => {
  const env = makeHome('settings-close-locked');
  const file = join(env.XDG_DATA_HOME, 'com.halvix.desktop', 'config.json');
  writeSettings(env, { enable_screenshots: false, zapier_webhook_url: 'https://hooks.example.test/hooks/catch/1/kept' });
  const stderr = join(env.HOME, 'stderr');
  const { wrapper, exitFile } = exitRecordingWrapper(env.HOME, '', { stderr });
  const s = await Session.start(env, { program: wrapper });
  let holder;
  try {
    await s.waitFor("return document.readyState === 'complete'");
    await s.clickOn('#settingsBtn');
    await s.waitFor("return getComputedStyle(document.getElementById('settingsModal')).display === 'flex'");
    await s.clickOn('#zapierTab');
    const before = readFileSync(file, 'utf8');
    holder = spawn('flock', [`${file}.lock`, 'sleep', '120'], { stdio: 'ignore' });
    for (let i = 0; i < 100 && spawnSync('flock', ['-n', `${file}.lock`, 'true']).status === 0; i++) await sleep(50);
    await s.typeInto('#zapierWebhookUrl', 'https://hooks.example.test/hooks/catch/2/typed');
    const closed = Date.now();
    const closing = s.closeWindow().catch(() => {});
    // The lock's 10 s, then the message.
    await until(() => /^Settings not saved: the Zapier webhook URL\./m.test(readFileSync(stderr, 'utf8')),
      'the message on standard error', 30000);
    const dialog = xWindowGeometry('Halvix');
    assert.ok(dialog, 'a message before the program ends');
    assert.ok(dialog.width < 800 && dialog.height < 600, `the message, not the window: ${dialog.width}x${dialog.height}`);
    assert.equal(existsSync(exitFile), false, 'the program waits for the message');
    console.log(`from the close to the message: ${Date.now() - closed} ms`);
    screenCapture('e2e-close-settings-not-saved');
    spawnSync('xdotool', ['windowfocus', '--sync', dialog.id], { timeout: 10000 });
    spawnSync('xdotool', ['key', '--clearmodifiers', 'Escape'], { timeout: 10000 });
    await until(() => existsSync(exitFile), 'the program to end', 20000);
    await closing;
    assert.equal(readFileSync(exitFile, 'utf8').trim(), '0');
    assert.equal(readFileSync(file, 'utf8'), before, 'the file is as it was');
  } finally {
    holder?.kill();
    await s.close();
  }
});
