// What the extension does for a page: the operations a page may ask for, the user's consent
// per origin, the PIN window of every signing request, and the mapping of every failure to
// one stable code. The browser's APIs come in through `deps`, so that Node can run it with
// a fake runtime.
import { connect, base64ToBytes, bytesToBase64, bytesToHex } from './kelvra-client.js';
import { parseCertificate } from './cert.js';
import { LIMITS } from './kelvra-messages.js';
import { PageError, unlessAborted } from './errors.js';
import { createStore, siteOf } from './storage.js';
import { createPrompts, createLane } from './windows.js';
import { createConsent, hidden } from './consent-policy.js';
import { pageOperations, cosigners, decodedLength, withProgress } from './operations.js';

export { PageError };
export { COOL_DOWN_MS } from './consent-policy.js';
export { MAX_WAITING } from './windows.js';

export const MIN_HOST_VERSION = '1.0.2';
// Each host message may take this long (a signature over tens of MiB takes seconds).
const HOST_MESSAGE_TIMEOUT = 300000;

// The client's codes for "no host to talk to": not installed, not allowed for this
// extension, crashed or gone during the request. Newer clients say ERR_HOST_UNAVAILABLE
// themselves.
const HOST_GONE = new Set(['ERR_HOST_UNAVAILABLE', 'ERR_DISCONNECTED', 'ERR_NATIVE_MESSAGING', 'ERR_NO_RUNTIME']);

export function pageError(e) {
  if (e instanceof PageError) return e;
  const code = typeof e?.code === 'string' ? e.code : '';
  const detail = typeof e?.detail === 'string' ? e.detail : '';
  if (HOST_GONE.has(code)) return new PageError('ERR_HOST_UNAVAILABLE', detail || String(e.message ?? ''));
  if (/^[A-Z][A-Z0-9_]*$/.test(code)) return new PageError(code, detail);
  return new PageError('ERR_INTERNAL', String(e?.message ?? e));
}

// A call waiting for its PIN window's turn is not in flight; one with its window open is.
export const MAX_IN_FLIGHT = 4;

// Pages of https: sites, and in a development build of http://localhost and http://127.0.0.1.
export function pageOriginAllowed(origin, development = false) {
  let url;
  try {
    url = new URL(origin);
  } catch {
    return false;
  }
  if (url.origin !== origin) return false;
  if (url.protocol === 'https:') return true;
  return development && url.protocol === 'http:' && (url.hostname === 'localhost' || url.hostname === '127.0.0.1');
}

function text(params, name, { optional = false, empty = false } = {}) {
  const v = params?.[name];
  if (v === undefined && optional) return undefined;
  if (typeof v !== 'string' || (!empty && v === '')) throw new PageError('ERR_BAD_REQUEST', `"${name}" must be a non-empty string`);
  return v;
}

function signer(s) {
  const out = { index: s.index, valid: s.valid === true };
  for (const k of ['error', 'message', 'time']) if (typeof s[k] === 'string') out[k] = s[k];
  if (typeof s.cert === 'string') {
    out.cert = s.cert;
    try {
      out.subject = parseCertificate(base64ToBytes(s.cert)).subject;
    } catch {
      // a certificate we cannot read is still handed over
    }
  }
  return out;
}

const denied = (origin) => new PageError('ERR_ORIGIN_DENIED', `${origin} is not allowed to use the signing keys`);

