// Serves the demo portal and the page library on http://127.0.0.1 (no dependencies).
//   node examples/portal/serve.mjs [--port N] [--host 127.0.0.1]
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { dirname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.mjs': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8' };

// extra: { '/path': absolute file } served beside the portal (the tests add their helpers).
export function servePortal({ port = 0, host = '127.0.0.1', extra = {} } = {}) {
  const client = join(here, '..', '..', 'client');
  const files = { '/kelvra-page.js': join(client, 'kelvra-page.js'), '/kelvra-messages.js': join(client, 'kelvra-messages.js'), ...extra };
  const server = createServer(async (req, res) => {
    const path = new URL(req.url, 'http://x').pathname;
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
      resolve({ url: `http://${host}:${address.port}/`, close: () => new Promise((r) => server.close(r)), server });
    });
  });
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const arg = (name, fallback) => {
    const i = process.argv.indexOf(name);
    return i > 0 ? process.argv[i + 1] : fallback;
  };
  const { url } = await servePortal({ port: Number(arg('--port', 8080)), host: arg('--host', '127.0.0.1') });
  console.log(url);
}
