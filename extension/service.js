// What the extension does for a page: the operations a page may ask for, the user's consent
// per origin, the PIN window of every signing request, and the mapping of every failure to
// one stable code. The browser's APIs come in through `deps`, so that Node can run it with
// a fake runtime.
import { connect, base64ToBytes, bytesToBase64, bytesToHex } from './kelvra-client.js';
import { parseCertificate } from './cert.js';
import { decision, decide } from './sites.js';

export const MIN_HOST_VERSION = '1.0.2';
// Each host message may take this long (a signature over tens of MiB takes seconds).
const HOST_MESSAGE_TIMEOUT = 300000;

export class PageError extends Error {
  constructor(code, message) {
    super(message || code);
    this.code = code;
  }
}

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

// Pages of https: sites, and of http://localhost and http://127.0.0.1 for development.
export function pageOriginAllowed(origin) {
  let url;
  try {
    url = new URL(origin);
  } catch {
    return false;
  }
  if (url.origin !== origin) return false;
  if (url.protocol === 'https:') return true;
  return url.protocol === 'http:' && (url.hostname === 'localhost' || url.hostname === '127.0.0.1');
}

function randomHex(n) {
  const bytes = new Uint8Array(n);
  globalThis.crypto.getRandomValues(bytes);
  return bytesToHex(bytes).toLowerCase();
}

function text(params, name, { optional = false, empty = false } = {}) {
  const v = params?.[name];
  if (v === undefined && optional) return undefined;
  if (typeof v !== 'string' || (!empty && v === '')) throw new PageError('ERR_BAD_REQUEST', `"${name}" must be a non-empty string`);
  return v;
}

