// The extension's logic in Node: the service worker's service as scripts/build-extension.sh
// builds it, with fake storage and windows and the client library over a fake native
// runtime starting the built soft-CSP host; the page library over a fake window.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import vm from 'node:vm';

import { HOST_PATH, HOST_VERSION, REPO, documentBytes, makeSoftCspHome, opensslDecrypt, opensslDigest, opensslVerify, sameBytes, softcsp, tempDir } from '../../client/test/support.mjs';
import { fakeRuntime, killAllHosts } from '../../client/test/fake-runtime.mjs';
import { connect as connectPage, describeError, KNOWN_CODES } from '../../client/kelvra-page.js';
import { MESSAGES, LIMITS } from '../../client/kelvra-messages.js';

const EXT_ID = 'kelvra-test-id';
const extensionUrl = (path) => `chrome-extension://${EXT_ID}/${path}`;
const ORIGIN = 'https://portal.example';
const b64 = (bytes) => Buffer.from(bytes).toString('base64');

let work;
let mod;
let home;
let hosts;
let alive;

before(async () => {
  // The fake runtime's host processes do not hold Node's event loop open by themselves.
  alive = setInterval(() => {}, 1 << 30);
  work = tempDir('kelvra-ext-unit-');
  const out = join(work, 'extension');
  execFileSync('bash', [join(REPO, 'scripts', 'build-extension.sh'), '--dev', '--out', out], { stdio: 'ignore' });
  // Outside a "type": "module" package Node 18 would read the built .js files as CommonJS.
  writeFileSync(join(out, 'package.json'), '{"type":"module"}\n');
  await import(join(out, 'chromium', 'messages.js'));
  await import(join(out, 'chromium', 'pieces.js'));
  const built = (name) => import(join(out, 'chromium', name));
  mod = {
    ...(await built('service.js')),
    ...(await built('cert.js')),
    ...(await built('storage.js')),
    ...(await built('arming.js')),
    ...(await built('origin.js')),
    ...(await built('windows.js')),
  };
  home = makeSoftCspHome(join(work, 'softcsp'), [{ name: 'alice', pin: '1234' }, { name: 'bob', pin: '5678', options: ['--alg', 'gost2012-512'] }]);
  hosts = { 'ru.kelvra.host': { path: HOST_PATH, env: { SOFTCSP_HOME: home.dir, TMPDIR: work } } };
});
after(() => {
  clearInterval(alive);
  killAllHosts();
  rmSync(work, { recursive: true, force: true });
});

// A storage area as the browsers have it: each get and set a step of its own, and every
// change told to the listeners afterwards.
function fakeStorage(changed = () => {}) {
  const data = {};
  const tell = (changes) => setTimeout(() => changed(changes), 0);
  const step = () => new Promise((r) => setTimeout(r, 0));
  return {
    data,
    get: async (key) => {
      await step();
      if (key === null) return structuredClone(data);
      return key in data ? { [key]: structuredClone(data[key]) } : {};
    },
    set: async (items) => {
      await step();
      const changes = {};
      for (const [k, v] of Object.entries(structuredClone(items))) {
        changes[k] = { oldValue: data[k], newValue: v };
        data[k] = v;
      }
      tell(changes);
    },
    remove: async (key) => {
      await step();
      if (!(key in data)) return;
      const changes = { [key]: { oldValue: data[key] } };
      delete data[key];
      tell(changes);
    },
  };
}

// Windows the service opens; the test answers them as the user would.
function fakeWindows() {
  let next = 1;
  const open = new Map();
  const waiting = [];
  let removed = () => {};
  const api = {
    opened: 0,
    // the most windows open at one time
    most: 0,
    open: async (url) => {
      const id = next++;
      api.opened++;
      const w = { id, url, token: url.split('#')[1], kind: url.split('/').pop().split('.')[0] };
      open.set(id, w);
      api.most = Math.max(api.most, open.size);
      // The user sees the window once the browser has said it is open.
      setTimeout(() => {
        const waiter = waiting.shift();
        if (waiter) waiter(w);
        else api.queue.push(w);
      }, 0);
      return id;
    },
    close: (id) => {
      if (open.delete(id)) removed(id);
    },
    onRemoved: (f) => (removed = f),
    queue: [],
    next: () => (api.queue.length ? Promise.resolve(api.queue.shift()) : new Promise((r) => waiting.push(r))),
    isOpen: (id) => open.has(id),
  };
  return api;
}

// A clock the tests move by hand.
function fakeClock() {
  const clock = { t: 1e6, now: () => clock.t };
  return clock;
}

function service({ host, development = true } = {}) {
  const listeners = [];
  const onStorageChanged = (f) => listeners.push(f);
  const changed = (changes) => listeners.forEach((f) => f(changes));
  const storage = fakeStorage(changed);
  const sessionStorage = fakeStorage(changed);
  const windows = fakeWindows();
  const runtime = fakeRuntime(hosts);
  const clock = fakeClock();
  const s = mod.createService({ storage, sessionStorage, onStorageChanged, windows, extensionUrl, extensionId: EXT_ID, version: HOST_VERSION, runtime, host, development, now: clock.now });
  // What the options page does, through its own store.
  const options = mod.createStore({ local: storage, session: sessionStorage });
  const answer = (w, action, extra = {}) => s.promptMessage({ kind: 'prompt-answer', token: w.token, action, ...extra }, { id: EXT_ID, url: extensionUrl(`${w.kind}.html#${w.token}`) });
  const details = (w) => s.promptMessage({ kind: 'prompt-details', token: w.token }, { id: EXT_ID, url: extensionUrl(`${w.kind}.html#${w.token}`) });
  return { s, storage, sessionStorage, windows, runtime, answer, details, clock, options };
}

const codeOf = (promise) => promise.then(() => 'resolved', (e) => e.code);

describe('consent per origin', () => {
  it('asks once per origin and keeps the answer; a closed window decides nothing but rests the origin for a minute', async () => {
    for (const { action, code } of [
      { action: 'allow', code: 'resolved' },
      { action: 'deny', code: 'ERR_ORIGIN_DENIED' },
      { action: 'close', code: 'ERR_USER_CANCELLED' },
    ]) {
      const t = service();
      const first = codeOf(t.s.call(ORIGIN, 'hash', { data: b64([1, 2, 3]) }));
      // A second request while the window is open waits for the same answer.
      const second = codeOf(t.s.call(ORIGIN, 'hash', { data: b64([4]) }));
      const w = await t.windows.next();
      assert.equal(w.kind, 'consent');
      assert.deepEqual(t.details(w), { ok: true, kind: 'consent', details: { origin: ORIGIN } });
      if (action === 'close') t.windows.close(w.id);
      else assert.equal(t.answer(w, action).ok, true);
      assert.equal(await first, code, action);
      assert.equal(await second, code, action);
      assert.equal(t.windows.isOpen(w.id), false, 'the window is closed after the answer');
      // No window again, answered or closed, until the minute is over; then only a closed
      // window's origin is asked again.
      t.clock.t += mod.COOL_DOWN_MS - 1;
      assert.equal(await codeOf(t.s.call(ORIGIN, 'hash', { data: b64([5]) })), code, action);
      assert.equal(t.windows.opened, 1, action);
      t.clock.t += 1;
      const later = codeOf(t.s.call(ORIGIN, 'hash', { data: b64([5]) }));
      if (action === 'close') t.windows.close((await t.windows.next()).id);
      assert.equal(await later, code, action);
      assert.equal(t.windows.opened, action === 'close' ? 2 : 1, action);
      // Another origin is asked on its own.
      const other = codeOf(t.s.call('http://localhost:8080', 'hash', { data: b64([6]) }));
      t.windows.close((await t.windows.next()).id);
      assert.equal(await other, 'ERR_USER_CANCELLED');
    }
  });

  it('a revoked or forgotten site is asked again at once; an http: answer is kept for the session only', async () => {
    for (const [origin, area] of [[ORIGIN, 'storage'], ['http://localhost:8080', 'sessionStorage']]) {
      const t = service();
      const call = () => t.s.call(origin, 'hash', { data: b64([1]) });
      const first = call();
      t.answer(await t.windows.next(), 'deny');
      assert.equal(await codeOf(first), 'ERR_ORIGIN_DENIED');
      const other = area === 'storage' ? 'sessionStorage' : 'storage';
      assert.deepEqual([mod.siteKey(origin) in t[area].data, mod.siteKey(origin) in t[other].data], [true, false], area);
      await t.options.forget(origin);
      const again = call();
      t.answer(await t.windows.next(), 'allow');
      await again;
      assert.deepEqual(await t.options.decisions(), { [origin]: 'allow' });
      await t.options.forget(origin);
      const third = codeOf(call());
      t.answer(await t.windows.next(), 'deny');
      assert.equal(await third, 'ERR_ORIGIN_DENIED');
    }
  });
});

