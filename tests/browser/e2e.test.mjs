// End to end in Debian's Chromium (playwright-core) and Firefox ESR (puppeteer-core over
// WebDriver BiDi): a test extension drives the installed soft-CSP host through the client
// library, over a port and over one-shot messages; the signatures are checked with openssl.
// Per-step times are printed and a screenshot of the test page is kept per browser.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { BUILD, FAKE_HOSTS, REPO, documentBytes, opensslVerify, sameBytes, tempDir } from '../../client/test/support.mjs';
import { CHROME_ID, EXTENSION, GECKO_ID, bounded } from './extension-ids.mjs';

const MiB = 1048576;
const STEP_TIMEOUT = Number(process.env.KELVRA_BROWSER_STEP_TIMEOUT ?? 180000);
const ARTIFACTS = process.env.KELVRA_BROWSER_ARTIFACTS ?? join(BUILD, 'browser-artifacts');
const AS_ROOT = process.getuid?.() === 0;
const PIN = '1234';

const findOnPath = (names) => {
  for (const dir of (process.env.PATH ?? '').split(':')) for (const n of names) if (dir && existsSync(join(dir, n))) return join(dir, n);
  return null;
};
const CHROMIUM = process.env.KELVRA_CHROMIUM ?? findOnPath(['chromium', 'chromium-browser']);
const FIREFOX = process.env.KELVRA_FIREFOX ?? findOnPath(['firefox-esr', 'firefox']);

// A temporary HOME with the soft-CSP host installed by the per-user installer for the test
// extension's ids, a key container in the soft CSP's default home ($HOME/.softcsp), and a
// stand-in host that answers with frames of a chosen size.
// The environment of the browsers and of what the test runs as the user: the temporary
// HOME, its own TMPDIR for session files, and the soft CSP's default key store.
function userEnv(home, tmp) {
  const e = { ...process.env, HOME: home };
  delete e.SOFTCSP_HOME;
  delete e.KELVRA_BUILD_DIR;
  if (tmp) e.TMPDIR = tmp;
  return e;
}

function prepareHome(work) {
  const home = join(work, 'home');
  mkdirSync(home, { recursive: true });
  const installBuild = process.env.KELVRA_BROWSER_INSTALL_BUILD ?? join(BUILD, 'browser-user-install');
  const started = Date.now();
  execFileSync('bash', [join(REPO, 'scripts', 'install-user.sh'), '--softcsp', '--chrome-id', CHROME_ID, '--firefox-id', GECKO_ID,
    '--build-dir', installBuild], { env: userEnv(home), stdio: ['ignore', 'inherit', 'inherit'], timeout: 1200000 });
  console.log(`install-user.sh --softcsp: ${((Date.now() - started) / 1000).toFixed(1)} s`);

  const chromiumDir = join(home, '.config', 'chromium', 'NativeMessagingHosts');
  const firefoxDir = join(home, '.mozilla', 'native-messaging-hosts');
  const installed = {
    chromium: JSON.parse(readFileSync(join(chromiumDir, 'ru.kelvra.host.json'), 'utf8')),
    firefox: JSON.parse(readFileSync(join(firefoxDir, 'ru.kelvra.host.json'), 'utf8')),
  };
  for (const m of Object.values(installed)) assert.ok(m.path.startsWith(home + '/'), `the manifest names the installed host: ${m.path}`);
  assert.deepEqual(installed.chromium.allowed_origins, [`chrome-extension://${CHROME_ID}/`]);
  assert.deepEqual(installed.firefox.allowed_extensions, [GECKO_ID]);

  // Stand-ins: one that answers with frames of a chosen size, one that exits at once, and the
  // real host installed for another extension only.
  for (const [name, path, chromium, firefox] of [
    ['ru.kelvra.test_oversize', join(FAKE_HOSTS, 'oversize-host.py'), installed.chromium.allowed_origins, installed.firefox.allowed_extensions],
    ['ru.kelvra.test_exit', join(FAKE_HOSTS, 'exit-host.py'), installed.chromium.allowed_origins, installed.firefox.allowed_extensions],
    ['ru.kelvra.test_other', installed.chromium.path, ['chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/'], ['other@kelvra.ru']],
  ]) {
    const standIn = { name, description: 'stand-in host', path, type: 'stdio' };
    writeFileSync(join(chromiumDir, `${name}.json`), JSON.stringify({ ...standIn, allowed_origins: chromium }));
    writeFileSync(join(firefoxDir, `${name}.json`), JSON.stringify({ ...standIn, allowed_extensions: firefox }));
  }

  const tool = join(home, '.local', 'bin', 'softcsp');
  const unique = execFileSync(tool, ['create-container', 'alice', '--pin', PIN], { encoding: 'utf8', env: userEnv(home) }).trim();
  const tmp = join(work, 'tmp');
  mkdirSync(tmp);
  // The diagnostics tool of the installation should find nothing wrong with it.
  const check = spawnSync(join(home, '.local', 'lib', 'kelvra', 'kelvra-check'), [], { encoding: 'utf8', env: { ...userEnv(home, tmp), LANG: 'C.UTF-8', LC_ALL: 'C.UTF-8' }, timeout: 60000 });
  console.log(`kelvra-check (exit ${check.status}):\n${check.stdout}${check.stderr}`);
  assert.equal(check.status, 0, 'kelvra-check reports a problem with the fresh installation');
  return { home, unique, tmp, hostPath: installed.chromium.path };
}

