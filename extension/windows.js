// The extension's own windows: a prompt is one window with a token, its details and one
// answer; the PIN lane lets an origin have one PIN window at a time, the others waiting in
// order. Any operation that needs a PIN goes through the lane; what its window shows is the
// `details` the operation gives.
import { PageError, unlessAborted } from './errors.js';
import { MESSAGES } from './kelvra-messages.js';

export const MAX_WAITING = 8;

function randomHex(n) {
  const bytes = new Uint8Array(n);
  globalThis.crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

// deps: { windows: { open(url) -> id, close(id), onRemoved(listener) }, extensionUrl(path), extensionId }
export function createPrompts({ windows, extensionUrl, extensionId }) {
  const open = new Map();  // token -> { kind, origin, details, windowId, resolve }

  const settle = (token, answer) => {
    const entry = open.get(token);
    if (!entry) return false;
    open.delete(token);
    entry.resolve(answer);
    return true;
  };

  windows.onRemoved((windowId) => {
    for (const [token, entry] of open) if (entry.windowId === windowId) settle(token, { action: 'closed' });
  });

  return {
    // The user's answer: { action: 'allow' | 'deny' | 'sign' | 'cancel' | 'closed', ... }.
    // An aborted signal closes the window ('closed'); the window is closed after any answer.
    async ask(kind, origin, details, signal) {
      const token = randomHex(16);
      let resolve;
      const answered = new Promise((r) => (resolve = r));
      const entry = { kind, origin, details, windowId: undefined, resolve };
      open.set(token, entry);
      const abort = () => settle(token, { action: 'closed' });
      signal?.addEventListener('abort', abort);
      try {
        if (signal?.aborted) abort();
        else {
          const id = await windows.open(extensionUrl(`${kind}.html#${token}`));
          entry.windowId = id;
          // Answered (or closed) while the browser was still opening it.
          if (!open.has(token)) windows.close(id);
        }
        return await answered;
      } finally {
        signal?.removeEventListener('abort', abort);
        open.delete(token);
        if (entry.windowId !== undefined) windows.close(entry.windowId);
      }
    },

    // A window's messages. Only the extension's own page of that kind may read a prompt or
    // answer it.
    message(message, sender) {
      const entry = open.get(message?.token);
      if (!entry || sender?.id !== extensionId) return { ok: false };
      const page = String(sender.url ?? '').split(/[?#]/)[0];
      if (page !== extensionUrl(`${entry.kind}.html`)) return { ok: false };
      if (message.kind === MESSAGES.PROMPT_DETAILS) return { ok: true, kind: entry.kind, details: entry.details };
      if (message.kind === MESSAGES.PROMPT_ANSWER && typeof message.action === 'string' && message.action !== 'closed') {
        // A login window also names the key the user picked.
        const choice = typeof message.choice === 'string' ? { choice: message.choice } : {};
        settle(message.token, message.action === 'sign' ? { action: 'sign', pin: String(message.pin ?? ''), ...choice } : { action: message.action });
        return { ok: true };
      }
      return { ok: false };
    },
  };
}

// One window at a time per origin, in the order the calls came. ask() takes its place at
// once (beyond MAX_WAITING waiting, ERR_BUSY), prepares its window's details meanwhile
// (`prepare`, e.g. the document's digest), and opens the window when its turn comes;
// `slot` hears when the call waits and when its turn comes.
export function createLane(prompts, { maxWaiting = MAX_WAITING } = {}) {
  const lanes = new Map();  // origin -> { tail: the turn of the next place, size: places taken }

  return {
    /**
     * @param {string} kind
     * @param {string} origin
     * @param {() => any} prepare
     * @param {{ signal?: AbortSignal, slot?: { leave(): void, back(): void } }} [options]
     */
    async ask(kind, origin, prepare, { signal, slot } = {}) {
      const lane = lanes.get(origin) ?? { tail: Promise.resolve(), size: 0 };
      if (lane.size > maxWaiting) throw new PageError('ERR_BUSY', `${origin} has ${maxWaiting} windows waiting already`);
      lanes.set(origin, lane);
      lane.size++;
      const turn = lane.tail;
      let turned = false;
      turn.then(() => (turned = true));
      let release;
      lane.tail = new Promise((r) => (release = r));
      try {
        const details = await unlessAborted(Promise.resolve().then(prepare), signal);
        if (!turned) {
          slot?.leave();
          try {
            await unlessAborted(turn, signal);
          } finally {
            slot?.back();
          }
        }
        return await prompts.ask(kind, origin, details, signal);
      } finally {
        if (--lane.size === 0) lanes.delete(origin);
        // The next place's turn comes after this one's, however this one ended.
        turn.then(release);
      }
    },
  };
}
