// Shared by the client's Node tests and the browser tests: the built programs, a fresh soft
// CSP home with containers, deterministic documents, and openssl's CMS check.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { webcrypto } from 'node:crypto';

// The library uses the Web Crypto global, which Node 18 keeps behind a flag.
if (!globalThis.crypto) globalThis.crypto = webcrypto;

export const REPO = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const BUILD = resolve(process.env.KELVRA_BUILD_DIR ?? join(REPO, 'build'));
export const HOST_PATH = process.env.KELVRA_HOST_PATH ?? join(BUILD, 'bin', 'kelvra-host-softcsp');
export const SOFTCSP_TOOL = process.env.KELVRA_SOFTCSP_TOOL ?? join(BUILD, 'bin', 'softcsp');
export const FAKE_HOSTS = join(REPO, 'client', 'test', 'hosts');
// The host's version, written once in CMakeLists.txt's project().
export const HOST_VERSION = readFileSync(join(REPO, 'CMakeLists.txt'), 'utf8').match(/^project\(kelvra VERSION ([0-9.]+)/m)[1];

export function tempDir(prefix) {
  return mkdtempSync(join(tmpdir(), prefix));
}

// A soft CSP home; home.containers[name] = { unique, pin }.
export function makeSoftCspHome(dir, specs) {
  const home = { dir, containers: {} };
  for (const { name, pin, options = [] } of specs) {
    const args = ['--home', dir, 'create-container', name, ...(pin ? ['--pin', pin] : []), ...options];
    const unique = execFileSync(SOFTCSP_TOOL, args, { encoding: 'utf8' }).trim();
    home.containers[name] = { unique, pin: pin ?? '' };
  }
  return home;
}

export function softcsp(home, ...args) {
  return execFileSync(SOFTCSP_TOOL, ['--home', home.dir, ...args], { encoding: 'utf8' });
}

export { documentBytes } from './documents.mjs';

// `openssl cms -verify` with the GOST engine (signer certificate not chain-checked);
// returns { ok, content, output, signers } (signers: how many certificates signed).
export function opensslVerify(signature, detachedContent) {
  const dir = tempDir('kelvra-cms-');
  try {
    const sig = join(dir, 'sig.p7s');
    const out = join(dir, 'content.out');
    writeFileSync(sig, signature);
    const signerCerts = join(dir, 'signers.pem');
    const args = ['cms', '-verify', '-binary', '-engine', 'gost', '-noverify', '-inform', 'DER', '-in', sig, '-out', out, '-signer', signerCerts];
    if (detachedContent) {
      writeFileSync(join(dir, 'content'), detachedContent);
      args.push('-content', join(dir, 'content'));
    }
    try {
      const output = execFileSync('openssl', args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
      const signers = (readFileSync(signerCerts, 'utf8').match(/-----BEGIN CERTIFICATE-----/g) ?? []).length;
      return { ok: true, content: new Uint8Array(readFileSync(out)), output, signers };
    } catch (e) {
      return { ok: false, output: `${e.stdout ?? ''}${e.stderr ?? ''}` };
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// `openssl cms -decrypt` of a CMS EnvelopedData (DER) with a PEM private key, with the GOST
// engine for every algorithm it offers; the content, or null when openssl cannot decrypt.
export function opensslDecrypt(message, keyFile) {
  const env = { ...process.env, OPENSSL_CONF: join(REPO, 'tests', 'crypto', 'encrypt', 'gost-openssl.cnf') };
  try {
    return new Uint8Array(execFileSync('openssl', ['cms', '-decrypt', '-binary', '-inform', 'DER', '-inkey', keyFile], { input: message, env, stdio: ['pipe', 'pipe', 'pipe'], maxBuffer: 1 << 28 }));
  } catch {
    return null;
  }
}

// GOST R 34.11-2012 256-bit digest in upper-case hex, as openssl computes it.
export function opensslDigest(bytes) {
  const out = execFileSync('openssl', ['dgst', '-engine', 'gost', '-md_gost12_256', '-r'], { input: bytes, encoding: 'utf8', stdio: ['pipe', 'pipe', 'ignore'], maxBuffer: 1 << 20 });
  return out.split(' ')[0].toUpperCase();
}

export function sameBytes(a, b) {
  return a.length === b.length && Buffer.compare(Buffer.from(a.buffer, a.byteOffset, a.length), Buffer.from(b.buffer, b.byteOffset, b.length)) === 0;
}