describe('what a page can reach', () => {
  it('refuses every operation but the page operations, before consent and before the host', async () => {
    const t = service();
    for (const op of ['update', 'chunk', 'get-chunk', 'ping', 'info', 'containers', 'attached-sign', 'add-sign', 'add-attached-sign', 'simple-sign', 'signAll', 'raw', '__proto__', 'constructor', 'hasOwnProperty', '', undefined]) {
      assert.equal(await codeOf(t.s.call(ORIGIN, op, { type: 'update' })), 'ERR_OPERATION_NOT_ALLOWED', String(op));
    }
    assert.equal(t.windows.opened, 0);
    assert.equal(t.runtime.stats.framesToHost, 0);
    assert.deepEqual(t.s.operations.sort(), ['authenticate', 'certificates', 'decrypt', 'encrypt', 'hash', 'sign', 'sign-all', 'sign-hash', 'status',
      'verify-attached-sign', 'verify-certificate', 'verify-hash', 'verify-sign', 'verify-simple-sign']);
  });

  it('serves pages of https:, and of http://localhost and http://127.0.0.1 in a development build only', async () => {
    for (const [origin, allowed, development = allowed] of [
      ['https://portal.example', true, true], ['https://portal.example:8443', true, true], ['http://localhost:8080', false, true], ['http://127.0.0.1', false, true],
      ['http://portal.example', false], ['http://localhost.portal.example', false], ['http://127.0.0.2:8080', false], ['null', false],
      ['file://', false], ['chrome-extension://abc', false], ['https://portal.example/path', false], ['ws://localhost', false], ['', false],
    ]) {
      assert.equal(mod.pageOriginAllowed(origin), allowed, origin);
      assert.equal(mod.pageOriginAllowed(origin, true), development, `${origin} in development`);
    }
    assert.equal(await codeOf(service({ development: false }).s.call('http://localhost:8080', 'status')), 'ERR_ORIGIN_DENIED');
    // The manifests say the same to the browser.
    const { manifestFor, DEVELOPMENT_MATCHES } = await import(join(REPO, 'extension', 'manifest.mjs'));
    const base = JSON.parse(readFileSync(join(REPO, 'extension', 'manifest.base.json'), 'utf8'));
    for (const browser of ['chromium', 'firefox']) {
      assert.deepEqual(manifestFor(browser, base, { version: '1' }).content_scripts[0].matches, ['https://*/*']);
      assert.deepEqual(manifestFor(browser, base, { version: '1', development: true }).content_scripts[0].matches, ['https://*/*', ...DEVELOPMENT_MATCHES]);
    }
    const built = JSON.parse(readFileSync(join(work, 'extension', 'chromium', 'manifest.json'), 'utf8'));
    assert.deepEqual(built.content_scripts[0].matches, ['https://*/*', ...DEVELOPMENT_MATCHES], 'the tests run the development build');
  });

  it('takes a prompt answer only from the extension\'s own window of that kind', async () => {
    const t = service();
    const call = codeOf(t.s.call(ORIGIN, 'hash', { data: b64([1]) }));
    const w = await t.windows.next();
    for (const sender of [
      { id: 'another-extension', url: extensionUrl(`consent.html#${w.token}`) },
      { id: EXT_ID, url: extensionUrl(`pin.html#${w.token}`) },
      { id: EXT_ID, url: `${ORIGIN}/consent.html` },
      { id: EXT_ID },
    ]) {
      assert.equal(t.s.promptMessage({ kind: 'prompt-answer', token: w.token, action: 'allow' }, sender).ok, false, JSON.stringify(sender));
      assert.equal(t.s.promptMessage({ kind: 'prompt-details', token: w.token }, sender).ok, false);
    }
    assert.equal(t.s.promptMessage({ kind: 'prompt-answer', token: 'f'.repeat(32), action: 'allow' }, { id: EXT_ID, url: extensionUrl('consent.html') }).ok, false);
    assert.equal(t.windows.isOpen(w.id), true);
    assert.equal(t.answer(w, 'deny').ok, true);
    assert.equal(await call, 'ERR_ORIGIN_DENIED');
  });
});

