// Serves the demo portal and the page library on http://127.0.0.1 (no dependencies), and the
// server's side of the login: a one-use challenge per session, and the token checked by
// kelvra-auth-verify against the portal's own origin and trusted roots.
//   node examples/portal/serve.mjs [--port N] [--host 127.0.0.1] [--origin URL]
//                                  [--validator PATH] [--trust CA.pem ...]
import { execFile } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { dirname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.mjs': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8' };
const NONCE_LIFETIME_MS = 5 * 60 * 1000;
const MAX_BODY = 64 * 1024;
// A document that only the server holds: the page signs its hash, never its bytes.
export const SERVER_DOCUMENT = Buffer.from('Statement of account No. 42, kept on the server.\n', 'utf8');

function readBody(req) {
  return new Promise((resolve, reject) => {
    const parts = [];
    let size = 0;
    req.on('data', (d) => {
      size += d.length;
      if (size > MAX_BODY) {
        reject(new Error('too large'));
        req.destroy();
      } else parts.push(d);
    });
    req.on('end', () => resolve(Buffer.concat(parts)));
    req.on('error', reject);
  });
}

// kelvra-auth-verify's verdict on one token: { valid, ... } from its JSON line, the token on
// its standard input; the arguments never pass through a shell.
function verifyToken(validator, args, token) {
  return new Promise((resolve) => {
    const child = execFile(validator, [...args, '-'], { timeout: 30000, maxBuffer: 1 << 20 }, (error, stdout) => {
      try {
        const verdict = JSON.parse(String(stdout).trim().split('\n').pop());
        if (typeof verdict?.valid === 'boolean' && (verdict.valid ? !error : error?.code === 1)) return resolve(verdict);
      } catch {
        // below
      }
      resolve({ valid: false, error: 'ERR_VALIDATOR' });
    });
    child.stdin.end(token);
  });
}

// GOST R 34.11-2012 256-bit hash in hex, by OpenSSL's GOST engine as a server has it.
function streebog(bytes) {
  return new Promise((resolve, reject) => {
    const child = execFile('openssl', ['dgst', '-engine', 'gost', '-md_gost12_256', '-r'], (error, stdout) => (error ? reject(error) : resolve(String(stdout).split(' ')[0].toUpperCase())));
    child.stdin.end(bytes);
  });
}

// extra: { '/path': absolute file } served beside the portal (the tests add their helpers).
// origin: the portal's own origin, which a login token must be made for (by default the
// address it listens on); trust: CA files for the validator.
export function servePortal({ port = 0, host = '127.0.0.1', extra = {}, origin, trust = [], validator = process.env.KELVRA_AUTH_VERIFY ?? 'kelvra-auth-verify' } = {}) {
  const client = join(here, '..', '..', 'client');
  const files = { '/kelvra-page.js': join(client, 'kelvra-page.js'), '/kelvra-messages.js': join(client, 'kelvra-messages.js'), ...extra };
  const sessions = new Map();  // session id -> { nonces: Map(nonce -> expiry), user }
  let ownOrigin = origin;

  const session = (req, res) => {
    const sid = /(?:^|;\s*)sid=([0-9a-f]{32})(?:;|$)/.exec(req.headers.cookie ?? '')?.[1];
    if (sid && sessions.has(sid)) return sessions.get(sid);
    const id = randomBytes(16).toString('hex');
    const s = { nonces: new Map(), user: null };
    sessions.set(id, s);
    res.setHeader('set-cookie', `sid=${id}; Path=/; HttpOnly; SameSite=Strict`);
    return s;
  };
  const json = (res, status, value) => res.writeHead(status, { 'content-type': 'application/json', 'cache-control': 'no-store' }).end(JSON.stringify(value));

  const api = {
    // A fresh challenge: 32 random bytes, one use, for this session, within minutes.
    'POST /api/nonce': async (req, res) => {
      const s = session(req, res);
      const now = Date.now();
      for (const [n, expiry] of s.nonces) if (expiry <= now) s.nonces.delete(n);
      const nonce = randomBytes(32).toString('base64');
      s.nonces.set(nonce, now + NONCE_LIFETIME_MS);
      json(res, 200, { nonce });
    },
    // body: { nonce, token }. The nonce is spent whatever the verdict.
    'POST /api/login': async (req, res) => {
      const s = session(req, res);
      let body;
      try {
        body = JSON.parse(await readBody(req));
      } catch {
        return json(res, 400, { valid: false, error: 'ERR_TOKEN_FORMAT' });
      }
      const expiry = typeof body?.nonce === 'string' ? s.nonces.get(body.nonce) : undefined;
      if (expiry === undefined || expiry <= Date.now()) return json(res, 401, { valid: false, error: 'ERR_NONCE_UNKNOWN' });
      s.nonces.delete(body.nonce);
      const args = ['--origin', ownOrigin, '--nonce', body.nonce, ...trust.flatMap((t) => ['--trust', t])];
      const verdict = await verifyToken(validator, args, JSON.stringify(body.token ?? null));
      if (!verdict.valid) return json(res, 401, { valid: false, error: typeof verdict.error === 'string' ? verdict.error : 'ERR_VALIDATOR' });
      s.user = verdict.subject;
      json(res, 200, verdict);
    },
    'GET /api/document': async (req, res) => res.writeHead(200, { 'content-type': 'application/octet-stream' }).end(SERVER_DOCUMENT),
    'GET /api/document-hash': async (req, res) => json(res, 200, { name: 'statement.txt', size: SERVER_DOCUMENT.length, hash: await streebog(SERVER_DOCUMENT) }),
  };

  const server = createServer(async (req, res) => {
    const path = new URL(req.url, 'http://x').pathname;
    const route = api[`${req.method} ${path}`];
    if (route) {
      try {
        await route(req, res);
      } catch {
        if (!res.headersSent) json(res, 500, { error: 'ERR_SERVER' });
      }
      return;
    }
    const name = path === '/' ? '/index.html' : path;
    const file = files[name] ?? (/^\/[\w.-]+$/.test(name) ? normalize(join(here, name)) : null);
    const type = TYPES[name.slice(name.lastIndexOf('.'))];
    if (!file || !type || name === '/serve.mjs') {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { 'content-type': type, 'cache-control': 'no-store' }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => {
      const address = server.address();
      const shown = host === '0.0.0.0' ? '127.0.0.1' : host;
      ownOrigin ??= `http://${shown}:${address.port}`;
      resolve({ url: `http://${shown}:${address.port}/`, origin: ownOrigin, close: () => new Promise((r) => server.close(r)), server });
    });
  });
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const arg = (name, fallback) => {
    const i = process.argv.indexOf(name);
    return i > 0 ? process.argv[i + 1] : fallback;
  };
  const trust = process.argv.flatMap((a, i) => (a === '--trust' ? [process.argv[i + 1]] : []));
  const { url } = await servePortal({ port: Number(arg('--port', 8080)), host: arg('--host', '127.0.0.1'), origin: arg('--origin'), validator: arg('--validator'), trust });
  console.log(url);
}
