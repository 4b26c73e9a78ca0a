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

// pdf.js grows memory nothing outside it can see: it decodes a stream (any
// chain of filters, decryption included) into buffers it grows as it decodes
// (a DecodeStream's one buffer, the Brotli decoder's list of chunks), and it
// expands a font's maps (its CMaps' code ranges, its /W and /W2 ranges, the
// cmap table of its font program) into one entry per code. The reader must
// see both, so the bundle adds a call at each growth to a hook the reader
// sets: globalThis.pdfDecodeGrowth with the bytes a buffer grows by, and
// globalThis.pdfMapGrowth with the codes a range will expand to, before it
// is expanded. The patterns are the pinned release's own code; a release
// that no longer matches fails the build rather than reading unbounded.
const PDF_WORKER = /pdfjs-dist[\\/]build[\\/]pdf\.worker\.min\.mjs$/;
const decoded = (bytes) => `globalThis.pdfDecodeGrowth?.(${bytes});`;
const mapCall = (codes) => `globalThis.pdfMapGrowth?.(${codes})`;
const mapped = (codes) => `${mapCall(codes)};`;
const HOOKS = [
  {
    what: 'a stream buffer growing',
    pattern: /ensureBuffer\((\w+)\)\{const (\w+)=this\.buffer;if\(\1<=\2\.byteLength\)return \2;let (\w+)=this\.minBufferLength;for\(;\3<\1;\)\3\*=2;/g,
    hook: (code, _, buffer, size) => `${code}${decoded(`${size}-${buffer}.byteLength`)}`,
  },
  {
    what: 'a Brotli output chunk',
    pattern: /for\(;;\)\{let \w+=new Int8Array\(16384\);/g,
    hook: (code) => `${code}${decoded(16384)}`,
  },
  {
    what: 'a CMap code or CID range',
    pattern: /map(?:Cid|Bf)Range\((\w+),(\w+),\w+\)\{(?=if\(\2-\1>)/g,
    count: 2,
    hook: (code, low, high) => `${code}${mapped(`Math.max(0,${high}-${low}+1)`)}`,
  },
  {
    what: 'a CMap range given as an array',
    pattern: /mapBfRangeToArray\((\w+),(\w+),(\w+)\)\{(?=if\(\2-\1>)/g,
    hook: (code, low, high, array) => `${code}${mapped(`Math.max(0,Math.min(${high}-${low}+1,${array}.length))`)}`,
  },
  {
    what: 'a CMap code',
    pattern: /mapOne\((\w+),(\w+)\)\{(?=this\._map\[\1\]=\2\})/g,
    hook: (code) => `${code}${mapped(1)}`,
  },
  {
    what: 'a /W or /W2 range',
    pattern: /for\(let (\w+)=([A-Za-z_$][\w$]*);\1<=(\w+);\1\+\+\)\w+\[\1\]=\w+/g,
    count: 2,
    hook: (code, _, low, high) => `${mapped(`Math.max(0,${high}-${low}+1)`)}${code}`,
  },
  {
    what: "a font program's cmap table",
    pattern: /function readCmapTable\(.*?\.sort\(\(\w+,\w+\)=>\w+\.charCode-\w+\.charCode\)/gs,
    hook: (code) => {
      const pushes = code.match(/\w+\.push\(\{charCode:/g)?.length ?? 0;
      if (pushes !== 6) throw new Error(`expected six cmap entries made in readCmapTable, found ${pushes}`);
      return code.replace(/(\w+)\.push\(\{charCode:/g, (_, list) => `(${mapCall(1)},${list}).push({charCode:`);
    },
  },
];

const growthHooks = {
  name: 'pdf-growth-hooks',
  setup(build) {
    build.onLoad({ filter: PDF_WORKER }, async ({ path }) => {
      let source = await readFile(path, 'utf8');
      for (const { what, pattern, count = 1, hook } of HOOKS) {
        const found = source.match(pattern)?.length ?? 0;
        if (found !== count) throw new Error(`${path}: expected ${count} of ${what} to hook, found ${found}`);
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
    plugins: [growthHooks],
  });
  return result.outputFiles[0].text;
}
