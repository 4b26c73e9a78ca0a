// The note under the title while start-up waits beside the window (for a
// lock another process holds, or the keyring): one line for each step still
// waiting, gone once none is.
import { els, listen } from './frame.js';
import { textWithBreaks } from './main_view.js';

const waiting = new Set();

function showStartupNote() {
  const lines = [...waiting].map((what) => `Start-up is waiting for ${what}; the window works meanwhile.`);
  els.startupNote.replaceChildren(...textWithBreaks(lines.join('\n')));
  els.startupNote.hidden = lines.length === 0;
}

function onStartupWaiting({ payload }) {
  const what = String(payload?.waiting_for ?? '');
  if (!what) return;
  if (payload.ended) waiting.delete(what);
  else waiting.add(what);
  showStartupNote();
}

// Made once at load, before the native side can have anything to say.
export function subscribeStartupNote() {
  listen('startup-waiting', onStartupWaiting);
}
