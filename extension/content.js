// Relays between the page's library (window messages) and the service worker (one runtime
// port per call). A message is taken only from this very window and this page's origin;
// answers go back to that origin alone, tagged with the call's nonce.
(function () {
  'use strict';
  const api = globalThis.browser ?? globalThis.chrome;
  const M = globalThis.kelvraMessages;
  const { split, collector } = globalThis.kelvraPieces;
  const origin = window.location.origin;
  const version = api.runtime.getManifest().version;
  const calls = new Map();  // nonce -> port
  // The service worker may be stopped after 30 s without events; a PIN window can stay
  // open for longer.
  const KEEPALIVE_MS = 20000;
  // Characters of Base64 for a number of bytes.
  const base64Length = (bytes) => 4 * Math.ceil(bytes / 3);

  const toPage = (message) => window.postMessage({ channel: M.TO_PAGE, ...message }, origin);
  const fail = (nonce, code, message) => toPage({ kind: M.RESULT, nonce, ok: false, code, message });

  // Only plain strings and booleans, in plain objects and arrays, cross: whatever else a page
  // put there stays behind.
  function clean(v, depth = 0) {
    if (typeof v === 'string' || typeof v === 'boolean') return v;
    if (depth >= 4 || v === null || typeof v !== 'object') return undefined;
    if (Array.isArray(v)) return v.map((x) => clean(x, depth + 1)).filter((x) => x !== undefined);
    // The page's objects come from its own realm (in Firefox behind a wrapper): ask what
    // they are, not whose prototype they have.
    if (Object.prototype.toString.call(v) !== '[object Object]') return undefined;
    const out = {};
    for (const [k, x] of Object.entries(v)) {
      const c = clean(x, depth + 1);
      if (c !== undefined) out[k] = c;
    }
    return out;
  }

  // Each string at most one document's size, all of them at most a pack's: checked here,
  // before any of it is sent to the service worker.
  function tooLarge(params) {
    let total = 0;
    const walk = (v) => {
      if (typeof v === 'string') {
        total += v.length;
        return v.length > base64Length(M.LIMITS.DOCUMENT);
      }
      return v !== null && typeof v === 'object' && Object.values(v).some(walk);
    };
    return walk(params) || total > base64Length(M.LIMITS.PACK);
  }

  function call(nonce, op, params) {
    if (tooLarge(params)) return fail(nonce, 'ERR_REQUEST_TOO_LARGE', `a document may have ${M.LIMITS.DOCUMENT} bytes, a call ${M.LIMITS.PACK} in all`);
    // Whether the user can see the page that asks: a hidden tab gets no window.
    const visible = document.visibilityState === 'visible';
    let port;
    try {
      port = api.runtime.connect({ name: M.PORT });
    } catch {
      return fail(nonce, 'ERR_EXTENSION_UNAVAILABLE', 'the extension was reloaded or removed');
    }
    calls.set(nonce, port);
    const parts = collector();
    let done = false;
    const keepalive = setInterval(() => port.postMessage({ kind: M.KEEPALIVE }), KEEPALIVE_MS);
    const end = () => {
      done = true;
      clearInterval(keepalive);
      calls.delete(nonce);
    };
    port.onMessage.addListener((m) => {
      if (m?.kind === M.PART) parts.add(m);
      else if (m?.kind === M.PROGRESS) toPage({ kind: M.PROGRESS, nonce, phase: m.phase, done: m.done, total: m.total });
      else if (m?.kind === M.RESULT) {
        end();
        port.disconnect();
        if (m.ok) toPage({ kind: M.RESULT, nonce, ok: true, value: parts.join(m.value) });
        else fail(nonce, m.code, m.message);
      }
    });
    port.onDisconnect.addListener(() => {
      if (done) return;
      end();
      fail(nonce, 'ERR_EXTENSION_UNAVAILABLE', 'the extension stopped during the call');
    });
    const { head, parts: out } = split(params);
    for (const p of out) port.postMessage(p);
    port.postMessage({ kind: M.CALL, op, params: head, visible });
  }

  window.addEventListener('message', (event) => {
    if (event.source !== window || event.origin !== origin) return;
    const m = event.data;
    if (!m || typeof m !== 'object' || m.channel !== M.FROM_PAGE || typeof m.nonce !== 'string' || m.nonce.length < 16) return;
    if (m.kind === M.HELLO) toPage({ kind: M.HELLO, nonce: m.nonce, version });
    else if (m.kind === M.CALL && typeof m.op === 'string' && !calls.has(m.nonce)) {
      const params = clean(m.params);
      call(m.nonce, m.op, params && !Array.isArray(params) ? params : {});
    }
  });
})();
