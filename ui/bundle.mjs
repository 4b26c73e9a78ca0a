// Bundles the page's module script with everything it imports (the page's own
// modules and the npm packages pinned in third_party/) into one text, so the
// page stays one inline script under a hash-only Content-Security-Policy.
// A dynamic import() stays in the same text and runs only when first reached,
// so the document readers' module code does not run at start-up.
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
