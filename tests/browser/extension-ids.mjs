// The test extension's ids, which the host manifests must allow, and a bound for any wait on
// a browser; shared by the end-to-end tests and the browser benchmark.
import { readFileSync } from 'node:fs';
import { createHash } from 'node:crypto';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const EXTENSION = join(dirname(fileURLToPath(import.meta.url)), 'extension');
export const GECKO_ID = JSON.parse(readFileSync(join(EXTENSION, 'manifest.firefox.json'), 'utf8')).browser_specific_settings.gecko.id;
const CHROME_KEY = JSON.parse(readFileSync(join(EXTENSION, 'manifest.chromium.json'), 'utf8')).key;
// Chromium's extension id: the first 128 bits of SHA-256 of the public key, as letters a to p.
export const CHROME_ID = [...createHash('sha256').update(Buffer.from(CHROME_KEY, 'base64')).digest('hex').slice(0, 32)]
  .map((c) => String.fromCharCode(97 + parseInt(c, 16))).join('');

export function bounded(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms / 1000} s`)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}
