// The page road's two costs, in Debian's Chromium and Firefox ESR with the reference extension
// and the page library (the driver answers each window as a user would):
// - signAll of 10 documents of 1 MiB against 10 single signatures' host-only time plus the
//   one window's time (from its showing to the click on Sign);
// - decrypt of 47 MiB from the page, its window's time taken out, against the host alone.
// Prints one line per browser and point with the ratio and its target. Settings from road.sh.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { documentBytes } from '../../client/test/documents.mjs';
import { bounded } from '../../tests/browser/extension-ids.mjs';
import { servePortal } from '../../examples/portal/serve.mjs';

const HERE = dirname(fileURLToPath(import.meta.url));
const REPO = resolve(HERE, '..', '..');
const require = createRequire(join(REPO, 'tests', 'browser', 'package.json'));
const MiB = 1048576;
const PIN = '1234';
const env = process.env;
const HOST = env.BENCH_HOST;
const SOFTCSP = env.BENCH_SOFTCSP;
const RUNS = Number(env.BENCH_RUNS ?? 3);
const PACK = Number(env.BENCH_PACK ?? 10);
const DECRYPT_MIB = Number(env.BENCH_DECRYPT_MIB ?? 47);
const BROWSERS = (env.BENCH_BROWSERS ?? 'chromium,firefox').split(',');
const STEP = 300000;
const AS_ROOT = process.getuid?.() === 0;
const onPath = (name) => (env.PATH ?? '').split(':').map((d) => join(d, name)).find((p) => existsSync(p));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const FLAGS = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'];

const work = mkdtempSync('/tmp/kroad-');
const home = join(work, 'home');
const tmp = join(work, 't');
mkdirSync(tmp, { recursive: true });
const userEnv = { ...env, HOME: home, TMPDIR: tmp };
delete userEnv.SOFTCSP_HOME;
const container = execFileSync(SOFTCSP, ['--home', join(home, '.softcsp'), 'create-container', 'bench', '--pin', PIN], { encoding: 'utf8' }).trim();

const ext = join(work, 'extension');
execFileSync('bash', [join(REPO, 'scripts', 'build-extension.sh'), '--dev', '--out', ext], { stdio: 'ignore' });
const ids = Object.fromEntries(readFileSync(join(ext, 'ids.env'), 'utf8').trim().split('\n').map((l) => l.split('=')));
const manifest = (allowed) => JSON.stringify({ name: 'ru.kelvra.host', description: 'Kelvra benchmark', path: HOST, type: 'stdio', ...allowed });
for (const [dir, allowed] of [[join(home, '.config', 'chromium', 'NativeMessagingHosts'), { allowed_origins: [`chrome-extension://${ids.CHROMIUM_ID}/`] }],
  [join(home, '.mozilla', 'native-messaging-hosts'), { allowed_extensions: [ids.FIREFOX_ID] }]]) {
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, 'ru.kelvra.host.json'), manifest(allowed));
}

const portal = await servePortal({ extra: {
  '/road.html': join(HERE, 'page', 'road.html'), '/road.js': join(HERE, 'page', 'road.js'), '/documents.mjs': join(REPO, 'client', 'test', 'documents.mjs'),
} });

// A browser with the extension: its page, and the extension's windows by name.
async function openChromium() {
  const { chromium } = require('playwright-core');
  const context = await chromium.launchPersistentContext(join(home, '.config', 'chromium'), {
    executablePath: env.KELVRA_CHROMIUM ?? onPath('chromium'), headless: true, env: userEnv, timeout: 60000,
    args: [...FLAGS, ...(AS_ROOT ? ['--no-sandbox'] : []), `--disable-extensions-except=${ext}/chromium`, `--load-extension=${ext}/chromium`],
    ignoreDefaultArgs: ['--disable-extensions'],
  });
  const seen = new Set();
  return {
    page: await context.newPage(),
    pages: async () => context.pages(),
    seen,
    fill: (p, sel, text) => p.fill(sel, text),
    close: () => context.close(),
  };
}

async function openFirefox() {
  const puppeteer = require('puppeteer-core');
  const browser = await puppeteer.launch({ browser: 'firefox', executablePath: env.KELVRA_FIREFOX ?? onPath('firefox-esr'), headless: true, env: userEnv, userDataDir: join(work, 'firefox-profile'), timeout: 60000, protocolTimeout: STEP });
  await browser.installExtension(`${ext}/firefox`);
  return { page: await browser.newPage(), pages: () => browser.pages(), seen: new Set(), fill: (p, sel, text) => p.type(sel, text), close: () => browser.close() };
}

