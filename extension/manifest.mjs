// The two manifests from one base: Chromium runs a module service worker and has its id
// fixed by the development key; Firefox runs a background script and takes its id from
// browser_specific_settings.
export const FIREFOX_ID = 'kelvra@kelvra.ru';

// Pages a development build serves besides https: ones (any port).
export const DEVELOPMENT_MATCHES = ['http://localhost/*', 'http://127.0.0.1/*'];

// store: the upload for a store, where the store gives the id (no "key").
// development: the content script also runs on DEVELOPMENT_MATCHES.
export function manifestFor(browser, base, { version, key, store = false, development = false }) {
  const m = { ...structuredClone(base), version };
  if (development) for (const cs of m.content_scripts) cs.matches.push(...DEVELOPMENT_MATCHES);
  if (browser === 'chromium') {
    // Without "type": "module" Chromium refuses the worker's import statements.
    m.background = { service_worker: 'background.js', type: 'module' };
    m.minimum_chrome_version = '111';
    if (!store) m.key = key;
  } else if (browser === 'firefox') {
    m.background = { scripts: ['background.js'], type: 'module' };
    m.browser_specific_settings = { gecko: { id: FIREFOX_ID, strict_min_version: '128.0' } };
  } else throw new Error(`unknown browser ${browser}`);
  return m;
}

// Chromium's id of an unpacked extension: SHA-256 of the public key (DER), first 32 hex
// digits written with the letters a to p.
export async function chromiumId(keyBase64) {
  const der = Uint8Array.from(atob(keyBase64), (c) => c.charCodeAt(0));
  const digest = new Uint8Array(await globalThis.crypto.subtle.digest('SHA-256', der));
  return Array.from(digest.subarray(0, 16), (b) => String.fromCharCode(97 + (b >> 4), 97 + (b & 15))).join('');
}
