// Run by npm before it packs: the package's LICENSE is the project's own, and
// kelvra-page.iife.js, the page library for pages without a bundler (a global `Kelvra`), is
// made from kelvra-page.js itself, its exports becoming the members of `Kelvra`.
import { copyFileSync, readFileSync, writeFileSync } from 'node:fs';

const here = (name) => new URL(name, import.meta.url);

export function iife(source) {
  if (/^\s*import\b/m.test(source)) throw new Error('kelvra-page.js imports a module: an IIFE cannot hold it');
  const names = [];
  const body = source.replace(/^export\s+((?:async\s+)?function\*?|class|const|let|var)\s+([A-Za-z_$][\w$]*)/gm,
    (_, kind, name) => { names.push(name); return `${kind} ${name}`; });
  if (/^export\b/m.test(body)) throw new Error('kelvra-page.js has an export form this build does not know');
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
