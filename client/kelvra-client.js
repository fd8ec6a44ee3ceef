// Client of the Kelvra native-messaging host for extension pages and service workers
// (Chromium's chrome.runtime, Firefox's browser.runtime). One ES module, no dependencies.
//
//   import { connect } from './kelvra-client.js';
//   const kelvra = connect({ transport: 'port', onProgress: (p) => bar.value = p.done / p.total });
//   const [first] = await kelvra.containers();
//   const signature = await kelvra.sign(first.name, '1234', bytes);   // Uint8Array
//
// Large requests travel as "chunk" messages and large replies are fetched piece by piece with
// "get-chunk"; request() hides both and resolves to the whole reply object. Over one-shot
// messages both go through a port opened for the one request: a chunk session lives in one
// host process, and every one-shot message would start a new one.

export const DEFAULT_HOST = 'ru.kelvra.host';
// Browsers refuse a single message from the host above 1 MiB and one to the host above 64 MiB.
export const MAX_FROM_HOST = 1024 * 1024;
export const MAX_TO_HOST = 64 * 1024 * 1024;
// Piece of "data" per chunk request: small enough for a smooth progress bar, large enough
// that the per-message cost stays negligible.
export const DEFAULT_CHUNK_SIZE = 1024 * 1024;

// Request types whose "data" the host can take in chunks.
const CHUNKABLE = new Set([
  'sign', 'sign-hash', 'attached-sign', 'add-sign', 'add-attached-sign', 'simple-sign', 'hash',
  'verify-sign', 'verify-attached-sign', 'verify-hash', 'verify-simple-sign', 'verify-certificate',
  'encrypt', 'decrypt',
]);
// Members the host reads only from the chunk that opens a session ("recipients" is a list).
const SESSION_MEMBERS = ['container', 'pin', 'signature', 'certificate', 'recipients', 'algorithm'];

export class KelvraError extends Error {
  constructor(code, message, reply) {
    super(message ? `${code}: ${message}` : code);
    this.name = 'KelvraError';
    this.code = code;
    this.detail = message || '';
    if (reply !== undefined) this.reply = reply;
  }
}

// Codes of failures that never reached the host or broke the exchange.
export const CLIENT_ERRORS = Object.freeze({
  DISCONNECTED: 'ERR_DISCONNECTED',
  NATIVE_MESSAGING: 'ERR_NATIVE_MESSAGING',
  REQUEST_TOO_LARGE: 'ERR_REQUEST_TOO_LARGE',
  BAD_REPLY: 'ERR_BAD_REPLY',
  TIMEOUT: 'ERR_TIMEOUT',
  NO_RUNTIME: 'ERR_NO_RUNTIME',
  HOST_UNAVAILABLE: 'ERR_HOST_UNAVAILABLE',
  HOST_VERSION: 'ERR_HOST_VERSION',
});

// ---- bytes and text ----

const B64 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';

export function bytesToBase64(bytes) {
  bytes = asBytes(bytes);
  if (typeof bytes.toBase64 === 'function') return bytes.toBase64();
  if (typeof btoa === 'function') {
    // btoa over slices of whole 3-byte groups: no string as long as the input is built twice.
    const parts = [];
    const step = 3 * 16384;
    for (let i = 0; i < bytes.length; i += step) {
      const slice = bytes.subarray(i, i + step);
      let binary = '';
      for (let j = 0; j < slice.length; j += 4096) binary += String.fromCharCode.apply(null, slice.subarray(j, j + 4096));
      parts.push(btoa(binary));
    }
    return parts.join('');
  }
  let out = '';
  let i = 0;
  for (; i + 2 < bytes.length; i += 3) {
    const n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += B64[n >> 18] + B64[(n >> 12) & 63] + B64[(n >> 6) & 63] + B64[n & 63];
  }
  if (i < bytes.length) {
    const n = (bytes[i] << 16) | ((bytes[i + 1] ?? 0) << 8);
    out += B64[n >> 18] + B64[(n >> 12) & 63] + (i + 1 < bytes.length ? B64[(n >> 6) & 63] : '=') + '=';
  }
  return out;
}

const B64_VALUE = (() => {
  const t = new Int16Array(128).fill(-1);
  for (let i = 0; i < 64; i++) t[B64.charCodeAt(i)] = i;
  return t;
})();