function decodedLength(base64) {
  const clean = base64.replace(/[\s=]+/g, '');
  return Math.floor((clean.length * 3) / 4);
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

// deps: { storage, windows: { open(url) -> id, close(id), onRemoved(listener) },
//         extensionUrl(path), extensionId, version, runtime?, host? }
export function createService(deps) {
  const { storage, windows, extensionUrl, version } = deps;
  const prompts = new Map();  // token -> { kind, details, windowId, resolve }
  const consents = new Map();  // origin -> pending answer

  windows.onRemoved((windowId) => {
    for (const [token, p] of prompts) {
      if (p.windowId === windowId) {
        prompts.delete(token);
        p.resolve({ action: 'closed' });
      }
    }
  });

  const client = (onProgress) => connect({
    host: deps.host,
    transport: 'port',
    timeout: HOST_MESSAGE_TIMEOUT,
    minHostVersion: MIN_HOST_VERSION,
    onProgress,
    ...(deps.runtime ? { runtime: deps.runtime, promises: deps.promises } : {}),
  });

  async function withHost(onProgress, f) {
    let kelvra;
    try {
      kelvra = client(onProgress);
      return await f(kelvra);
    } catch (e) {
      throw pageError(e);
    } finally {
      kelvra?.close();
    }
  }

  // Opens an extension window and waits for its answer; the window is closed after it.
  async function prompt(kind, details, signal) {
    const token = randomHex(16);
    let resolve;
    const answered = new Promise((r) => (resolve = r));
    const entry = { kind, details, windowId: undefined, resolve };
    prompts.set(token, entry);
    const abort = () => {
      if (prompts.delete(token)) resolve({ action: 'closed' });
    };
    signal?.addEventListener('abort', abort);
    try {
      entry.windowId = await windows.open(extensionUrl(`${kind}.html#${token}`));
      return await answered;
    } finally {
      signal?.removeEventListener('abort', abort);
      prompts.delete(token);
      if (entry.windowId !== undefined) windows.close(entry.windowId);
    }
  }

  async function consent(origin, signal) {
    const known = await decision(storage, origin);
    if (known === 'allow') return;
    if (known === 'deny') throw new PageError('ERR_ORIGIN_DENIED', `${origin} is not allowed to use the signing keys`);
    // Requests of one origin that arrive while its window is open wait for the same answer.
    let pending = consents.get(origin);
    if (!pending) {
      pending = prompt('consent', { origin }, signal).then(async (answer) => {
        if (answer.action === 'allow' || answer.action === 'deny') await decide(storage, origin, answer.action);
        return answer.action;
      }).finally(() => consents.delete(origin));
      consents.set(origin, pending);
    }
    const action = await pending;
    if (action === 'allow') return;
    if (action === 'deny') throw new PageError('ERR_ORIGIN_DENIED', `${origin} is not allowed to use the signing keys`);
    throw new PageError('ERR_USER_CANCELLED', 'the consent window was closed');
  }

  // An opaque id per key and origin: a keyed hash of the container's name, so that a page
  // learns neither the name nor an id another site could match.
  async function keyId(origin, container) {
    let secret = (await storage.get('idSecret'))?.idSecret;
    if (typeof secret !== 'string') {
      secret = randomHex(32);
      await storage.set({ idSecret: secret });
    }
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

  const describe = (k) => ({
    id: k.id, subject: k.subject, issuer: k.issuer, subjectAttributes: k.subjectAttributes, issuerAttributes: k.issuerAttributes,
    notBefore: k.notBefore, notAfter: k.notAfter, serialNumber: k.serialNumber, der: bytesToBase64(k.cert),
  });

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
    async status() {
      try {
        const info = await withHost(undefined, (k) => k.info());
        return { extension: version, host: info.host_version ?? null, csp: { prov_version: info.prov_version, pkzi_build: info.pkzi_build, skzi_build: info.skzi_build } };
      } catch (e) {
        return { extension: version, host: null, code: e.code, message: e.message };
      }
    },

    async certificates(origin) {
      return withHost(undefined, async (k) => (await keys(origin, k)).map(describe));
    },

    async sign(origin, params, { onProgress, signal }) {
      const certId = text(params, 'certId');
      const data = text(params, 'data');
      const attached = params.attached === true;
      return withHost(onProgress, async (k) => {
        const key = (await keys(origin, k)).find((x) => x.id === certId);
        if (!key) throw new PageError('ERR_KEY_NOT_FOUND', 'no key with this id');
        const operation = attached ? 'attached-sign' : 'sign';
        const answer = await prompt('pin', { origin, operation, size: decodedLength(data), subject: key.subject, notAfter: key.notAfter }, signal);
        if (answer.action !== 'sign' || typeof answer.pin !== 'string') throw new PageError('ERR_USER_CANCELLED', 'signing was cancelled');
        // The PIN lives in this request only.
        const reply = await k.request({ type: operation, container: key.container, pin: answer.pin, data });
        return { data: reply.data };
      });
    },

    async hash(origin, params, { onProgress }) {
      const data = text(params, 'data');
      return withHost(onProgress, async (k) => ({ data: (await k.request({ type: 'hash', data })).data }));
    },

    async 'verify-sign'(origin, params, { onProgress }) {
      const request = { type: 'verify-sign', data: text(params, 'data'), signature: text(params, 'signature') };
      return withHost(onProgress, async (k) => ({ signers: (await k.request(request)).data.map(signer) }));
    },

    async 'verify-attached-sign'(origin, params, { onProgress }) {
      const request = { type: 'verify-attached-sign', data: text(params, 'data') };
      return withHost(onProgress, async (k) => ({ signers: (await k.request(request)).data.map(signer) }));
    },

    async 'verify-hash'(origin, params) {
      const hash = text(params, 'hash');
      if (!/^[0-9A-Fa-f]+$/.test(hash)) throw new PageError('ERR_BAD_REQUEST', '"hash" must be hexadecimal');
      const request = { type: 'verify-hash', data: hash, signature: text(params, 'signature') };
      return withHost(undefined, async (k) => ({ signers: (await k.request(request)).data.map(signer) }));
    },

    async 'verify-simple-sign'(origin, params, { onProgress }) {
      const request = { type: 'verify-simple-sign', certificate: text(params, 'certificate'), data: text(params, 'data'), signature: text(params, 'signature') };
      return withHost(onProgress, (k) => verdict(() => k.request(request), (code) => code === 'ERR_VERIFY_SIGNATURE'));
    },

    async 'verify-certificate'(origin, params) {
      const request = { type: 'verify-certificate', data: text(params, 'certificate') };
      return withHost(undefined, (k) => verdict(() => k.request(request), (code) => !code.startsWith('ERR_')));
    },
  };

  return {
    operations: Object.keys(operations),

    // A page's call, already known to come from `origin`.
    async call(origin, op, params, { onProgress, signal } = {}) {
      if (!pageOriginAllowed(origin)) throw new PageError('ERR_ORIGIN_DENIED', `pages of ${origin} cannot use the extension`);
      if (typeof op !== 'string' || !Object.hasOwn(operations, op)) throw new PageError('ERR_OPERATION_NOT_ALLOWED', `a page cannot ask for "${op}"`);
      await consent(origin, signal);
      return operations[op](origin, params ?? {}, { onProgress, signal });
    },

    // Messages of the consent and PIN windows. Only the extension's own page of that kind
    // may read a prompt or answer it.
    promptMessage(message, sender) {
      const entry = prompts.get(message?.token);
      if (!entry || sender?.id !== deps.extensionId) return { ok: false };
      const page = String(sender.url ?? '').split(/[?#]/)[0];
      if (page !== extensionUrl(`${entry.kind}.html`)) return { ok: false };
      if (message.kind === 'prompt-details') return { ok: true, kind: entry.kind, details: entry.details };
      if (message.kind === 'prompt-answer' && typeof message.action === 'string') {
        prompts.delete(message.token);
        entry.resolve(message.action === 'sign' ? { action: 'sign', pin: String(message.pin ?? '') } : { action: message.action });
        return { ok: true };
      }
      return { ok: false };
    },
  };
}
