// A small WebDriver client for WebKitWebDriver driving the real program.
// Each launch gets the environment given (HOME, XDG_* of a test folder).
import { spawn, spawnSync } from 'node:child_process';
import { createServer } from 'node:net';
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

export const binary = resolve(process.env.HALVIX_BINARY ?? 'build/src/halvix');
export const artifacts = resolve(process.env.HALVIX_ARTIFACTS ?? 'build/test-artifacts');

export const freePort = () => new Promise((ok, fail) => {
  const s = createServer();
  s.on('error', fail);
  s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => ok(port)); });
});

// The environment that sends the program's outside requests through a proxy
// on `port`, while the bridge and the fakes on loopback are reached directly.
export const throughProxy = (port) => ({
  https_proxy: `http://127.0.0.1:${port}`,
  HTTPS_PROXY: `http://127.0.0.1:${port}`,
  no_proxy: '127.0.0.1,localhost',
  NO_PROXY: '127.0.0.1,localhost',
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Every home made here goes when the test process ends, passed or failed.
const homes = [];
// The web engine's helpers may still write caches for a moment: retry.
process.on('exit', () => {
  for (const h of homes) {
    try { rmSync(h, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 }); } catch { /* best effort */ }
  }
});

// A fresh home for one test: data, config and documents folders inside it.
export function makeHome(name) {
  const home = mkdtempSync(join(tmpdir(), `halvix-e2e-${name}-`));
  homes.push(home);
  return {
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_CACHE_HOME: join(home, 'cache'),
  };
}

// Waits until `check` (maybe async) holds, at most `ms`.
export async function until(check, what, ms = 20000) {
  const deadline = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${typeof what === 'function' ? what() : what}`);
    await sleep(50);
  }
}

// The settings file the program finds at its start.
export function writeSettings(env, settings) {
  const dataDir = join(env.XDG_DATA_HOME, 'com.halvix.desktop');
  mkdirSync(dataDir, { recursive: true });
  writeFileSync(join(dataDir, 'config.json'), JSON.stringify(settings));
}

// WebKitWebDriver starts the wrapper, which runs the real program (under
// `prefix`, taskset say) and records its exit code; renamed into place, so
// the file never exists empty. The program runs in a session of its own, so
// nothing the driver does to what it started, once the window has closed,
// can cut short what the program still hands on. `stderr`: a file that
// receives the program's standard error.
export function exitRecordingWrapper(home, prefix = '', { stderr } = {}) {
  const exitFile = join(home, 'exit-code');
  const wrapper = join(home, 'halvix-wrapper');
  const run = join(home, 'halvix-run');
  const errors = stderr ? ` 2>'${stderr}'` : '';
  writeFileSync(run, `#!/bin/sh\n${prefix}'${binary}' "$@"${errors}\necho $? > '${exitFile}.tmp'\nmv '${exitFile}.tmp' '${exitFile}'\n`);
  writeFileSync(wrapper, `#!/bin/sh\nsetsid '${run}' "$@" &\nwait\n`);
  chmodSync(run, 0o755);
  chmodSync(wrapper, 0o755);
  return { wrapper, exitFile };
}

export class Session {
  // `program`: the executable WebKitWebDriver starts (a wrapper of the real one, say).
  static async start(env, { timeoutMs = 60000, program = binary } = {}) {
    const port = await freePort();
    const driver = spawn('WebKitWebDriver', [`--port=${port}`], {
      env: { ...process.env, ...env },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    let stderr = '';
    driver.stderr.on('data', (d) => { stderr += d; });
    const base = `http://127.0.0.1:${port}`;
    const deadline = Date.now() + 10000;
    for (;;) {
      try { await fetch(`${base}/status`); break; } catch {
        if (Date.now() > deadline) { driver.kill(); throw new Error(`WebKitWebDriver did not start: ${stderr}`); }
        await sleep(50);
      }
    }
    const s = new Session(driver, base, timeoutMs);
    const caps = {
      capabilities: {
        alwaysMatch: { 'webkitgtk:browserOptions': { binary: program, args: ['--automation'] } },
      },
    };
    const created = await s.request('POST', '/session', caps);
    s.id = created.sessionId;
    return s;
  }

  constructor(driver, base, timeoutMs) {
    this.driver = driver;
    this.base = base;
    this.timeoutMs = timeoutMs;
  }

  async request(method, path, body) {
    const res = await fetch(`${this.base}${path}`, {
      method,
      headers: body ? { 'Content-Type': 'application/json' } : {},
      body: body ? JSON.stringify(body) : undefined,
      signal: AbortSignal.timeout(this.timeoutMs),
    });
    const json = await res.json();
    if (!res.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value)}`);
    return json.value;
  }

  cmd(method, path, body) { return this.request(method, `/session/${this.id}${path}`, body); }
  title() { return this.cmd('GET', '/title'); }
  url() { return this.cmd('GET', '/url'); }
  windowRect() { return this.cmd('GET', '/window/rect'); }
  execute(script, args = []) { return this.cmd('POST', '/execute/sync', { script, args }); }
  // `script` ends by calling arguments[arguments.length - 1] with its result.
  executeAsync(script, args = []) { return this.cmd('POST', '/execute/async', { script, args }); }

  // Runs `body` (an async function's source taking no argument) in the page and returns its value.
  evaluate(body) {
    return this.executeAsync(`const done = arguments[arguments.length - 1];
      (${body})().then((v) => done({ ok: true, v }), (e) => done({ ok: false, e: typeof e === 'string' ? e : String(e) }));`);
  }

  async waitFor(script, { timeoutMs = 30000 } = {}) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const v = await this.execute(script);
      if (v) return v;
      if (Date.now() > deadline) throw new Error(`timed out waiting for: ${script}`);
      await sleep(50);
    }
  }

  // A person's click on, and typing into, the first element `selector` finds.
  async element(selector) {
    const found = await this.cmd('POST', '/element', { using: 'css selector', value: selector });
    return Object.values(found)[0];
  }
  async clickOn(selector) { await this.cmd('POST', `/element/${await this.element(selector)}/click`, {}); }
  async typeInto(selector, text) { await this.cmd('POST', `/element/${await this.element(selector)}/value`, { text }); }

  // Once the page has loaded, opens the settings dialog on its knowledge-base tab.
  async openRagTab() {
    await this.waitFor("return document.readyState === 'complete'");
    await this.clickOn('#settingsBtn');
    await this.waitFor("return document.getElementById('settingsModal').style.display === 'flex'");
    await this.clickOn('#ragTab');
    await this.waitFor("return document.getElementById('ragTab').classList.contains('active')");
  }

  // Closes the program's window as a person would; the program then ends.
  closeWindow() { return this.cmd('DELETE', '/window'); }

  async screenshot(name) {
    mkdirSync(artifacts, { recursive: true });
    const png = await this.cmd('GET', '/screenshot');
    const file = join(artifacts, `${name}.png`);
    writeFileSync(file, Buffer.from(png, 'base64'));
    return file;
  }

  async close() {
    try { await this.cmd('DELETE', ''); } catch { /* the program may be gone already */ }
    this.driver.kill();
    await new Promise((r) => { if (this.driver.exitCode !== null) r(); else this.driver.on('exit', r); });
  }
}

// The visible top-level window of the program as the X server sees it.
export function xWindowGeometry(name) {
  // xdotool's search ends at once, finding nothing, when a window goes away
  // while it looks (the windows of tests running beside this one): it is
  // asked again until the time is up.
  const end = Date.now() + 10000;
  let id = '';
  while (!id && Date.now() < end) {
    const found = spawnSync('xdotool', ['search', '--sync', '--onlyvisible', '--name', name], {
      encoding: 'utf8', timeout: Math.max(500, end - Date.now()),
    });
    id = found.stdout.trim().split('\n')[0];
  }
  if (!id) return null;
  const geo = spawnSync('xdotool', ['getwindowgeometry', '--shell', id], { encoding: 'utf8' });
  const out = Object.fromEntries(geo.stdout.trim().split('\n').map((l) => l.split('=')));
  const title = spawnSync('xdotool', ['getwindowname', id], { encoding: 'utf8' }).stdout.trim();
  return { id, title, width: Number(out.WIDTH), height: Number(out.HEIGHT) };
}

// Saves a screenshot of the whole virtual screen (window included).
export function screenCapture(name) {
  mkdirSync(artifacts, { recursive: true });
  const file = join(artifacts, `${name}.png`);
  spawnSync('import', ['-window', 'root', file], { timeout: 10000 });
  return file;
}