export function base64ToBytes(text) {
  if (typeof text !== 'string') throw new KelvraError(CLIENT_ERRORS.BAD_REPLY, 'expected Base64 text');
  if (typeof Uint8Array.fromBase64 === 'function') {
    try {
      return Uint8Array.fromBase64(text);
    } catch {
      throw new KelvraError(CLIENT_ERRORS.BAD_REPLY, 'malformed Base64 in the reply');
    }
  }
  let end = text.length;
  while (end > 0 && text.charCodeAt(end - 1) === 61 /* = */) end--;
  if (text.length % 4 === 1 || text.length - end > 2) throw new KelvraError(CLIENT_ERRORS.BAD_REPLY, 'malformed Base64 in the reply');
  const out = new Uint8Array(Math.floor((end * 3) / 4));
  let acc = 0;
  let bits = 0;
  let o = 0;
  for (let i = 0; i < end; i++) {
    const c = text.charCodeAt(i);
    const v = c < 128 ? B64_VALUE[c] : -1;
    if (v < 0) throw new KelvraError(CLIENT_ERRORS.BAD_REPLY, 'malformed Base64 in the reply');
    acc = ((acc << 6) | v) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[o++] = (acc >> bits) & 0xff;
    }
  }
  return o === out.length ? out : out.subarray(0, o);
}

export function bytesToHex(bytes) {
  bytes = asBytes(bytes);
  let out = '';
  for (let i = 0; i < bytes.length; i++) out += (bytes[i] < 16 ? '0' : '') + bytes[i].toString(16);
  return out.toUpperCase();
}

export function hexToBytes(hex) {
  if (typeof hex !== 'string' || hex.length % 2 !== 0 || /[^0-9a-fA-F]/.test(hex))
    throw new KelvraError(CLIENT_ERRORS.BAD_REPLY, 'malformed hexadecimal text');
  const out = new Uint8Array(hex.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(hex.substr(2 * i, 2), 16);
  return out;
}

function asBytes(value) {
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  if (typeof value === 'string') return new TextEncoder().encode(value);
  throw new TypeError('bytes must be a Uint8Array, an ArrayBuffer view or a string');
}

const NON_ASCII = /[^\x00-\x7f]/;
// Characters that JSON writes as they are, one byte each.
const NOT_PLAIN = /[^\x20\x21\x23-\x5b\x5d-\x7e]/;

// UTF-8 length of a JS string, without building the encoded copy.
export function utf8Length(text) {
  if (!NON_ASCII.test(text)) return text.length;
  let n = text.length;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c < 0x80) continue;
    if (c < 0x800) n += 1;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length && (text.charCodeAt(i + 1) & 0xfc00) === 0xdc00) {
      n += 2;  // a surrogate pair: 2 code units, 4 bytes
      i++;
    } else n += 2;
  }
  return n;
}

// Size of the message as the browser writes it to the host (compact JSON, UTF-8). A long
// "data" of plain ASCII (Base64, hex) counts as its length, without a JSON copy of it.
export function messageSize(message) {
  const data = message?.data;
  if (typeof data === 'string' && data.length > 4096 && !NOT_PLAIN.test(data))
    return utf8Length(JSON.stringify({ ...message, data: '' })) + data.length;
  return utf8Length(JSON.stringify(message));
}

// Whether the message fits `limit` bytes; measured only when a cheap bound does not settle it
// (a UTF-16 code unit is at most 6 bytes of JSON text, as an escape).
function fitsIn(message, limit) {
  const data = message.data;
  if (typeof data === 'string' && data.length > 4096) {
    if (utf8Length(JSON.stringify({ ...message, data: '' })) + 6 * data.length <= limit) return true;
  } else if (JSON.stringify(message).length * 3 <= limit) return true;
  return messageSize(message) <= limit;
}

// Cuts text into pieces of at most `size` code units, never between the halves of a
// surrogate pair.
export function splitText(text, size) {
  const pieces = [];
  let pos = 0;
  while (pos < text.length) {
    let end = Math.min(text.length, pos + size);
    if (end < text.length && end - pos > 1 && (text.charCodeAt(end - 1) & 0xfc00) === 0xd800) end--;
    pieces.push(text.slice(pos, end));
    pos = end;
  }
  return pieces;
}

