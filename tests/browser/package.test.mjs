// The packed page library as a classic script (kelvra-page.iife.js) in Debian's Chromium: one
// global, Kelvra, with what the module exports, working as the module does.
import { after, before, it } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const PACKAGE = process.env.KELVRA_CLIENT_PACKAGE;
const findOnPath = (names) => {
  for (const dir of (process.env.PATH ?? '').split(':')) for (const n of names) if (dir && existsSync(join(dir, n))) return join(dir, n);
  return null;
};
const CHROMIUM = process.env.KELVRA_CHROMIUM ?? findOnPath(['chromium', 'chromium-browser']);
const skip = !PACKAGE ? 'KELVRA_CLIENT_PACKAGE (the installed package) is not set' : !CHROMIUM ? 'no Chromium' : false;

let server;
let context;
let origin;
before(async () => {
  if (skip) return;
  const script = readFileSync(join(PACKAGE, 'kelvra-page.iife.js'));
  server = createServer((req, res) => {
    if (req.url === '/kelvra-page.iife.js') {
      res.writeHead(200, { 'content-type': 'text/javascript' }).end(script);
    } else {
      res.writeHead(200, { 'content-type': 'text/html' }).end('<!doctype html><script src="/kelvra-page.iife.js"></script>');
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  origin = `http://127.0.0.1:${server.address().port}`;
  const { chromium } = await import('playwright-core');
  context = await chromium.launchPersistentContext('', {
    executablePath: CHROMIUM,
    headless: true,
    args: ['--disable-gpu', '--no-first-run', '--disable-background-networking', ...(process.getuid?.() === 0 ? ['--no-sandbox'] : [])],
    timeout: 60000,
  });
});
after(async () => {
  await context?.close();
  server?.close();
});

it('defines Kelvra with the module\'s exports; connect without an extension is ERR_EXTENSION_UNAVAILABLE', { skip }, async () => {
  const esm = await import(pathToFileURL(join(PACKAGE, 'kelvra-page.js')).href);
  const page = context.pages()[0] ?? (await context.newPage());
  await page.goto(origin + '/');
  const seen = await page.evaluate(async () => {
    const out = { keys: Object.keys(window.Kelvra).sort(), words: window.Kelvra.describeError('ERR_TIMEOUT', 'ru') };
    try {
      await window.Kelvra.connect({ timeout: 500 });
      out.connected = true;
    } catch (e) {
      out.code = e.code;
      out.isKelvraError = e instanceof window.Kelvra.KelvraError;
    }
    return out;
  });
  assert.deepEqual(seen.keys, Object.keys(esm).sort());
  assert.equal(seen.words, esm.describeError('ERR_TIMEOUT', 'ru'));
  assert.equal(seen.connected, undefined);
  assert.equal(seen.code, 'ERR_EXTENSION_UNAVAILABLE');
  assert.equal(seen.isKelvraError, true);
});
