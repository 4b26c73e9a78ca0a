// Runs the built page in headless Chromium with a stand-in for the native
// script object: every command call is recorded with its arguments and
// answered from a per-test table; events are emitted by the test; the bridge
// is stubbed with a route; timers run on a fake clock.
import { readFileSync, mkdirSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';
import { NativeCommands } from './native.mjs';
import { peaks, procText } from './proc_peaks.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const PAGE = process.env.HALVIX_PAGE ?? resolve(here, '../../build/page/index.html');
export const ARTIFACTS = process.env.HALVIX_ARTIFACTS ?? resolve(here, '../../build/test-artifacts');
const PAGE_URL = 'http://halvix.test/index.html';
// The port the shell hands the page, as it would after its bridge bound it:
// not the default one, so a page that ignored it would miss every stub.
export const BRIDGE_PORT = 5123;
const BRIDGE = `http://127.0.0.1:${BRIDGE_PORT}/**`;
const BRIDGE_PORT_SLOT = /__BRIDGE_PORT__/g;
// The bridge's permissive replies, pre-flight included.
const CORS = {
  'Access-Control-Allow-Origin': '*',
  'Access-Control-Allow-Methods': 'GET, POST, PUT, DELETE, OPTIONS',
  'Access-Control-Allow-Headers': 'Content-Type',
};
const CHROMIUM_FLAGS = ['--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run'];

export const DEFAULT_MODEL = 'meta-llama/llama-4-scout-17b-16e-instruct';

// A native side with the model present, no key, CRM off and an empty
// knowledge base. Each entry: { value } | { reject } | { delay, value } |
// { never: true } | { held: true } | { seq: [entries...] } (last one repeats) |
// { native: true } (run by the program's own command table).
export function defaultAnswers() {
  const ok = { value: null };
  return {
    get_api_key: { value: null },
    is_recording: { value: false },
    get_text_size: { value: '1.0' },
    get_enable_screenshots: { value: true },
    check_model_status: { value: true },
    get_custom_prompt: { value: 'Answer briefly: {}' },
    get_groq_model: { value: DEFAULT_MODEL },
    get_crm_integration_enabled: { value: false },
    get_crm_provider: { value: null },
    get_crm_object_type: { value: null },
    get_crm_mode: { value: 'create' },
    // How the text chat answered a message; asked only while CRM is on.
    text_chat_mode: { value: 'create' },
    get_rag_enabled: { value: false },
    get_zapier_webhook_url: { value: null },
    get_input_devices: { value: ['Built-in Microphone', 'USB Headset'] },
    get_selected_microphone: { value: 'Default' },
    rag_status: { value: { rag_enabled: false, doc_count: 0, chunk_count: 0, last_indexed: 'Not implemented yet' } },
    rag_list_files: { value: [] },
    // The web process's memory: unknown, as a native side may answer.
    reader_memory: { value: null },
    ...Object.fromEntries(['save_api_key', 'save_custom_prompt', 'save_groq_model', 'save_text_size',
      'save_crm_integration_enabled', 'save_crm_provider', 'save_crm_mode', 'save_crm_object_type',
      'save_rag_enabled', 'save_zapier_webhook_url', 'save_selected_microphone', 'rag_delete_file',
      'rag_build_index', 'rag_reindex_all', 'open_external_link', 'download_model',
      'text_chat_record_sent'].map((n) => [n, ok])),
  };
}

// Installed into the page before any of its scripts run.
function installShim({ answers, listenRejects }) {
  const calls = [];
  const listeners = new Map();
  const held = new Map();
  const copy = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  const answer = (name, args) => {
    let entry = answers[name];
    if (entry === undefined) return Promise.reject(`Command ${name} not found`);
    if (entry.seq) entry = entry.seq.length > 1 ? entry.seq.shift() : entry.seq[0];
    if ('reject' in entry) return Promise.reject(entry.reject);
    if (entry.never) return new Promise(() => {});
    if (entry.native) {
      return window.__native(name, args).then((r) => ('error' in r ? Promise.reject(r.error) : r.value));
    }
    if (entry.held) {
      return new Promise((res, rej) => {
        if (!held.has(name)) held.set(name, []);
        held.get(name).push({ res, rej });
      });
    }
    if (entry.delay) return new Promise((res) => setTimeout(() => res(copy(entry.value)), entry.delay));
    return Promise.resolve(copy(entry.value));
  };
  window.__shim = {
    calls,
    setAnswer(name, entry) { answers[name] = entry; },
    emit(event, payload) {
      for (const h of [...(listeners.get(event) ?? [])]) h({ event, payload });
    },
    listenerCount(event) { return (listeners.get(event) ?? new Set()).size; },
    // What the native side does when the window closes: it waits for what
    // the "window-closing" listeners return, and takes the lines they give
    // (what the user is told was not done).
    async closing(withinMs = 10000) {
      const handlers = [...(listeners.get('window-closing') ?? [])];
      const settled = await Promise.allSettled(handlers.map((h) => h({ event: 'window-closing', payload: { withinMs } })));
      return settled.flatMap((r) => (r.status === 'fulfilled' && Array.isArray(r.value) ? r.value : []));
    },
    settle(name, outcome) {
      const waiting = held.get(name) ?? [];
      const next = waiting.shift();
      if (!next) return false;
      if ('reject' in outcome) next.rej(outcome.reject); else next.res(copy(outcome.value));
      return true;
    },
  };
  window.halvix = Object.freeze({
    invoke(name, args) {
      calls.push({ name, args: args === undefined ? null : copy(args) });
      return answer(name, args);
    },
    listen(event, handler) {
      if (listenRejects && event in listenRejects) return Promise.reject(listenRejects[event]);
      if (!listeners.has(event)) listeners.set(event, new Set());
      const entry = (e) => handler(e);
      listeners.get(event).add(entry);
      return Promise.resolve(() => listeners.get(event).delete(entry));
    },
  });
}

let browser;
export function useBrowser() {
  before(async () => {
    browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_FLAGS });
  });
  after(async () => { await browser?.close(); });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The peak resident memory (VmHWM, in KiB) of each renderer process of the