function randomId() {
  const bytes = new Uint8Array(16);
  globalThis.crypto.getRandomValues(bytes);
  return 'kc_' + bytesToHex(bytes).toLowerCase();
}

// ---- the browser's two channels ----

function defaultRuntime() {
  const native = (r) => typeof r?.connectNative === 'function' || typeof r?.sendNativeMessage === 'function';
  if (native(globalThis.browser?.runtime)) return { runtime: globalThis.browser.runtime, promises: true };
  if (native(globalThis.chrome?.runtime)) return { runtime: globalThis.chrome.runtime, promises: false };
  return null;
}

function lastErrorText(runtime, port) {
  // Firefox sets port.error; Chromium sets runtime.lastError while the listener runs.
  const e = port?.error ?? runtime.lastError;
  return e ? String(e.message ?? e) : '';
}

// What the browsers say when a message was refused for its size or the host sent no frame
// they could read: the host is there, the exchange broke.
const EXCHANGE_BROKEN = /exceeds|limit|too (large|big)|communicating/i;

// The code for a host that gave no reply. Before any message from it, the host is taken to be
// unavailable (not installed, not allowed for this extension, failed to start, crashed);
// `brokenCode` is for a port lost after it had answered, and for a refused message.
function lossCode(text, answered, brokenCode) {
  return answered || EXCHANGE_BROKEN.test(text) ? brokenCode : CLIENT_ERRORS.HOST_UNAVAILABLE;
}

function withTimeout(promise, ms, what, onTimeout) {
  if (!ms) return promise;
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => {
        onTimeout?.();
        reject(new KelvraError(CLIENT_ERRORS.TIMEOUT, `no reply to ${what} within ${ms} ms`));
      }, ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

// One native port. The host answers its messages in order, so replies are matched to the
// messages awaiting them first in, first out.
class PortChannel {
  constructor(runtime, host, timeout) {
    this.runtime = runtime;
    this.host = host;
    this.timeout = timeout;
    this.port = null;
    this.pending = [];
    this.closedError = null;
    this.answered = false;
  }

  // Throws ERR_NATIVE_MESSAGING when the browser will not open a port at all.
  open() {
    let port;
    try {
      if (typeof this.runtime.connectNative !== 'function') throw new Error('this browser opens no native ports');
      port = this.runtime.connectNative(this.host);
    } catch (e) {
      throw new KelvraError(CLIENT_ERRORS.NATIVE_MESSAGING, String(e?.message ?? e));
    }
    this.port = port;
    this.closedError = null;
    this.answered = false;
    port.onMessage.addListener((message) => {
      if (port !== this.port) return;
      this.answered = true;
      this.pending.shift()?.resolve(message);
    });
    port.onDisconnect.addListener(() => {
      if (port !== this.port) return;
      const text = lastErrorText(this.runtime, port);
      this.port = null;
      const code = lossCode(text, this.answered, CLIENT_ERRORS.DISCONNECTED);
      this.closedError = new KelvraError(code, text || (this.answered ? 'the host closed the connection' : 'the host closed the connection without a reply'));
      this.#fail(this.closedError);
    });
  }

  #fail(error) {
    const pending = this.pending;
    this.pending = [];
    for (const p of pending) p.reject(error);
  }

  send(message, what) {
    // A port lost between requests is opened again; one lost during a request fails it.
    if (!this.port) this.open();
    const port = this.port;
    const entry = {};
    const reply = new Promise((resolve, reject) => Object.assign(entry, { resolve, reject }));
    this.pending.push(entry);
    try {
      port.postMessage(message);
    } catch (e) {
      this.pending.splice(this.pending.indexOf(entry), 1);
      const text = String(e?.message ?? e);
      return Promise.reject(new KelvraError(lossCode(text, this.answered, CLIENT_ERRORS.DISCONNECTED), text));
    }
    // A late reply would be taken for a later message's: drop the port.
    return withTimeout(reply, this.timeout, what, () => this.close(new KelvraError(CLIENT_ERRORS.TIMEOUT, `an earlier message had no reply within ${this.timeout} ms`)));
  }

  // Messages still awaiting a reply fail with `error`.
  close(error = new KelvraError(CLIENT_ERRORS.DISCONNECTED, 'the client closed the connection')) {
    const port = this.port;
    this.port = null;
    if (port) {
      try {
        port.disconnect();
      } catch {
        // already gone
      }
    }
    this.#fail(error);
  }
}

