// Bundles a module script with everything it imports (the page's own modules
// and the npm packages pinned in third_party/) into one text: the page's
// inline script, and the document reader the page starts as a worker.
import { readFile } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const modules = fileURLToPath(new URL('../third_party/node_modules/', import.meta.url));
let esbuild;
try {
  esbuild = createRequire(modules)('esbuild');
} catch (error) {
  throw new Error(`esbuild is missing from ${modules}: run scripts/setup (npm ci in third_party)`, { cause: error });
}

// The web view is WebKitGTK 2.50 (the engine of Safari 26); the page tests run
// Chromium. esbuild lowers what either lacks, e.g. `using` declarations.
const TARGET = ['safari26', 'chrome120'];

// pdf.js decodes a stream (any chain of filters, decryption included) into
// buffers it grows as it decodes: a DecodeStream's one buffer, or the Brotli
// decoder's list of chunks. The reader must see them grow, so the bundle adds
// a call at each growth to a hook the reader sets (globalThis.pdfDecodeGrowth,
// given the bytes the growth adds). The patterns are the pinned release's own
// code; a release that no longer matches fails the build rather than reading
// unbounded.
const PDF_WORKER = /pdfjs-dist[\\/]build[\\/]pdf\.worker\.min\.mjs$/;
const GROWTHS = [
  {
    what: 'a stream buffer growing',
    pattern: /ensureBuffer\((\w+)\)\{const (\w+)=this\.buffer;if\(\1<=\2\.byteLength\)return \2;let (\w+)=this\.minBufferLength;for\(;\3<\1;\)\3\*=2;/g,
    hook: (code, _, buffer, size) => `${code}globalThis.pdfDecodeGrowth?.(${size}-${buffer}.byteLength);`,
  },
  {
    what: 'a Brotli output chunk',
    pattern: /for\(;;\)\{let \w+=new Int8Array\(16384\);/g,
    hook: (code) => `${code}globalThis.pdfDecodeGrowth?.(16384);`,
  },
];

const decodeGrowthHook = {
  name: 'pdf-decode-growth',
  setup(build) {
    build.onLoad({ filter: PDF_WORKER }, async ({ path }) => {
      let source = await readFile(path, 'utf8');
      for (const { what, pattern, hook } of GROWTHS) {
        const found = source.match(pattern)?.length ?? 0;
        if (found !== 1) throw new Error(`${path}: expected one place of ${what} to hook, found ${found}`);
        source = source.replace(pattern, hook);
      }
      return { contents: source, loader: 'js' };
    });
  },
};

export async function bundle(entry) {
  const result = await esbuild.build({
    entryPoints: [entry],
    bundle: true,
    write: false,
    format: 'esm',
    platform: 'browser',
    target: TARGET,
    nodePaths: [modules],
    charset: 'utf8',
    // Most of the page is pdf.js; local names stay, so page errors stay readable.
    minifyWhitespace: true,
    minifySyntax: true,
    legalComments: 'inline',
    logLevel: 'warning',
    plugins: [decodeGrowthHook],
  });
  return result.outputFiles[0].text;
}