// browser, by process id: the page and its workers run in its renderer.
export function rendererPeaks() {
  // The browser is a child of this test process.
  return peaks(process.pid, (pid) => procText(pid, 'cmdline').includes('--type=renderer'));
}

// Opens the page. Options: answers (merged over the defaults), listenRejects,
// storage (localStorage entries), clock (install fake timers, paused at load),
// bridge (answers of the bridge routes by path).
export async function openPage(t, {
  answers = {}, listenRejects = {}, storage = {}, clock = true, bridge: bridgeRoutes = {},
} = {}) {
  const context = await browser.newContext({ viewport: { width: 900, height: 900 } });
  t.after(() => context.close());
  // Filled as the shell fills them when it serves the page.
  const fill = (text) => text.replace(BRIDGE_PORT_SLOT, String(BRIDGE_PORT));
  const html = fill(readFileSync(PAGE, 'utf8'));
  const csp = fill(readFileSync(join(dirname(PAGE), 'csp.txt'), 'utf8').trim());
  await context.route(PAGE_URL, (route) => route.fulfill({
    status: 200, contentType: 'text/html; charset=utf-8', headers: { 'Content-Security-Policy': csp }, body: html,
  }));
  // The document reader's worker script, served beside the page as the shell
  // serves it, with the same policy; a test may hand in another script.
  const reader = { loads: 0, body: null };
  await context.route(new URL('document_reader.js', PAGE_URL).href, (route) => {
    reader.loads += 1;
    return route.fulfill({
      status: 200, contentType: 'text/javascript', headers: { 'Content-Security-Policy': csp },
      body: reader.body ?? readFileSync(join(dirname(PAGE), 'document_reader.js')),
    });
  });
  // The bridge: per path { status, body } | { abort: true } | { held: true }
  // (answered later by settleBridge) | { seq: [...] }; unlisted paths answer 200 "ok".
  const bridge = [];
  const bridgeRequests = [];
  const bridgeHeld = new Map();
  const bridgeAnswers = { ...bridgeRoutes };
  await context.route(BRIDGE, async (route) => {
    const request = route.request();
    const path = new URL(request.url()).pathname;
    if (request.method() === 'OPTIONS') {
      return route.fulfill({ status: 200, headers: CORS, body: '' });
    }
    bridge.push(request.url());
    bridgeRequests.push({ method: request.method(), path, headers: request.headers(), body: request.postData() });
    let entry = bridgeAnswers[path] ?? { status: 200, body: 'ok' };
    if (entry.seq) entry = entry.seq.length > 1 ? entry.seq.shift() : entry.seq[0];
    if (entry.held) {
      entry = await new Promise((resolve) => {
        if (!bridgeHeld.has(path)) bridgeHeld.set(path, []);
        bridgeHeld.get(path).push(resolve);
      });
    }
    if (entry.abort) return route.abort('connectionrefused');
    return route.fulfill({
      status: entry.status ?? 200,
      contentType: 'text/plain; charset=UTF-8',
      headers: CORS,
      body: entry.body ?? '',
    });
  });
  if (Object.values(answers).some((entry) => entry?.native)) {
    const native = new NativeCommands();
    t.after(() => native.close());
    await context.exposeBinding('__native', (_source, name, args) => native.call(name, args));
  }
  await context.addInitScript(installShim, { answers: { ...defaultAnswers(), ...answers }, listenRejects });
  await context.addInitScript((entries) => {
    if (location.href.startsWith('http://halvix.test/') && !sessionStorage.getItem('seeded')) {
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
      sessionStorage.setItem('seeded', '1');
    }
  }, storage);
  const page = await context.newPage();
  // Generous: suites run side by side on a loaded machine; a hung wait still fails.
  page.setDefaultTimeout(20000);
  if (clock) {
    // Paused from the first script on: page timers fire only when a test ticks.
    await page.clock.install({ time: new Date('2026-12-16T08:00:00Z') });
    // Far enough ahead that a loaded machine cannot have passed it yet; no page
    // timers exist before the page loads, so nothing fires on the way.
    await page.clock.pauseAt(new Date('2026-12-16T09:00:00Z'));
  }
  const console_ = [];
  page.on('console', (m) => console_.push({ type: m.type(), text: m.text() }));
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const dialogs = [];
  page.on('dialog', (d) => { dialogs.push(d.message()); d.accept(); });
  await page.goto(PAGE_URL);
  const h = new Harness(page, { console: console_, errors, dialogs, bridge, bridgeRequests, bridgeHeld, bridgeAnswers, reader });
  t.after(async () => {
    // Every test also proves the page ran without script errors and without
    // anything the Content-Security-Policy had to block.
    if (errors.length) throw new Error(`page errors: ${errors.join('; ')}`);
    const blocked = console_.filter((m) => /Content Security Policy/i.test(m.text)).map((m) => m.text);
    if (blocked.length) throw new Error(`blocked by the Content-Security-Policy: ${blocked.join('; ')}`);
  });
  return h;
}

