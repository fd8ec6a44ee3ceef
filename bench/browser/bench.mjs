// Drives the benchmark page in Debian's Chromium (playwright-core) and Firefox ESR
// (puppeteer-core), the same drivers as the end-to-end tests, and prints per point the page
// time, the host-only time of the host under test and of the reference host, the floor
// (openssl dgst of the same bytes), min and median of the runs, and page / reference host-only.
// Settings come from run.sh through the environment.
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { documentBytes } from '../../client/test/documents.mjs';
import { CHROME_ID, EXTENSION, GECKO_ID, bounded } from '../../tests/browser/extension-ids.mjs';

const HERE = dirname(fileURLToPath(import.meta.url));
const REPO = resolve(HERE, '..', '..');
const require = createRequire(join(REPO, 'tests', 'browser', 'package.json'));
const MiB = 1048576;
const PIN = '1234';

const env = process.env;
const PAGE_HOST = env.BENCH_PAGE_HOST;           // the host the browsers start
const HOST = env.BENCH_HOST;                     // host under test, host-only
const REF_HOST = env.BENCH_REF_HOST;             // reference host, host-only
const SOFTCSP = env.BENCH_SOFTCSP;
const CLIENT = env.BENCH_CLIENT;                 // the client file the page uses
const RUNS = Number(env.BENCH_RUNS ?? 3);
const SIZES = (env.BENCH_SIZES ?? '1,10,47').split(',').map(Number);
const OPERATIONS = (env.BENCH_OPERATIONS ?? 'sign,attached-sign,hash').split(',');
const TRANSPORTS = ['port', 'one-shot'];
const BROWSERS = (env.BENCH_BROWSERS ?? 'chromium,firefox').split(',');
const STEP_TIMEOUT = Number(env.BENCH_STEP_TIMEOUT ?? 300000);
const PROBE = env.BENCH_PROBE === '1';

const AS_ROOT = process.getuid?.() === 0;
const onPath = (name) => (env.PATH ?? '').split(':').map((d) => join(d, name)).find((p) => existsSync(p));
const CHROMIUM = env.KELVRA_CHROMIUM ?? onPath('chromium');
const FIREFOX = env.KELVRA_FIREFOX ?? onPath('firefox-esr');

const min = (xs) => Math.min(...xs);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Short paths: Chromium puts a socket under TMPDIR, and socket paths are short.
const work = mkdtempSync('/tmp/kbench-');
const home = join(work, 'home');
// TMPDIR is also where every host keeps its session files. By default that is under /tmp, the
// root file system on Debian 12; BENCH_STORE=runtime puts it on a private tmpfs, where a
// desktop session's XDG_RUNTIME_DIR puts it for a browser that sets no TMPDIR.
const STORE = env.BENCH_STORE ?? 'tmp';
if (!['tmp', 'runtime'].includes(STORE)) throw new Error(`BENCH_STORE: tmp or runtime, not ${STORE}`);
const tmp = STORE === 'runtime' ? mkdtempSync('/dev/shm/kbench-') : join(work, 't');
mkdirSync(tmp, { recursive: true });
const userEnv = { ...env, HOME: home, TMPDIR: tmp };
delete userEnv.SOFTCSP_HOME;
const container = execFileSync(SOFTCSP, ['--home', join(home, '.softcsp'), 'create-container', 'bench', '--pin', PIN], { encoding: 'utf8' }).trim();

// Native-messaging manifests for both browsers, naming the page's host; the stand-ins of the
// client's tests for the probe of failure texts.
const manifest = (name, path, allowed) => JSON.stringify({ name, description: 'Kelvra benchmark', path, type: 'stdio', ...allowed });
for (const [dir, allowed] of [[join(home, '.config', 'chromium', 'NativeMessagingHosts'), { allowed_origins: [`chrome-extension://${CHROME_ID}/`] }],
  [join(home, '.mozilla', 'native-messaging-hosts'), { allowed_extensions: [GECKO_ID] }]]) {
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, 'ru.kelvra.host.json'), manifest('ru.kelvra.host', PAGE_HOST, allowed));
  for (const stand of ['exit', 'oversize'])
    writeFileSync(join(dir, `ru.kelvra.test_${stand}.json`), manifest(`ru.kelvra.test_${stand}`, join(REPO, 'client', 'test', 'hosts', `${stand}-host.py`), allowed));
  writeFileSync(join(dir, 'ru.kelvra.test_denied.json'), manifest('ru.kelvra.test_denied', PAGE_HOST,
    allowed.allowed_origins ? { allowed_origins: ['chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/'] } : { allowed_extensions: ['someone-else@kelvra.ru'] }));
}

