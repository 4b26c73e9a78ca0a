// Bundles a module script with everything it imports (the page's own modules
// and the npm packages pinned in third_party/) into one text: the page's
// inline script, and the document reader the page starts as a worker.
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

export function bundle(entry) {
  const result = esbuild.buildSync({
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
  });
  return result.outputFiles[0].text;
}
