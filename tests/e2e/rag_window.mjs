// Adding documents through the real window's file chooser, shared by the
// window's reading tests.
import { peaks, procText, withinBound } from '../page/proc_peaks.mjs';

// Chooses `paths` (one path or a list) in the knowledge-base tab and waits
// for the outcome, asking the window a script every 50 ms meanwhile: the
// status text and the slowest answer in ms.
export async function addThroughWindow(s, paths) {
  await s.openRagTab();
  await s.typeInto('#ragFilePicker', [paths].flat().join('\n'));
  let slowest = 0;
  for (;;) {
    const asked = Date.now();
    const status = await withinBound(s.execute("return document.getElementById('ragStatusBox').textContent"), 'the window');
    slowest = Math.max(slowest, Date.now() - asked);
    if (status.startsWith('Added') || status.startsWith('Error')) return { status, slowest };
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Peak resident memory (VmHWM, MiB) of the processes under `root` whose
// command name starts with `name`.
export const peakMib = (root, name) =>
  Math.max(0, ...peaks(root, (pid) => procText(pid, 'comm').startsWith(name)).values()) / 1024;
