// The client library against the built kelvra-host-softcsp, with the browser's part played
// by fake-runtime.mjs (frames, the 1 MiB and 64 MiB limits, one process per one-shot message).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';

import {
  connect, KelvraError, bytesToBase64, base64ToBytes, bytesToHex, hexToBytes, splitText, utf8Length, messageSize,
} from '../kelvra-client.js';
import { fakeRuntime, killAllHosts } from './fake-runtime.mjs';
import {
  FAKE_HOSTS, HOST_PATH, documentBytes, makeSoftCspHome, opensslDigest, opensslVerify, sameBytes, softcsp, tempDir,
} from './support.mjs';

const MiB = 1024 * 1024;

describe('codecs', () => {
  it('Base64 and hex match Node for every tail length and for large input', () => {
    for (const size of [0, 1, 2, 3, 4, 5, 47, 3 * 16384 - 1, 3 * 16384, 3 * 16384 + 1, 200001]) {
      const bytes = documentBytes(size, size + 7);
      const b64 = Buffer.from(bytes).toString('base64');
      assert.equal(bytesToBase64(bytes), b64, `encode ${size}`);
      assert.ok(sameBytes(base64ToBytes(b64), bytes), `decode ${size}`);
      assert.equal(bytesToHex(bytes), Buffer.from(bytes).toString('hex').toUpperCase());
      assert.ok(sameBytes(hexToBytes(bytesToHex(bytes).toLowerCase()), bytes));
    }
  });

  it('the encoder without btoa gives the same text', () => {
    const saved = globalThis.btoa;
    try {
      globalThis.btoa = undefined;
      for (const size of [0, 1, 2, 3, 10, 1000]) {
        const bytes = documentBytes(size, 3);
        assert.equal(bytesToBase64(bytes), Buffer.from(bytes).toString('base64'), `size ${size}`);
      }
    } finally {
      globalThis.btoa = saved;
    }
  });

  it('malformed Base64 and hex in a reply are refused, not decoded into garbage', () => {
    for (const bad of ['A', 'AB=C', 'AB*=', 'AAAA===', 'ЖЖЖЖ']) assert.throws(() => base64ToBytes(bad), KelvraError, bad);
    for (const bad of ['A', 'GG', '0x12']) assert.throws(() => hexToBytes(bad), KelvraError, bad);
  });

  it('sizes are counted in UTF-8 bytes and text is never cut inside a surrogate pair', () => {
    for (const text of ['', 'abc', 'подпись', '"\\\u0001', 'a😀b', '😀'.repeat(5)])
      assert.equal(utf8Length(text), Buffer.byteLength(text, 'utf8'), text);
    assert.equal(messageSize({ type: 'ping', data: 'ж' }), Buffer.byteLength('{"type":"ping","data":"ж"}'));
    const text = 'a😀😀b😀';
    for (const size of [2, 3, 4]) {
      const pieces = splitText(text, size);
      assert.equal(pieces.join(''), text);
      for (const p of pieces) assert.ok(p.length <= size && !/^[\uDC00-\uDFFF]|[\uD800-\uDBFF]$/.test(p), JSON.stringify(pieces));
    }
  });
});

