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
  FAKE_HOSTS, HOST_PATH, HOST_VERSION, documentBytes, makeSoftCspHome, opensslDigest, opensslVerify, sameBytes, softcsp, tempDir,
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
    assert.equal(utf8Length('a'.repeat(100000) + 'ж'), 100002);
    // Long plain ASCII is counted without a JSON copy; anything JSON escapes is measured.
    for (const data of ['ж', 'A'.repeat(5000), 'A'.repeat(5000) + '"', 'A'.repeat(5000) + '\u0001', 'A'.repeat(5000) + 'ж', '\\'.repeat(5000)]) {
      const message = { type: 'sign', container: 'к', pin: '1', data };
      assert.equal(messageSize(message), Buffer.byteLength(JSON.stringify(message)), data.slice(-3));
    }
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
      'test.once': { path: join(FAKE_HOSTS, 'once-host.py') },
      'test.forbidden': { forbidden: true },
      // Session files cannot be written: pieces live only in the process that made them.
      // Neither the session directory nor its fallback in the cache directory can be made.
      'test.nostore': {
        path: HOST_PATH,
        env: { SOFTCSP_HOME: home.dir, TMPDIR: join(work, 'missing', 'dir'), XDG_CACHE_HOME: join(work, 'missing', 'cache') },
      },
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
            assert.equal((await kelvra.info()).host_version, HOST_VERSION);
            assert.equal(await kelvra.ping('привет'), 'привет');
          } finally {
            kelvra.close();
          }
        });

        it('signs a 3 MiB document in chunks over a port and the signature verifies in the host and in openssl', async () => {
          const doc = documentBytes(3 * MiB, 11);
          const events = [];
          const { kelvra, runtime } = client(transport, style, { onProgress: (p) => events.push(p) });
          try {
            const signature = await kelvra.sign(alice.unique, alice.pin, doc);
            const sends = events.filter((e) => e.phase === 'send');
            assert.equal(sends.length, Math.ceil(bytesToBase64(doc).length / MiB), 'one progress report per chunk');
            assert.equal(sends.at(-1).done, sends.at(-1).total);
            assert.ok(sends.every((e, i) => i === 0 || e.done > sends[i - 1].done));
            // One-shot: the chunks go over a port opened for the request.
            assert.deepEqual([runtime.stats.ports, runtime.stats.oneShots], [1, 0]);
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
            assert.deepEqual([runtime.stats.ports, runtime.stats.oneShots], [1, 0], 'request and pieces over one port');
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

            // A self-signed certificate outside the trusted roots: several causes, each named.
            assert.deepEqual(await kelvra.verifyCertificate(cert), {
              valid: false, error: 'UNKNOWN_ERROR', errors: ['IS_UNTRUSTED_ROOT', 'REVOCATION_STATUS_UNKNOWN', 'IS_OFFLINE_REVOCATION'],
            });
            await assert.rejects(kelvra.verifyCertificate(new Uint8Array([1, 2, 3])), { code: 'ERR_INVALID_CERTIFICATE' });
          } finally {
            kelvra.close();
          }
        });

        it('a host message of 1 MiB arrives, one byte more fails the request, and the client recovers', async () => {
          const { kelvra, runtime } = client(transport, style, { host: 'test.oversize' });
          assert.equal((await kelvra.ping(String(MiB))).length, MiB - '{"success":true,"data":""}'.length);
          // The host is there; the exchange broke.
          await assert.rejects(kelvra.ping(String(MiB + 1)), { code: transport === 'port' ? 'ERR_DISCONNECTED' : 'ERR_NATIVE_MESSAGING' });
          assert.deepEqual(runtime.stats.refused, [MiB + 1]);
          const good = connect({ transport, runtime, promises: style === 'browser', host: 'ru.kelvra.host' });
          assert.equal(await good.ping('after'), 'after');
          good.close();
          kelvra.close();
        });

        it('a host that is missing, not allowed or crashes is unavailable; one that never answers times out', async () => {
          for (const host of ['no.such.host', 'test.forbidden', 'test.exit']) {
            const { kelvra } = client(transport, style, { host });
            const doc = documentBytes(2 * MiB, 3);  // in chunks, over a port of its own in one-shot
            for (const call of [() => kelvra.ping('x'), () => kelvra.sign(alice.unique, alice.pin, doc), () => kelvra.ping('x')])
              await assert.rejects(call(), { code: 'ERR_HOST_UNAVAILABLE' }, host);
            kelvra.close();
          }
          const silent = client(transport, style, { host: 'test.silent', timeout: 300 }).kelvra;
          await assert.rejects(silent.ping('x'), { code: 'ERR_TIMEOUT' });
          silent.close();
        });

        it('the host version is checked once, before the first request that needs it', async () => {
          const [major, ...rest] = HOST_VERSION.split('.').map(Number);
          // A last number 8 higher has more digits or sorts before as text: compared as numbers.
          const later = [major, ...rest.slice(0, -1), rest[rest.length - 1] + 8].join('.');
          for (const [minHostVersion, ok] of [[HOST_VERSION, true], ['0.9', true], [String(major), true], [later, false], [`${major + 1}.0`, false]]) {
            const { kelvra, runtime } = client(transport, style, { minHostVersion });
            try {
              for (let i = 0; i < 2; i++) {
                if (ok) assert.equal(await kelvra.ping('v'), 'v');
                else await assert.rejects(kelvra.ping('v'), (e) => e.code === 'ERR_HOST_VERSION' && e.message.includes(HOST_VERSION) && e.message.includes(minHostVersion));
              }
              // "info" is answered even by a host too old, so that the page can say which it is.
              assert.equal((await kelvra.info()).host_version, HOST_VERSION);
              assert.equal(runtime.stats.framesToHost, ok ? 4 : 2, 'one "info" for the check, the pings, the "info"');
            } finally {
              kelvra.close();
            }
          }
          assert.throws(() => client(transport, style, { minHostVersion: 'v1' }), TypeError);
          // A host that cannot be asked fails the request as unavailable, and is asked again.
          const { kelvra } = client(transport, style, { minHostVersion: '1.0', host: 'test.exit' });
          await assert.rejects(kelvra.ping('x'), { code: 'ERR_HOST_UNAVAILABLE' });
          await assert.rejects(kelvra.ping('x'), { code: 'ERR_HOST_UNAVAILABLE' });
          kelvra.close();
        });
      });
    }
  }

  it('without session files a chunked reply still arrives over a port, and fails plainly when another process must serve it', async () => {
    const doc = documentBytes(1536 * 1024, 41);
    for (const transport of ['port', 'one-shot']) {
      const { kelvra } = client(transport, 'chrome', { host: 'test.nostore' });
      assert.ok(sameBytes(opensslVerify(await kelvra.attachedSign(bob.unique, '', doc)).content, doc), transport);
      kelvra.close();
    }
    // A whole one-shot request: its pieces come from the next process, which has no file.
    const small = documentBytes(700 * 1024, 42);
    const oneShot = client('one-shot', 'chrome', { host: 'test.nostore' }).kelvra;
    await assert.rejects(oneShot.attachedSign(bob.unique, '', small), { code: 'ERR_RESPONSE_SESSION_NOT_FOUND' });
  });

  it('a working port lost in the middle of a request is a disconnection; the next request opens a new one', async () => {
    for (const style of ['chrome', 'browser']) {
      const { kelvra, runtime } = client('port', style, { host: 'test.once' });
      assert.equal(await kelvra.ping('first'), 'first');
      await assert.rejects(kelvra.ping('second'), { code: 'ERR_DISCONNECTED' });
      assert.equal(await kelvra.ping('third'), 'third');
      assert.equal(runtime.stats.ports, 2);
      kelvra.close();
    }
  });

  describe('port queue and large one-shot requests', () => {
    it('encrypts and decrypts in chunks: the recipients and the algorithm go with the first chunk', async () => {
      const { kelvra, runtime } = client('port', 'chrome', { chunkSize: 64 * 1024 });
      try {
        const doc = documentBytes(300 * 1024, 5);
        const cert = bytesToBase64(new Uint8Array(readFileSync(softcsp(home, 'cert-path', 'alice').trim())));
        const sealed = await kelvra.request({ type: 'encrypt', data: bytesToBase64(doc), recipients: [cert], algorithm: 'kuznyechik' });
        const sent = runtime.stats.framesToHost;
        assert.ok(sent > 6, `${sent} frames: the request went in chunks`);
        const opened = await kelvra.request({ type: 'decrypt', container: alice.unique, pin: alice.pin, data: sealed.data });
        assert.ok(runtime.stats.framesToHost - sent > 6, 'the encrypted message went in chunks');
        assert.ok(sameBytes(base64ToBytes(opened.data), doc));
      } finally {
        kelvra.close();
      }
    });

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

    it('a chunk refused while later chunks are on their way fails its request, and the port still matches replies to requests', async () => {
      const { kelvra, runtime } = client('port', 'chrome', { chunkSize: 256 * 1024 });
      const connect = runtime.connectNative;
      runtime.connectNative = (name) => {
        const port = connect(name);
        const post = port.postMessage;
        port.postMessage = (m) => post(m.type === 'chunk' && m.chunk_index === 1 && m.final_type === 'sign' ? { ...m, total_chunks: m.total_chunks + 1 } : m);
        return port;
      };
      try {
        const doc = documentBytes(2 * MiB, 36);
        await assert.rejects(kelvra.sign(alice.unique, alice.pin, doc), { code: 'ERR_CHUNK_COUNT_MISMATCH' });
        assert.equal(await kelvra.ping('after'), 'after');
        assert.equal(bytesToHex(await kelvra.hash(doc)), opensslDigest(doc));
        assert.equal(runtime.stats.ports, 1);
      } finally {
        kelvra.close();
      }
    });

    it('closing the client fails a request still waiting instead of leaving it pending', async () => {
      const { kelvra } = client('port', 'browser', { host: 'test.silent' });
      const waiting = kelvra.ping('x');
      // Closed once the message is on its way: the request waits inside the port by then.
      await new Promise((resolve) => setImmediate(resolve));
      kelvra.close();
      await assert.rejects(waiting, { code: 'ERR_DISCONNECTED' });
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

    it('a one-shot request sent whole has the pieces of its reply fetched over one port', async () => {
      for (const style of ['chrome', 'browser']) {
        const doc = documentBytes(700 * 1024, 34);
        const events = [];
        const { kelvra, runtime } = client('one-shot', style, { onProgress: (e) => events.push(e) });
        const signature = await kelvra.attachedSign(alice.unique, alice.pin, doc);
        assert.ok(sameBytes(opensslVerify(signature).content, doc));
        assert.ok(events.filter((e) => e.phase === 'receive').length >= 2);
        assert.deepEqual([runtime.stats.oneShots, runtime.stats.ports], [1, 1], style);
      }
    });

    it('a browser that opens no port gets one-shot requests whole and pieces one-shot each, within the one-shot limit', async () => {
      for (const breakPorts of [(r) => delete r.connectNative, (r) => (r.connectNative = () => { throw new Error('no ports here'); })]) {
        const events = [];
        const { kelvra, runtime } = client('one-shot', 'chrome', { onProgress: (e) => events.push(e) });
        breakPorts(runtime);
        const doc = documentBytes(3 * MiB, 35);
        assert.ok(opensslVerify(await kelvra.sign(alice.unique, alice.pin, doc), doc).ok);
        assert.equal(runtime.stats.oneShots, 1, 'the request went whole');
        const attached = await kelvra.attachedSign(alice.unique, alice.pin, doc.subarray(0, 700 * 1024));
        assert.ok(sameBytes(opensslVerify(attached).content, doc.subarray(0, 700 * 1024)));
        assert.equal(runtime.stats.oneShots, 1 + events.filter((e) => e.phase === 'receive').length, 'a process per piece');
        const bounded = client('one-shot', 'chrome', { oneShotLimit: MiB });
        breakPorts(bounded.runtime);
        await assert.rejects(bounded.kelvra.sign(alice.unique, alice.pin, doc), { code: 'ERR_REQUEST_TOO_LARGE' });
        assert.equal(bounded.runtime.stats.framesToHost, 0);
      }
    });

    it('one-shot with a lower limit sends a larger request in chunks over a port', async () => {
      const doc = documentBytes(600 * 1024, 32);  // 800 KiB of Base64: one chunk, above the limit
      const events = [];
      const { kelvra, runtime } = client('one-shot', 'chrome', { oneShotLimit: 512 * 1024, onProgress: (e) => events.push(e) });
      const signature = await kelvra.sign(alice.unique, alice.pin, doc);
      assert.equal(runtime.stats.ports, 1);
      assert.equal(runtime.stats.oneShots, 0);
      assert.equal(events.filter((e) => e.phase === 'send').length, 1);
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