function extensionDir(work, browser) {
  const dir = join(work, `extension-${browser}`);
  mkdirSync(dir, { recursive: true });
  for (const f of ['test.html', 'test.js', 'test.css', 'background.js']) copyFileSync(join(EXTENSION, f), join(dir, f));
  copyFileSync(join(EXTENSION, `manifest.${browser}.json`), join(dir, 'manifest.json'));
  copyFileSync(join(REPO, 'client', 'kelvra-client.js'), join(dir, 'kelvra-client.js'));
  copyFileSync(join(REPO, 'client', 'test', 'documents.mjs'), join(dir, 'documents.mjs'));
  return dir;
}

const BROWSER_FLAGS = [
  '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync',
];

async function openChromium(work, env) {
  const { chromium } = await import('playwright-core');
  const ext = extensionDir(work, 'chromium');
  const context = await chromium.launchPersistentContext(join(env.home, '.config', 'chromium'), {
    executablePath: CHROMIUM,
    headless: true,
    args: [...BROWSER_FLAGS, ...(AS_ROOT ? ['--no-sandbox'] : []), `--disable-extensions-except=${ext}`, `--load-extension=${ext}`],
    ignoreDefaultArgs: ['--disable-extensions'],
    env: userEnv(env.home, env.tmp),
    timeout: 60000,
    viewport: { width: 1100, height: 800 },
  });
  const page = context.pages()[0] ?? (await context.newPage());
  await page.goto(`chrome-extension://${CHROME_ID}/test.html`, { timeout: 30000 });
  await page.waitForFunction(() => window.kelvraTest?.ready === true, null, { timeout: 30000 });
  return {
    run: (step, params) => page.evaluate(([s, p]) => window.kelvraTest.run(s, p), [step, params]),
    screenshot: (path) => page.screenshot({ path, fullPage: true }),
    close: () => context.close(),
  };
}

async function findExtensionPage(browser, ms) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    for (const page of await browser.pages()) {
      const ready = await bounded(page.evaluate(() => location.protocol === 'moz-extension:' && window.kelvraTest?.ready === true), 5000, 'probe')
        .catch(() => false);
      if (ready) return page;
    }
    await new Promise((r) => setTimeout(r, 250));
  }
  throw new Error(`the test page of the add-on did not open within ${ms / 1000} s`);
}