// Messages a port carries ahead of their replies: the host works on the next chunk or piece
// while the browser still carries the last one.
const PORT_DEPTH = 4;

// Sends message(i) for i from 0 to count - 1, at most `depth` of them awaiting replies, and
// hands each reply in order to take(i, reply), which throws to stop. Replies that come after a
// stop are taken by their own entries of the port's queue.
async function pipelined(channel, count, depth, message, take) {
  const replies = [];
  const post = () => {
    const i = replies.length;
    const reply = channel.send(...message(i));
    reply.catch(() => {});
    replies.push(reply);
  };
  while (replies.length < Math.min(depth, count)) post();
  for (let i = 0; i < count; i++) {
    take(i, await replies[i]);
    replies[i] = null;
    if (replies.length < count) post();
  }
}

// One-shot messages: every message starts a new host process.
class OneShotChannel {
  constructor(runtime, promises, host, timeout) {
    this.runtime = runtime;
    this.promises = promises;
    this.host = host;
    this.timeout = timeout;
  }

  send(message, what) {
    const reply = new Promise((resolve, reject) => {
      const fail = (text) => reject(new KelvraError(lossCode(text, false, CLIENT_ERRORS.NATIVE_MESSAGING), text || 'the host gave no reply'));
      try {
        if (this.promises) {
          Promise.resolve(this.runtime.sendNativeMessage(this.host, message)).then(
            (r) => (r === undefined ? fail('') : resolve(r)),
            (e) => fail(String(e?.message ?? e)),
          );
        } else {
          this.runtime.sendNativeMessage(this.host, message, (r) => {
            const text = lastErrorText(this.runtime);
            if (text || r === undefined) fail(text);
            else resolve(r);
          });
        }
      } catch (e) {
        fail(String(e?.message ?? e));
      }
    });
    return withTimeout(reply, this.timeout, what);
  }

  close() {}
}

// ---- the client ----

export function connect(options = {}) {
  return new KelvraClient(options);
}

export class KelvraClient {
  #version = null;  // the promise of the one check against minHostVersion

  /** @param {import('./kelvra-client.js').ConnectOptions} [options] */
  constructor({ host = DEFAULT_HOST, transport = 'port', chunkSize = DEFAULT_CHUNK_SIZE, oneShotLimit = MAX_TO_HOST, minHostVersion, onProgress, timeout = 0, runtime, promises } = {}) {
    if (transport !== 'port' && transport !== 'one-shot') throw new TypeError(`unknown transport ${transport}`);
    if (!(Number.isInteger(chunkSize) && chunkSize > 0)) throw new TypeError('chunkSize must be a positive integer');
    if (!(Number.isInteger(oneShotLimit) && oneShotLimit > 0)) throw new TypeError('oneShotLimit must be a positive integer');
    if (minHostVersion !== undefined && !parseVersion(minHostVersion)) throw new TypeError('minHostVersion must be a version such as "1.0.2"');
    const found = runtime ? { runtime, promises: Boolean(promises) } : defaultRuntime();
    if (!found) throw new KelvraError(CLIENT_ERRORS.NO_RUNTIME, 'no chrome.runtime or browser.runtime with native messaging');
    this.host = host;
    this.transport = transport;
    this.chunkSize = chunkSize;
    this.oneShotLimit = Math.min(oneShotLimit, MAX_TO_HOST);
    this.minHostVersion = minHostVersion;
    this.onProgress = onProgress;
    this.timeout = timeout;
    this.runtime = found.runtime;
    this.promises = found.promises;
    this.port = transport === 'port' ? new PortChannel(this.runtime, host, timeout) : null;
    this.queue = Promise.resolve();
  }

