// The page build's small bundler: what it joins, and what it refuses.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { bundle } from '../../ui/bundle.mjs';

const projects = [];
process.on('exit', () => { for (const d of projects) rmSync(d, { recursive: true, force: true }); });

function project(files) {
  const dir = mkdtempSync(join(tmpdir(), 'halvix-bundle-'));
  projects.push(dir);
  for (const [name, text] of Object.entries(files)) writeFileSync(join(dir, name), text);
  return (name) => join(dir, name);
}

// Runs a bundle as the page would (one script), collecting what it logs.
function run(code) {
  const out = [];
  new Function('log', code)((v) => out.push(v));
  return out;
}

test('modules run once, in dependency order, with renamed imports', () => {
  const at = project({
    'main.js': "import { twice as double } from './b.js';\nimport { base } from './a.js';\nlog(double(base));\n",
    'b.js': "import { base } from './a.js';\nexport function twice(x) { return 2 * x + base; }\nlog('b');\n",
    'a.js': "export const base = 10;\nexport async function unused() {}\nlet hidden = 1;\nlog('a');\n",
  });
  assert.deepEqual(run(bundle(at('main.js'))), ['a', 'b', 30]);
});

test('module scopes stay apart', () => {
  const at = project({
    'main.js': "import { get } from './a.js';\nconst value = 'main';\nlog(get() + value);\n",
    'a.js': "const value = 'a-';\nexport function get() { return value; }\n",
  });
  assert.deepEqual(run(bundle(at('main.js'))), ['a-main']);
});

test('forms it does not understand, and cycles, stop the build', () => {
  const cases = [
    { name: 'default export', files: { 'main.js': 'export default 1;\n' }, error: /cannot bundle/ },
    { name: 'namespace import', files: { 'main.js': "import * as a from './a.js';\n", 'a.js': '' }, error: /cannot bundle/ },
    { name: 'export list', files: { 'main.js': 'const a = 1;\nexport { a };\n' }, error: /cannot bundle/ },
    { name: 'cycle', files: { 'main.js': "import { b } from './b.js';\n", 'b.js': "import { m } from './main.js';\nexport const b = 1;\n" }, error: /import cycle/ },
  ];
  for (const c of cases) assert.throws(() => bundle(project(c.files)('main.js')), c.error, c.name);
});
