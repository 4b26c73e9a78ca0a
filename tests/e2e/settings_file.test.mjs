// The settings file and the prompt field in the real program: a clear-text
// key from a hand edit is stored protected by the start, and a 17 MB paste
// into the prompt is cut at once, leaving every stored setting in place.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Session, makeHome } from './driver.mjs';

test('a start protects a clear-text key; a 17 MB paste is cut and the window answers', async () => {
  const env = makeHome('settings-file');
  const dir = join(env.XDG_DATA_HOME, 'com.halvix.desktop');
  const file = join(dir, 'config.json');
  mkdirSync(dir, { recursive: true });
  writeFileSync(file, JSON.stringify({ groq_api_key: 'gsk_hand_edited', selected_microphone_name: 'USB mic' }));

  const s = await Session.start(env);
  try {
    await s.waitFor("return document.readyState === 'complete'");
    const stored = readFileSync(file, 'utf8');
    assert.ok(!stored.includes('gsk_hand_edited'), stored);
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
