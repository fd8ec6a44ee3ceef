// The service worker (Chromium) or background script (Firefox): takes page calls from the
// content script over one runtime port per call, and the answers of the consent and PIN
// windows as runtime messages.
import './pieces.js';
import { createService, pageError, pageOriginAllowed } from './service.js';

const api = globalThis.browser ?? globalThis.chrome;
const { split, collector } = globalThis.kelvraPieces;
const KEEPALIVE = 'keepalive';

const service = createService({
  storage: api.storage.local,
  extensionId: api.runtime.id,
  extensionUrl: (path) => api.runtime.getURL(path),
  version: api.runtime.getManifest().version,
  windows: {
    async open(url) {
      const w = await api.windows.create({ url, type: 'popup', width: 480, height: 560, focused: true });
      return w.id;
    },
    close(id) {
      api.windows.remove(id).catch(() => {});
    },
    onRemoved(listener) {
      api.windows.onRemoved.addListener(listener);
    },
  },
});

// The page's origin as the browser tells it, never as the content script says.
function senderOrigin(sender) {
  if (typeof sender?.origin === 'string' && sender.origin !== 'null') return sender.origin;
  try {
    return new URL(sender.url).origin;
  } catch {
    return '';
  }
}

api.runtime.onConnect.addListener((port) => {
  if (port.name !== 'kelvra-call') return;
  const sender = port.sender;
  const origin = senderOrigin(sender);
  const parts = collector();
  const aborted = new AbortController();
  let open = true;
  port.onDisconnect.addListener(() => {
    open = false;
    aborted.abort();
  });
  const post = (m) => {
    if (open) port.postMessage(m);
  };
  const finish = (result) => {
    const { head, parts: out } = split(result.value ?? {});
    for (const p of out) post(p);
    post({ ...result, value: head });
  };
  port.onMessage.addListener(async (message) => {
    if (message?.kind === 'part') return void parts.add(message);
    if (message?.kind === KEEPALIVE) return;
    if (message?.kind !== 'call') return;
    try {
      // Only the top frame of a tab whose origin may use the extension.
      if (sender?.id !== api.runtime.id || !sender.tab || sender.frameId !== 0 || !pageOriginAllowed(origin))
        throw Object.assign(new Error(`pages of ${origin || 'this kind'} cannot use the extension`), { code: 'ERR_ORIGIN_DENIED' });
      const value = await service.call(origin, message.op, parts.join(message.params), {
        signal: aborted.signal,
        onProgress: ({ phase, done, total, index, count }) => post({ kind: 'progress', phase, done, total, index, count }),
      });
      finish({ kind: 'result', ok: true, value });
    } catch (e) {
      const err = pageError(e);
      post({ kind: 'result', ok: false, code: err.code, message: err.message });
    }
  });
});

api.runtime.onMessage.addListener((message, sender, sendResponse) => {
  if (message?.kind !== 'prompt-details' && message?.kind !== 'prompt-answer') return false;
  sendResponse(service.promptMessage(message, sender));
  return false;
});
