// The service worker (Chromium) or background script (Firefox): takes page calls from the
// content script over one runtime port per call, and the answers of the consent and PIN
// windows as runtime messages.
import './messages.js';
import './pieces.js';
import { DEVELOPMENT } from './build.js';
import { createService, pageError, pageOriginAllowed } from './service.js';

const api = globalThis.browser ?? globalThis.chrome;
const M = globalThis.kelvraMessages;
const { split, collector } = globalThis.kelvraPieces;
// Base64 characters of the largest call a page may send (the content script checks first).
const MAX_CALL_TEXT = 4 * Math.ceil(M.LIMITS.PACK / 3) + 4096;

const service = createService({
  storage: api.storage.local,
  sessionStorage: api.storage.session,
  onStorageChanged: (listener) => api.storage.onChanged.addListener((changes) => listener(changes)),
  extensionId: api.runtime.id,
  extensionUrl: (path) => api.runtime.getURL(path),
  version: api.runtime.getManifest().version,
  development: DEVELOPMENT,
  windows: {
    async open(url) {
      const w = await api.windows.create({ url, type: 'popup', width: 480, height: 600, focused: true });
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
  if (port.name !== M.PORT) return;
  const sender = port.sender;
  const origin = senderOrigin(sender);
  const parts = collector(MAX_CALL_TEXT);
  let tooLarge = false;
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
    if (message?.kind === M.PART) {
      if (!tooLarge && !parts.add(message) && parts.size > MAX_CALL_TEXT) tooLarge = true;
      return;
    }
    if (message?.kind === M.KEEPALIVE) return;
    if (message?.kind !== M.CALL) return;
    try {
      // Only the top frame of a tab whose origin may use the extension.
      if (sender?.id !== api.runtime.id || !sender.tab || sender.frameId !== 0 || !pageOriginAllowed(origin, DEVELOPMENT))
        throw Object.assign(new Error(`pages of ${origin || 'this kind'} cannot use the extension`), { code: 'ERR_ORIGIN_DENIED' });
      if (tooLarge) throw Object.assign(new Error('the call is larger than a page may send'), { code: 'ERR_REQUEST_TOO_LARGE' });
      const value = await service.call(origin, message.op, parts.join(message.params), {
        signal: aborted.signal,
        visible: message.visible !== false,
        onProgress: ({ phase, done, total, index, count }) => post({ kind: M.PROGRESS, phase, done, total, index, count }),
      });
      finish({ kind: M.RESULT, ok: true, value });
    } catch (e) {
      const err = pageError(e);
      post({ kind: M.RESULT, ok: false, code: err.code, message: err.message });
    }
  });
});

api.runtime.onMessage.addListener((message, sender, sendResponse) => {
  if (message?.kind !== M.PROMPT_DETAILS && message?.kind !== M.PROMPT_ANSWER) return false;
  sendResponse(service.promptMessage(message, sender));
  return false;
});
