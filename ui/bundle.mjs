// A small bundler for the page's own ES modules, so the page stays one inline
// module script under a hash-only Content-Security-Policy. It understands just
// the forms the page uses and refuses anything else rather than guess:
//   import { a, b as c } from './x.js';
//   export function f / export async function f / export const|let|class x
// Each module becomes a function scope evaluated once, in dependency order;
// an import becomes a destructuring of the imported module's exports.
import { readFileSync } from 'node:fs';
import { dirname, relative, resolve } from 'node:path';

const IMPORT = /^import\s*\{([^}]*)\}\s*from\s*'(\.{1,2}\/[^']+)';?[ \t]*$/gm;
const EXPORT = /^export\s+(?:async\s+)?(?:function\*?|const|let|class)\s+([A-Za-z_$][\w$]*)/gm;

function parse(file) {
  const source = readFileSync(file, 'utf8');
  const imports = [];
  let body = source.replace(IMPORT, (_, names, specifier) => {
    const bindings = names.split(',').map((n) => n.trim()).filter(Boolean).map((n) => {
      const m = /^([A-Za-z_$][\w$]*)(?:\s+as\s+([A-Za-z_$][\w$]*))?$/.exec(n);
      if (!m) throw new Error(`${file}: cannot bundle import binding "${n}"`);
      return m[2] ? `${m[1]}: ${m[2]}` : m[1];
    });
    const target = resolve(dirname(file), specifier);
    imports.push(target);
    return `\u0000${target}\u0000{ ${bindings.join(', ')} }`;
  });
  const exports = [];
  body = body.replace(EXPORT, (all, name) => {
    exports.push(name);
    return all.replace(/^export\s+/, '');
  });
  const stray = /^\s*(import|export)\b.*$/m.exec(body);
  if (stray) throw new Error(`${file}: cannot bundle "${stray[0].trim()}"`);
  return { body, imports, exports };
}

export function bundle(entry) {
  const modules = new Map(); // absolute path -> { id, body, exports }
  const visiting = new Set();
  const visit = (file) => {
    if (modules.has(file)) return;
    if (visiting.has(file)) throw new Error(`import cycle through ${file}`);
    visiting.add(file);
    const parsed = parse(file);
    parsed.imports.forEach(visit);
    visiting.delete(file);
    modules.set(file, { id: `__module${modules.size}`, ...parsed });
  };
  const root = resolve(entry);
  visit(root);

  const base = dirname(root);
  const parts = [];
  for (const [file, m] of modules) {
    const body = m.body.replace(/\u0000([^\u0000]+)\u0000(\{[^}]*\})/g,
      (_, target, bindings) => `const ${bindings} = ${modules.get(target).id};`);
    const name = relative(base, file);
    if (file === root) {
      parts.push(`// ${name}\n{\n${body}}\n`);
    } else {
      parts.push(`// ${name}\nconst ${m.id} = (() => {\n${body}\nreturn { ${m.exports.join(', ')} };\n})();\n`);
    }
  }
  return parts.join('\n');
}
