// The road from a web page to a signature, in Debian's Chromium (playwright-core) and
// Firefox ESR (puppeteer-core): the reference extension as scripts/build-extension.sh builds
// it, the host installed per user with the soft CSP for the extension's ids, and the demo
// portal served on http://127.0.0.1. The test answers the consent and PIN windows itself;
// openssl checks every signature against its document, decrypts what the page encrypted, and
// the project's validator checks the login token. Screenshots of the portal and of the
// windows, and the page-to-signature times, go to the browser artifacts.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { BUILD, REPO, documentBytes, opensslDecrypt, opensslDigest, opensslVerify, tempDir } from '../../client/test/support.mjs';
import { servePortal, SERVER_DOCUMENT } from '../../examples/portal/serve.mjs';
import { describeError } from '../../client/kelvra-page.js';

const MiB = 1048576;
const PIN = '1234';
const BOB_PIN = '5678';
const VALIDATOR = join(BUILD, 'bin', 'kelvra-auth-verify');
const STEP_TIMEOUT = Number(process.env.KELVRA_BROWSER_STEP_TIMEOUT ?? 180000);
const ARTIFACTS = process.env.KELVRA_BROWSER_ARTIFACTS ?? join(BUILD, 'browser-artifacts');
const AS_ROOT = process.getuid?.() === 0;
const findOnPath = (names) => {
  for (const dir of (process.env.PATH ?? '').split(':')) for (const n of names) if (dir && existsSync(join(dir, n))) return join(dir, n);
  return null;
};
const CHROMIUM = process.env.KELVRA_CHROMIUM ?? findOnPath(['chromium', 'chromium-browser']);
const FIREFOX = process.env.KELVRA_FIREFOX ?? findOnPath(['firefox-esr', 'firefox']);
const FLAGS = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'];

