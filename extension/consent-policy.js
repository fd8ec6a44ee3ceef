// Whether an origin may use the keys: the kept answer, or one consent window that every
// request of the origin waiting at that time shares. A window the user closed, or a deny,
// leaves the origin without a window for COOL_DOWN_MS, so that a page cannot reopen it in a
// loop; a window closed because every request waiting for it went away counts for nothing.
// The rest is kept in the session's storage: a stopped service worker does not end it.
import { PageError, unlessAborted } from './errors.js';

export const COOL_DOWN_MS = 60000;

const denied = (origin) => new PageError('ERR_ORIGIN_DENIED', `${origin} is not allowed to use the signing keys`);
const closed = () => new PageError('ERR_USER_CANCELLED', 'the consent window was closed');
export const hidden = () => new PageError('ERR_PAGE_HIDDEN', 'a tab that is not visible cannot ask the user');

// deps: { store (storage.js), prompts (windows.js), now() -> ms }
export function createConsent({ store, prompts, now }) {
  const pending = new Map();  // origin -> { answer, waiters, controller }

  function open(origin) {
    const controller = new AbortController();
    const p = { waiters: 0, controller };
    p.answer = prompts.ask('consent', origin, { origin }, controller.signal).then(async ({ action }) => {
      if (action === 'allow' || action === 'deny') await store.decide(origin, action);
      if (action === 'deny' || (action === 'closed' && !controller.signal.aborted))
        await store.setRest(origin, { until: now() + COOL_DOWN_MS, code: action === 'deny' ? 'ERR_ORIGIN_DENIED' : 'ERR_USER_CANCELLED' });
      return action;
    }).finally(() => {
      if (pending.get(origin) === p) pending.delete(origin);
    });
    pending.set(origin, p);
    return p;
  }

  return {
    // Resolves when `origin` is allowed; rejects with the page's code otherwise.
    /**
     * @param {string} origin
     * @param {{ signal?: AbortSignal, visible?: boolean }} [options]
     */
    async ensure(origin, { signal, visible = true } = {}) {
      const known = await store.decision(origin);
      if (known === 'allow') return;
      if (known === 'deny') throw denied(origin);
      const rest = await store.rest(origin);
      if (rest && now() < rest.until) throw rest.code === 'ERR_ORIGIN_DENIED' ? denied(origin) : closed();
      if (!visible) throw hidden();
      // A window closing because its last request went away is no window to wait for.
      const shared = pending.get(origin);
      const p = shared && !shared.controller.signal.aborted ? shared : open(origin);
      p.waiters++;
      let action;
      try {
        action = await unlessAborted(p.answer, signal);
      } finally {
        if (--p.waiters === 0 && signal?.aborted) p.controller.abort();
      }
      if (action === 'allow') return;
      if (action === 'deny') throw denied(origin);
      throw closed();
    },

    // The user changed the answer elsewhere (the options page): ask afresh next time.
    forgetRest: (origin) => store.setRest(origin, null),
  };
}