async function openFirefox(work, env) {
  const puppeteer = (await import('puppeteer-core')).default;
  const ext = extensionDir(work, 'firefox');
  const browser = await puppeteer.launch({
    browser: 'firefox',
    executablePath: FIREFOX,
    headless: true,
    env: userEnv(env.home, env.tmp),
    userDataDir: join(work, 'firefox-profile'),
    timeout: 60000,
    protocolTimeout: STEP_TIMEOUT,
    defaultViewport: { width: 1100, height: 800 },
  });
  try {
    await browser.installExtension(ext);
    // The add-on opens its page itself; the driver may still report that tab as about:blank,
    // so the page is recognised from inside.
    const page = await findExtensionPage(browser, 30000);
    return {
      run: (step, params) => page.evaluate((s, p) => window.kelvraTest.run(s, p), step, params),
      screenshot: (path) => page.screenshot({ path, fullPage: true }),
      close: () => browser.close(),
    };
  } catch (e) {
    await browser.close();
    throw e;
  }
}

const times = [];
let work;
let env;

before(() => {
  work = tempDir('kelvra-browsers-');
  env = prepareHome(work);
  mkdirSync(ARTIFACTS, { recursive: true });
});

after(() => {
  if (work) rmSync(work, { recursive: true, force: true });
});

const WANTED = (process.env.KELVRA_BROWSERS ?? 'chromium,firefox').split(',');

