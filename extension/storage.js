// What the extension keeps: the user's answer per origin ("allow" or "deny") and the secret
// behind the key ids. One storage key per origin, so that writing one site's answer never
// rewrites another's, and the work of one context runs one step at a time (as a mutex), so
// that two first uses create one secret. Answers for http: origins (development pages) go to
// the session area and end with the browser session.
const SITE = 'site:';
const REST = 'rest:';
const SECRET = 'idSecret';

// f() after every earlier f() of this lock has settled.
/** @returns {<T>(f: () => T | PromiseLike<T>) => Promise<T>} */
export function mutex() {
  /** @type {Promise<unknown>} */
  let last = Promise.resolve();
  return (f) => {
    const run = last.then(f);
    last = run.catch(() => {});
    return run;
  };
}

export const siteKey = (origin) => SITE + origin;
export const siteOf = (key) => (key.startsWith(SITE) ? key.slice(SITE.length) : null);

// areas: { local, session? } (storage areas); without a session area http: answers stay in memory.
export function createStore({ local, session }) {
  const lock = mutex();
  const memory = new Map();
  const sessionArea = session ?? {
    get: async () => Object.fromEntries(memory),
    set: async (items) => Object.entries(items).forEach(([k, v]) => memory.set(k, v)),
    remove: async (key) => void memory.delete(key),
  };
  const areaOf = (origin) => (origin.startsWith('http:') ? sessionArea : local);
  let secret;

  return {
    decision: (origin) => lock(async () => {
      const key = siteKey(origin);
      const v = (await areaOf(origin).get(key))?.[key];
      return v === 'allow' || v === 'deny' ? v : undefined;
    }),
    decide: (origin, answer) => lock(() => areaOf(origin).set({ [siteKey(origin)]: answer })),
    forget: (origin) => lock(() => Promise.all([local.remove(siteKey(origin)), sessionArea.remove(siteKey(origin))])),
    // { origin: answer } of both areas
    decisions: () => lock(async () => {
      const out = {};
      for (const area of [local, sessionArea]) {
        for (const [key, v] of Object.entries((await area.get(null)) ?? {})) {
          const origin = siteOf(key);
          if (origin !== null && (v === 'allow' || v === 'deny')) out[origin] = v;
        }
      }
      return out;
    }),
    // Until when an origin gets no consent window, and the code it gets meanwhile: kept in
    // the session area, which outlives a service worker that the browser stopped.
    rest: (origin) => lock(async () => {
      const v = (await sessionArea.get(REST + origin))?.[REST + origin];
      return v && typeof v.until === 'number' && typeof v.code === 'string' ? v : undefined;
    }),
    setRest: (origin, value) => lock(() => (value ? sessionArea.set({ [REST + origin]: value }) : sessionArea.remove(REST + origin))),
    // Created once, by the first caller; every later one reads it.
    secret: () => (secret ??= lock(async () => {
      let s = (await local.get(SECRET))?.[SECRET];
      if (typeof s !== 'string') {
        s = randomHex(32);
        await local.set({ [SECRET]: s });
      }
      return s;
    }).catch((e) => {
      secret = undefined;
      throw e;
    })),
  };
}

function randomHex(n) {
  const bytes = new Uint8Array(n);
  globalThis.crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}
