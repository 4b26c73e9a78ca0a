// Peak memory of processes as /proc records it, and a bounded wait for a
// script's answer: shared by the page tests and the end-to-end tests.
import { readFileSync, readdirSync } from 'node:fs';

// The text of /proc/<pid>/<name>, or '' once the process is gone.
export const procText = (pid, name) => {
  try { return readFileSync(`/proc/${pid}/${name}`, 'utf8'); } catch { return ''; }
};

// The peak resident memory (VmHWM, in KiB) of each descendant of `root` for
// which wanted(pid) holds, by process id.
export function peaks(root, wanted) {
  const parent = new Map();
  for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d)).map(Number)) {
    const ppid = /^PPid:\s+(\d+)/m.exec(procText(pid, 'status'));
    if (ppid) parent.set(pid, Number(ppid[1]));
  }
  const descends = (pid) => {
    for (let p = parent.get(pid); p !== undefined; p = parent.get(p)) if (p === root) return true;
    return false;
  };
  const found = new Map();
  for (const pid of parent.keys()) {
    if (!descends(pid) || !wanted(pid)) continue;
    const hwm = /^VmHWM:\s+(\d+) kB/m.exec(procText(pid, 'status'));
    if (hwm) found.set(pid, Number(hwm[1]));
  }
  return found;
}

// A thread that is held answers no script at all: wait a bounded time, not
// for good. A free page thread answers in tens of milliseconds on a quiet
// machine; the bound leaves room for a test machine where two windows share
// two cores, while a held thread stays held for minutes. `who` names what did
// not answer.
export const ANSWER_BOUND_MS = 3000;

export async function withinBound(answer, who) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${who} did not answer a script within ${ANSWER_BOUND_MS} ms`)),
      ANSWER_BOUND_MS);
  });
  try {
    return await Promise.race([answer, late]);
  } finally {
    clearTimeout(timer);
  }
}