// The page with the settings dialog open on the knowledge-base tab.
export async function openRagTab(t, answers) {
  const h = await openPage(t, { answers });
  await h.untilStarted();
  await h.openSettings();
  await h.page.click('#ragTab');
  return h;
}

// Answers of the knowledge-base commands given by the real native commands.
export const NATIVE_RAG = Object.fromEntries(['rag_status', 'rag_list_files', 'rag_add_files_with_content', 'test_rag_search']
  .map((n) => [n, { native: true }]));

// The texts the knowledge base finds for `query`.
export const ragSearch = (h, query) => h.page.evaluate((q) => window.halvix.invoke('test_rag_search', { query: q }), query);

class Harness {
  constructor(page, logs) {
    this.page = page;
    Object.assign(this, logs);
  }

  async calls() { return this.page.evaluate(() => window.__shim.calls); }
  async names() { return (await this.calls()).map((c) => c.name); }
  async clearCalls() { await this.page.evaluate(() => { window.__shim.calls.length = 0; }); }
  async setAnswer(name, entry) { await this.page.evaluate(([n, s]) => window.__shim.setAnswer(n, s), [name, entry]); }
  async emit(event, payload) { await this.page.evaluate(([e, p]) => window.__shim.emit(e, p), [event, payload]); }
  async listenerCount(event) { return this.page.evaluate((e) => window.__shim.listenerCount(e), event); }
  async settle(name, outcome) {
    await this.until(() => this.page.evaluate(([n, o]) => window.__shim.settle(n, o), [name, outcome]), `a held ${name} call`);
  }