for (const [name, executable, open] of [['chromium', CHROMIUM, openChromium], ['firefox', FIREFOX, openFirefox]]) {
  if (!WANTED.includes(name)) continue;
  describe(`${name} (${executable ?? 'not found'})`, { skip: executable ? false : `${name} is not installed` }, () => {
    let browser;
    const docs = {};
    const doc = (size, seed) => (docs[`${size}/${seed}`] ??= documentBytes(size, seed));

    const step = async (label, stepName, params) => {
      const start = Date.now();
      const result = await bounded(browser.run(stepName, { label, ...params }), STEP_TIMEOUT, `${name}: ${label}`);
      const wall = Date.now() - start;
      // A step meant to fail (refusal) is marked as such, not as a failure.
      const ok = result.ok !== Boolean(params.refusal);
      times.push({ browser: name, label, transport: params.transport ?? 'port', ms: result.ms, wall, ok });
      console.log(`${name.padEnd(8)} ${(params.transport ?? 'port').padEnd(8)} ${label.padEnd(46)} ${(result.ms / 1000).toFixed(2).padStart(7)} s  ${ok ? 'ok' : 'FAILED'}${result.error ? ' ' + result.error : ''}`);
      return result;
    };

    before(async () => {
      browser = await bounded(open(work, env), 120000, `starting ${name}`);
    });

    after(async () => {
      if (browser) {
        await bounded(browser.screenshot(join(ARTIFACTS, `${name}.png`)), 30000, `${name}: screenshot`).catch((e) => console.log(e.message));
        await bounded(browser.close(), 30000, `${name}: close`).catch((e) => console.log(e.message));
      }
    });

    for (const transport of ['port', 'one-shot']) {
      it(`lists containers (${transport})`, async () => {
        const r = await step('list containers', 'containers', { transport });
        assert.ok(r.ok, r.error);
        assert.deepEqual(r.names, [env.unique]);
      });

      it(`signs a 3 MiB document and verifies it (${transport})`, async () => {
        const size = 3 * MiB;
        const key = `sign-${transport}`;
        const r = await step('sign 3 MiB (detached)', 'sign', { transport, container: env.unique, pin: PIN, size, seed: 1, key });
        assert.ok(r.ok, r.error);
        // One-shot too: in chunks, over a port opened for the request.
        assert.ok(r.chunksSent >= 4, `the request went in ${r.chunksSent} chunk(s)`);
        const check = opensslVerify(Buffer.from(r.signature, 'base64'), doc(size, 1));
        assert.ok(check.ok, `openssl cms -verify: ${check.output}`);
        const v = await step('verify the detached signature', 'verify-sign', { transport, size, seed: 1, key });
        assert.ok(v.ok, v.error);
        assert.deepEqual(v.valid, [true]);
      });

      it(`makes an attached signature above 1 MiB, fetched in pieces, and verifies it (${transport})`, async () => {
        const size = 1536 * 1024;
        const key = `attached-${transport}`;
        const r = await step('attached sign 1.5 MiB (reply in pieces)', 'attached-sign', { transport, container: env.unique, pin: PIN, size, seed: 2, key });
        assert.ok(r.ok, r.error);
        assert.ok(r.length > MiB);
        assert.ok(r.piecesReceived >= 3, `${r.piecesReceived} piece(s)`);
        const check = opensslVerify(Buffer.from(r.signature, 'base64'));
        assert.ok(check.ok, `openssl cms -verify: ${check.output}`);
        assert.ok(sameBytes(check.content, doc(size, 2)), 'the signed content is the document');
        const v = await step('verify the attached signature', 'verify-attached-sign', { transport, key });
        assert.ok(v.ok, v.error);
        assert.deepEqual(v.valid, [true]);
      });

      it(`takes a host message of 1 MiB and refuses one above (${transport})`, async () => {
        const r = await step('1 MiB and 1 MiB + 1 byte from a stand-in host', 'refusal', { transport, host: 'ru.kelvra.test_oversize', timeout: 30000 });
        assert.ok(r.ok, r.error);
        assert.equal(r.limitDelivered, MiB - '{"success":true,"data":""}'.length, 'a message of exactly 1 MiB arrives');
        assert.equal(r.refused, true, 'the browser delivered a message above 1 MiB');
        console.log(`${name.padEnd(8)} ${transport.padEnd(8)} the browser said: ${r.message}`);
      });

      it(`a host that is missing, crashes or is not allowed for the extension is unavailable (${transport})`, async () => {
        for (const host of ['ru.kelvra.not_installed', 'ru.kelvra.test_exit', 'ru.kelvra.test_other']) {
          const r = await step(`ping ${host}`, 'ping', { transport, host, character: 'x', count: 1, timeout: 30000, refusal: true });
          assert.equal(r.ok, false);
          assert.equal(r.code, 'ERR_HOST_UNAVAILABLE', `${host}: ${r.error}`);
        }
      });
    }

    for (const transport of ['port', 'one-shot']) {
      it(`a ping of 600,000 quotation marks comes back whole (${transport})`, async () => {
        const r = await step('ping of 600,000 " characters', 'ping', { transport, character: '"', count: 600000, timeout: 60000 });
        assert.ok(r.ok, r.error);
        assert.equal(r.same, true);
      });
    }

    it('sends a 47 MiB request whole (one-shot, port) and in chunks (port): the same digest, the times printed', async () => {
      const whole = await step('hash 47 MiB, one message (one-shot)', 'hash', { transport: 'one-shot', size: 47 * MiB, seed: 4, chunkSize: 64 * MiB });
      const wholePort = await step('hash 47 MiB, one message (port)', 'hash', { transport: 'port', size: 47 * MiB, seed: 4, chunkSize: 64 * MiB });
      const chunked = await step('hash 47 MiB, 1 MiB chunks (port)', 'hash', { transport: 'port', size: 47 * MiB, seed: 4 });
      for (const r of [whole, wholePort, chunked]) assert.ok(r.ok, r.error);
      assert.equal(whole.digest, chunked.digest);
      assert.equal(wholePort.digest, chunked.digest);
      assert.equal(whole.chunksSent + wholePort.chunksSent, 0);
      assert.equal(chunked.chunksSent, Math.ceil((4 * Math.ceil((47 * MiB) / 3)) / MiB));
    });

    it('makes a 47 MiB attached signature over one-shot: the request and the pieces over a port of its own', async () => {
      const size = 47 * MiB;
      const r = await step('attached sign 47 MiB (one-shot)', 'attached-sign', { transport: 'one-shot', container: env.unique, pin: PIN, size, seed: 3, key: 'big', give: false });
      assert.ok(r.ok, r.error);
      assert.ok(r.length > size);
      const fetching = r.ms - r.firstPieceMs;
      assert.ok(r.chunksSent > 1, `the request went in ${r.chunksSent} chunk(s)`);
      console.log(`${name.padEnd(8)} one-shot 47 MiB attached signature (${(r.length / MiB).toFixed(1)} MiB, ${r.piecesReceived} pieces): ` +
        `signing and piece 0 ${(r.firstPieceMs / 1000).toFixed(2)} s, the other ${r.piecesReceived - 1} pieces ${(fetching / 1000).toFixed(2)} s ` +
        `(${(fetching / (r.piecesReceived - 1)).toFixed(0)} ms a piece, ${(fetching / r.firstPieceMs).toFixed(2)} times the signing)`);
      const v = await step('verify the 47 MiB signature (chunks)', 'verify-attached-sign', { transport: 'port', key: 'big' });
      assert.ok(v.ok, v.error);
      assert.deepEqual(v.valid, [true]);
    });
  });
}