describe('keys and signatures', () => {
  const allowed = (t, origin = ORIGIN) => t.options.decide(origin, 'allow');

  it('lists certificates parsed as openssl reads them, under ids that name no container and differ per site', async () => {
    const t = service();
    await allowed(t);
    await allowed(t, 'https://other.example');
    const [cert] = await t.s.call(ORIGIN, 'certificates');
    const [elsewhere] = await t.s.call('https://other.example', 'certificates');
    assert.notEqual(cert.id, elsewhere.id);
    assert.equal(cert.id, (await t.s.call(ORIGIN, 'certificates'))[0].id, 'stable for one site');
    assert.ok(!JSON.stringify(cert).includes(home.containers.alice.unique) && !JSON.stringify(cert).includes('HDIMAGE'));
    const text = execFileSync('openssl', ['x509', '-inform', 'DER', '-noout', '-subject', '-issuer', '-serial', '-startdate', '-enddate', '-nameopt', 'RFC2253'],
      { input: Buffer.from(cert.der, 'base64'), encoding: 'utf8' });
    const field = (name) => new RegExp(`^${name}=(.*)$`, 'm').exec(text)[1];
    assert.equal(cert.subject, field('subject'));
    assert.equal(cert.issuer, field('issuer'));
    assert.equal(cert.serialNumber, field('serial'));
    assert.equal(new Date(cert.notBefore).getTime(), new Date(field('notBefore')).getTime());
    assert.equal(new Date(cert.notAfter).getTime(), new Date(field('notAfter')).getTime());
  });

  it('reads names in every string type and long lengths, and refuses truncated DER', () => {
    // SEQUENCE { TBS { [0] v3, serial, alg, issuer, validity, subject } } by hand.
    const tlv = (tag, body) => {
      const len = body.length < 128 ? [body.length] : body.length < 256 ? [0x81, body.length] : [0x82, body.length >> 8, body.length & 255];
      return [tag, ...len, ...body];
    };
    const attr = (oid, tag, bytes) => tlv(0x31, tlv(0x30, [...tlv(0x06, oid), ...tlv(tag, bytes)]));
    const utf8 = (s) => [...Buffer.from(s, 'utf8')];
    const bmp = (s) => [...s].flatMap((c) => [c.charCodeAt(0) >> 8, c.charCodeAt(0) & 255]);
    const subject = tlv(0x30, [
      ...attr([0x55, 4, 3], 0x0c, utf8('Иванов Иван')), ...attr([0x55, 4, 10], 0x1e, bmp('ООО «Ромашка»')),
      ...attr([0x55, 4, 6], 0x13, utf8('RU')), ...attr([0x2a, 0x85, 0x03, 0x64, 0x01], 0x12, utf8('1027700132195')),
      ...attr([0x55, 4, 11], 0x0c, utf8('x'.repeat(300))),
    ]);
    const issuer = tlv(0x30, attr([0x55, 4, 3], 0x16, utf8('CA')));
    const validity = tlv(0x30, [...tlv(0x17, utf8('491231235959Z')), ...tlv(0x18, utf8('20500101000000Z'))]);
    // GOST R 34.10-2012 512-bit key: 1.2.643.7.1.1.1.2
    const spki = tlv(0x30, [...tlv(0x30, tlv(0x06, [0x2a, 0x85, 0x03, 7, 1, 1, 1, 2])), ...tlv(0x03, [0, 1, 2])]);
    const tbs = tlv(0x30, [...tlv(0xa0, tlv(0x02, [2])), ...tlv(0x02, [0x00, 0xff, 0x01]), ...tlv(0x30, tlv(0x06, [0x2a])), ...issuer, ...validity, ...subject, ...spki]);
    const der = new Uint8Array(tlv(0x30, tbs));
    const c = mod.parseCertificate(der);
    assert.equal(c.subject, `CN=Иванов Иван, O=ООО «Ромашка», C=RU, OGRN=1027700132195, OU=${'x'.repeat(300)}`);
    assert.equal(c.issuer, 'CN=CA');
    assert.equal(c.serialNumber, '00FF01');
    assert.equal(c.notBefore, '2049-12-31T23:59:59.000Z');
    assert.equal(c.notAfter, '2050-01-01T00:00:00.000Z');
    assert.equal(c.keyAlgorithm, '1.2.643.7.1.1.1.2');
    for (const cut of [1, 10, der.length - 1]) assert.throws(() => mod.parseCertificate(der.subarray(0, cut)), /DER/);
  });

  it('signs only after the PIN window, which names the site, operation, size, digest and subject; openssl verifies; the PIN is kept nowhere', async () => {
    const bytes = documentBytes(100000, 7);
    for (const attached of [false, true]) {
      const t = service();
      await allowed(t);
      const [cert] = await t.s.call(ORIGIN, 'certificates');
      const progress = [];
      const signing = t.s.call(ORIGIN, 'sign', { certId: cert.id, data: b64(bytes), attached }, { onProgress: (p) => progress.push(p) });
      const w = await t.windows.next();
      assert.equal(w.kind, 'pin');
      const { details } = t.details(w);
      // The digest is the host's hash of the document, computed before the window opened.
      const { data: hash } = await t.s.call(ORIGIN, 'hash', { data: b64(bytes) });
      assert.deepEqual({ ...details, notAfter: undefined }, { origin: ORIGIN, operation: attached ? 'attached-sign' : 'sign', size: bytes.length, digest: hash, subject: 'CN=alice', notAfter: undefined });
      const framesBefore = t.runtime.stats.framesToHost;
      t.answer(w, 'sign', { pin: '1234' });
      const { data, digest } = await signing;
      assert.equal(digest, hash, 'the page gets the digest the window showed');
      assert.ok(t.runtime.stats.framesToHost > framesBefore);
      const check = opensslVerify(Buffer.from(data, 'base64'), attached ? undefined : bytes);
      assert.ok(check.ok, check.output);
      if (attached) assert.ok(sameBytes(check.content, bytes));
      assert.ok(!JSON.stringify(t.storage.data).includes('1234'), 'no PIN in storage');
      // The window's token is spent: a late answer changes nothing.
      assert.equal(t.answer(w, 'sign', { pin: '1234' }).ok, false);
    }
  });

  it('answers a cancelled window, a wrong PIN, an unknown key and a page gone with their codes', async () => {
    const t = service();
    await allowed(t);
    const [cert] = await t.s.call(ORIGIN, 'certificates');
    const data = b64([1, 2, 3]);
    const sign = (params = {}, options) => codeOf(t.s.call(ORIGIN, 'sign', { certId: cert.id, data, ...params }, options));
    let r = sign();
    t.answer(await t.windows.next(), 'cancel');
    assert.equal(await r, 'ERR_USER_CANCELLED');
    r = sign();
    t.answer(await t.windows.next(), 'sign', { pin: '0000' });
    assert.equal(await r, 'ERR_INVALID_PIN');
    assert.equal(await sign({ certId: 'f'.repeat(32) }), 'ERR_KEY_NOT_FOUND');
    for (const bad of [{ certId: 5 }, { data: '' }, { data: undefined }]) assert.equal(await sign(bad), 'ERR_BAD_REQUEST', JSON.stringify(bad));
    const gone = new AbortController();
    r = sign({}, { signal: gone.signal });
    const w = await t.windows.next();
    gone.abort();
    assert.equal(await r, 'ERR_USER_CANCELLED');
    assert.equal(t.windows.isOpen(w.id), false, 'the PIN window of a page that is gone closes');
  });

  it('hashes and verifies for a page', async () => {
    const t = service();
    await allowed(t);
    const bytes = documentBytes(5000, 3);
    const [cert] = await t.s.call(ORIGIN, 'certificates');
    const signing = t.s.call(ORIGIN, 'sign', { certId: cert.id, data: b64(bytes) });
    t.answer(await t.windows.next(), 'sign', { pin: '1234' });
    const { data: signature } = await signing;
    const { signers } = await t.s.call(ORIGIN, 'verify-sign', { data: b64(bytes), signature });
    assert.deepEqual(signers.map((s) => [s.valid, s.subject]), [[true, 'CN=alice']]);
    const tampered = Buffer.from(bytes);
    tampered[0] ^= 1;
    const bad = await t.s.call(ORIGIN, 'verify-sign', { data: b64(tampered), signature });
    assert.equal(bad.signers[0].valid, false);
    const { data: hash } = await t.s.call(ORIGIN, 'hash', { data: b64(bytes) });
    assert.match(hash, /^[0-9A-F]{64}$/);
    assert.equal(await codeOf(t.s.call(ORIGIN, 'verify-hash', { hash: 'zz', signature })), 'ERR_BAD_REQUEST');
    const untrusted = await t.s.call(ORIGIN, 'verify-certificate', { certificate: cert.der });
    assert.deepEqual(untrusted, { valid: false, error: 'UNKNOWN_ERROR', errors: ['IS_UNTRUSTED_ROOT', 'REVOCATION_STATUS_UNKNOWN', 'IS_OFFLINE_REVOCATION'] });
    assert.equal(describeError(untrusted, 'en'),
      'The root certificate is not trusted. Whether the certificate is revoked could not be checked. The revocation server cannot be reached.');
    assert.equal(describeError({ valid: false, error: 'IS_REVOKED' }, 'en'), 'The certificate has been revoked.');
  });
});