function bounded(promise, ms, what) {
  let timer;
  return Promise.race([promise, new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: nothing within ${ms / 1000} s`)), ms);
  })]).finally(() => clearTimeout(timer));
}

const userEnv = (home, tmp) => {
  const e = { ...process.env, HOME: home, TMPDIR: tmp };
  delete e.SOFTCSP_HOME;
  delete e.KELVRA_BUILD_DIR;
  return e;
};

let work;
let env;
let portal;
let elsewhere;
// A second server: its origins are sites of their own, asked afresh.
let second;
const times = [];

before(() => {
  work = tempDir('kelvra-portal-');
  const ext = join(work, 'extension');
  execFileSync('bash', [join(REPO, 'scripts', 'build-extension.sh'), '--dev', '--out', ext], { stdio: ['ignore', 'inherit', 'inherit'] });
  const ids = Object.fromEntries(readFileSync(join(ext, 'ids.env'), 'utf8').trim().split('\n').map((l) => l.split('=')));
  const home = join(work, 'home');
  const tmp = join(work, 'tmp');
  mkdirSync(home);
  mkdirSync(tmp);
  execFileSync('bash', [join(REPO, 'scripts', 'install-user.sh'), '--softcsp', '--chrome-id', ids.CHROMIUM_ID, '--firefox-id', ids.FIREFOX_ID,
    '--build-dir', process.env.KELVRA_BROWSER_INSTALL_BUILD ?? join(BUILD, 'browser-user-install')], { env: userEnv(home, tmp), stdio: ['ignore', 'inherit', 'inherit'], timeout: 1200000 });
  // alice and bob have certificates of one CA, which the soft CSP and the login's validator
  // trust; the CA's key is gone after it issued them. alice's key is exported for openssl.
  const softcsp = (...args) => execFileSync(join(home, '.local', 'bin', 'softcsp'), args, { env: userEnv(home, tmp), encoding: 'utf8' });
  softcsp('create-container', 'portal-ca', '--pin', '0', '--ca', '--subject', 'CN=Portal CA');
  softcsp('create-container', 'alice', '--pin', PIN, '--issuer', 'portal-ca', '--issuer-pin', '0');
  softcsp('create-container', 'bob', '--pin', BOB_PIN, '--issuer', 'portal-ca', '--issuer-pin', '0');
  const caDer = join(work, 'ca.der');
  softcsp('export-cert', 'portal-ca', caDer);
  softcsp('trust', caDer);
  softcsp('remove-container', 'portal-ca');
  const ca = join(work, 'ca.pem');
  execFileSync('openssl', ['x509', '-inform', 'DER', '-in', caDer, '-out', ca]);
  const alice = { key: join(work, 'alice.key') };
  softcsp('export-key', 'alice', alice.key, '--pin', PIN);
  env = { ext, ids, home, tmp, ca, alice, manifests: [join(home, '.config', 'chromium', 'NativeMessagingHosts', 'ru.kelvra.host.json'), join(home, '.mozilla', 'native-messaging-hosts', 'ru.kelvra.host.json')] };
  mkdirSync(ARTIFACTS, { recursive: true });
});

before(async () => {
  const options = { host: '0.0.0.0', extra: { '/documents.mjs': join(REPO, 'client', 'test', 'documents.mjs') }, validator: VALIDATOR, trust: [env.ca] };
  portal = await servePortal(options);
  // Another site: a token made for it is foreign to the first.
  elsewhere = await servePortal(options);
  second = await servePortal(options);
});

after(async () => {
  await portal?.close();
  await elsewhere?.close();
  await second?.close();
  if (work) rmSync(work, { recursive: true, force: true });
  if (times.length) {
    const lines = ['browser   document  page call to signature (s, the PIN window answered by the test)', ...times.map((t) => `${t.browser.padEnd(9)} ${(t.size / MiB).toFixed(0).padStart(4)} MiB  ${(t.ms / 1000).toFixed(2)}`)];
    writeFileSync(join(ARTIFACTS, 'portal-times.txt'), lines.join('\n') + '\n');
    console.log(lines.join('\n'));
  }
});

const port = () => portal.server.address().port;
const at = (host, server = portal) => `http://${host}:${server.server.address().port}/`;

// What a test does with a page, alike in both drivers.
function pageOf(p, fill) {
  return {
    eval: (f, arg) => p.evaluate(f, arg),
    // The PIN and consent windows close themselves on their buttons: a driver may report the
    // page gone while it finishes the click. What the click did is checked by the steps after it.
    click: async (sel) => {
      try {
        await p.click(sel);
      } catch (e) {
        if (!p.isClosed()) throw e;
      }
    },
    press: async (key) => {
      try {
        await p.keyboard.press(key);
      } catch (e) {
        if (!p.isClosed()) throw e;
      }
    },
    focus: (sel) => p.focus(sel),
    isClosed: () => p.isClosed(),
    fill: (sel, text) => fill(p, sel, text),
    wait: (sel) => p.waitForSelector(sel, { state: 'attached', timeout: STEP_TIMEOUT }),
    screenshot: (name) => p.screenshot({ path: join(ARTIFACTS, name) }),
    goto: (url) => p.goto(url),
    close: () => p.close(),
  };
}

async function openChromium() {
  const { chromium } = await import('playwright-core');
  const launch = (withExtension) => chromium.launchPersistentContext(join(env.home, '.config', withExtension ? 'chromium' : 'chromium-plain'), {
    executablePath: CHROMIUM,
    headless: true,
    args: [...FLAGS, ...(AS_ROOT ? ['--no-sandbox'] : []), ...(withExtension ? [`--disable-extensions-except=${env.ext}/chromium`, `--load-extension=${env.ext}/chromium`] : [])],
    ignoreDefaultArgs: withExtension ? ['--disable-extensions'] : [],
    env: userEnv(env.home, env.tmp),
    timeout: 60000,
    viewport: { width: 1000, height: 760 },
  });
  const context = await launch(true);
  const fill = (p, sel, text) => p.fill(sel, text);
  // The windows the extension opens; their url shows only from inside.
  const windows = [];
  const all = [];
  context.on('page', (p) => {
    windows.push(p);
    all.push(p);
  });
  return {
    // How many windows of this kind are open now.
    async count(name) {
      let n = 0;
      for (const p of all) if (!p.isClosed() && (await p.evaluate(() => location.href).catch(() => '')).includes(`/${name}.html`)) n++;
      return n;
    },
    async newPage(url) {
      const p = await context.newPage();
      await p.goto(url);
      return pageOf(p, fill);
    },
    async window(name) {
      const deadline = Date.now() + STEP_TIMEOUT;
      while (Date.now() < deadline) {
        for (const p of windows) {
          const href = await p.evaluate(() => location.href).catch(() => '');
          if (href.includes(`/${name}.html`) && (await p.evaluate(() => document.readyState === 'complete').catch(() => false))) {
            windows.splice(windows.indexOf(p), 1);
            return pageOf(p, fill);
          }
        }
        await new Promise((r) => setTimeout(r, 100));
      }
      throw new Error(`no ${name} window`);
    },
    async withoutExtension(url) {
      const plain = await launch(false);
      const p = plain.pages()[0] ?? (await plain.newPage());
      await p.goto(url);
      return { page: pageOf(p, fill), close: () => plain.close() };
    },
    close: () => context.close(),
  };
}

async function openFirefox() {
  const puppeteer = (await import('puppeteer-core')).default;
  const browser = await puppeteer.launch({
    browser: 'firefox', executablePath: FIREFOX, headless: true, env: userEnv(env.home, env.tmp),
    userDataDir: join(work, 'firefox-profile'), timeout: 60000, protocolTimeout: STEP_TIMEOUT,
    defaultViewport: { width: 1000, height: 760 },
  });
  const fill = async (p, sel, text) => p.type(sel, text);
  let addon;
  try {
    addon = await browser.installExtension(`${env.ext}/firefox`);
  } catch (e) {
    await browser.close();
    throw e;
  }
  const seen = new Set();
  return {
    async count(name) {
      let n = 0;
      for (const p of await browser.pages()) {
        const href = await bounded(p.evaluate(() => location.href), 5000, 'probe').catch(() => '');
        if (href.includes(`/${name}.html`)) n++;
      }
      return n;
    },
    async newPage(url) {
      const p = await browser.newPage();
      await p.goto(url);
      return pageOf(p, fill);
    },
    async window(name) {
      const deadline = Date.now() + STEP_TIMEOUT;
      while (Date.now() < deadline) {
        for (const p of await browser.pages()) {
          if (seen.has(p)) continue;
          const href = await bounded(p.evaluate(() => (document.readyState === 'complete' ? location.href : '')), 5000, 'probe').catch(() => '');
          if (href.includes(`/${name}.html`)) {
            seen.add(p);
            return pageOf(p, fill);
          }
        }
        await new Promise((r) => setTimeout(r, 100));
      }
      throw new Error(`no ${name} window`);
    },
    // Firefox takes the add-on away in place.
    async withoutExtension(url) {
      await browser.uninstallExtension(addon);
      const p = await browser.newPage();
      await p.goto(url);
      return { page: pageOf(p, fill), close: () => p.close() };
    },
    close: () => browser.close(),
  };
}

// The portal's state after a call: the error code shown, or the signature.
const outcome = (page) => page.eval(() => ({ code: document.getElementById('error').dataset.code ?? null, text: document.getElementById('error').textContent }));

async function portalReady(page) {
  await page.wait('body[data-ready]');
  return page.eval(() => document.body.dataset.ready === 'true');
}

async function useDocument(page, size, seed) {
  await page.eval(async ([s, d]) => {
    const { documentBytes: make } = await import('/documents.mjs');
    window.kelvraPortal.setDocument(make(s, d), `document-${s}.bin`);
  }, [size, seed]);
}

// Clicks a button of the portal and waits for the call it starts to end.
async function press(page, button) {
  await page.eval(() => {
    document.body.removeAttribute('data-failed');
  });
  await page.click(button);
}

const waitSigned = (page, n) => page.wait(`body[data-signed="${n}"], body[data-failed]`);
// The portal's further actions mark the body with their name and count, or data-failed.
const waitDone = (page, what) => page.wait(`body[data-done="${what}"], body[data-failed]`);

// Bytes of the portal's state at `path` (['packSignatures', 0, 'signature']), as a Buffer.
const fromPage = (page, ...path) => page.eval((p) => {
  const bytes = p.reduce((v, k) => v[k], window.kelvraPortal.state);
  let s = '';
  for (const x of bytes) s += String.fromCharCode(x);
  return btoa(s);
}, path).then((t) => Buffer.from(t, 'base64'));
const chooseKey = (page, subject) => page.eval((s) => {
  document.getElementById('certs').value = window.kelvraPortal.state.certs.find((c) => c.subject === s).id;
}, subject);

function validate(token, origin, nonce) {
  try {
    return { code: 0, verdict: JSON.parse(execFileSync(VALIDATOR, ['--origin', origin, '--nonce', nonce, '--trust', env.ca, '-'], { input: JSON.stringify(token), encoding: 'utf8' })) };
  } catch (e) {
    return { code: e.status, verdict: JSON.parse(String(e.stdout)) };
  }
}

// Sign is disarmed for a second after the window gains focus: wait until it is armed.
async function signIn(pin, text = PIN) {
  await pin.fill('input[name="pin"]', text);
  await pin.wait('body[data-armed]');
  await pin.click('[data-action="sign"]');
}

const grouped = (hex) => hex.match(/.{4}/g).join(' ');

for (const [name, executable, open] of [['chromium', CHROMIUM, openChromium], ['firefox', FIREFOX, openFirefox]]) {
  describe(`portal in ${name}`, { skip: executable ? false : `${name} is not installed` }, () => {
    let browser;
    let page;
    let signed = 0;

    before(async () => {
      browser = await bounded(open(), 120000, `starting ${name}`);
      page = await browser.newPage(at('127.0.0.1'));
    });
    after(async () => {
      if (browser) await bounded(browser.close(), 30000, `closing ${name}`).catch((e) => console.log(e.message));
    });

    it('signs a 3 MiB and a 20 MiB document after consent and PIN; openssl verifies each against its file', async () => {
      assert.equal(await portalReady(page), true, 'the portal found the extension');
      await press(page, '#list');
      const consent = await browser.window('consent');
      assert.equal(await consent.eval(() => document.getElementById('origin').textContent), at('127.0.0.1').slice(0, -1));
      assert.equal(await consent.eval(() => document.querySelector('#origin b').textContent), `127.0.0.1:${port()}`, 'the host and port in bold');
      assert.equal(await consent.eval(() => document.activeElement.tagName), 'H1', 'the focus starts on nothing that answers');
      await consent.screenshot(`${name}-consent.png`);
      await consent.click('[data-action="allow"]');
      await page.wait('#certs option');
      const cert = await page.eval(() => {
        const c = window.kelvraPortal.state.certs[0];
        return { id: c.id, subject: c.subject, issuer: c.issuer, serial: c.serialNumber, der: c.der.length, notAfter: c.notAfter.toISOString() };
      });
      assert.equal(cert.subject, 'CN=alice');
      assert.ok(cert.der > 100 && /^[0-9a-f]{32}$/.test(cert.id), JSON.stringify(cert));
      assert.ok(!JSON.stringify(cert).includes('HDIMAGE'), 'no container name reaches the page');

      for (const [size, seed] of [[3 * MiB, 31], [20 * MiB, 32]]) {
        await useDocument(page, size, seed);
        await press(page, '#sign');
        // A page that fails instead says why at once.
        const pin = await Promise.race([browser.window('pin'), page.wait('body[data-failed]').then(async () => {
          throw new Error(`the portal failed: ${JSON.stringify(await outcome(page))}`);
        })]);
        const shown = await pin.eval(() => ['origin', 'operation', 'size', 'subject', 'digest'].map((id) => document.getElementById(id).textContent));
        assert.equal(shown[0], at('127.0.0.1').slice(0, -1));
        assert.match(shown[2].replace(/\D/g, ''), new RegExp(`^${size}$`));
        assert.equal(shown[3], 'CN=alice');
        const digest = opensslDigest(documentBytes(size, seed));
        assert.equal(shown[4], grouped(digest), 'the window shows the document\'s digest');
        if (size === 3 * MiB) await pin.screenshot(`${name}-pin.png`);
        await signIn(pin);
        await waitSigned(page, ++signed);
        const { sig, ms, error, pageDigest } = await page.eval(() => {
          const s = window.kelvraPortal.state.signature;
          let binary = '';
          for (const b of s ?? []) binary += String.fromCharCode(b);
          return { sig: btoa(binary), ms: window.kelvraPortal.timings.at(-1)?.ms, error: document.getElementById('error').textContent, pageDigest: window.kelvraPortal.state.digest };
        });
        assert.equal(error, '');
        assert.equal(pageDigest, digest, 'the page gets the digest the window showed');
        times.push({ browser: name, size, ms });
        const check = opensslVerify(Buffer.from(sig, 'base64'), documentBytes(size, seed));
        assert.ok(check.ok, `openssl cms -verify of the ${size / MiB} MiB signature: ${check.output}`);
        await page.click('#verify');
        await page.wait('body[data-verified]');
        assert.equal(await page.eval(() => document.body.dataset.verified), 'true');
        await page.eval(() => document.body.removeAttribute('data-verified'));
      }
      await page.screenshot(`${name}-portal.png`);
    });

    it('co-signs the signature with a second key: the window says so and counts one signer; openssl finds both', async () => {
      const bytes = documentBytes(200000, 41);
      await useDocument(page, 200000, 41);
      await chooseKey(page, 'CN=alice');
      await press(page, '#sign');
      await signIn(await browser.window('pin'), PIN);
      await waitSigned(page, ++signed);
      await chooseKey(page, 'CN=bob');
      await press(page, '#cosign');
      const pin = await browser.window('pin');
      const shown = await pin.eval(() => ['operation', 'signers', 'subject'].map((id) => document.getElementById(id).textContent));
      assert.deepEqual(shown, ['co-signature of a detached signature', '1 signer', 'CN=bob']);
      await pin.screenshot(`${name}-cosign.png`);
      await signIn(pin, BOB_PIN);
      await waitDone(page, 'cosign:1');
      assert.deepEqual(await outcome(page), { code: null, text: '' });
      const check = opensslVerify(await fromPage(page, 'signature'), bytes);
      assert.ok(check.ok, check.output);
      assert.equal(check.signers, 2);
      await chooseKey(page, 'CN=alice');
    });

    it('signs the hash of a document that stays on the server; openssl verifies it against that document', async () => {
      await press(page, '#sign-hash');
      const pin = await browser.window('pin');
      const digest = await pin.eval(() => document.getElementById('digest').textContent.replace(/\s/g, ''));
      assert.equal(digest, opensslDigest(SERVER_DOCUMENT));
      await signIn(pin, PIN);
      await waitDone(page, 'sign-hash:1');
      const check = opensslVerify(await fromPage(page, 'hashSignature'), SERVER_DOCUMENT);
      assert.ok(check.ok, check.output);
    });

    it('signs a pack of three under one window that names each document; openssl verifies each', async () => {
      const docs = [[3000, 51, 'договор.pdf'], [MiB, 52, '<i>annex</i>.xml'], [10, 53, 'c.txt']];
      await page.eval(async (list) => {
        const { documentBytes: make } = await import('/documents.mjs');
        window.kelvraPortal.setPack(list.map(([size, seed, n]) => ({ name: n, data: make(size, seed) })));
      }, docs);
      await press(page, '#sign-all');
      const pack = await browser.window('pack');
      const items = await pack.eval(() => [...document.querySelectorAll('#documents li')].map((li) => li.textContent));
      assert.equal(items.length, 3);
      docs.forEach(([size, , n], i) => assert.ok(items[i].startsWith(`${n} — `) && items[i].replace(/\D/g, '').startsWith(String(size)), items[i]));
      assert.equal(await pack.eval(() => document.getElementById('count').textContent), '3');
      await pack.screenshot(`${name}-pack.png`);
      await signIn(pack, PIN);
      await waitDone(page, 'sign-all:1');
      for (const [i, [size, seed]] of docs.entries()) {
        const check = opensslVerify(await fromPage(page, 'packSignatures', i, 'signature'), documentBytes(size, seed));
        assert.ok(check.ok, `document ${i}: ${check.output}`);
      }
    });

    it('logs in: the validator takes the token for this origin only; a replayed or foreign token is refused on screen', async () => {
      const origin = at('127.0.0.1').slice(0, -1);
      await press(page, '#login');
      const login = await browser.window('login');
      const shown = await login.eval(() => ({ origin: document.getElementById('origin').textContent, first: document.getElementById('cert').selectedIndex, keys: document.getElementById('cert').options.length }));
      assert.deepEqual(shown, { origin, first: 0, keys: 2 });
      await login.screenshot(`${name}-login.png`);
      await signIn(login, PIN);
      await waitDone(page, 'login:1');
      assert.match(await page.eval(() => document.getElementById('who').textContent), /^Logged in as CN=alice /);
      const { token, nonce } = await page.eval(() => ({ token: window.kelvraPortal.state.token, nonce: window.kelvraPortal.state.nonce }));
      assert.equal(token.format, 'kelvra-auth:1');
      const accepted = validate(token, origin, nonce);
      assert.deepEqual([accepted.code, accepted.verdict.valid, accepted.verdict.subject], [0, true, 'CN=alice']);
      assert.deepEqual(validate(token, at('localhost').slice(0, -1), nonce), { code: 1, verdict: { valid: false, error: 'ERR_TOKEN_SIGNATURE' } });

      await press(page, '#replay');
      await page.wait('body[data-failed]');
      assert.equal((await outcome(page)).code, 'ERR_NONCE_UNKNOWN');

      // The other site's own login, and its token offered here.
      const other = await browser.newPage(at('127.0.0.1', elsewhere));
      assert.equal(await portalReady(other), true);
      await press(other, '#login');
      await (await browser.window('consent')).click('[data-action="allow"]');
      await signIn(await browser.window('login'), PIN);
      await waitDone(other, 'login:1');
      const foreign = await other.eval(() => window.kelvraPortal.state.token);
      await other.close();
      await page.eval(() => document.body.removeAttribute('data-failed'));
      await page.eval((t) => window.kelvraPortal.logInWith(t), foreign);
      await page.wait('body[data-failed]');
      assert.deepEqual(await outcome(page), { code: 'ERR_TOKEN_SIGNATURE', text: `${describeError('ERR_TOKEN_SIGNATURE', 'en')} (ERR_TOKEN_SIGNATURE)` });
    });

    it('encrypts for the chosen certificate with no PIN window; openssl decrypts it; the page decrypts it after its window', async () => {
      const size = 300000;
      await useDocument(page, size, 61);
      await press(page, '#encrypt');
      await waitDone(page, 'encrypt:1');
      assert.deepEqual(await outcome(page), { code: null, text: '' });
      const plain = opensslDecrypt(await fromPage(page, 'encrypted'), env.alice.key);
      assert.ok(plain && Buffer.from(plain).equals(Buffer.from(documentBytes(size, 61))), 'openssl decrypts the document');
      await press(page, '#decrypt');
      const pin = await browser.window('pin');
      const shown = await pin.eval(() => ['operation', 'size'].map((id) => document.getElementById(id).textContent));
      assert.equal(shown[0], 'decrypt');
      assert.ok(Number(shown[1].replace(/\D/g, '')) > size, shown[1]);
      await signIn(pin, PIN);
      await waitDone(page, 'decrypt:1');
      assert.match(await page.eval(() => document.getElementById('crypt-result').textContent), /the same as the document/);
    });

    // A button whose window the user cancels.
    const cancelIn = (button, kind) => async () => {
      await press(page, button);
      await (await browser.window(kind)).click('[data-action="cancel"]');
      await page.wait('body[data-failed]');
      return outcome(page);
    };

    // The page's own calls, as a portal's script would make them, beside the demo's buttons.
    const startSigns = (page, docs) => page.eval(async (list) => {
      const { connect } = await import('/kelvra-page.js');
      const { documentBytes: make } = await import('/documents.mjs');
      const kelvra = await connect();
      const [cert] = await kelvra.certificates();
      window.signs = list.map(([size, seed]) => kelvra.sign(cert.id, make(size, seed)).then(
        (sig) => ({ digest: sig.digest, length: sig.length, sig: btoa(String.fromCharCode(...sig)) }), (e) => ({ code: e.code })));
      window.signed = Promise.all(window.signs);
    }, docs);

    it('three signs at once: one PIN window after another, each with its document\'s digest; Enter on an empty PIN does nothing', async () => {
      const docs = [[200000, 41], [1000, 42], [50000, 43]];
      await startSigns(page, docs);
      for (const [i, [size, seed]] of docs.entries()) {
        const pin = await browser.window('pin');
        assert.equal(await browser.count('pin'), 1, 'one PIN window at a time');
        assert.equal(await pin.eval(() => document.getElementById('digest').textContent), grouped(opensslDigest(documentBytes(size, seed))), `window ${i + 1} is for document ${i + 1}`);
        await pin.wait('body[data-armed]');
        if (i === 0) {
          // Armed, but the PIN field is empty: Enter must not answer (an empty PIN would fail).
          await pin.focus('input[name="pin"]');
          await pin.press('Enter');
          assert.equal(await pin.isClosed(), false);
          await pin.fill('input[name="pin"]', PIN);
          await pin.press('Enter');
        } else await signIn(pin);
      }
      const results = await page.eval(() => window.signed);
      for (const [i, r] of results.entries()) {
        assert.equal(r.code, undefined, JSON.stringify(r));
        const bytes = documentBytes(...docs[i]);
        assert.equal(r.digest, opensslDigest(bytes));
        assert.ok(opensslVerify(Buffer.from(r.sig, 'base64'), bytes).ok, `signature ${i + 1}`);
      }
    });

    it('a closed consent window: the site\'s next request gets ERR_USER_CANCELLED without a window', async () => {
      const other = await browser.newPage(at('127.0.0.1', second));
      assert.equal(await portalReady(other), true);
      await press(other, '#list');
      const consent = await browser.window('consent');
      await consent.close();
      await other.wait('#error[data-code]');
      const first = await outcome(other);
      assert.equal(first.code, 'ERR_USER_CANCELLED');
      await other.eval(() => document.getElementById('error').removeAttribute('data-code'));
      // Answered without a window: the call ends on its own.
      await press(other, '#list');
      await other.wait('#error[data-code]');
      assert.deepEqual(await outcome(other), first);
      assert.equal(await browser.count('consent'), 0);
      await other.close();
    });

    it('revoking a site in the options page closes its open PIN window and its call gets ERR_ORIGIN_DENIED', async () => {
      const other = await browser.newPage(at('localhost', second));
      assert.equal(await portalReady(other), true);
      await press(other, '#list');
      await (await browser.window('consent')).click('[data-action="allow"]');
      await other.wait('#certs option');
      await useDocument(other, 1000, 51);
      await press(other, '#sign');
      const pin = await browser.window('pin');
      // The options page as the user opens it (a driver may not navigate to an extension's page).
      await pin.eval(() => (globalThis.browser ?? globalThis.chrome).runtime.openOptionsPage());
      const options = await browser.window('options');
      const row = `tr[data-origin="${at('localhost', second).slice(0, -1)}"] [data-action="revoke"]`;
      await options.wait(row);
      await options.click(row);
      await other.wait('body[data-failed]');
      assert.equal((await outcome(other)).code, 'ERR_ORIGIN_DENIED');
      assert.equal(await browser.count('pin'), 0, 'the PIN window is gone');
      await options.close();
      await other.close();
    });

    // Each row: what it does to the world, how the portal is driven, the code the page gets.
    const rows = [
      { name: 'cancelled PIN', code: 'ERR_USER_CANCELLED', run: cancelIn('#sign', 'pin') },
      {
        name: 'wrong PIN', code: 'ERR_INVALID_PIN',
        run: async () => {
          await press(page, '#sign');
          await signIn(await browser.window('pin'), '0000');
          await page.wait('body[data-failed]');
          return outcome(page);
        },
      },
      {
        name: 'pack with a wrong PIN signs nothing', code: 'ERR_INVALID_PIN',
        run: async () => {
          await page.eval(() => window.kelvraPortal.setPack([{ name: 'a.txt', data: new Uint8Array([1]) }, { name: 'b.txt', data: new Uint8Array([2]) }]));
          await page.eval(() => { window.kelvraPortal.state.packSignatures = []; });
          await press(page, '#sign-all');
          await signIn(await browser.window('pack'), '0000');
          await page.wait('body[data-failed]');
          assert.equal(await page.eval(() => window.kelvraPortal.state.packSignatures.length), 0);
          return outcome(page);
        },
      },
      { name: 'cancelled login', code: 'ERR_USER_CANCELLED', run: cancelIn('#login', 'login') },
      {
        name: 'a page that is no secure context', code: 'ERR_INSECURE_CONTEXT',
        run: async () => {
          const other = await browser.newPage(at('192.0.2.2'));
          assert.equal(await portalReady(other), false);
          const r = await outcome(other);
          await other.close();
          return r;
        },
      },
      {
        name: 'host missing', code: 'ERR_HOST_UNAVAILABLE',
        run: async () => {
          for (const m of env.manifests) renameSync(m, `${m}.away`);
          try {
            await press(page, '#sign');
            await page.wait('body[data-failed]');
            return await outcome(page);
          } finally {
            for (const m of env.manifests) renameSync(`${m}.away`, m);
          }
        },
      },
      {
        name: 'denied origin, asked once and kept', code: 'ERR_ORIGIN_DENIED',
        run: async () => {
          const other = await browser.newPage(at('localhost'));
          assert.equal(await portalReady(other), true);
          await press(other, '#list');
          await (await browser.window('consent')).click('[data-action="deny"]');
          await other.wait('#error[data-code]');
          const first = await outcome(other);
          // No second window: the answer is kept.
          await other.eval(() => document.getElementById('error').removeAttribute('data-code'));
          await press(other, '#list');
          await other.wait('#error[data-code]');
          const second = await outcome(other);
          await other.close();
          assert.deepEqual(second, first);
          return first;
        },
      },
      {
        name: 'a page on plain http of another host', code: 'ERR_EXTENSION_UNAVAILABLE',
        run: async () => {
          const other = await browser.newPage(at('127.0.0.2'));
          assert.equal(await portalReady(other), false);
          const r = await outcome(other);
          await other.close();
          return r;
        },
      },
      {
        name: 'extension missing', code: 'ERR_EXTENSION_UNAVAILABLE',
        run: async () => {
          const plain = await browser.withoutExtension(at('127.0.0.1'));
          try {
            assert.equal(await portalReady(plain.page), false);
            return await outcome(plain.page);
          } finally {
            await plain.close();
          }
        },
      },
    ];
    for (const row of rows) {
      it(`error path: ${row.name} -> ${row.code}`, async () => {
        const r = await bounded(row.run(), STEP_TIMEOUT, `${name}: ${row.name}`);
        assert.equal(r.code, row.code, r.text);
        assert.equal(r.text, `${describeError(row.code, 'en')} (${row.code})`);
      });
    }
  });
}