async function windowOf(b, name) {
  const deadline = Date.now() + STEP;
  while (Date.now() < deadline) {
    for (const p of await b.pages()) {
      if (b.seen.has(p)) continue;
      const href = await bounded(p.evaluate(() => (document.readyState === 'complete' ? location.href : '')), 5000, 'probe').catch(() => '');
      if (href.includes(`/${name}.html`)) {
        b.seen.add(p);
        return p;
      }
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`no ${name} window`);
}

// Answers a PIN-like window: { shown, window } (ms: when it showed, from its showing to the
// click on Sign).
async function answer(b, name) {
  const w = await windowOf(b, name);
  const shown = performance.now();
  await b.fill(w, 'input[name="pin"]', PIN);
  await w.waitForSelector('body[data-armed]', { timeout: STEP });
  await w.click('[data-action="sign"]').catch((e) => {
    if (!w.isClosed()) throw e;
  });
  return { shown, window: performance.now() - shown };
}

// The page's call `fn` with its window answered: { ms (page), window, before, after } (ms;
// before the window showed and after the click, as the driver saw them).
async function withWindow(b, kind, fn, ...args) {
  const start = performance.now();
  const call = b.page.evaluate(([f, a]) => window.kelvraRoad[f](...a), [fn, args]);
  const [w, r] = await Promise.all([answer(b, kind), call]);
  const end = performance.now();
  return { ...r, window: w.window, before: w.shown - start, after: end - w.shown - w.window };
}
const split = (runs) => `before the window ${(median(runs.map((r) => r.before)) / 1000).toFixed(2)} s, after the click ${(median(runs.map((r) => r.after)) / 1000).toFixed(2)} s`;

function hostOnly(file, op, runs) {
  const out = execFileSync('python3', [join(HERE, 'hostonly.py'), HOST, file, op, container, PIN, String(runs), '0'], { encoding: 'utf8', env: userEnv, maxBuffer: 1 << 20 });
  return JSON.parse(out).host;
}

const lines = [];
for (const name of BROWSERS) {
  const b = await bounded(name === 'chromium' ? openChromium() : openFirefox(), 120000, `starting ${name}`);
  try {
    await b.page.goto(`${portal.url}road.html`);
    const deadline = Date.now() + 30000;
    while (!(await b.page.evaluate(() => window.kelvraRoad?.ready === true))) {
      if (Date.now() > deadline) throw new Error(`${name}: the benchmark page found no extension`);
      await new Promise((r) => setTimeout(r, 100));
    }
    const subject = b.page.evaluate(() => window.kelvraRoad.key());
    const consent = await windowOf(b, 'consent');
    await consent.click('[data-action="allow"]').catch(() => {});
    await subject;
    await b.page.evaluate(([n, s]) => window.kelvraRoad.prepare(n, s), [PACK, MiB]);

    // 10 single signatures by the host alone, each in its own process as a page's call is.
    const doc = join(work, 'doc-1');
    writeFileSync(doc, documentBytes(MiB, 100));
    const single = median(hostOnly(doc, 'sign', RUNS * PACK));
    const pack = [];
    for (let i = 0; i < RUNS; i++) pack.push(await bounded(withWindow(b, 'pack', 'signAll'), STEP, `${name} signAll`));
    const packMs = median(pack.map((p) => p.ms));
    const windowMs = median(pack.map((p) => p.window));
    const base = PACK * single * 1000 + windowMs;
    lines.push(`${name} | signAll ${PACK} x 1 MiB | page ${(packMs / 1000).toFixed(2)} s | ${PACK} x host-only sign ${(PACK * single).toFixed(2)} s + window ${(windowMs / 1000).toFixed(2)} s | ratio ${(packMs / base).toFixed(2)} (target 1.3) | ${split(pack)}`);

    const message = join(work, 'message');
    writeFileSync(message, Buffer.from(await bounded(b.page.evaluate((s) => window.kelvraRoad.encrypt(s), DECRYPT_MIB * MiB), STEP, `${name} encrypt`), 'base64'));
    const host = median(hostOnly(message, 'decrypt', RUNS));
    const runs = [];
    for (let i = 0; i < RUNS; i++) {
      const r = await bounded(withWindow(b, 'pin', 'decrypt'), STEP, `${name} decrypt`);
      if (!r.same) throw new Error(`${name}: the decrypted document differs`);
      runs.push(r);
    }
    const page = median(runs.map((r) => r.ms - r.window));
    lines.push(`${name} | decrypt ${DECRYPT_MIB} MiB | page ${(page / 1000).toFixed(2)} s (window taken out) | host-only ${host.toFixed(2)} s | ratio ${(page / 1000 / host).toFixed(2)} (target 2.5) | ${split(runs)}`);
  } finally {
    await bounded(b.close(), 30000, `closing ${name}`).catch(() => {});
  }
}
console.log(`runs: ${RUNS}; medians\n${lines.join('\n')}`);
await portal.close();
rmSync(work, { recursive: true, force: true });