// kelvra-check reads the profile the Chromium run above left behind, with the test extension
// loaded; a second profile of the same browser, opened without it, gets the warning.
describe('kelvra-check in a real Chromium profile', { skip: WANTED.includes('chromium') && CHROMIUM ? false : 'no Chromium run' }, () => {
  const kelvraCheck = () => spawnSync(join(env.home, '.local', 'lib', 'kelvra', 'kelvra-check'), [],
    { encoding: 'utf8', env: { ...userEnv(env.home, env.tmp), LANG: 'C.UTF-8', LC_ALL: 'C.UTF-8' }, timeout: 60000 });
  const profiles = () => join(env.home, '.config', 'chromium');

  it('says the extension is installed and enabled where it was loaded, and where to get it where it was not', async () => {
    const { chromium } = await import('playwright-core');
    const context = await chromium.launchPersistentContext(profiles(), {
      executablePath: CHROMIUM,
      headless: true,
      args: [...BROWSER_FLAGS, ...(AS_ROOT ? ['--no-sandbox'] : []), '--profile-directory=Profile 1'],
      env: userEnv(env.home, env.tmp),
      timeout: 60000,
    });
    const page = context.pages()[0] ?? (await context.newPage());
    await page.goto('about:blank');
    await bounded(context.close(), 30000, 'closing Chromium');
    const r = kelvraCheck();
    console.log(`kelvra-check after the Chromium runs (exit ${r.status}):\n${r.stdout}`);
    assert.equal(r.status, 0, r.stdout);
    const lines = r.stdout.split('\n');
    const line = (verdict, text) => lines.filter((l) => l.startsWith(verdict) && l.includes(text));
    assert.equal(line('[OK]', `Chromium, profile ${profiles()}/Default: the extension ${CHROME_ID} is installed and enabled.`).length, 1);
    assert.equal(line('[WARNING]', `Chromium, profile ${profiles()}/Profile 1: the extension ${CHROME_ID} is not installed.`)
      .filter((l) => l.includes(`https://chromewebstore.google.com/detail/${CHROME_ID}`)).length, 1);
  });
});

after(() => {
  if (!times.length) return;
  const lines = ['browser   transport  step                                            page s   wall s', ...times.map((t) =>
    `${t.browser.padEnd(9)} ${t.transport.padEnd(10)} ${t.label.padEnd(46)} ${(t.ms / 1000).toFixed(2).padStart(7)} ${(t.wall / 1000).toFixed(2).padStart(8)}${t.ok ? '' : '  FAILED'}`)];
  mkdirSync(ARTIFACTS, { recursive: true });
  writeFileSync(join(ARTIFACTS, 'times.txt'), lines.join('\n') + '\n');
  console.log('\n' + lines.join('\n'));
});
