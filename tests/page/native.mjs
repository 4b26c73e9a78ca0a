// The program's own command table in a child process (tests/support's
// command_host), for page tests whose commands must run the native code.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const COMMAND_HOST = process.env.HALVIX_COMMAND_HOST ?? resolve(here, '../../build/tests/support/command_host');

export class NativeCommands {
  // Settings in a fresh home of its own, removed by close().
  constructor() {
    this.home = mkdtempSync(join(tmpdir(), 'halvix-page-native-'));
    this.child = spawn(COMMAND_HOST, [], {
      env: { ...process.env, HOME: this.home, XDG_DATA_HOME: join(this.home, 'data'), XDG_CONFIG_HOME: join(this.home, 'config'), BRIDGE_PORT: '0' },
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    this.pending = new Map();
    this.next = 0;
    // The commands' own diagnostic lines share stdout: only answers carry an id.
    createInterface({ input: this.child.stdout }).on('line', (line) => {
      let answer;
      try { answer = JSON.parse(line); } catch { return; }
      const done = this.pending.get(answer?.id);
      if (!done) return;
      this.pending.delete(answer.id);
      done(answer);
    });
  }

  // Resolves with { value } or { error }, as the command answered.
  call(name, args) {
    const id = ++this.next;
    return new Promise((done) => {
      this.pending.set(id, done);
      this.child.stdin.write(`${JSON.stringify({ id, name, args })}\n`);
    });
  }

  async close() {
    this.child.stdin.end();
    await new Promise((r) => (this.child.exitCode === null ? this.child.once('exit', r) : r()));
    rmSync(this.home, { recursive: true, force: true });
  }
}