describe('co-signatures, hashes, packs and the login', () => {
  // A service for a site already allowed, and its keys by name.
  const ready = async () => {
    const t = service();
    await t.options.decide(ORIGIN, 'allow');
    const certs = await t.s.call(ORIGIN, 'certificates');
    const key = (name) => certs.find((c) => c.subject === `CN=${name}`);
    return { ...t, alice: key('alice'), bob: key('bob') };
  };
  const PINS = { alice: '1234', bob: '5678' };
  // A call that opens one PIN-like window: returns its details and the call's result.
  const answered = async (t, call, action = 'sign', extra = {}) => {
    const w = await t.windows.next();
    const { details } = t.details(w);
    t.answer(w, action, extra);
    return { kind: w.kind, details, result: await call };
  };

  it('refuses wrong parameters with ERR_BAD_REQUEST before any window or host message', async () => {
    const t = service();
    const docs = (n) => Object.fromEntries(Array.from({ length: n }, (_, i) => [`doc${i}`, b64([i + 1])]));
    const names = (n) => JSON.stringify(Array.from({ length: n }, (_, i) => `d${i}.txt`));
    for (const [op, params] of [
      ['sign-hash', { certId: 'x', hash: 'AB'.repeat(31) }],
      ['sign-hash', { certId: 'x', hash: 'AB'.repeat(33) }],
      ['sign-hash', { certId: 'x', hash: 'zz'.repeat(32) }],
      ['sign-hash', { hash: 'AB'.repeat(32) }],
      ['sign-all', { certId: 'x', names: '[]' }],
      ['sign-all', { certId: 'x', names: names(101), ...docs(101) }],
      ['sign-all', { certId: 'x', names: names(2), ...docs(1) }],
      ['sign-all', { certId: 'x', names: 'not json', ...docs(1) }],
      ['sign-all', { certId: 'x', names: '[1]', ...docs(1) }],
      ['authenticate', { nonce: 'a'.repeat(43) }],
      ['authenticate', { nonce: 44 }],
      ['authenticate', {}],
      ['encrypt', { data: b64([1]), recipients: '[]' }],
      ['encrypt', { data: b64([1]), recipients: '["not base64!"]' }],
      ['encrypt', { data: b64([1]), recipients: '["AAAA"]', algorithm: 'aes' }],
      ['decrypt', { certId: 'x' }],
    ]) assert.equal(await codeOf(t.s.call(ORIGIN, op, params)), 'ERR_BAD_REQUEST', `${op} ${JSON.stringify(params).slice(0, 80)}`);
    assert.equal(t.windows.opened, 0);
    assert.equal(t.runtime.stats.framesToHost, 0);
  });

  it('gives status to any page without a window or consent, the CSP\'s builds only to an allowed site', async () => {
    const t = service();
    const before = await t.s.call(ORIGIN, 'status');
    assert.deepEqual([before.extension, typeof before.host, before.csp], [HOST_VERSION, 'string', undefined]);
    assert.equal(t.windows.opened, 0);
    await t.options.decide(ORIGIN, 'allow');
    assert.equal(typeof (await t.s.call(ORIGIN, 'status')).csp, 'object');
  });

  it('co-signs a detached and an attached message: the window counts the signers, the result holds both', async () => {
    const t = await ready();
    const bytes = documentBytes(30000, 11);
    for (const attached of [false, true]) {
      const first = await answered(t, t.s.call(ORIGIN, 'sign', { certId: t.alice.id, data: b64(bytes), attached }), 'sign', { pin: PINS.alice });
      const params = { certId: t.bob.id, cosign: first.result.data, attached, ...(attached ? {} : { data: b64(bytes) }) };
      const second = await answered(t, t.s.call(ORIGIN, 'sign', params), 'sign', { pin: PINS.bob });
      assert.equal(second.kind, 'pin');
      assert.deepEqual([second.details.operation, second.details.signers, second.details.subject], [attached ? 'add-attached-sign' : 'add-sign', 1, 'CN=bob']);
      const der = Buffer.from(second.result.data, 'base64');
      assert.equal(mod.signerCount(der), 2);
      const check = opensslVerify(der, attached ? undefined : bytes);
      assert.ok(check.ok, check.output);
      assert.equal(check.signers, 2);
      if (attached) assert.ok(sameBytes(check.content, bytes));
      const { signers } = attached ? await t.s.call(ORIGIN, 'verify-attached-sign', { data: second.result.data })
        : await t.s.call(ORIGIN, 'verify-sign', { data: b64(bytes), signature: second.result.data });
      assert.deepEqual(signers.map((s) => [s.valid, s.subject]).sort(), [[true, 'CN=alice'], [true, 'CN=bob']]);
    }
    assert.equal(await codeOf(t.s.call(ORIGIN, 'sign', { certId: t.bob.id, data: b64(bytes), cosign: b64(bytes) })), 'ERR_BAD_REQUEST', 'cosign must be CMS');
  });

  it('signs a hash the server computed; openssl verifies it against the document', async () => {
    const t = await ready();
    const bytes = documentBytes(20000, 12);
    const hash = opensslDigest(bytes);
    const { kind, details, result } = await answered(t, t.s.call(ORIGIN, 'sign-hash', { certId: t.alice.id, hash: hash.toLowerCase() }), 'sign', { pin: PINS.alice });
    assert.deepEqual([kind, details.operation, details.size, details.digest, details.subject], ['pin', 'sign-hash', 32, hash, 'CN=alice']);
    const check = opensslVerify(Buffer.from(result.data, 'base64'), bytes);
    assert.ok(check.ok, check.output);
  });

  it('signs a pack under one window and one host connection, in order, with progress per document; cancel and a wrong PIN sign nothing', async () => {
    const t = await ready();
    const docs = [documentBytes(3000, 21), documentBytes(1500000, 22), documentBytes(10, 23)];
    const names = ['договор.pdf', '<b>annex</b>.xml', 'c.txt'];
    const params = { certId: t.alice.id, names: JSON.stringify(names), ...Object.fromEntries(docs.map((d, i) => [`doc${i}`, b64(d)])) };
    for (const attached of [false, true]) {
      const ports = t.runtime.stats.ports;
      const progress = [];
      const call = t.s.call(ORIGIN, 'sign-all', { ...params, attached }, { onProgress: (p) => progress.push(p) });
      const { kind, details, result } = await answered(t, call, 'sign', { pin: PINS.alice });
      assert.equal(kind, 'pack');
      assert.deepEqual([details.origin, details.count, details.subject, details.documents],
        [ORIGIN, 3, 'CN=alice', names.map((name, i) => ({ name, size: docs[i].length, digest: opensslDigest(docs[i]) }))]);
      assert.equal(t.windows.opened, attached ? 2 : 1, 'one window per pack');
      assert.equal(t.runtime.stats.ports - ports, 2, 'one host connection for the digests, one for the signatures');
      assert.equal(result.count, 3);
      docs.forEach((d, i) => {
        const check = opensslVerify(Buffer.from(result[`sig${i}`], 'base64'), attached ? undefined : d);
        assert.ok(check.ok, `${i}: ${check.output}`);
        if (attached) assert.ok(sameBytes(check.content, d));
      });
      for (let i = 0; i < 3; i++) {
        const mine = progress.filter((p) => p.index === i);
        assert.ok(mine.every((p) => p.count === 3));
        assert.deepEqual([...new Set(mine.map((p) => p.phase))].slice(0, 2), ['send', 'sign'], `document ${i}`);
        assert.equal(mine.filter((p) => p.phase === 'send').at(-1).done, docs[i].length);
      }
      assert.deepEqual([...new Set(progress.map((p) => p.index))], [0, 1, 2], 'documents in order');
    }
    // A cancel opens no connection to sign over; a wrong PIN fails at the first document.
    for (const [action, extra, code, connections] of [['cancel', {}, 'ERR_USER_CANCELLED', 1], ['sign', { pin: '0000' }, 'ERR_INVALID_PIN', 2]]) {
      const ports = t.runtime.stats.ports;
      const r = codeOf(t.s.call(ORIGIN, 'sign-all', params));
      t.answer(await t.windows.next(), action, extra);
      assert.equal(await r, code);
      assert.equal(t.runtime.stats.ports - ports, connections, action);
    }
  });

  it('encrypts for recipients with no window, and decrypts after the PIN window; openssl reads what the host wrote', async () => {
    const t = await ready();
    const key = join(work, 'alice.key');
    softcsp(home, 'export-key', 'alice', key, '--pin', PINS.alice);
    // The GOST engine decrypts Kuznyechik's CTR-ACPKM with OMAC right only within 4080 bytes;
    // above that only the host judges it. 1.2 MB goes in chunks.
    for (const [algorithm, size, judged] of [[undefined, 1200000, true], ['gost28147', 1200000, true], ['kuznyechik', 4080, true], ['kuznyechik', 1200000, false]]) {
      const bytes = documentBytes(size, 41);
      const opened = t.windows.opened;
      const recipients = JSON.stringify([t.alice.der, t.bob.der]);
      const { data: message } = await t.s.call(ORIGIN, 'encrypt', { data: b64(bytes), recipients, ...(algorithm ? { algorithm } : {}) });
      assert.equal(t.windows.opened, opened, 'no window to encrypt');
      if (judged) {
        const plain = opensslDecrypt(Buffer.from(message, 'base64'), key);
        assert.ok(plain && sameBytes(plain, bytes), `openssl decrypts (${algorithm})`);
      }
      const { kind, details, result } = await answered(t, t.s.call(ORIGIN, 'decrypt', { certId: t.bob.id, data: message }), 'sign', { pin: PINS.bob });
      assert.deepEqual([kind, details.operation, details.size, details.subject], ['pin', 'decrypt', Buffer.from(message, 'base64').length, 'CN=bob']);
      assert.equal(details.digest, opensslDigest(Buffer.from(message, 'base64')));
      assert.ok(sameBytes(Buffer.from(result.data, 'base64'), bytes), `the host decrypts (${algorithm})`);
    }
    const { data: forAlice } = await t.s.call(ORIGIN, 'encrypt', { data: b64([1, 2, 3]), recipients: JSON.stringify([t.alice.der]) });
    const r = codeOf(t.s.call(ORIGIN, 'decrypt', { certId: t.bob.id, data: forAlice }));
    t.answer(await t.windows.next(), 'sign', { pin: PINS.bob });
    assert.equal(await r, 'ERR_NOT_A_RECIPIENT');
  });

  it('logs in: the window offers every key (the first chosen), the token signs the browser\'s origin and the nonce', async () => {
    const t = await ready();
    const nonce = Buffer.from(documentBytes(32, 31)).toString('base64');
    for (const [name, algorithm] of [['alice', 'GOST3410-2012-256'], ['bob', 'GOST3410-2012-512']]) {
      // A page's own "origin" changes nothing: the service's origin is the browser's.
      const call = t.s.call(ORIGIN, 'authenticate', { nonce, origin: 'https://evil.example' });
      const { kind, details, result: token } = await answered(t, call, 'sign', { pin: PINS[name], choice: t[name].id });
      assert.equal(kind, 'login');
      assert.equal(details.origin, ORIGIN);
      assert.deepEqual(details.certificates.map((c) => c.id).sort(), [t.alice.id, t.bob.id].sort());
      assert.deepEqual(Object.keys(token), ['format', 'unverifiedCertificate', 'algorithm', 'signature', 'appVersion']);
      assert.deepEqual([token.format, token.algorithm, token.appVersion, token.unverifiedCertificate], ['kelvra-auth:1', algorithm, HOST_VERSION, t[name].der]);
      const signed = Buffer.concat([ORIGIN, nonce].map((s) => Buffer.from(opensslDigest(Buffer.from(s, 'utf8')), 'hex')));
      const check = opensslVerify(Buffer.from(token.signature, 'base64'), signed);
      assert.ok(check.ok, check.output);
    }
    let r = codeOf(t.s.call(ORIGIN, 'authenticate', { nonce }));
    t.answer(await t.windows.next(), 'cancel');
    assert.equal(await r, 'ERR_USER_CANCELLED');
    r = codeOf(t.s.call(ORIGIN, 'authenticate', { nonce }));
    t.answer(await t.windows.next(), 'sign', { pin: PINS.alice, choice: 'f'.repeat(32) });
    assert.equal(await r, 'ERR_KEY_NOT_FOUND');
  });
});