  setBridge(path, entry) { this.bridgeAnswers[path] = entry; }

  // Answers the oldest held request of a bridge path.
  async settleBridge(path, entry) {
    await this.until(() => (this.bridgeHeld.get(path) ?? []).length > 0, `a held ${path} request`);
    this.bridgeHeld.get(path).shift()(entry);
  }

  async untilBridge(path, occurrence = 1) {
    await this.until(() => this.bridgeRequests.filter((r) => r.path === path).length >= occurrence,
      `request ${occurrence} to ${path}`);
  }

  async text(selector) { return this.page.textContent(selector); }

  // Chooses files (paths, or { name, mimeType, buffer }) in the knowledge-base tab's picker.
  async chooseFiles(files) {
    const chooser = this.page.waitForEvent('filechooser');
    await this.page.click('#ragAddFilesBtn');
    await (await chooser).setFiles(files);
  }

  // A record shown has its preview once the native side's fields (or its
  // refusal) have come.
  async untilPreview() {
    await this.until(async () => (await this.text('#crmDataPreview')) !== ''
      || (await this.text('#crmStatus')).startsWith('❌'), 'the record preview');
  }

  // Polls from the test's side: the page's own timers are fake. `what` names
  // what was awaited (a function when it is worth reading only on failure).
  async until(check, what, timeoutMs = 5000) {
    const end = Date.now() + timeoutMs;
    for (;;) {
      const value = await check();
      if (value) return value;
      if (Date.now() > end) throw new Error(`timed out waiting for ${typeof what === 'function' ? what() : what}`);
      await sleep(10);
    }
  }

  async untilCall(name, occurrence = 1) {
    await this.until(async () => (await this.names()).filter((n) => n === name).length >= occurrence,
      `call ${occurrence} of ${name}`);
  }

  async untilText(selector, expected, timeoutMs = 5000) {
    let last;
    await this.until(async () => {
      last = await this.page.textContent(selector);
      return expected instanceof RegExp ? expected.test(last) : last === expected;
    }, () => `${selector} to read ${expected} (last: ${JSON.stringify(last)})`, timeoutMs);
  }

  // Start-up has ended once the strip refresh (its last command) was asked.
  async untilStarted() {
    await this.until(async () => {
      const names = await this.names();
      return names.lastIndexOf('get_zapier_webhook_url') !== -1
        && names.lastIndexOf('get_crm_mode') > names.lastIndexOf('get_zapier_webhook_url');
    }, 'the end of start-up');
    await sleep(30);
  }

  async tick(ms) { await this.page.clock.runFor(ms); }

  async openSettings() {
    await this.page.click('#settingsBtn');
    await this.until(async () => (await this.display('#settingsModal')) === 'flex', 'the settings dialog');
  }

  async display(selector) {
    return this.page.$eval(selector, (e) => getComputedStyle(e).display);
  }

  async screenshot(name) {
    mkdirSync(ARTIFACTS, { recursive: true });
    await sleep(400); // CSS transitions run on real time, not on the fake clock
    await this.page.screenshot({ path: join(ARTIFACTS, `page-${name}.png`), fullPage: true });
  }
}