function extensionDir(browser) {
  const dir = join(work, `extension-${browser}`);
  mkdirSync(dir, { recursive: true });
  for (const f of ['bench.html', 'bench.js', 'background.js']) copyFileSync(join(HERE, 'page', f), join(dir, f));
  const m = JSON.parse(readFileSync(join(EXTENSION, `manifest.${browser}.json`), 'utf8'));
  m.name = 'Kelvra browser benchmark';
  writeFileSync(join(dir, 'manifest.json'), JSON.stringify(m));
  copyFileSync(CLIENT, join(dir, 'kelvra-client.js'));
  copyFileSync(join(REPO, 'client', 'test', 'documents.mjs'), join(dir, 'documents.mjs'));
  return dir;
}

const FLAGS = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'];

async function openChromium() {
  const { chromium } = require('playwright-core');
  const ext = extensionDir('chromium');
  const context = await chromium.launchPersistentContext(join(home, '.config', 'chromium'), {
    executablePath: CHROMIUM, headless: true, env: userEnv, timeout: 60000,
    args: [...FLAGS, ...(AS_ROOT ? ['--no-sandbox'] : []), `--disable-extensions-except=${ext}`, `--load-extension=${ext}`],
    ignoreDefaultArgs: ['--disable-extensions'],
  });
  const page = context.pages()[0] ?? (await context.newPage());
  await page.goto(`chrome-extension://${CHROME_ID}/bench.html`, { timeout: 30000 });
  await page.waitForFunction(() => window.kelvraBench?.ready === true, null, { timeout: 30000 });
  return {
    call: (name, ...args) => page.evaluate(([n, a]) => window.kelvraBench[n](...a), [name, args]),
    close: () => context.close(),
  };
}

async function openFirefox() {
  const puppeteer = require('puppeteer-core');
  const ext = extensionDir('firefox');
  const browser = await puppeteer.launch({
    browser: 'firefox', executablePath: FIREFOX, headless: true, env: userEnv,
    userDataDir: join(work, 'firefox-profile'), timeout: 60000, protocolTimeout: STEP_TIMEOUT,
  });
  await browser.installExtension(ext);
  const deadline = Date.now() + 30000;
  while (Date.now() < deadline) {
    for (const page of await browser.pages()) {
      const ready = await bounded(page.evaluate(() => location.protocol === 'moz-extension:' && window.kelvraBench?.ready === true), 5000, 'probe').catch(() => false);
      if (ready) return { call: (name, ...args) => page.evaluate((n, a) => window.kelvraBench[n](...a), name, args), close: () => browser.close() };
    }
    await new Promise((r) => setTimeout(r, 250));
  }
  await browser.close();
  throw new Error('the benchmark page of the add-on did not open');
}

// Host-only and floor per operation and size, measured beside each browser's page runs of
// that size, so that the ratios compare times taken under the same load.
const hostOnly = {};
function measureHost(name, size) {
  const file = join(work, `doc-${size}`);
  if (!existsSync(file)) writeFileSync(file, documentBytes(size * MiB, size));
  let floorRuns = RUNS;
  for (const op of OPERATIONS)
    for (const [label, host] of [['host', HOST], ['ref', REF_HOST]]) {
      const out = execFileSync('python3', [join(HERE, 'hostonly.py'), host, file, op, container, PIN, String(RUNS), String(floorRuns)], { encoding: 'utf8', env: userEnv, maxBuffer: 1 << 20 });
      const r = JSON.parse(out);
      hostOnly[`${name} ${label} ${op} ${size}`] = r.host;
      if (floorRuns) hostOnly[`${name} floor ${size}`] = r.floor;
      floorRuns = 0;
    }
}