// Each row a way a page or the user's own hands could get a yes that was not meant, or lose
// an answer; `t` is a fresh service over the fake runtime, its clock moved by hand.
describe('the user\'s windows under pressure', () => {
  const data = (n, seed) => b64(documentBytes(n, seed));
  const allowed = (t) => t.options.decide(ORIGIN, 'allow');
  const certId = async (t) => (await t.s.call(ORIGIN, 'certificates'))[0].id;
  const rows = [
    ['parallel calls share one consent window, and a tab that goes cancels only its own call', async (t) => {
      const first = new AbortController();
      const a = codeOf(t.s.call(ORIGIN, 'hash', { data: data(10, 1) }, { signal: first.signal }));
      const b = codeOf(t.s.call(ORIGIN, 'hash', { data: data(10, 2) }));
      const w = await t.windows.next();
      first.abort();
      assert.equal(await a, 'ERR_USER_CANCELLED');
      // The other tab waits on: in the same window, or in its own when it had not yet come
      // to the first's when that one went.
      t.answer(t.windows.isOpen(w.id) ? w : await t.windows.next(), 'allow');
      assert.equal(await b, 'resolved');
    }],
    ['a window closed because every waiting tab went away rests nobody', async (t) => {
      const gone = new AbortController();
      const a = codeOf(t.s.call(ORIGIN, 'hash', { data: data(10, 1) }, { signal: gone.signal }));
      const w = await t.windows.next();
      gone.abort();
      assert.equal(await a, 'ERR_USER_CANCELLED');
      assert.equal(t.windows.isOpen(w.id), false);
      const again = codeOf(t.s.call(ORIGIN, 'hash', { data: data(10, 1) }));
      t.answer(await t.windows.next(), 'allow');
      assert.equal(await again, 'resolved');
    }],
    ['the rest after a closed window outlives a service worker the browser stopped and started again', async (t) => {
      const a = codeOf(t.s.call(ORIGIN, 'hash', { data: data(10, 1) }));
      t.windows.close((await t.windows.next()).id);
      assert.equal(await a, 'ERR_USER_CANCELLED');
      const again = mod.createService({ storage: t.storage, sessionStorage: t.sessionStorage, windows: fakeWindows(), extensionUrl, extensionId: EXT_ID, version: '1', runtime: t.runtime, development: true, now: t.clock.now });
      assert.equal(await codeOf(again.call(ORIGIN, 'hash', { data: data(10, 1) })), 'ERR_USER_CANCELLED');
      assert.equal(t.windows.opened, 1);
    }],
    ['a hidden tab gets ERR_PAGE_HIDDEN where a window would open, and nothing else changes', async (t) => {
      const hidden = { visible: false };
      assert.equal(await codeOf(t.s.call(ORIGIN, 'hash', { data: data(10, 1) }, hidden)), 'ERR_PAGE_HIDDEN');
      assert.equal(t.windows.opened, 0);
      await allowed(t);
      const id = await certId(t);
      assert.equal(await codeOf(t.s.call(ORIGIN, 'hash', { data: data(10, 1) }, hidden)), 'resolved');
      const frames = t.runtime.stats.framesToHost;
      assert.equal(await codeOf(t.s.call(ORIGIN, 'sign', { certId: id, data: data(10, 1) }, hidden)), 'ERR_PAGE_HIDDEN');
      assert.equal(t.windows.opened, 0);
      assert.equal(t.runtime.stats.framesToHost, frames, 'the host is not asked either');
    }],
    ['three signs at once: one PIN window after another, in the order of the calls, each with its document\'s digest', async (t) => {
      await allowed(t);
      const id = await certId(t);
      // The largest first, so that its digest takes longest.
      const docs = [data(300000, 1), data(10, 2), data(1000, 3)];
      const hashes = await Promise.all(docs.map(async (d) => (await t.s.call(ORIGIN, 'hash', { data: d })).data));
      const signing = docs.map((d) => t.s.call(ORIGIN, 'sign', { certId: id, data: d }));
      for (const hash of hashes) {
        const w = await t.windows.next();
        assert.equal(t.details(w).details.digest, hash);
        t.answer(w, 'sign', { pin: '1234' });
      }
      const results = await Promise.all(signing);
      assert.deepEqual(results.map((r) => r.digest), hashes);
      assert.equal(t.windows.most, 1, 'never two PIN windows at once');
      for (const [i, r] of results.entries()) assert.ok(opensslVerify(Buffer.from(r.data, 'base64'), Buffer.from(docs[i], 'base64')).ok);
    }],
    ['at most 4 calls of an origin in flight; the fifth is ERR_BUSY at once, and the next after them goes', async (t) => {
      await allowed(t);
      const calls = Array.from({ length: 5 }, (_, i) => codeOf(t.s.call(ORIGIN, 'hash', { data: data(10, i) })));
      assert.deepEqual(await Promise.all(calls), ['resolved', 'resolved', 'resolved', 'resolved', 'ERR_BUSY']);
      assert.equal(await codeOf(t.s.call(ORIGIN, 'hash', { data: data(10, 9) })), 'resolved');
      await t.options.decide('https://other.example', 'allow');
      const busy = Array.from({ length: 4 }, (_, i) => t.s.call(ORIGIN, 'hash', { data: data(10, i) }));
      assert.equal(await codeOf(t.s.call('https://other.example', 'status')), 'resolved', 'the count is per origin');
      await Promise.all(busy);
    }],
    ['revoking in the options page closes the open PIN window and ends the waiting calls with ERR_ORIGIN_DENIED', async (t) => {
      await allowed(t);
      const id = await certId(t);
      const signs = [1, 2].map((seed) => codeOf(t.s.call(ORIGIN, 'sign', { certId: id, data: data(100, seed) })));
      const w = await t.windows.next();
      await t.options.forget(ORIGIN);
      assert.deepEqual(await Promise.all(signs), ['ERR_ORIGIN_DENIED', 'ERR_ORIGIN_DENIED']);
      assert.equal(t.windows.isOpen(w.id), false);
      assert.equal(t.windows.opened, 1, 'the waiting call opened no window');
      assert.equal(t.answer(w, 'sign', { pin: '1234' }).ok, false, 'a late answer is taken by nobody');
    }],
    ['an answer given after a revocation that the worker has not heard of yet signs nothing', async (t) => {
      // A service that never hears of storage changes: the check after the answer is what stops it.
      t = { ...t, ...(() => {
        const s = mod.createService({ storage: t.storage, sessionStorage: t.sessionStorage, windows: t.windows, extensionUrl, extensionId: EXT_ID, version: '1', runtime: t.runtime, development: true });
        return { s, answer: (w, action, extra) => s.promptMessage({ kind: 'prompt-answer', token: w.token, action, ...extra }, { id: EXT_ID, url: extensionUrl(`${w.kind}.html#${w.token}`) }) };
      })() };
      await allowed(t);
      const signing = codeOf(t.s.call(ORIGIN, 'sign', { certId: await certId(t), data: data(100, 1) }));
      const w = await t.windows.next();
      await t.options.forget(ORIGIN);
      const frames = t.runtime.stats.framesToHost;
      t.answer(w, 'sign', { pin: '1234' });
      assert.equal(await signing, 'ERR_ORIGIN_DENIED');
      assert.equal(t.runtime.stats.framesToHost, frames);
    }],
    ['two origins\' first calls at once make one key-id secret; the options page\'s forget and the worker\'s allow lose nothing', async (t) => {
      const other = 'https://other.example';
      await Promise.all([t.options.decide(ORIGIN, 'deny'), allowed(t), t.options.decide(other, 'allow')]);
      const [a, b] = await Promise.all([t.s.call(ORIGIN, 'certificates'), t.s.call(other, 'certificates')]);
      assert.equal((await t.s.call(ORIGIN, 'certificates'))[0].id, a[0].id);
      assert.equal((await t.s.call(other, 'certificates'))[0].id, b[0].id);
      // A second store (another context) reads the same secret.
      const secrets = await Promise.all([mod.createStore({ local: t.storage }).secret(), mod.createStore({ local: t.storage }).secret()]);
      assert.equal(secrets[0], secrets[1]);
      await Promise.all([t.options.forget(ORIGIN), t.options.decide('https://third.example', 'allow'), t.options.decide(other, 'deny')]);
      assert.deepEqual(await t.options.decisions(), { [other]: 'deny', 'https://third.example': 'allow' });
    }],
  ];
  for (const [name, run] of rows) it(name, () => run(service()));

  it('the PIN lane: one window at a time in order, 8 waiting at most, a waiting call that goes leaves its place', async () => {
    const opened = [];
    const elsewhere = [];
    const prompts = { ask: (kind, origin, details) => new Promise((resolve) => (origin === ORIGIN ? opened : elsewhere).push({ details, resolve })) };
    const lane = mod.createLane(prompts);
    const counts = { leave: 0, back: 0 };
    const slot = { leave: () => counts.leave++, back: () => counts.back++ };
    const gone = new AbortController();
    const asks = Array.from({ length: 9 }, (_, i) => lane.ask('pin', ORIGIN, () => ({ n: i }), { slot, signal: i === 3 ? gone.signal : undefined }));
    assert.equal(await codeOf(lane.ask('pin', ORIGIN, () => ({ n: 9 }))), 'ERR_BUSY');
    const other = lane.ask('pin', 'https://other.example', () => ({}));
    gone.abort(new Error('gone'));
    await assert.rejects(asks[3], /gone/);
    const order = [];
    for (let i = 0; order.length < 8; i++) {
      while (opened.length <= i) await new Promise((r) => setImmediate(r));
      assert.equal(opened.length, i + 1, 'one window at a time');
      order.push(opened[i].details.n);
      opened[i].resolve({ action: 'cancel' });
    }
    assert.deepEqual(order, [0, 1, 2, 4, 5, 6, 7, 8]);
    assert.equal(elsewhere.length, 1, 'another origin has a lane of its own');
    elsewhere[0].resolve({ action: 'cancel' });
    await other;
    assert.equal(counts.leave, counts.back, 'every call that waited came back');
    assert.ok(counts.leave >= 7);
  });

  it('Sign and Enter answer only a second after the window gains focus, and Enter never with an empty PIN', () => {
    const timers = [];
    const states = [];
    const arming = mod.createArming({ setTimer: (f, ms) => timers.push({ f, ms }) && timers.length, clearTimer: () => {}, onChange: (a) => states.push(a) });
    assert.equal(arming.armed, false);
    arming.gained();
    assert.deepEqual(timers.map((x) => x.ms), [mod.ARM_DELAY_MS]);
    assert.equal(arming.armed, false);
    timers[0].f();
    assert.equal(arming.armed, true);
    arming.gained();
    assert.equal(arming.armed, false, 'focus again disarms');
    assert.deepEqual(states, [true, false]);
    for (const [armed, via, pin, answers] of [
      [false, 'click', '1234', false], [false, 'enter', '1234', false], [true, 'click', '1234', true], [true, 'enter', '1234', true],
      [true, 'enter', '', false], [true, 'click', '', true], [true, 'keypress', '1234', false],
    ]) assert.equal(mod.mayAnswer({ armed, via, pin }), answers, JSON.stringify({ armed, via, pin }));
  });

  it('shows an origin with its registrable domain and port whole, a long one cut in the middle, an IDN in Unicode over its punycode', () => {
    for (const [origin, lead, domain, ascii = null] of [
      ['https://portal.example', 'https://', 'portal.example'],
      ['http://127.0.0.1:8080', 'http://', '127.0.0.1:8080'],
      ['https://lk.nalog.ru', 'https://lk.', 'nalog.ru'],
      ['https://shop.site.com.ru', 'https://shop.', 'site.com.ru'],
      ['https://a.very.long.sub.domain.of.some.portal.example.co.uk:8443', 'https://a.very…e.portal.', 'example.co.uk:8443'],
      ['https://login.gosuslugi.ru.evil-lookalike-hosting.example', 'https://…i.ru.', 'evil-lookalike-hosting.example'],
      ['https://xn--d1acpjx3f.xn--p1ai:8443', 'https://', 'яндекс.рф:8443', 'https://xn--d1acpjx3f.xn--p1ai:8443'],
      ['https://xn--80ak6aa92e.com', 'https://', 'аррӏе.com', 'https://xn--80ak6aa92e.com'],
      ['https://docs.xn--bcher-kva.example', 'https://docs.', 'bücher.example', 'https://docs.xn--bcher-kva.example'],
    ]) {
      const parts = mod.originParts(origin);
      assert.deepEqual([parts.lead, parts.domain, parts.ascii], [lead, domain, ascii], origin);
      assert.ok((parts.lead + parts.domain).length <= Math.max(mod.MAX_CHARS, parts.domain.length + 15), origin);
    }
  });
});

