// The benchmark page: the driver makes a document once per size, then times one client call
// at a time with the client's default options. Only the call is timed.
import { connect } from './kelvra-client.js';
import { documentBytes } from './documents.mjs';

const log = document.getElementById('log');
document.getElementById('where').textContent = navigator.userAgent;
const documents = {};

const operations = {
  sign: (kelvra, p, bytes) => kelvra.sign(p.container, p.pin, bytes),
  'attached-sign': (kelvra, p, bytes) => kelvra.attachedSign(p.container, p.pin, bytes),
  hash: (kelvra, p, bytes) => kelvra.hash(bytes),
  ping: (kelvra, p) => kelvra.ping(p.data ?? 'x'),
};

window.kelvraBench = {
  ready: true,
  prepare(size, seed) {
    documents[size] = documentBytes(size, seed);
    return documents[size].length;
  },
  async run(operation, params) {
    const kelvra = connect({ transport: params.transport, ...(params.host ? { host: params.host } : {}) });
    const start = performance.now();
    try {
      const result = await operations[operation](kelvra, params, documents[params.size]);
      const ms = performance.now() - start;
      log.textContent += `${operation} ${params.transport} ${params.size}: ${(ms / 1000).toFixed(2)} s\n`;
      return { ok: true, ms, length: result.length };
    } catch (e) {
      log.textContent += `${operation} ${params.transport} ${params.size}: ${e.message}\n`;
      return { ok: false, ms: performance.now() - start, code: e.code, error: String(e.message ?? e) };
    } finally {
      kelvra.close();
    }
  },
};
