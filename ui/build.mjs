// Builds the page that is compiled into the program: inlines the style sheets
// and scripts that ui/index.html links, and writes the Content-Security-Policy
// that allows exactly those inline blocks (by hash). A module script is bundled
// with the modules it imports (see bundle.mjs), since the page is one file.
// Usage: node build.mjs <ui folder> <output folder>
import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { bundle } from './bundle.mjs';

const [srcDir, outDir] = process.argv.slice(2);
if (!srcDir || !outDir) {
  console.error('usage: node build.mjs <ui folder> <output folder>');
  process.exit(2);
}

// The bridge's port is known only when the program runs: the shell fills this
// slot, in the page and in its policy, with the port the bridge bound. Left
// unfilled it is no valid source, so the page may connect nowhere.
const BRIDGE_PORT_SLOT = '__BRIDGE_PORT__';
const BRIDGE = `http://127.0.0.1:${BRIDGE_PORT_SLOT}`;
const read = (name) => readFileSync(join(srcDir, name), 'utf8');
const escapeClosing = (text, tag) => text.replace(new RegExp(`</${tag}`, 'gi'), `<\\/${tag}`);

let html = read('index.html');
html = html.replace(/<link\s+rel="stylesheet"\s+href="([^"]+)"\s*\/?>/g,
  (_, href) => `<style>\n${escapeClosing(read(href), 'style')}</style>`);
const MODULE_SCRIPT = /<script\s+type="module"\s+src="([^"]+)"\s*><\/script>/g;
const scripts = new Map();
for (const [, src] of html.matchAll(MODULE_SCRIPT)) scripts.set(src, await bundle(join(srcDir, src)));
html = html.replace(MODULE_SCRIPT,
  (_, src) => `<script type="module">\n${escapeClosing(scripts.get(src), 'script')}</script>`);

const hashes = (tag) => [...html.matchAll(new RegExp(`<${tag}(?:\\s[^>]*)?>([\\s\\S]*?)</${tag}>`, 'g'))]
  .map((m) => `'sha256-${createHash('sha256').update(m[1], 'utf8').digest('base64')}'`);

const csp = [
  "default-src 'none'",
  `script-src ${hashes('script').join(' ')}`,
  // The document reader: the one script the shell serves beside the page, fetched
  // by the page and started as a worker from a blob (see ui/js/documents.js).
  'worker-src blob:',
  `style-src ${hashes('style').join(' ') || "'none'"}`,
  "img-src 'self' data: blob:",
  "font-src 'self' data:",
  `connect-src ${BRIDGE} 'self'`,
  "media-src 'self' data: blob:",
  "frame-src 'none'",
  "object-src 'none'",
  "base-uri 'none'",
  "form-action 'none'",
].join('; ');

// Filled anywhere else the slot would break a script's hash.
if (html.includes(BRIDGE_PORT_SLOT)) throw new Error(`the page's sources contain ${BRIDGE_PORT_SLOT}`);
// The same policy as a meta element, so any host that shows the page enforces
// it; the bridge's address is read by the page script.
html = html.replace(/<head>/i, `<head>\n<meta http-equiv="Content-Security-Policy" content="${csp}">`
  + `\n<meta name="halvix-bridge" content="${BRIDGE}">`);

mkdirSync(outDir, { recursive: true });
const write = (name, text) => {
  const tmp = join(outDir, `.${name}.tmp`);
  writeFileSync(tmp, text);
  renameSync(tmp, join(outDir, name));
};
write('index.html', html);
write('document_reader.js', await bundle(join(srcDir, 'js/document_reader.js')));
write('csp.txt', `${csp}\n`);