describe('failures as the page sees them', () => {
  it('maps the client\'s codes of either version to one code per cause', () => {
    for (const [e, code] of [
      [{ code: 'ERR_DISCONNECTED', detail: 'Native host has exited.' }, 'ERR_HOST_UNAVAILABLE'],
      [{ code: 'ERR_NATIVE_MESSAGING', detail: 'Specified native messaging host not found.' }, 'ERR_HOST_UNAVAILABLE'],
      [{ code: 'ERR_NO_RUNTIME' }, 'ERR_HOST_UNAVAILABLE'],
      [{ code: 'ERR_HOST_UNAVAILABLE' }, 'ERR_HOST_UNAVAILABLE'],
      [{ code: 'ERR_HOST_VERSION' }, 'ERR_HOST_VERSION'],
      [{ code: 'ERR_TIMEOUT' }, 'ERR_TIMEOUT'],
      [{ code: 'ERR_INVALID_PIN' }, 'ERR_INVALID_PIN'],
      [{ code: 'IS_REVOKED' }, 'IS_REVOKED'],
      [new TypeError('x is undefined'), 'ERR_INTERNAL'],
      [{ code: 'not a code <script>' }, 'ERR_INTERNAL'],
    ]) assert.equal(mod.pageError(e).code, code, JSON.stringify(e));
  });

  it('reports a host that is not installed as ERR_HOST_UNAVAILABLE, and status says so without failing', async () => {
    const t = service({ host: 'ru.kelvra.missing' });
    await t.options.decide(ORIGIN, 'allow');
    assert.equal(await codeOf(t.s.call(ORIGIN, 'certificates')), 'ERR_HOST_UNAVAILABLE');
    const status = await t.s.call(ORIGIN, 'status');
    assert.deepEqual([status.extension, status.host, status.code], [HOST_VERSION, null, 'ERR_HOST_UNAVAILABLE']);
    const good = service();
    await good.options.decide(ORIGIN, 'allow');
    assert.equal((await good.s.call(ORIGIN, 'status')).host, JSON.parse(readFileSync(join(REPO, 'client', 'package.json'), 'utf8')).version);
  });

  it('has words in Russian and English for every code the host, the client and the extension give', () => {
    const sources = ['host', 'chunking', 'crypto', 'encoding', 'update'].flatMap((d) => readdirSync(join(REPO, d), { recursive: true })
      .filter((f) => /\.(cpp|h|def)$/.test(f)).map((f) => readFileSync(join(REPO, d, f), 'utf8')));
    sources.push(readFileSync(join(REPO, 'client', 'kelvra-client.js'), 'utf8'), readFileSync(join(work, 'extension', 'chromium', 'service.js'), 'utf8'));
    const codes = new Set();
    for (const text of sources) for (const m of text.matchAll(/"((?:ERR_|IS_|HAS_|INVALID_|NO_)[A-Z0-9_]+|[A-Z]+_(?:REVOCATION|SIGNATURE|POLICY|ATTRIBUTE|NO_MATCH|NOT_FOUND|CHAIN|UNKNOWN|ERROR))"|'(ERR_[A-Z0-9_]+)'/g)) codes.add(m[1] ?? m[2]);
    assert.ok(codes.size > 100, `found only ${codes.size} codes: is the pattern still right?`);
    const missing = [...codes].filter((c) => !KNOWN_CODES.includes(c));
    assert.deepEqual(missing, []);
    for (const code of KNOWN_CODES) {
      assert.notEqual(describeError(code, 'ru'), describeError(code, 'en'), code);
      assert.match(describeError(code, 'ru'), /[а-яё]/i, code);
    }
    assert.match(describeError('ERR_SOMETHING_NEW', 'ru'), /ERR_SOMETHING_NEW/);
  });
});

