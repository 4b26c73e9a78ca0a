// The speech model arriving while the program runs: started without one, the
// window says recording is unavailable; once the file is in the user's models
// folder, a recording started through the bridge loads it, and the window
// follows that recording, whatever it believed of the model.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';

import { Session, binary, freePort, makeHome } from './driver.mjs';

const MODEL = 'ggml-base.en.bin';
const besideProgram = join(dirname(binary), 'resources', 'models');

// A wrapper that runs the program with the folder of the model beside it
// empty, inside its own mount namespace; nothing outside it changes.
function programWithoutModel(home) {
  const empty = mkdtempSync(join(home, 'no-models-'));
  const wrapper = join(home, 'halvix-without-model');
  writeFileSync(wrapper, `#!/bin/sh\nexec unshare -m sh -c 'mount --bind "$0" "$1" && shift && exec "$@"' '${empty}' '${besideProgram}' '${binary}' "$@"\n`);
  chmodSync(wrapper, 0o755);
  return wrapper;
}

const state = (s) => s.execute(`const b = document.getElementById('recordButton');
  return { text: b.textContent, disabled: b.disabled, title: b.title,
    notice: !document.getElementById('modelNotice').hidden,
    overlay: getComputedStyle(document.getElementById('setupModal')).display,
    status: document.getElementById('status').textContent };`);

test('a recording started once the model is there shows the model found, and Stop stops it', async () => {
  const env = makeHome('model-notice');
  const port = await freePort();
  env.BRIDGE_PORT = String(port);
  const s = await Session.start(env, { program: programWithoutModel(env.HOME) });
  try {
    await s.waitFor("return document.readyState === 'complete' && getComputedStyle(document.getElementById('setupModal')).display === 'flex'");
    await s.clickOn('#closeSetupBtn');
    const unavailable = 'Recording is unavailable: the speech model for transcription is not downloaded yet.';
    assert.deepEqual(await state(s), {
      text: 'Start Recording Audio', disabled: true, title: unavailable, notice: true, overlay: 'none', status: '',
    });

    const models = join(env.XDG_DATA_HOME, 'halvix', 'models');
    mkdirSync(models, { recursive: true });
    copyFileSync(join(besideProgram, MODEL), join(models, MODEL));
    const reply = await fetch(`http://127.0.0.1:${port}/halvix/start`, { method: 'POST' });
    assert.deepEqual([reply.status, await reply.text()], [200, 'starting']);
    await s.waitFor("return document.getElementById('recordButton').textContent === 'Stop Recording'");
    assert.deepEqual(await state(s), {
      text: 'Stop Recording', disabled: false, title: '', notice: false, overlay: 'none', status: 'Recording...',
    });
    await s.evaluate('() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))');
    await s.screenshot('e2e-model-found-by-a-recording');

    await s.clickOn('#recordButton');
    await s.waitFor("return document.getElementById('status').textContent === 'Recording stopped.'");
    assert.deepEqual(await state(s), {
      text: 'Start Recording Audio', disabled: false, title: '', notice: false, overlay: 'none', status: 'Recording stopped.',
    });
  } finally {
    await s.close();
  }
});
