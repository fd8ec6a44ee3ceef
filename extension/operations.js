// The page operations beyond a single signature: a signature over a hash, a pack of
// documents under one PIN, the login token, encryption and decryption. Each checks its
// parameters before anything asks the user, and builds its host requests from them alone.
import { DEFAULT_CHUNK_SIZE, base64ToBytes, bytesToBase64, hexToBytes } from './kelvra-client.js';
import { signerCount } from './cert.js';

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

// ctx: { PageError, text, withHost, keyFor(origin, k, certId), prompt(kind, details, signal), version }
export function pageOperations(ctx) {
  const { PageError, text, withHost, keyFor, prompt, version } = ctx;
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
  const cancelled = (answer, what) => {
    if (answer.action !== 'sign' || typeof answer.pin !== 'string') throw new PageError('ERR_USER_CANCELLED', `${what} was cancelled`);
    return answer.pin;
  };
  const window = (kind, details, signal) => prompt(kind, details, signal);
  const keyDetails = (key) => ({ subject: key.subject, notAfter: key.notAfter });

  return {
    'sign-hash': {
      check(params) {
        const hash = text(params, 'hash');
        if (!/^(?:[0-9A-Fa-f]{64}|[0-9A-Fa-f]{128})$/.test(hash)) throw bad('"hash" must be 32 or 64 bytes in hexadecimal');
        return { certId: text(params, 'certId'), hash: hash.toUpperCase() };
      },
      run(origin, { certId, hash }, { signal }) {
        return withHost(undefined, async (k) => {
          const key = await keyFor(origin, k, certId);
          const answer = await window('pin', { origin, operation: 'sign-hash', size: hash.length / 2, hash, ...keyDetails(key) }, signal);
          const pin = cancelled(answer, 'signing');
          return { data: (await k.request({ type: 'sign-hash', container: key.container, pin, data: hash })).data };
        });
      },
    },

    // params: certId, names (a JSON list), doc0..docN (Base64), attached.
    'sign-all': {
      check(params) {
        const names = list(params, 'names');
        if (names.length > MAX_PACK) throw bad(`at most ${MAX_PACK} documents a call`);
        const docs = names.map((_, i) => text(params, `doc${i}`));
        return { certId: text(params, 'certId'), names, docs, attached: params.attached === true };
      },
      run(origin, { certId, names, docs, attached }, { onProgress, signal }) {
        const type = attached ? 'attached-sign' : 'sign';
        return withHost(undefined, async (k) => {
          const key = await keyFor(origin, k, certId);
          const documents = names.map((name, i) => ({ name, size: decodedLength(docs[i]) }));
          const answer = { ...(await window('pack', { origin, operation: type, count: names.length, documents, ...keyDetails(key) }, signal)) };
          const pin = cancelled(answer, 'signing');
          delete answer.pin;
          // One connection and one PIN for the pack; a failure (a wrong PIN at the first)
          // hands back no signature at all.
          const out = { count: names.length };
          for (let i = 0; i < docs.length; i++) {
            const reply = await withProgress(k, { type, container: key.container, pin, data: docs[i] }, onProgress, { index: i, count: docs.length });
            out[`sig${i}`] = reply.data;
          }
          return out;
        });
      },
    },

    authenticate: {
      check(params) {
        const nonce = params.nonce;
        if (typeof nonce !== 'string' || nonce.length < MIN_NONCE) throw bad(`the challenge nonce must be a string of at least ${MIN_NONCE} characters`);
        return { nonce };
      },
      run(origin, { nonce }, { signal }) {
        return withHost(undefined, async (k) => {
          const all = await ctx.keys(origin, k);
          if (!all.length) throw new PageError('ERR_KEY_NOT_FOUND', 'no key with a certificate');
          const certificates = all.map((x) => ({ id: x.id, subject: x.subject, notAfter: x.notAfter }));
          const answer = await window('login', { origin, certificates, subject: all[0].subject }, signal);
          const pin = cancelled(answer, 'logging in');
          const key = all.find((x) => x.id === answer.choice);
          if (!key) throw new PageError('ERR_KEY_NOT_FOUND', 'no key with this id');
          const algorithm = KEY_ALGORITHMS[key.keyAlgorithm];
          if (!algorithm) throw new PageError('ERR_BAD_REQUEST', 'the key is not a GOST R 34.10-2012 key');
          // The origin is the browser's, never the page's.
          const hash = async (s) => hexToBytes((await k.request({ type: 'hash', data: bytesToBase64(new TextEncoder().encode(s)) })).data);
          const signed = new Uint8Array(64);
          signed.set(await hash(origin), 0);
          signed.set(await hash(nonce), 32);
          const reply = await k.request({ type: 'sign', container: key.container, pin, data: bytesToBase64(signed) });
          return {
            format: AUTH_FORMAT, unverifiedCertificate: bytesToBase64(key.cert), algorithm, signature: reply.data, appVersion: version,
          };
        });
      },
    },

    encrypt: {
      check(params) {
        const algorithm = text(params, 'algorithm', { optional: true });
        if (algorithm !== undefined && !CIPHERS.has(algorithm)) throw bad('"algorithm" must be "gost28147" or "kuznyechik"');
        const recipients = list(params, 'recipients');
        for (const r of recipients) if (!/^[A-Za-z0-9+/]+={0,2}$/.test(r)) throw bad('each recipient must be a certificate in Base64');
        return { data: text(params, 'data'), recipients, algorithm };
      },
      run(origin, { data, recipients, algorithm }, { onProgress }) {
        const request = { type: 'encrypt', data, recipients, ...(algorithm ? { algorithm } : {}) };
        return withHost(undefined, async (k) => ({ data: (await withProgress(k, request, onProgress)).data }));
      },
    },

    decrypt: {
      check(params) {
        return { certId: text(params, 'certId'), data: text(params, 'data') };
      },
      run(origin, { certId, data }, { onProgress, signal }) {
        return withHost(undefined, async (k) => {
          const key = await keyFor(origin, k, certId);
          const answer = await window('pin', { origin, operation: 'decrypt', size: decodedLength(data), ...keyDetails(key) }, signal);
          const pin = cancelled(answer, 'decryption');
          return { data: (await withProgress(k, { type: 'decrypt', container: key.container, pin, data }, onProgress)).data };
        });
      },
    },
  };
}

// How many signers an existing message has, for the PIN window of a co-signature.
export function cosigners(PageError, base64) {
  try {
    return signerCount(base64ToBytes(base64));
  } catch {
    throw new PageError('ERR_BAD_REQUEST', '"cosign" must be a CMS signed message (DER)');
  }
}