describe('pieces over the extension\'s ports', () => {
  it('splits long strings and joins them back as they were, arrays as arrays, and fills in nothing a part names elsewhere', () => {
    const { split, collector } = globalThis.kelvraPieces;
    for (const value of [
      { data: 'a'.repeat(10), n: 1 }, { data: 'b'.repeat(11), sig: 'c'.repeat(25), flag: true }, { data: 'д😀'.repeat(7) }, { data: '' }, {},
      [{ id: 'x', der: 'd'.repeat(23) }, { id: 'y', der: 'e' }], { documents: [{ name: 'a', data: 'f'.repeat(31) }, { name: 'b', data: '' }] },
    ]) {
      const { head, parts } = split(value, 10);
      assert.ok(parts.every((p) => p.text.length <= 10));
      const c = collector();
      for (const p of structuredClone(parts)) assert.equal(c.add(p), true);
      assert.deepEqual(c.join(head), value);
    }
    const c = collector(8);
    for (const path of [['__proto__', 'polluted'], ['constructor', 'prototype', 'polluted'], ['missing'], ['n']]) c.add({ kind: 'part', path, text: 'x' });
    assert.deepEqual(c.join({ n: 1 }), { n: 1 });
    assert.equal({}.polluted, undefined);
    assert.equal(c.add({ kind: 'part', path: ['data'], text: 'x'.repeat(5) }), false, 'beyond the most it takes');
  });

  it('the message words: one module, its copy in the extension identical, the content script\'s generated from it', () => {
    const out = join(work, 'extension');
    for (const browser of ['chromium', 'firefox']) {
      assert.equal(readFileSync(join(out, browser, 'kelvra-messages.js'), 'utf8'), readFileSync(join(REPO, 'client', 'kelvra-messages.js'), 'utf8'));
      const context = vm.createContext({});
      vm.runInContext(readFileSync(join(out, browser, 'messages.js'), 'utf8'), context);
      assert.deepEqual(JSON.parse(JSON.stringify(context.kelvraMessages)), { ...MESSAGES, LIMITS });
    }
    // No word of them written out again where the module serves.
    for (const file of ['extension/content.js', 'extension/background.js', 'extension/pieces.js', 'extension/prompt.js', 'extension/windows.js', 'client/kelvra-page.js']) {
      const text = readFileSync(join(REPO, file), 'utf8');
      for (const word of Object.values(MESSAGES)) assert.ok(!text.includes(`'${word}'`), `${file} spells '${word}'`);
    }
  });
});

// The content script in a fake page: what it sends to the service worker, and what it
// refuses before sending anything. LIMITS come through its global, small here.
function contentScript({ visibility = 'visible', limits = LIMITS } = {}) {
  const heard = [];
  const toPage = [];
  const ports = [];
  const events = () => {
    const list = [];
    return { addListener: (f) => list.push(f), fire: (...a) => list.forEach((f) => f(...a)) };
  };
  const win = { location: { origin: ORIGIN }, addEventListener: (type, f) => heard.push(f), postMessage: (m) => toPage.push(JSON.parse(JSON.stringify(m))) };
  const chrome = {
    runtime: {
      getManifest: () => ({ version: '9' }),
      connect: ({ name }) => {
        const port = { name, posted: [], onMessage: events(), onDisconnect: events(), postMessage: (m) => port.posted.push(JSON.parse(JSON.stringify(m))), disconnect() {} };
        ports.push(port);
        return port;
      },
    },
  };
  const context = vm.createContext({ window: win, document: { visibilityState: visibility }, chrome, setInterval: () => 0, clearInterval: () => {} });
  context.kelvraMessages = { ...MESSAGES, LIMITS: limits };
  for (const f of ['pieces.js', 'content.js']) vm.runInContext(readFileSync(join(work, 'extension', 'chromium', f), 'utf8'), context);
  // A page's message, made in a realm other than the script's, as Firefox delivers it.
  const send = (source) => {
    const data = (0, eval)(`(${source})`);
    heard.forEach((f) => f({ source: win, origin: ORIGIN, data }));
  };
  return { send, toPage, ports, context };
}

describe('content script', () => {
  const nonce = 'n'.repeat(16);
  const call = (params) => `{ channel: '${MESSAGES.FROM_PAGE}', kind: '${MESSAGES.CALL}', nonce: '${nonce}', op: 'sign', params: ${params} }`;
  // Documents of 30 bytes at most (40 Base64 characters), 60 in a call (80).
  const limits = { DOCUMENT: 30, PACK: 60 };
  const doc = (n) => `'${'A'.repeat(n)}'`;

  it('refuses a document or a pack over its size before it connects, and tells whether the tab is visible', () => {
    for (const [name, params, sent, visibility = 'visible'] of [
      ['a document at the limit', `{ data: ${doc(40)} }`, true],
      ['a document over it', `{ data: ${doc(44)} }`, false],
      ['a pack at the limit', `{ documents: [{ data: ${doc(40)} }, { data: ${doc(40)} }] }`, true],
      ['a pack over it', `{ documents: [{ data: ${doc(40)} }, { data: ${doc(40)} }, { data: ${doc(4)} }] }`, false],
      ['a hidden tab', `{ data: ${doc(4)} }`, true, 'hidden'],
    ]) {
      const c = contentScript({ limits, visibility });
      c.send(call(params));
      assert.equal(c.ports.length, sent ? 1 : 0, name);
      if (sent) assert.deepEqual(c.ports[0].posted.at(-1).visible, visibility === 'visible', name);
      else assert.deepEqual(c.toPage.map((m) => [m.kind, m.code, m.nonce]), [[MESSAGES.RESULT, 'ERR_REQUEST_TOO_LARGE', nonce]], name);
    }
  });

  it('lets only strings and booleans through, in plain objects and arrays of the same shape, and gives arrays back as arrays', () => {
    const c = contentScript();
    c.send(call(`{ certId: 'x', attached: true, n: 5, f() {}, when: new Date(0), list: [{ name: 'a', data: 'AA==', extra: null }, 7, ['b']], deep: { a: { b: { c: { d: 'too deep' } } } } }`));
    const [port] = c.ports;
    assert.equal(port.name, MESSAGES.PORT);
    assert.deepEqual(port.posted.at(-1), { kind: MESSAGES.CALL, op: 'sign', visible: true, params: { certId: 'x', attached: true, list: [{ name: 'a', data: 'AA==' }, ['b']], deep: { a: { b: {} } } } });
    const { split } = globalThis.kelvraPieces;
    const value = [{ id: 'a', der: 'x'.repeat(5 * 1024 * 1024) }, { id: 'b', der: 'y' }];
    const { head, parts } = split(value);
    for (const p of parts) port.onMessage.fire(p);
    port.onMessage.fire({ kind: MESSAGES.RESULT, ok: true, value: head });
    const [result] = c.toPage;
    assert.equal(Array.isArray(result.value), true);
    assert.deepEqual(result.value, value);
  });
});

// The page library against a fake window: a stand-in content script answers, and so do
// strangers, with the wrong nonce, from another window or another origin.
function fakeWindow(origin = 'https://portal.example') {
  const listeners = new Set();
  const win = {
    location: { origin, protocol: origin.split(':')[0] + ':' },
    addEventListener: (type, f) => listeners.add(f),
    removeEventListener: (type, f) => listeners.delete(f),
    deliver: (data, { source = win, from = origin } = {}) => queueMicrotask(() => { for (const f of [...listeners]) f({ data: structuredClone(data), source, origin: from }); }),
    posted: [],
    postMessage: (data, target) => {
      win.posted.push({ data, target });
      win.deliver(data);
    },
  };
  return win;
}

