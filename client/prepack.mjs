// Run by npm before it packs: the package's LICENSE is the project's own, and
// kelvra-page.iife.js, the page library for pages without a bundler (a global `Kelvra`), is
// made from kelvra-page.js itself, its exports becoming the members of `Kelvra`.
import { copyFileSync, readFileSync, writeFileSync } from 'node:fs';

const here = (name) => new URL(name, import.meta.url);

// A module's exported declarations as plain ones, and their names.
function unexport(source, what) {
  const names = [];
  const body = source.replace(/^export\s+((?:async\s+)?function\*?|class|const|let|var)\s+([A-Za-z_$][\w$]*)/gm,
    (_, kind, name) => { names.push(name); return `${kind} ${name}`; });
  if (/^export\b/m.test(body)) throw new Error(`${what} has an export form this build does not know`);
  return { body, names };
}

// read(name) gives the text of a module kelvra-page.js imports from beside it ('./x.js'),
// which goes in as a function of its own.
export function iife(source, read = (name) => readFileSync(here(name), 'utf8')) {
  source = source.replace(/^import\s*\{([^}]*)\}\s*from\s*'\.\/([\w.-]+\.js)';$/gm, (_, list, name) => {
    const inner = unexport(read(name), name);
    if (/^\s*import\b/m.test(inner.body)) throw new Error(`${name} imports a module: an IIFE cannot hold it`);
    const pairs = list.split(',').map((x) => x.trim()).filter(Boolean).map((x) => x.split(/\s+as\s+/));
    return `const { ${pairs.map(([a, b]) => (b ? `${a}: ${b}` : a)).join(', ')} } = (function () {\n${inner.body}\nreturn { ${inner.names.join(', ')} };\n})();`;
  });
  if (/^\s*import\b/m.test(source)) throw new Error('kelvra-page.js imports a module this build cannot inline');
  const { body, names } = unexport(source, 'kelvra-page.js');
  // A raw template would keep the \u escapes below as text.
  if (/String\.raw/.test(body)) throw new Error('kelvra-page.js uses String.raw: the ASCII escapes would change it');
  const script = `// Generated from kelvra-page.js by prepack.mjs: the same library as a global, Kelvra.\n` +
    `var Kelvra = (function () {\n'use strict';\n${body}\nreturn Object.freeze({ ${names.join(', ')} });\n})();\n`;
  // ASCII only, so that a page served without a charset still gets the Russian texts right.
  return script.replace(/[^\x00-\x7f]/g, (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`);
}

if (process.argv[1] && here('prepack.mjs').pathname === process.argv[1]) {
  writeFileSync(here('kelvra-page.iife.js'), iife(readFileSync(here('kelvra-page.js'), 'utf8')));
  copyFileSync(here('../LICENSE'), here('LICENSE'));
}
