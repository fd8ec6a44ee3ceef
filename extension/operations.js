// The page operations beyond a single signature: a signature over a hash, a pack of
// documents under one PIN, the login token, encryption and decryption. Each checks its
// parameters before anything asks the user, and builds its host requests from them alone.
import { DEFAULT_CHUNK_SIZE, base64ToBytes, bytesToBase64, hexToBytes } from './kelvra-client.js';
import { signerCount } from './cert.js';
import { PageError } from './errors.js';

export const MAX_PACK = 100;
export const MIN_NONCE = 44;
export const AUTH_FORMAT = 'kelvra-auth:1';
const KEY_ALGORITHMS = { '1.2.643.7.1.1.1.1': 'GOST3410-2012-256', '1.2.643.7.1.1.1.2': 'GOST3410-2012-512' };
const CIPHERS = new Set(['gost28147', 'kuznyechik']);

export const decodedLength = (base64) => Math.floor((base64.replace(/[\s=]+/g, '').length * 3) / 4);

// The client's progress (Base64 characters sent, reply text received) as bytes of the
// document and of the result, with the phase "sign" once the host has the whole document.
export function documentProgress(onProgress, data, extra = {}) {
  if (!onProgress) return { start() {}, report: undefined };
  const size = decodedLength(data);
  const bytes = (n) => (n === undefined ? undefined : Math.floor((n * 3) / 4));
  let signing = false;
  const sign = () => {
    if (signing) return;
    signing = true;
    onProgress({ phase: 'sign', done: size, total: size, ...extra });
  };
  return {
    // A request of one message goes whole: the host signs as soon as it is sent.
    start() {
      if (data.length <= DEFAULT_CHUNK_SIZE) {
        onProgress({ phase: 'send', done: size, total: size, ...extra });
        sign();
      }
    },
    report({ phase, done, total }) {
      if (phase === 'send') {
        onProgress({ phase, done: Math.min(bytes(done), size), total: size, ...extra });
        if (done >= total) sign();
      } else {
        sign();
        onProgress({ phase: 'receive', done: bytes(done), total: bytes(total), ...extra });
      }
    },
  };
}

// One host request with its progress.
export async function withProgress(k, request, onProgress, extra) {
  const progress = documentProgress(onProgress, request.data, extra);
  progress.start();
  return k.request(request, { onProgress: progress.report });
}