describe('page library', () => {
  it('rejects ERR_EXTENSION_UNAVAILABLE when nothing answers, and on an opaque origin', async () => {
    for (const origin of ['https://portal.example', 'null']) {
      await assert.rejects(connectPage({ timeout: 50, window: fakeWindow(origin) }), (e) => e.code === 'ERR_EXTENSION_UNAVAILABLE', origin);
    }
  });

  it('takes answers only from its own window and origin and for the nonce of the call', async () => {
    const win = fakeWindow();
    const stranger = {};
    // The stand-in content script: for every message of the page, first the wrong answers.
    win.addEventListener('message', (e) => {
      const m = e.data;
      if (m.channel !== 'kelvra-page' || m.stray) return;
      const reply = m.kind === 'hello' ? { kind: 'hello', version: '9' } : { kind: 'result', ok: true, value: { data: 'AAEC', digest: 'AB12' } };
      const wrong = m.kind === 'hello' ? { kind: 'hello', version: 'wrong' } : { kind: 'result', ok: true, value: { data: '/w==' } };
      win.deliver({ channel: 'kelvra-extension', nonce: m.nonce, ...wrong }, { source: stranger });
      win.deliver({ channel: 'kelvra-extension', nonce: m.nonce, ...wrong }, { from: 'https://evil.example' });
      win.deliver({ channel: 'kelvra-extension', nonce: 'x'.repeat(32), ...wrong });
      win.deliver({ channel: 'kelvra-page', nonce: m.nonce, stray: true, ...wrong });
      if (m.kind === 'call') win.deliver({ channel: 'kelvra-extension', nonce: m.nonce, kind: 'progress', phase: 'send', done: 1, total: 2 });
      win.deliver({ channel: 'kelvra-extension', nonce: m.nonce, ...reply });
    });
    const kelvra = await connectPage({ timeout: 5000, window: win });
    assert.equal(kelvra.extensionVersion, '9');
    const progress = [];
    const signature = await kelvra.sign('id', new Uint8Array([1]), { onProgress: (p) => progress.push(p) });
    assert.deepEqual([...signature], [0, 1, 2]);
    assert.equal(signature.digest, 'AB12', 'the digest the window showed comes with the signature');
    assert.deepEqual(progress, [{ phase: 'send', done: 1, total: 2 }]);
    const calls = win.posted.filter((p) => p.data.kind === 'call');
    assert.ok(calls.every((p) => p.target === 'https://portal.example'), 'posted to the page\'s origin only');
    assert.notEqual(calls[0].data.nonce, win.posted[0].data.nonce);
    kelvra.close();
  });

  it('sends each call\'s checked parameters and gives fresh bytes back; refuses what the extension would refuse without a call', async () => {
    const win = fakeWindow();
    const calls = [];
    const values = { 'sign-all': { count: 2, sig0: 'AQ==', sig1: 'Ag==' }, authenticate: { format: 'kelvra-auth:1', unverifiedCertificate: 'AA==', algorithm: 'GOST3410-2012-256', signature: 'AQ==', appVersion: '1', extra: 'dropped' } };
    win.addEventListener('message', (e) => {
      const m = e.data;
      if (m.channel !== 'kelvra-page') return;
      if (m.kind === 'call') calls.push([m.op, m.params]);
      win.deliver(m.kind === 'hello' ? { channel: 'kelvra-extension', nonce: m.nonce, kind: 'hello', version: '1' }
        : { channel: 'kelvra-extension', nonce: m.nonce, kind: 'result', ok: true, value: values[m.op] ?? { data: 'BwgJ' } });
    });
    const kelvra = await connectPage({ window: win });
    const doc = new Uint8Array([1, 2, 3]);
    const results = [
      await kelvra.sign('id', doc, { cosign: new Uint8Array([4]) }),
      await kelvra.sign('id', new Uint8Array(0), { attached: true, cosign: new Uint8Array([4]) }),
      await kelvra.signHash('id', new Uint8Array(32).fill(0xab)),
      await kelvra.encrypt(doc, [new Uint8Array([5])], { algorithm: 'kuznyechik' }),
      await kelvra.decrypt('id', doc),
    ];
    assert.ok(results.every((r) => r instanceof Uint8Array && r.buffer instanceof ArrayBuffer && r.byteOffset === 0 && r.byteLength === r.buffer.byteLength));
    const pack = await kelvra.signAll('id', [{ name: 'a', data: doc }, { name: 'b', data: doc.buffer }]);
    assert.deepEqual(pack.map((p) => [p.name, [...p.signature]]), [['a', [1]], ['b', [2]]]);
    const token = await kelvra.authenticate('n'.repeat(44));
    assert.deepEqual(Object.keys(token), ['format', 'unverifiedCertificate', 'algorithm', 'signature', 'appVersion']);
    assert.deepEqual(calls, [
      ['sign', { certId: 'id', attached: false, cosign: 'BA==', data: 'AQID' }],
      ['sign', { certId: 'id', attached: true, cosign: 'BA==' }],
      ['sign-hash', { certId: 'id', hash: 'AB'.repeat(32) }],
      ['encrypt', { data: 'AQID', recipients: '["BQ=="]', algorithm: 'kuznyechik' }],
      ['decrypt', { certId: 'id', data: 'AQID' }],
      ['sign-all', { certId: 'id', attached: false, names: '["a","b"]', doc0: 'AQID', doc1: 'AQID' }],
      ['authenticate', { nonce: 'n'.repeat(44) }],
    ]);
    for (const [call, code] of [
      [() => kelvra.signHash('id', new Uint8Array(33)), 'ERR_BAD_REQUEST'],
      [() => kelvra.signAll('id', []), 'ERR_BAD_REQUEST'],
      [() => kelvra.signAll('id', Array.from({ length: 101 }, (_, i) => ({ name: `${i}`, data: doc }))), 'ERR_BAD_REQUEST'],
      [() => kelvra.authenticate('n'.repeat(43)), 'ERR_BAD_REQUEST'],
      [() => kelvra.authenticate({ nonce: 'n'.repeat(44) }), 'ERR_BAD_REQUEST'],
      [() => kelvra.encrypt(doc, []), 'ERR_BAD_REQUEST'],
    ]) await assert.rejects(call(), (e) => e.code === code);
    assert.equal(calls.length, 7, 'no call for what is refused here');
  });

  it('refuses a page that is no secure context at once, with no message posted', async () => {
    const win = Object.assign(fakeWindow('http://192.0.2.2:8080'), { isSecureContext: false });
    await assert.rejects(connectPage({ timeout: 600000, window: win }), (e) => e.code === 'ERR_INSECURE_CONTEXT');
    assert.equal(win.posted.length, 0);
  });

  it('describes an error in the page\'s language by default, and one not ours generically', () => {
    const saved = Object.getOwnPropertyDescriptor(globalThis, 'navigator');
    try {
      for (const [language, code, words] of [['ru-RU', 'ERR_INVALID_PIN', 'Неверный PIN-код.'], ['en-GB', 'ERR_INVALID_PIN', 'Wrong PIN.'],
        ['ru', 'ERR_SOMETHING_NEW', 'Произошла непредвиденная ошибка (ERR_SOMETHING_NEW).'], ['de', '<img src=x>', 'An unexpected error occurred.'],
        ['en', undefined, 'An unexpected error occurred.']]) {
        Object.defineProperty(globalThis, 'navigator', { value: { language }, configurable: true });
        assert.equal(describeError(code), words, `${language} ${code}`);
      }
    } finally {
      if (saved) Object.defineProperty(globalThis, 'navigator', saved);
      else delete globalThis.navigator;
    }
  });

  it('turns the extension\'s refusal into a KelvraError with its code', async () => {
    const win = fakeWindow();
    win.addEventListener('message', (e) => {
      const m = e.data;
      if (m.channel !== 'kelvra-page') return;
      win.deliver(m.kind === 'hello' ? { channel: 'kelvra-extension', nonce: m.nonce, kind: 'hello', version: '1' }
        : { channel: 'kelvra-extension', nonce: m.nonce, kind: 'result', ok: false, code: 'ERR_ORIGIN_DENIED', message: 'no' });
    });
    const kelvra = await connectPage({ window: win });
    await assert.rejects(kelvra.certificates(), (e) => e.name === 'KelvraError' && e.code === 'ERR_ORIGIN_DENIED' && e.detail === 'no');
    await assert.rejects(kelvra.sign('', new Uint8Array(1)), TypeError);
    await assert.rejects(kelvra.hash('text'), TypeError);
  });
});