// deps: { storage (local area), sessionStorage?, onStorageChanged?(listener(changes)),
//         windows: { open(url) -> id, close(id), onRemoved(listener) },
//         extensionUrl(path), extensionId, version, development?, now?, runtime?, host? }
export function createService(deps) {
  const { windows, extensionUrl, version } = deps;
  const development = deps.development === true;
  const store = createStore({ local: deps.storage, session: deps.sessionStorage });
  const prompts = createPrompts({ windows, extensionUrl, extensionId: deps.extensionId });
  const lane = createLane(prompts);
  const consent = createConsent({ store, prompts, now: deps.now ?? Date.now });
  const active = new Map();  // origin -> calls in flight
  const calls = new Map();  // origin -> Set of { controller, allowed }

  // Taking an allow back (the options page) ends the calls that it let through, and so
  // closes their windows. A call still waiting for consent is left alone: it asks afresh.
  function revoke(origin) {
    for (const c of calls.get(origin) ?? []) if (c.allowed) c.controller.abort(denied(origin));
  }
  deps.onStorageChanged?.((changes) => {
    for (const [key, change] of Object.entries(changes ?? {})) {
      const origin = siteOf(key);
      if (origin === null) continue;
      if (change?.oldValue === 'allow' && change.newValue !== 'allow') revoke(origin);
      if (change?.newValue === undefined) consent.forgetRest(origin).catch(() => {});
    }
  });

  // A place among the origin's calls in flight: leave() while waiting for the window's turn,
  // back() when it comes (never refused: the call was admitted once).
  function admit(origin) {
    const n = active.get(origin) ?? 0;
    if (n >= MAX_IN_FLIGHT) throw new PageError('ERR_BUSY', `${origin} has ${MAX_IN_FLIGHT} calls in flight already`);
    active.set(origin, n + 1);
    let counted = true;
    const add = (d) => {
      const m = (active.get(origin) ?? 0) + d;
      if (m > 0) active.set(origin, m);
      else active.delete(origin);
    };
    return {
      leave() {
        if (counted) add(-1);
        counted = false;
      },
      back() {
        if (!counted) add(1);
        counted = true;
      },
    };
  }

  const client = (onProgress) => connect({
    host: deps.host,
    transport: 'port',
    timeout: HOST_MESSAGE_TIMEOUT,
    minHostVersion: MIN_HOST_VERSION,
    onProgress,
    ...(deps.runtime ? { runtime: deps.runtime, promises: deps.promises } : {}),
  });

  // f(client) over one host connection, closed after it, or at once when the call ends.
  /**
   * @param {{ onProgress?: (progress: object) => void, signal?: AbortSignal }} ctx
   * @param {(kelvra: import('./kelvra-client.js').KelvraClient) => any} f
   */
  async function withHost({ onProgress, signal } = {}, f) {
    let kelvra;
    const stop = () => kelvra?.close();
    signal?.addEventListener('abort', stop);
    try {
      if (signal?.aborted) throw signal.reason;
      kelvra = client(onProgress);
      return await unlessAborted(f(kelvra), signal);
    } catch (e) {
      throw signal?.aborted ? signal.reason : pageError(e);
    } finally {
      signal?.removeEventListener('abort', stop);
      kelvra?.close();
    }
  }

  // The user's answer with a PIN for one operation of `origin`, from its window (`kind`: pin,
  // pack or login) in the origin's lane; the answer counts only while the origin is still
  // allowed. prepare() gives what the window shows, while the call waits for its turn.
  async function askWith(kind, origin, prepare, { signal, slot, visible = true }) {
    if (!visible) throw hidden();
    const answer = await lane.ask(kind, origin, async () => ({ origin, ...(await prepare()) }), { signal, slot });
    if (signal?.aborted) throw signal.reason;
    if (answer.action !== 'sign' || typeof answer.pin !== 'string') throw new PageError('ERR_USER_CANCELLED', 'the window was cancelled');
    if ((await store.decision(origin)) !== 'allow') throw denied(origin);
    return answer;
  }
  const askPin = async (origin, details, ctx) => (await askWith('pin', origin, details, ctx)).pin;

  // An opaque id per key and origin: a keyed hash of the container's name, so that a page
  // learns neither the name nor an id another site could match.
  async function keyId(origin, container) {
    const secret = await store.secret();
    const subtle = globalThis.crypto.subtle;
    const key = await subtle.importKey('raw', new TextEncoder().encode(secret), { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
    const mac = new Uint8Array(await subtle.sign('HMAC', key, new TextEncoder().encode(`${origin}\n${container}`)));
    return bytesToHex(mac.subarray(0, 16)).toLowerCase();
  }

  async function keys(origin, kelvra) {
    const list = [];
    for (const c of await kelvra.containers()) {
      if (!c.cert) continue;  // a key without a certificate cannot sign CMS
      let fields;
      try {
        fields = parseCertificate(c.cert);
      } catch {
        continue;
      }
      list.push({ id: await keyId(origin, c.name), container: c.name, cert: c.cert, ...fields });
    }
    return list;
  }

  async function key(origin, kelvra, certId) {
    const found = (await keys(origin, kelvra)).find((x) => x.id === certId);
    if (!found) throw new PageError('ERR_KEY_NOT_FOUND', 'no key with this id');
    return found;
  }

  // The document of one call, as Base64, within the size a document may have.
  function documentText(params, name = 'data') {
    const data = text(params, name);
    if (decodedLength(data) > LIMITS.DOCUMENT) throw new PageError('ERR_REQUEST_TOO_LARGE', `a document may have ${LIMITS.DOCUMENT} bytes at most`);
    return data;
  }

  const describe = (k) => ({
    id: k.id, subject: k.subject, issuer: k.issuer, subjectAttributes: k.subjectAttributes, issuerAttributes: k.issuerAttributes,
    notBefore: k.notBefore, notAfter: k.notAfter, serialNumber: k.serialNumber, der: bytesToBase64(k.cert),
  });

  // The host's data of a verify reply is its list of signers.
  const signers = async (k, request) => ({ signers: /** @type {object[]} */ ((await k.request(request)).data).map(signer) });

  const verdict = async (run, isVerdict) => {
    try {
      await run();
      return { valid: true };
    } catch (e) {
      if (typeof e?.code === 'string' && isVerdict(e.code)) {
        const r = { valid: false, error: e.code };
        if (e.detail) r.message = e.detail;
        if (Array.isArray(e.reply?.errors)) r.errors = e.reply.errors.map(String);
        return r;
      }
      throw e;
    }
  };

  // The only operations a page reaches the host with; each builds its request from named,
  // checked parameters, never from the page's object.
  const operations = {
    // Asked without consent: the CSP's builds only for a site the user allowed.
    async status(origin) {
      try {
        const info = await withHost({}, (k) => k.info());
        const out = { extension: version, host: info.host_version ?? null };
        if ((await store.decision(origin)) === 'allow') out.csp = { prov_version: info.prov_version, pkzi_build: info.pkzi_build, skzi_build: info.skzi_build };
        return out;
      } catch (e) {
        return { extension: version, host: null, code: e.code, message: e.message };
      }
    },

    async certificates(origin, params, ctx) {
      return withHost(ctx, async (k) => (await keys(origin, k)).map(describe));
    },

    // The window shows the document's digest, computed by the host before it opens; the host
    // connection is not held while the user answers. A co-signature (`cosign`, an existing
    // message) gets one more signer; an attached one holds the document, so no other is sent
    // and the digest is the message's.
    async sign(origin, params, ctx) {
      const certId = text(params, 'certId');
      const attached = params.attached === true;
      const cosign = params.cosign === undefined ? undefined : documentText(params, 'cosign');
      const signers = cosign === undefined ? undefined : cosigners(cosign);
      const request = cosign === undefined ? { data: documentText(params) } : attached ? { data: cosign } : { data: documentText(params), signature: cosign };
      const { data } = request;
      const operation = (cosign === undefined ? '' : 'add-') + (attached ? 'attached-sign' : 'sign');
      let k;
      let digest;
      const pin = await askPin(origin, () => withHost(ctx, async (kelvra) => {
        k = await key(origin, kelvra, certId);
        digest = (await kelvra.request({ type: 'hash', data })).data;
        return { operation, size: decodedLength(data), digest, ...(signers === undefined ? {} : { signers }), subject: k.subject, notAfter: k.notAfter };
      }), ctx);
      // The PIN lives in this request only.
      const reply = await withHost({ signal: ctx.signal }, (kelvra) => withProgress(kelvra, { type: operation, container: k.container, pin, ...request }, ctx.onProgress));
      return { data: reply.data, digest };
    },

    async hash(origin, params, ctx) {
      const data = documentText(params);
      return withHost(ctx, async (k) => ({ data: (await k.request({ type: 'hash', data })).data }));
    },

    async 'verify-sign'(origin, params, ctx) {
      const request = { type: 'verify-sign', data: documentText(params), signature: text(params, 'signature') };
      return withHost(ctx, (k) => signers(k, request));
    },

    async 'verify-attached-sign'(origin, params, ctx) {
      const request = { type: 'verify-attached-sign', data: documentText(params) };
      return withHost(ctx, (k) => signers(k, request));
    },

    async 'verify-hash'(origin, params, ctx) {
      const hash = text(params, 'hash');
      if (!/^[0-9A-Fa-f]+$/.test(hash)) throw new PageError('ERR_BAD_REQUEST', '"hash" must be hexadecimal');
      const request = { type: 'verify-hash', data: hash, signature: text(params, 'signature') };
      return withHost(ctx, (k) => signers(k, request));
    },

    async 'verify-simple-sign'(origin, params, ctx) {
      const request = { type: 'verify-simple-sign', certificate: text(params, 'certificate'), data: documentText(params), signature: text(params, 'signature') };
      return withHost(ctx, (k) => verdict(() => k.request(request), (code) => code === 'ERR_VERIFY_SIGNATURE'));
    },

    async 'verify-certificate'(origin, params, ctx) {
      const request = { type: 'verify-certificate', data: text(params, 'certificate') };
      return withHost(ctx, (k) => verdict(() => k.request(request), (code) => !code.startsWith('ERR_')));
    },
  };

  const more = pageOperations({ text, documentText, withHost, keys, key, askWith, version });

  return {
    operations: [...Object.keys(operations), ...Object.keys(more)],

    // A page's call, already known to come from `origin`; `visible` is whether its tab was
    // visible when it called, `signal` ends the call (the page went away).
    /**
     * @param {string} origin
     * @param {string} op
     * @param {object} params
     * @param {{ onProgress?: (progress: { phase: string, done: number, total?: number, index?: number, count?: number }) => void, signal?: AbortSignal, visible?: boolean }} [options]
     */
    async call(origin, op, params, { onProgress, signal, visible = true } = {}) {
      if (!pageOriginAllowed(origin, development)) throw new PageError('ERR_ORIGIN_DENIED', `pages of ${origin} cannot use the extension`);
      if (typeof op !== 'string' || !(Object.hasOwn(operations, op) || Object.hasOwn(more, op))) throw new PageError('ERR_OPERATION_NOT_ALLOWED', `a page cannot ask for "${op}"`);
      // Versions need no consent; wrong parameters open no window.
      if (op === 'status') return operations.status(origin);
      const args = Object.hasOwn(more, op) ? more[op].check(params ?? {}) : undefined;
      const slot = admit(origin);
      const entry = { controller: new AbortController(), allowed: false };
      const gone = () => entry.controller.abort(new PageError('ERR_USER_CANCELLED', 'the page went away'));
      if (signal?.aborted) gone();
      signal?.addEventListener('abort', gone);
      if (!calls.has(origin)) calls.set(origin, new Set());
      calls.get(origin).add(entry);
      const ctx = { onProgress, signal: entry.controller.signal, slot, visible: visible !== false };
      try {
        await unlessAborted(consent.ensure(origin, ctx), ctx.signal);
        entry.allowed = true;
        const run = args ? more[op].run(origin, args, ctx) : operations[op](origin, params ?? {}, ctx);
        return await unlessAborted(run, ctx.signal);
      } finally {
        signal?.removeEventListener('abort', gone);
        slot.leave();
        calls.get(origin).delete(entry);
        if (!calls.get(origin).size) calls.delete(origin);
      }
    },

    // Messages of the consent and PIN windows.
    promptMessage: (message, sender) => prompts.message(message, sender),

    // For the operations of other modules: a PIN through the origin's lane.
    askPin,
    askWith,
    withHost,
  };
}
