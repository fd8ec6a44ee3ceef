// The test page: each step runs the client library against the installed host and shows
// its result, its time and, for chunked transfers, a progress bar. The driver calls
// window.kelvraTest.run(step, params) and reads the returned summary.
import { connect, bytesToBase64, KelvraError } from './kelvra-client.js';
import { documentBytes } from './documents.mjs';

const HOST = 'ru.kelvra.host';
const rows = document.getElementById('steps');
document.getElementById('where').textContent = navigator.userAgent;

const kept = {};  // results that later steps use (signatures)
const documents = {};
const doc = (size, seed) => (documents[`${size}/${seed}`] ??= documentBytes(size, seed));

function addRow(label, transport) {
  const tr = document.createElement('tr');
  tr.className = 'running';
  tr.innerHTML = '<td></td><td></td><td></td><td class="result">running</td><td class="time"></td><td class="transfer"></td>';
  tr.cells[0].textContent = String(rows.rows.length + 1);
  tr.cells[1].textContent = label;
  tr.cells[2].textContent = transport;
  rows.appendChild(tr);
  let bar = null;
  let bytes = null;
  return {
    progress({ phase, done, total }) {
      if (!bar) {
        bar = document.createElement('progress');
        bytes = document.createElement('span');
        bytes.className = 'bytes';
        tr.cells[5].append(bar, bytes);
      }
      bar.max = total || done || 1;
      bar.value = done;
      bytes.textContent = `${phase} ${(done / 1048576).toFixed(1)}${total ? ' / ' + (total / 1048576).toFixed(1) : ''} MiB`;
    },
    finish(ok, text, ms) {
      tr.className = ok ? 'ok' : 'failed';
      tr.cells[3].textContent = text;
      tr.cells[4].textContent = `${(ms / 1000).toFixed(2)} s`;
    },
  };
}

const MiB = 1048576;
const summary = (signers) => signers.map((s) => (s.valid ? `signer ${s.index} valid` : `signer ${s.index} ${s.error}`)).join(', ');

const steps = {
  async containers(kelvra) {
    const list = await kelvra.containers();
    return { names: list.map((c) => c.name), text: `${list.length} container(s): ${list.map((c) => c.name).join(', ')}` };
  },

  async sign(kelvra, { container, pin, size, seed, key }) {
    const signature = await kelvra.sign(container, pin, doc(size, seed));
    kept[key] = signature;
    return { signature: bytesToBase64(signature), text: `detached signature of ${(size / MiB).toFixed(1)} MiB: ${signature.length} bytes` };
  },

  async 'verify-sign'(kelvra, { size, seed, key }) {
    const signers = await kelvra.verifySign(doc(size, seed), kept[key]);
    return { valid: signers.map((s) => s.valid), text: summary(signers) };
  },

  async 'attached-sign'(kelvra, { container, pin, size, seed, key, give = true }) {
    const signature = await kelvra.attachedSign(container, pin, doc(size, seed));
    kept[key] = signature;
    const result = { length: signature.length, text: `attached signature: ${(signature.length / MiB).toFixed(2)} MiB` };
    if (give) result.signature = bytesToBase64(signature);
    return result;
  },

  async 'verify-attached-sign'(kelvra, { key }) {
    const signers = await kelvra.verifyAttachedSign(kept[key]);
    return { valid: signers.map((s) => s.valid), text: summary(signers) };
  },

  async hash(kelvra, { size, seed }) {
    const digest = await kelvra.hash(doc(size, seed));
    const hex = Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('');
    return { digest: hex, text: `hash of ${(size / MiB).toFixed(0)} MiB: ${hex.slice(0, 16)}…` };
  },

  async ping(kelvra, { character, count }) {
    const data = character.repeat(count);
    const back = await kelvra.ping(data);
    const same = back === data;
    return { same, length: back?.length, text: same ? `${count} × ${JSON.stringify(character)} came back whole` : `came back as ${back?.length} characters` };
  },

  // A stand-in host answers with a frame of the size asked: 1 MiB arrives, one byte more
  // is refused by the browser.
  async refusal(kelvra) {
    const limit = await kelvra.ping(String(MiB));
    try {
      await kelvra.ping(String(MiB + 1));
      return { limitDelivered: limit.length, refused: false, text: 'a message above 1 MiB was delivered' };
    } catch (e) {
      return { limitDelivered: limit.length, refused: e instanceof KelvraError, code: e.code, message: e.message, text: `1 MiB delivered; 1 MiB + 1 byte refused: ${e.message}` };
    }
  },
};

window.kelvraTest = {
  ready: true,
  async run(step, params = {}) {
    const transport = params.transport ?? 'port';
    const row = addRow(params.label ?? step, transport);
    const pieces = { send: 0, receive: 0 };
    let firstPieceMs;
    const kelvra = connect({
      host: params.host ?? HOST,
      transport,
      chunkSize: params.chunkSize,
      oneShotLimit: params.oneShotLimit,
      timeout: params.timeout ?? 120000,
      onProgress: (p) => {
        pieces[p.phase]++;
        // The first piece comes with the reply to the request itself: what is left after it
        // is the fetching of the other pieces.
        if (p.phase === 'receive' && firstPieceMs === undefined) firstPieceMs = performance.now() - start;
        row.progress(p);
      },
    });
    const start = performance.now();
    try {
      const result = await steps[step](kelvra, params);
      const ms = performance.now() - start;
      row.finish(true, result.text, ms);
      return { ok: true, ms, firstPieceMs, chunksSent: pieces.send, piecesReceived: pieces.receive, ...result };
    } catch (e) {
      const ms = performance.now() - start;
      row.finish(false, String(e.message ?? e), ms);
      return { ok: false, ms, code: e.code, error: String(e.message ?? e) };
    } finally {
      kelvra.close();
    }
  },
};