// deps: { text, documentText, withHost(ctx, f), keys(origin, k), key(origin, k, certId),
//         askWith(kind, origin, prepare() -> details, ctx) -> the answer with its PIN, version }
export function pageOperations(deps) {
  const { text, documentText, withHost, key, askWith, version } = deps;
  const bad = (why) => new PageError('ERR_BAD_REQUEST', why);
  const list = (params, name) => {
    let v;
    try {
      v = JSON.parse(text(params, name));
    } catch {
      throw bad(`"${name}" must be a JSON list`);
    }
    if (!Array.isArray(v) || v.length === 0 || !v.every((x) => typeof x === 'string' && x !== '')) throw bad(`"${name}" must list non-empty strings`);
    return v;
  };
  const keyDetails = (k) => ({ subject: k.subject, notAfter: k.notAfter });
  // The host's connection is held neither while the window is open nor after the PIN's one use.
  const quiet = (ctx) => ({ signal: ctx.signal });
  const digestOf = (kelvra, data) => kelvra.request({ type: 'hash', data }).then((r) => r.data);

  return {
    'sign-hash': {
      check(params) {
        const hash = text(params, 'hash');
        if (!/^(?:[0-9A-Fa-f]{64}|[0-9A-Fa-f]{128})$/.test(hash)) throw bad('"hash" must be 32 or 64 bytes in hexadecimal');
        return { certId: text(params, 'certId'), hash: hash.toUpperCase() };
      },
      // The window's digest is the hash itself: the document never comes here.
      async run(origin, { certId, hash }, ctx) {
        let k;
        const { pin } = await askWith('pin', origin, async () => {
          k = await withHost(quiet(ctx), (kelvra) => key(origin, kelvra, certId));
          return { operation: 'sign-hash', size: hash.length / 2, digest: hash, ...keyDetails(k) };
        }, ctx);
        return withHost(quiet(ctx), async (kelvra) => ({ data: (await kelvra.request({ type: 'sign-hash', container: k.container, pin, data: hash })).data }));
      },
    },

    // params: certId, names (a JSON list), doc0..docN (Base64), attached.
    'sign-all': {
      check(params) {
        const names = list(params, 'names');
        if (names.length > MAX_PACK) throw bad(`at most ${MAX_PACK} documents a call`);
        const docs = names.map((_, i) => documentText(params, `doc${i}`));
        return { certId: text(params, 'certId'), names, docs, attached: params.attached === true };
      },
      async run(origin, { certId, names, docs, attached }, ctx) {
        const type = attached ? 'attached-sign' : 'sign';
        let k;
        let { pin } = await askWith('pack', origin, () => withHost(quiet(ctx), async (kelvra) => {
          k = await key(origin, kelvra, certId);
          const documents = [];
          for (const [i, name] of names.entries()) documents.push({ name, size: decodedLength(docs[i]), digest: await digestOf(kelvra, docs[i]) });
          return { operation: type, count: names.length, documents, ...keyDetails(k) };
        }), ctx);
        // One connection and one PIN for the pack; a failure (a wrong PIN at the first)
        // hands back no signature at all.
        try {
          return await withHost(quiet(ctx), async (kelvra) => {
            const out = { count: names.length };
            for (let i = 0; i < docs.length; i++) {
              const reply = await withProgress(kelvra, { type, container: k.container, pin, data: docs[i] }, ctx.onProgress, { index: i, count: docs.length });
              out[`sig${i}`] = reply.data;
            }
            return out;
          });
        } finally {
          pin = undefined;
        }
      },
    },

    authenticate: {
      check(params) {
        const nonce = params.nonce;
        if (typeof nonce !== 'string' || nonce.length < MIN_NONCE) throw bad(`the challenge nonce must be a string of at least ${MIN_NONCE} characters`);
        return { nonce };
      },
      async run(origin, { nonce }, ctx) {
        // The origin is the browser's, never the page's.
        /** @type {any[]} */
        let all;
        const answer = await askWith('login', origin, async () => {
          all = await withHost(quiet(ctx), (kelvra) => deps.keys(origin, kelvra));
          if (!all.length) throw new PageError('ERR_KEY_NOT_FOUND', 'no key with a certificate');
          const certificates = all.map((x) => ({ id: x.id, subject: x.subject, notAfter: x.notAfter }));
          return { operation: 'authenticate', certificates, subject: all[0].subject };
        }, ctx);
        const k = all.find((x) => x.id === answer.choice);
        if (!k) throw new PageError('ERR_KEY_NOT_FOUND', 'no key with this id');
        const algorithm = KEY_ALGORITHMS[k.keyAlgorithm];
        if (!algorithm) throw new PageError('ERR_BAD_REQUEST', 'the key is not a GOST R 34.10-2012 key');
        return withHost(quiet(ctx), async (kelvra) => {
          const hash = async (s) => hexToBytes(await digestOf(kelvra, bytesToBase64(new TextEncoder().encode(s))));
          const signed = new Uint8Array(64);
          signed.set(await hash(origin), 0);
          signed.set(await hash(nonce), 32);
          const reply = await kelvra.request({ type: 'sign', container: k.container, pin: answer.pin, data: bytesToBase64(signed) });
          return { format: AUTH_FORMAT, unverifiedCertificate: bytesToBase64(k.cert), algorithm, signature: reply.data, appVersion: version };
        });
      },
    },

    encrypt: {
      check(params) {
        const algorithm = text(params, 'algorithm', { optional: true });
        if (algorithm !== undefined && !CIPHERS.has(algorithm)) throw bad('"algorithm" must be "gost28147" or "kuznyechik"');
        const recipients = list(params, 'recipients');
        for (const r of recipients) if (!/^[A-Za-z0-9+/]+={0,2}$/.test(r)) throw bad('each recipient must be a certificate in Base64');
        return { data: documentText(params), recipients, algorithm };
      },
      run(origin, { data, recipients, algorithm }, ctx) {
        const request = { type: 'encrypt', data, recipients, ...(algorithm ? { algorithm } : {}) };
        return withHost(quiet(ctx), async (kelvra) => ({ data: (await withProgress(kelvra, request, ctx.onProgress)).data }));
      },
    },

    decrypt: {
      check(params) {
        return { certId: text(params, 'certId'), data: documentText(params) };
      },
      async run(origin, { certId, data }, ctx) {
        let k;
        const { pin } = await askWith('pin', origin, () => withHost(quiet(ctx), async (kelvra) => {
          k = await key(origin, kelvra, certId);
          return { operation: 'decrypt', size: decodedLength(data), digest: await digestOf(kelvra, data), ...keyDetails(k) };
        }), ctx);
        return withHost(quiet(ctx), async (kelvra) => ({ data: (await withProgress(kelvra, { type: 'decrypt', container: k.container, pin, data }, ctx.onProgress)).data }));
      },
    },
  };
}

// How many signers an existing message has, for the PIN window of a co-signature.
export function cosigners(base64) {
  try {
    return signerCount(base64ToBytes(base64));
  } catch {
    throw new PageError('ERR_BAD_REQUEST', '"cosign" must be a CMS signed message (DER)');
  }
}
