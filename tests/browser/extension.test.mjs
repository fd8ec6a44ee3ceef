// The extension's logic in Node: the service worker's service as scripts/build-extension.sh
// builds it, with fake storage and windows and the client library over a fake native
// runtime starting the built soft-CSP host; the page library over a fake window.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { HOST_PATH, HOST_VERSION, REPO, documentBytes, makeSoftCspHome, opensslVerify, sameBytes, tempDir } from '../../client/test/support.mjs';
import { fakeRuntime, killAllHosts } from '../../client/test/fake-runtime.mjs';
import { connect as connectPage, describeError, KNOWN_CODES } from '../../client/kelvra-page.js';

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
  execFileSync('bash', [join(REPO, 'scripts', 'build-extension.sh'), '--out', out], { stdio: 'ignore' });
  // Outside a "type": "module" package Node 18 would read the built .js files as CommonJS.
  writeFileSync(join(out, 'package.json'), '{"type":"module"}\n');
  await import(join(out, 'chromium', 'pieces.js'));
  mod = {
    ...(await import(join(out, 'chromium', 'service.js'))),
    ...(await import(join(out, 'chromium', 'cert.js'))),
  };
  home = makeSoftCspHome(join(work, 'softcsp'), [{ name: 'alice', pin: '1234' }]);
  hosts = { 'ru.kelvra.host': { path: HOST_PATH, env: { SOFTCSP_HOME: home.dir, TMPDIR: work } } };
});
after(() => {
  clearInterval(alive);
  killAllHosts();
  rmSync(work, { recursive: true, force: true });
});