describe('against the host', () => {
  let work;
  let home;
  let hosts;
  let alice;
  let bob;

  before(() => {
    work = tempDir('kelvra-client-');
    home = makeSoftCspHome(join(work, 'softcsp'), [
      { name: 'alice', pin: '1234' },
      { name: 'bob' },
    ]);
    alice = home.containers.alice;
    bob = home.containers.bob;
    const env = { SOFTCSP_HOME: home.dir, TMPDIR: work };
    hosts = {
      'ru.kelvra.host': { path: HOST_PATH, env },
      'test.oversize': { path: join(FAKE_HOSTS, 'oversize-host.py') },
      'test.silent': { path: join(FAKE_HOSTS, 'silent-host.py') },
      'test.exit': { path: join(FAKE_HOSTS, 'exit-host.py') },
      // Session files cannot be written: pieces live only in the process that made them.
      'test.nostore': { path: HOST_PATH, env: { SOFTCSP_HOME: home.dir, TMPDIR: join(work, 'missing', 'dir') } },
    };
  });
  after(() => {
    killAllHosts();
    rmSync(work, { recursive: true, force: true });
  });

  const client = (transport, style, options = {}) => {
    const runtime = fakeRuntime(hosts, { style });
    return { runtime, kelvra: connect({ transport, runtime, promises: style === 'browser', timeout: 120000, ...options }) };
  };

  for (const style of ['chrome', 'browser']) {
    for (const transport of ['port', 'one-shot']) {
      describe(`${transport}, ${style} style`, () => {
        it('lists containers with their certificates and reports the host', async () => {
          const { kelvra } = client(transport, style);
          try {
            const list = await kelvra.containers();
            assert.deepEqual(list.map((c) => c.name).sort(), [alice.unique, bob.unique].sort());
            for (const c of list) assert.equal(c.cert[0], 0x30, 'DER certificate');
            assert.equal((await kelvra.info()).host_version, '1.0.2');
            assert.equal(await kelvra.ping('привет'), 'привет');
          } finally {
            kelvra.close();
          }
        });

        it('signs a 3 MiB document (in chunks over a port) and the signature verifies in the host and in openssl', async () => {
          const doc = documentBytes(3 * MiB, 11);
          const events = [];
          const { kelvra, runtime } = client(transport, style, { onProgress: (p) => events.push(p) });
          try {
            const signature = await kelvra.sign(alice.unique, alice.pin, doc);
            const sends = events.filter((e) => e.phase === 'send');
            if (transport === 'port') {
              assert.equal(sends.length, Math.ceil(bytesToBase64(doc).length / MiB), 'one progress report per chunk');
              assert.equal(sends.at(-1).done, sends.at(-1).total);
              assert.ok(sends.every((e, i) => i === 0 || e.done > sends[i - 1].done));
            } else {
              assert.equal(sends.length, 0, 'one-shot sends the request whole');
              assert.equal(runtime.stats.ports, 0);
            }
            const signers = await kelvra.verifySign(doc, signature);
            assert.deepEqual(signers.map((s) => [s.index, s.valid]), [[0, true]]);
            assert.ok(opensslVerify(signature, doc).ok);
            const other = doc.slice();
            other[12345] ^= 1;
            const bad = await kelvra.verifySign(other, signature);
            assert.equal(bad[0].valid, false);
            assert.equal(bad[0].error, 'ERR_VERIFY_SIGNATURE');
          } finally {
            kelvra.close();
          }
        });

        it('an attached signature above 1 MiB comes back in pieces, whole', async () => {
          const doc = documentBytes(1536 * 1024, 12);
          const events = [];
          const { kelvra, runtime } = client(transport, style, { onProgress: (p) => events.push(p) });
          try {
            const signature = await kelvra.attachedSign(alice.unique, alice.pin, doc);
            const receives = events.filter((e) => e.phase === 'receive');
            assert.ok(receives.length >= 3, `${receives.length} pieces`);
            assert.equal(receives.at(-1).done, receives.at(-1).total);
            assert.ok(signature.length > MiB);
            if (transport === 'one-shot') assert.equal(runtime.stats.oneShots, receives.length, 'a fresh process per piece');
            const check = opensslVerify(signature);
            assert.ok(check.ok, check.output);
            assert.ok(sameBytes(check.content, doc), 'the content inside is the document');
            const signers = await kelvra.verifyAttachedSign(signature);
            assert.deepEqual(signers.map((s) => s.valid), [true]);
            assert.equal(runtime.stats.refused.length, 0, 'no message above the browser limit');
          } finally {
            kelvra.close();
          }
        });

        it('a Cyrillic reply cut into pieces arrives whole', async () => {
          const { kelvra, runtime } = client(transport, style);
          try {
            const cyrillic = 'ж'.repeat(420000) + '😀'.repeat(1000);
            assert.equal(await kelvra.ping(cyrillic), cyrillic);
            assert.deepEqual(runtime.stats.refused, []);
          } finally {
            kelvra.close();
          }
        });

        it('replies dense in escapes arrive whole', { todo: 'needs pieces cut by their escaped length in the host' }, async () => {
          const { kelvra, runtime } = client(transport, style);
          try {
            // Just above the host's threshold once escaped, and the 600,000 of the browser tests.
            for (const quotes of ['"'.repeat(410000), '"'.repeat(600000), '\\\u0001'.repeat(150000)]) {
              assert.equal(await kelvra.ping(quotes), quotes);
              assert.deepEqual(runtime.stats.refused, []);
            }
          } finally {
            kelvra.close();
          }
        });

        it('a refused PIN or container rejects with the host\'s code and the client goes on', async () => {
          const { kelvra } = client(transport, style);
          try {
            const big = documentBytes(2 * MiB, 5);
            const small = big.subarray(0, 100);
            for (const [container, pin, doc, code] of [
              [alice.unique, 'wrong', big, 'ERR_INVALID_PIN'],
              ['nobody', '', big, 'ERR_INIT_CONTAINER'],
              ['', '', small, 'ERR_EMPTY_CONTAINER'],
              [bob.unique, '', new Uint8Array(0), 'ERR_EMPTY_DATA'],
            ]) {
              await assert.rejects(kelvra.sign(container, pin, doc), (e) => e instanceof KelvraError && e.code === code && e.reply?.success === false, code);
            }
            await assert.rejects(kelvra.request({ type: 'no-such' }), { code: 'ERR_UNKNOWN_TYPE' });
            assert.ok(opensslVerify(await kelvra.sign(bob.unique, '', big), big).ok);
          } finally {
            kelvra.close();
          }
        });

        it('every helper decodes its result', async () => {
          const { kelvra } = client(transport, style);
          try {
            const doc = documentBytes(1000, 9);
            const [aliceEntry] = (await kelvra.containers()).filter((c) => c.name === alice.unique);
            const cert = aliceEntry.cert;

            const digest = await kelvra.hash(doc);
            assert.equal(digest.length, 32);
            const simple = await kelvra.simpleSign(alice.unique, alice.pin, doc);
            assert.ok(sameBytes(simple.hash, digest), 'simple-sign hashes as hash does');
            assert.deepEqual(await kelvra.verifySimpleSign(cert, doc, simple.sign), { valid: true });
            const forged = simple.sign.slice();
            forged[0] ^= 0x80;
            const refused = await kelvra.verifySimpleSign(cert, doc, forged);
            assert.equal(refused.valid, false);
            assert.equal(refused.error, 'ERR_VERIFY_SIGNATURE');

            const cades = await kelvra.signHash(alice.unique, alice.pin, digest);
            const byHash = await kelvra.verifyHash(digest, cades);
            assert.equal(byHash[0].valid, true);
            assert.ok(sameBytes(byHash[0].cert, cert));
            assert.equal(typeof byHash[0].time, 'string');

            const detached = await kelvra.sign(alice.unique, alice.pin, doc);
            const both = await kelvra.addSign(bob.unique, '', doc, detached);
            assert.deepEqual((await kelvra.verifySign(doc, both)).map((s) => s.valid), [true, true]);
            const attached = await kelvra.attachedSign(bob.unique, '', doc);
            const cosigned = await kelvra.addAttachedSign(alice.unique, alice.pin, attached);
            assert.deepEqual((await kelvra.verifyAttachedSign(cosigned)).map((s) => s.valid), [true, true]);
            assert.ok(sameBytes(opensslVerify(cosigned).content, doc));

            const untrusted = await kelvra.verifyCertificate(cert);
            assert.equal(untrusted.valid, false);
            assert.ok(!untrusted.error.startsWith('ERR_'), untrusted.error);
            await assert.rejects(kelvra.verifyCertificate(new Uint8Array([1, 2, 3])), { code: 'ERR_INVALID_CERTIFICATE' });
          } finally {
            kelvra.close();
          }
        });

        it('a host message of 1 MiB arrives, one byte more fails the request, and the client recovers', async () => {
          const { kelvra, runtime } = client(transport, style, { host: 'test.oversize' });
          assert.equal((await kelvra.ping(String(MiB))).length, MiB - '{"success":true,"data":""}'.length);
          await assert.rejects(kelvra.ping(String(MiB + 1)), (e) => e instanceof KelvraError && /exceeds the limit/.test(e.message));
          assert.deepEqual(runtime.stats.refused, [MiB + 1]);
          const good = connect({ transport, runtime, promises: style === 'browser', host: 'ru.kelvra.host' });
          assert.equal(await good.ping('after'), 'after');
          good.close();
          kelvra.close();
        });

        it('a host that dies, or never answers, rejects instead of hanging', async () => {
          const code = transport === 'port' ? 'ERR_DISCONNECTED' : 'ERR_NATIVE_MESSAGING';
          const gone = client(transport, style, { host: 'test.exit' }).kelvra;
          await assert.rejects(gone.ping('x'), { code });
          await assert.rejects(gone.ping('x'), { code }, 'and again: a lost port is opened anew');
          const missing = client(transport, style, { host: 'no.such.host' }).kelvra;
          await assert.rejects(missing.ping('x'), { code });
          const silent = client(transport, style, { host: 'test.silent', timeout: 300 }).kelvra;
          await assert.rejects(silent.ping('x'), { code: 'ERR_TIMEOUT' });
          silent.close();
        });
      });
    }
  }

  it('without session files a chunked reply still arrives over a port, and fails plainly over one-shot', async () => {
    const doc = documentBytes(1536 * 1024, 41);
    const port = client('port', 'chrome', { host: 'test.nostore' }).kelvra;
    assert.ok(sameBytes(opensslVerify(await port.attachedSign(bob.unique, '', doc)).content, doc));
    port.close();
    const oneShot = client('one-shot', 'chrome', { host: 'test.nostore' }).kelvra;
    await assert.rejects(oneShot.attachedSign(bob.unique, '', doc), { code: 'ERR_RESPONSE_SESSION_NOT_FOUND' });
  });

  describe('port queue and large one-shot requests', () => {
    it('concurrent requests over one port are answered in turn, each with its own reply', async () => {
      const { kelvra, runtime } = client('port', 'chrome', { chunkSize: 256 * 1024 });
      try {
        const doc = documentBytes(MiB, 21);
        const results = await Promise.all([
          kelvra.attachedSign(alice.unique, alice.pin, doc),
          kelvra.ping('one'),
          kelvra.sign(bob.unique, '', doc),
          kelvra.ping('two'),
          kelvra.containers(),
        ]);
        assert.ok(sameBytes(opensslVerify(results[0]).content, doc));
        assert.equal(results[1], 'one');
        assert.ok(opensslVerify(results[2], doc).ok);
        assert.equal(results[3], 'two');
        assert.equal(results[4].length, 2);
        assert.equal(runtime.stats.ports, 1);
      } finally {
        kelvra.close();
      }
    });

    it('one-shot opens a port for a request above 64 MiB and sends it in chunks', async () => {
      const doc = documentBytes(49 * MiB, 31);
      const events = [];
      const { kelvra, runtime } = client('one-shot', 'browser', { chunkSize: 8 * MiB, onProgress: (e) => events.push(e) });
      const digest = await kelvra.hash(doc);
      assert.equal(runtime.stats.ports, 1);
      assert.equal(runtime.stats.oneShots, 0);
      assert.equal(events.filter((e) => e.phase === 'send').length, Math.ceil(bytesToBase64(doc).length / (8 * MiB)));
      assert.equal(bytesToHex(digest), opensslDigest(doc));
    });

    it('a last chunk that does not complete the session is an error, not a success', async () => {
      const { kelvra, runtime } = client('port', 'chrome');
      const connect = runtime.connectNative;
      // The last chunk lands in another session, so the host answers it with progress.
      runtime.connectNative = (name) => {
        const port = connect(name);
        const post = port.postMessage;
        port.postMessage = (m) => post(m.type === 'chunk' && m.chunk_index === m.total_chunks - 1 ? { ...m, session_id: 'elsewhere' } : m);
        return port;
      };
      try {
        const data = bytesToBase64(documentBytes(2 * MiB, 33));
        await assert.rejects(kelvra.request({ type: 'sign', container: alice.unique, pin: alice.pin, data }), { code: 'ERR_BAD_REPLY' });
      } finally {
        kelvra.close();
      }
    });

    it('one-shot with a lower limit sends a larger request in chunks over a port', async () => {
      const doc = documentBytes(3 * MiB, 32);
      const events = [];
      const { kelvra, runtime } = client('one-shot', 'chrome', { oneShotLimit: MiB, onProgress: (e) => events.push(e) });
      const signature = await kelvra.sign(alice.unique, alice.pin, doc);
      assert.equal(runtime.stats.ports, 1);
      assert.equal(runtime.stats.oneShots, 0);
      assert.equal(events.filter((e) => e.phase === 'send').length, 4);
      assert.ok(opensslVerify(signature, doc).ok);
      assert.equal(await kelvra.ping('small'), 'small');
      assert.equal(runtime.stats.oneShots, 1, 'small requests still go one-shot');
    });

    it('a request that cannot be chunked and exceeds 64 MiB is refused before it is sent', async () => {
      const { kelvra, runtime } = client('port', 'chrome');
      await assert.rejects(kelvra.ping('x'.repeat(64 * MiB)), { code: 'ERR_REQUEST_TOO_LARGE' });
      assert.equal(runtime.stats.framesToHost, 0);
      kelvra.close();
    });
  });

  it('a certificate under a trusted root with a published revocation list verifies; revoked, it does not', async () => {
    const { kelvra } = client('one-shot', 'chrome');
    softcsp(home, 'create-container', 'root', '--ca');
    softcsp(home, 'create-container', 'carol', '--issuer', 'root');
    softcsp(home, 'trust', softcsp(home, 'cert-path', 'root').trim());
    softcsp(home, 'crl', 'root');
    const cert = new Uint8Array(readFileSync(softcsp(home, 'cert-path', 'carol').trim()));
    assert.deepEqual(await kelvra.verifyCertificate(cert), { valid: true });
    softcsp(home, 'revoke', 'carol');
    assert.deepEqual(await kelvra.verifyCertificate(cert), { valid: false, error: 'IS_REVOKED' });
  });
});