const OPENERS = { chromium: openChromium, firefox: openFirefox };
const page = {};  // `${browser} ${op} ${transport} ${size}` -> [ms]

for (const name of BROWSERS) {
  const browser = await bounded(OPENERS[name](), 120000, `starting ${name}`);
  try {
    if (PROBE) {
      for (const [host, data] of [['no.such.host'], ['ru.kelvra.test_exit'], ['ru.kelvra.test_denied'], ['ru.kelvra.test_oversize', String(MiB + 1)]])
        for (const transport of TRANSPORTS) {
          const r = await bounded(browser.call('run', 'ping', { transport, host, data, size: 0 }), 60000, 'probe');
          console.log(`probe ${name} ${transport} ${host}: ${r.ok ? 'ok' : `${r.code}: ${r.error}`}`);
        }
    }
    for (const size of SIZES) {
      measureHost(name, size);
      await browser.call('prepare', size * MiB, size);
      for (const op of OPERATIONS)
        for (const transport of TRANSPORTS)
          for (let i = 0; i < RUNS; i++) {
            const r = await bounded(browser.call('run', op, { transport, size: size * MiB, container, pin: PIN }), STEP_TIMEOUT, `${name} ${op} ${size} MiB`);
            if (!r.ok) throw new Error(`${name} ${op} ${transport} ${size} MiB: ${r.error}`);
            (page[`${name} ${op} ${transport} ${size}`] ??= []).push(r.ms / 1000);
            console.error(`${name} ${transport} ${op} ${size} MiB: ${(r.ms / 1000).toFixed(2)} s`);
          }
    }
  } finally {
    await bounded(browser.close(), 30000, `closing ${name}`).catch(() => {});
  }
}


const f = (x) => x.toFixed(2);
const lines = [];
lines.push(`session store: ${tmp} (${STORE === 'runtime' ? 'tmpfs, as XDG_RUNTIME_DIR' : 'under /tmp'})`);
lines.push(`runs: ${RUNS}; times in seconds, min/median; host-only and floor measured beside each browser's runs; ratio = page median / reference host-only median`);
lines.push(['browser', 'transport', 'operation', 'MiB', 'page', 'host-only', 'ref host-only', 'floor', 'ratio'].join(' | '));
let worst = 0;
for (const name of BROWSERS)
  for (const transport of TRANSPORTS)
    for (const op of OPERATIONS)
      for (const size of SIZES) {
        const p = page[`${name} ${op} ${transport} ${size}`];
        const h = hostOnly[`${name} host ${op} ${size}`];
        const r = hostOnly[`${name} ref ${op} ${size}`];
        const fl = hostOnly[`${name} floor ${size}`];
        const ratio = median(p) / median(r);
        worst = Math.max(worst, ratio);
        lines.push([name, transport, op, size, `${f(min(p))}/${f(median(p))}`, `${f(min(h))}/${f(median(h))}`, `${f(min(r))}/${f(median(r))}`,
          `${f(min(fl))}/${f(median(fl))}`, `${f(ratio)}${ratio > 4 ? ' (above 4.0)' : ''}`].join(' | '));
      }
lines.push(`worst page / reference host-only: ${f(worst)} (target 4.0)`);
const big = Math.max(...SIZES);
if (BROWSERS.includes('firefox') && OPERATIONS.includes('sign')) {
  const ratio = median(page[`firefox sign one-shot ${big}`]) / median(page[`firefox sign port ${big}`]);
  lines.push(`firefox ${big} MiB sign, one-shot / port: ${f(ratio)} (target 1.3)`);
}
if (OPERATIONS.includes('attached-sign')) {
  for (const name of BROWSERS)
    for (const label of ['host', 'ref'])
      lines.push(`${label === 'host' ? 'host under test' : 'reference host'} (beside ${name}): host-only attached-sign ${big} MiB / floor: ` +
        `${f(median(hostOnly[`${name} ${label} attached-sign ${big}`]) / median(hostOnly[`${name} floor ${big}`]))} (target 1.5)`);
}
console.log(lines.join('\n'));
rmSync(work, { recursive: true, force: true });
if (STORE === 'runtime') rmSync(tmp, { recursive: true, force: true });