  // Resolves to the whole reply object; rejects with a KelvraError when the reply says
  // "success": false or the exchange fails.
  /**
   * @param {import('./kelvra-client.js').HostRequest} message
   * @param {{ onProgress?: (progress: import('./kelvra-client.js').Progress) => void }} [options]
   */
  request(message, { onProgress } = {}) {
    if (message === null || typeof message !== 'object' || typeof message.type !== 'string')
      return Promise.reject(new TypeError('a request is an object with a string "type"'));
    const progress = onProgress ?? this.onProgress;
    // Requests over a port run one after the other: the host answers in order, and the
    // chunk and get-chunk messages of one request must not interleave with another's.
    const run = this.queue.then(async () => {
      // "info" shows which host is there and "update" is how a newer one comes: neither waits
      // for the version check. After an update the host is asked again.
      if (message.type === 'update') {
        this.#version = null;
      } else if (this.minHostVersion !== undefined && message.type !== 'info') {
        this.#version ??= this.#checkVersion();
        await this.#version;
      }
      return this.#exchange(message, progress);
    });
    this.queue = run.catch(() => {});
    return run;
  }

  close() {
    this.port?.close();
  }

  // Asks the host's version once; a failed exchange is asked again with the next request.
  async #checkVersion() {
    let reply;
    try {
      reply = await this.#exchange({ type: 'info' });
    } catch (e) {
      this.#version = null;
      throw e;
    }
    const found = reply.data?.host_version;
    const have = parseVersion(found);
    if (!have) throw new KelvraError(CLIENT_ERRORS.HOST_VERSION, `the host reports no version; ${this.minHostVersion} or newer is needed`, reply);
    if (compareVersions(have, parseVersion(this.minHostVersion)) < 0)
      throw new KelvraError(CLIENT_ERRORS.HOST_VERSION, `the host is version ${found}; ${this.minHostVersion} or newer is needed`, reply);
  }

  async #exchange(message, progress) {
    const chunkable = CHUNKABLE.has(message.type) && typeof message.data === 'string';
    const long = chunkable && message.data.length > this.chunkSize;
    let reply;
    if (this.port) {
      const first = long ? await this.#sendChunked(this.port, message, progress) : await this.port.send(this.#whole(message, MAX_TO_HOST), message.type);
      reply = await this.#collect(this.port, first, progress);
    } else if (chunkable && (long || !fitsIn(message, this.oneShotLimit))) {
      // Above one chunk, or above the one-shot bound: in chunks, and the reply's pieces, over
      // a port of its own. Only a browser that opens no port gets the request whole.
      const port = this.#temporaryPort();
      if (port) {
        try {
          reply = await this.#collect(port, await this.#sendChunked(port, message, progress), progress);
        } finally {
          port.close();
        }
      } else {
        reply = await this.#oneShot(this.#whole(message, this.oneShotLimit, 'and no port can be opened for chunks'), progress);
      }
    } else {
      reply = await this.#oneShot(this.#whole(message, MAX_TO_HOST), progress);
    }
    if (reply === null || typeof reply !== 'object') throw new KelvraError(CLIENT_ERRORS.BAD_REPLY, 'the reply is not an object', reply);
    if (reply.success !== true) throw new KelvraError(reply.error || CLIENT_ERRORS.BAD_REPLY, reply.message, reply);
    return reply;
  }

  // The message, once it is known to fit `limit` bytes.
  #whole(message, limit, why = '') {
    if (!fitsIn(message, limit)) {
      const bound = limit === MAX_TO_HOST ? `the browser's limit of ${limit}` : `the one-shot limit of ${limit}`;
      throw new KelvraError(CLIENT_ERRORS.REQUEST_TOO_LARGE, `a "${message.type}" request of ${messageSize(message)} bytes exceeds ${bound}${why ? ' ' + why : ''}`);
    }
    return message;
  }

  async #oneShot(message, progress) {
    const channel = new OneShotChannel(this.runtime, this.promises, this.host, this.timeout);
    return this.#collect(channel, await channel.send(message, message.type), progress);
  }

  // A port for one request's chunks or pieces, or null when the browser will not open one.
  #temporaryPort() {
    const port = new PortChannel(this.runtime, this.host, this.timeout);
    try {
      port.open();
    } catch {
      return null;
    }
    return port;
  }

  async #sendChunked(channel, message, progress) {
    const pieces = splitText(message.data, this.chunkSize);
    const sessionId = randomId();
    const total = message.data.length;
    let sent = 0;
    /** @type {import('./kelvra-client.js').HostReply} */
    let reply;
    const chunk = (i) => {
      const m = { type: 'chunk', session_id: sessionId, chunk_index: i, total_chunks: pieces.length, final_type: message.type, data: pieces[i] };
      if (i === 0) for (const name of SESSION_MEMBERS) if (typeof message[name] === 'string' || Array.isArray(message[name])) m[name] = message[name];
      return [m, `chunk ${i} of ${pieces.length}`];
    };
    await pipelined(channel, pieces.length, PORT_DEPTH, chunk, (i, r) => {
      reply = r;
      sent += pieces[i].length;
      progress?.({ phase: 'send', done: sent, total });
      if (i < pieces.length - 1) {
        if (r?.success !== true) throw new KelvraError(r?.error || CLIENT_ERRORS.BAD_REPLY, r?.message, r);
        if (r.chunks_received !== i + 1 || r.session_id !== sessionId)
          throw new KelvraError(CLIENT_ERRORS.BAD_REPLY, `unexpected progress reply to chunk ${i}`, r);
      }
    });
    // The last chunk must complete the session; a progress reply here means the host
    // missed a chunk, and its "success" would otherwise pass for the operation's.
    if (reply?.success === true && reply.chunks_remaining !== undefined)
      throw new KelvraError(CLIENT_ERRORS.BAD_REPLY, `the host still misses ${reply.chunks_remaining} chunk(s)`, reply);
    return reply;
  }

  // Follows a chunked reply: fetches pieces 1..n-1, joins them with piece 0 and parses. The
  // pieces of a one-shot reply come over one port (a later host process serves them from the
  // session file), one-shot each only when no port can be opened.
  async #collect(channel, first, progress) {
    if (!first || first.chunked_response !== true) return first;
    const id = first.response_session_id;
    const count = first.total_chunks;
    if (typeof id !== 'string' || !Number.isSafeInteger(count) || count < 1 || typeof first.data !== 'string')
      throw new KelvraError(CLIENT_ERRORS.BAD_REPLY, 'malformed first piece of a chunked reply', first);
    const total = Number.isSafeInteger(first.total_size) ? first.total_size : undefined;
    const pieces = [first.data];
    let received = utf8Length(first.data);
    progress?.({ phase: 'receive', done: received, total });
    const port = channel instanceof OneShotChannel && count > 1 ? this.#temporaryPort() : null;
    // One-shot pieces one at a time: each process rewrites the session file, and the one that
    // serves the last piece deletes it.
    const via = port ?? channel;
    const depth = via instanceof PortChannel ? PORT_DEPTH : 1;
    const get = (i) => [{ type: 'get-chunk', response_session_id: id, chunk_index: i + 1 }, `piece ${i + 1} of ${count}`];
    try {
      await pipelined(via, count - 1, depth, get, (j, piece) => {
        const i = j + 1;
        if (piece?.success !== true) throw new KelvraError(piece?.error || CLIENT_ERRORS.BAD_REPLY, piece?.message, piece);
        if (piece.chunk_index !== i || piece.response_session_id !== id || typeof piece.data !== 'string')
          throw new KelvraError(CLIENT_ERRORS.BAD_REPLY, `unexpected reply for piece ${i}`, piece);
        pieces.push(piece.data);
        received += utf8Length(piece.data);
        progress?.({ phase: 'receive', done: received, total });
      });
    } finally {
      port?.close();
    }
    if (total !== undefined && received !== total)
      throw new KelvraError(CLIENT_ERRORS.BAD_REPLY, `the pieces hold ${received} bytes, the host announced ${total}`);
    try {
      return JSON.parse(pieces.join(''));
    } catch (e) {
      throw new KelvraError(CLIENT_ERRORS.BAD_REPLY, `the joined reply is not JSON: ${e.message}`);
    }
  }

  async #data(message) {
    return (await this.request(message)).data;
  }

  // ---- one helper per request type; bytes in as Uint8Array, decoded results out ----

  async ping(data) {
    return this.#data(data === undefined ? { type: 'ping' } : { type: 'ping', data });
  }

  async info() {
    return this.#data({ type: 'info' });
  }

  // [{ name, cert?: Uint8Array (DER) }]
  async containers() {
    const list = await this.#data({ type: 'containers' });
    return list.map((c) => (c.cert === undefined ? { name: c.name } : { name: c.name, cert: base64ToBytes(c.cert) }));
  }

  // Detached CMS signature (DER).
  async sign(container, pin, bytes) {
    return base64ToBytes(await this.#data(signing('sign', container, pin, bytes)));
  }

  // Attached CMS signature (DER), the content inside.
  async attachedSign(container, pin, bytes) {
    return base64ToBytes(await this.#data(signing('attached-sign', container, pin, bytes)));
  }

  // The detached signature with one more signer.
  async addSign(container, pin, bytes, signature) {
    return base64ToBytes(await this.#data({ ...signing('add-sign', container, pin, bytes), signature: bytesToBase64(signature) }));
  }

  // The attached signature with one more signer.
  async addAttachedSign(container, pin, signedMessage) {
    return base64ToBytes(await this.#data(signing('add-attached-sign', container, pin, signedMessage)));
  }

  // { sign, hash }: the bare signature value in the CSP's byte order and the hash it signs.
  async simpleSign(container, pin, bytes) {
    const d = await this.#data(signing('simple-sign', container, pin, bytes));
    return { sign: base64ToBytes(d.sign), hash: base64ToBytes(d.hash) };
  }

  // CAdES-BES signature (DER) over a hash computed elsewhere.
  async signHash(container, pin, hash) {
    return base64ToBytes(await this.#data({ type: 'sign-hash', container, pin: pin ?? '', data: bytesToHex(hash) }));
  }

  // GOST R 34.11-2012 256-bit hash.
  async hash(bytes) {
    return hexToBytes(await this.#data({ type: 'hash', data: bytesToBase64(bytes) }));
  }

  // [{ index, valid, cert?: Uint8Array, error?, message? }] per signer.
  async verifySign(bytes, signature) {
    return signers(await this.#data({ type: 'verify-sign', data: bytesToBase64(bytes), signature: bytesToBase64(signature) }));
  }

  async verifyAttachedSign(signedMessage) {
    return signers(await this.#data({ type: 'verify-attached-sign', data: bytesToBase64(signedMessage) }));
  }

  // [{ index, valid, cert?: Uint8Array, time?, error? }] per signer.
  async verifyHash(hash, signature) {
    return signers(await this.#data({ type: 'verify-hash', data: bytesToHex(hash), signature: bytesToBase64(signature) }));
  }

  // { valid: true } or { valid: false, error, message } when the signature does not verify;
  // other failures reject.
  async verifySimpleSign(certificate, bytes, signature) {
    return verdict(this.request({ type: 'verify-simple-sign', certificate: bytesToBase64(certificate), data: bytesToBase64(bytes), signature: bytesToBase64(signature) }),
      (code) => code === 'ERR_VERIFY_SIGNATURE');
  }

  // { valid: true } or { valid: false, error } with the chain's trust error name
  // (e.g. "IS_REVOKED"), and `errors` naming each cause when there are several; the host's
  // own "ERR_" failures reject.
  async verifyCertificate(certificate) {
    return verdict(this.request({ type: 'verify-certificate', data: bytesToBase64(certificate) }), (code) => !code.startsWith('ERR_'));
  }
}

// [major, minor, ...] of a dotted version, or null.
function parseVersion(text) {
  if (typeof text !== 'string' || !/^\d+(\.\d+)*$/.test(text)) return null;
  return text.split('.').map(Number);
}

function compareVersions(a, b) {
  for (let i = 0; i < Math.max(a.length, b.length); i++) {
    const d = (a[i] ?? 0) - (b[i] ?? 0);
    if (d) return d;
  }
  return 0;
}

function signing(type, container, pin, bytes) {
  return { type, container, pin: pin ?? '', data: bytesToBase64(bytes) };
}

function signers(list) {
  if (!Array.isArray(list)) throw new KelvraError(CLIENT_ERRORS.BAD_REPLY, 'expected a list of signers');
  return list.map((s) => (s.cert === undefined ? { ...s } : { ...s, cert: base64ToBytes(s.cert) }));
}

async function verdict(reply, isVerdict) {
  try {
    await reply;
    return { valid: true };
  } catch (e) {
    if (e instanceof KelvraError && isVerdict(e.code)) {
      const r = { valid: false, error: e.code };
      if (e.detail) r.message = e.detail;
      if (Array.isArray(e.reply?.errors)) r.errors = e.reply.errors.map(String);
      return r;
    }
    throw e;
  }
}