function fakeStorage() {
  const data = {};
  return {
    data,
    get: async (key) => (key in data ? { [key]: structuredClone(data[key]) } : {}),
    set: async (items) => Object.assign(data, structuredClone(items)),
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
    open: async (url) => {
      const id = next++;
      api.opened++;
      const w = { id, url, token: url.split('#')[1], kind: url.split('/').pop().split('.')[0] };
      open.set(id, w);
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

function service({ host } = {}) {
  const storage = fakeStorage();
  const windows = fakeWindows();
  const runtime = fakeRuntime(hosts);
  const s = mod.createService({ storage, windows, extensionUrl, extensionId: EXT_ID, version: HOST_VERSION, runtime, host });
  const answer = (w, action, extra = {}) => s.promptMessage({ kind: 'prompt-answer', token: w.token, action, ...extra }, { id: EXT_ID, url: extensionUrl(`${w.kind}.html#${w.token}`) });
  const details = (w) => s.promptMessage({ kind: 'prompt-details', token: w.token }, { id: EXT_ID, url: extensionUrl(`${w.kind}.html#${w.token}`) });
  return { s, storage, windows, runtime, answer, details };
}

const codeOf = (promise) => promise.then(() => 'resolved', (e) => e.code);

describe('consent per origin', () => {
  it('asks once per origin and keeps the answer; a closed window decides nothing', async () => {
    for (const { action, code, asksAgain } of [
      { action: 'allow', code: 'resolved', asksAgain: false },
      { action: 'deny', code: 'ERR_ORIGIN_DENIED', asksAgain: false },
      { action: 'close', code: 'ERR_USER_CANCELLED', asksAgain: true },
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
      const third = codeOf(t.s.call(ORIGIN, 'hash', { data: b64([5]) }));
      if (asksAgain) {
        t.windows.close((await t.windows.next()).id);
        assert.equal(await third, 'ERR_USER_CANCELLED');
      } else assert.equal(await third, code);
      assert.equal(t.windows.opened, asksAgain ? 2 : 1, action);
      // Another origin is asked on its own.
      const other = codeOf(t.s.call('http://localhost:8080', 'hash', { data: b64([6]) }));
      t.windows.close((await t.windows.next()).id);
      assert.equal(await other, 'ERR_USER_CANCELLED');
    }
  });

  it('a revoked site is asked again', async () => {
    const t = service();
    const { forget } = await import(join(work, 'extension', 'chromium', 'sites.js'));
    const call = () => t.s.call(ORIGIN, 'hash', { data: b64([1]) });
    const first = call();
    t.answer(await t.windows.next(), 'allow');
    await first;
    await forget(t.storage, ORIGIN);
    const again = codeOf(call());
    t.answer(await t.windows.next(), 'deny');
    assert.equal(await again, 'ERR_ORIGIN_DENIED');
  });
});

describe('what a page can reach', () => {
  it('refuses every operation but the page operations, before consent and before the host', async () => {
    const t = service();
    for (const op of ['update', 'chunk', 'get-chunk', 'ping', 'info', 'containers', 'attached-sign', 'sign-hash', 'raw', '__proto__', 'constructor', 'hasOwnProperty', '', undefined]) {
      assert.equal(await codeOf(t.s.call(ORIGIN, op, { type: 'update' })), 'ERR_OPERATION_NOT_ALLOWED', String(op));
    }
    assert.equal(t.windows.opened, 0);
    assert.equal(t.runtime.stats.framesToHost, 0);
    assert.deepEqual(t.s.operations.sort(), ['certificates', 'hash', 'sign', 'status', 'verify-attached-sign', 'verify-certificate', 'verify-hash', 'verify-sign', 'verify-simple-sign']);
  });

  it('serves pages of https:, http://localhost and http://127.0.0.1 only', () => {
    for (const [origin, allowed] of [
      ['https://portal.example', true], ['https://portal.example:8443', true], ['http://localhost:8080', true], ['http://127.0.0.1', true],
      ['http://portal.example', false], ['http://localhost.portal.example', false], ['http://127.0.0.2:8080', false], ['null', false],
      ['file://', false], ['chrome-extension://abc', false], ['https://portal.example/path', false], ['ws://localhost', false], ['', false],
    ]) assert.equal(mod.pageOriginAllowed(origin), allowed, origin);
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
  const allowed = async (t, origin = ORIGIN) => {
    const { decide } = await import(join(work, 'extension', 'chromium', 'sites.js'));
    await decide(t.storage, origin, 'allow');
  };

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
    const tbs = tlv(0x30, [...tlv(0xa0, tlv(0x02, [2])), ...tlv(0x02, [0x00, 0xff, 0x01]), ...tlv(0x30, tlv(0x06, [0x2a])), ...issuer, ...validity, ...subject]);
    const der = new Uint8Array(tlv(0x30, tbs));
    const c = mod.parseCertificate(der);
    assert.equal(c.subject, `CN=Иванов Иван, O=ООО «Ромашка», C=RU, OGRN=1027700132195, OU=${'x'.repeat(300)}`);
    assert.equal(c.issuer, 'CN=CA');
    assert.equal(c.serialNumber, '00FF01');
    assert.equal(c.notBefore, '2049-12-31T23:59:59.000Z');
    assert.equal(c.notAfter, '2050-01-01T00:00:00.000Z');
    for (const cut of [1, 10, der.length - 1]) assert.throws(() => mod.parseCertificate(der.subarray(0, cut)), /DER/);
  });

  it('signs only after the PIN window, which names the site, operation, size and subject; openssl verifies; the PIN is kept nowhere', async () => {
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
      assert.deepEqual({ ...details, notAfter: undefined }, { origin: ORIGIN, operation: attached ? 'attached-sign' : 'sign', size: bytes.length, subject: 'CN=alice', notAfter: undefined });
      const framesBefore = t.runtime.stats.framesToHost;
      t.answer(w, 'sign', { pin: '1234' });
      const { data } = await signing;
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
    const { decide } = await import(join(work, 'extension', 'chromium', 'sites.js'));
    await decide(t.storage, ORIGIN, 'allow');
    assert.equal(await codeOf(t.s.call(ORIGIN, 'certificates')), 'ERR_HOST_UNAVAILABLE');
    const status = await t.s.call(ORIGIN, 'status');
    assert.deepEqual([status.extension, status.host, status.code], [HOST_VERSION, null, 'ERR_HOST_UNAVAILABLE']);
    const good = service();
    await decide(good.storage, ORIGIN, 'allow');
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
  it('splits long strings and joins them back as they were', () => {
    const { split, collector } = globalThis.kelvraPieces;
    for (const value of [{ data: 'a'.repeat(10), n: 1 }, { data: 'b'.repeat(11), sig: 'c'.repeat(25), flag: true }, { data: 'д😀'.repeat(7) }, { data: '' }, {}]) {
      const { head, parts } = split(value, 10);
      assert.ok(parts.every((p) => p.text.length <= 10));
      const c = collector();
      for (const p of structuredClone(parts)) c.add(p);
      assert.deepEqual(c.join(head), value);
    }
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
      const reply = m.kind === 'hello' ? { kind: 'hello', version: '9' } : { kind: 'result', ok: true, value: { data: 'AAEC' } };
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
    assert.deepEqual(progress, [{ phase: 'send', done: 1, total: 2 }]);
    const calls = win.posted.filter((p) => p.data.kind === 'call');
    assert.ok(calls.every((p) => p.target === 'https://portal.example'), 'posted to the page\'s origin only');
    assert.notEqual(calls[0].data.nonce, win.posted[0].data.nonce);
    kelvra.close();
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
