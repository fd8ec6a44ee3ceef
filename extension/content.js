// Relays between the page's library (window messages) and the service worker (one runtime
// port per call). A message is taken only from this very window and this page's origin;
// answers go back to that origin alone, tagged with the call's nonce.
(function () {
  'use strict';
  const api = globalThis.browser ?? globalThis.chrome;
  const { split, collector } = globalThis.kelvraPieces;
  const FROM_PAGE = 'kelvra-page';
  const TO_PAGE = 'kelvra-extension';
  const origin = window.location.origin;
  const version = api.runtime.getManifest().version;
  const calls = new Map();  // nonce -> port
  // The service worker may be stopped after 30 s without events; a PIN window can stay
  // open for longer.
  const KEEPALIVE_MS = 20000;

  const toPage = (message) => window.postMessage({ channel: TO_PAGE, ...message }, origin);

  function call(nonce, op, params) {
    let port;
    try {
      port = api.runtime.connect({ name: 'kelvra-call' });
    } catch {
      toPage({ kind: 'result', nonce, ok: false, code: 'ERR_EXTENSION_UNAVAILABLE', message: 'the extension was reloaded or removed' });
      return;
    }
    calls.set(nonce, port);
    const parts = collector();
    let done = false;
    const keepalive = setInterval(() => port.postMessage({ kind: 'keepalive' }), KEEPALIVE_MS);
    const end = () => {
      done = true;
      clearInterval(keepalive);
      calls.delete(nonce);
    };
    port.onMessage.addListener((m) => {
      if (m?.kind === 'part') parts.add(m);
      else if (m?.kind === 'progress') toPage({ kind: 'progress', nonce, phase: m.phase, done: m.done, total: m.total, index: m.index, count: m.count });
      else if (m?.kind === 'result') {
        end();
        port.disconnect();
        toPage(m.ok ? { kind: 'result', nonce, ok: true, value: parts.join(m.value) } : { kind: 'result', nonce, ok: false, code: m.code, message: m.message });
      }
    });
    port.onDisconnect.addListener(() => {
      if (done) return;
      end();
      toPage({ kind: 'result', nonce, ok: false, code: 'ERR_EXTENSION_UNAVAILABLE', message: 'the extension stopped during the call' });
    });
    const { head, parts: out } = split(params);
    for (const p of out) port.postMessage(p);
    port.postMessage({ kind: 'call', op, params: head });
  }

  window.addEventListener('message', (event) => {
    if (event.source !== window || event.origin !== origin) return;
    const m = event.data;
    if (!m || typeof m !== 'object' || m.channel !== FROM_PAGE || typeof m.nonce !== 'string' || m.nonce.length < 16) return;
    if (m.kind === 'hello') toPage({ kind: 'hello', nonce: m.nonce, version });
    else if (m.kind === 'call' && typeof m.op === 'string' && !calls.has(m.nonce)) {
      const params = m.params && typeof m.params === 'object' ? m.params : {};
      // Only plain strings and booleans cross: whatever else a page put there stays behind.
      const clean = {};
      for (const [k, v] of Object.entries(params)) if (typeof v === 'string' || typeof v === 'boolean') clean[k] = v;
      call(m.nonce, m.op, clean);
    }
  });
})();
