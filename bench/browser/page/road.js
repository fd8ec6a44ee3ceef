// The benchmark's page: the page library over the reference extension, as a portal uses it.
// The driver answers the windows; each call gives its time in ms, taken in the page.
import { connect } from '/kelvra-page.js';
import { documentBytes } from '/documents.mjs';

const kelvra = await connect();
const state = { id: null, der: null, pack: [], document: null, encrypted: null };
const timed = async (f) => {
  const start = performance.now();
  const out = await f();
  return { ms: performance.now() - start, out };
};

window.kelvraRoad = {
  async key() {
    const [cert] = await kelvra.certificates();
    Object.assign(state, { id: cert.id, der: cert.der });
    return cert.subject;
  },
  prepare(count, size) {
    state.pack = Array.from({ length: count }, (_, i) => ({ name: `document-${i + 1}.bin`, data: documentBytes(size, 100 + i) }));
    return state.pack.length;
  },
  async signAll() {
    const { ms, out } = await timed(() => kelvra.signAll(state.id, state.pack));
    return { ms, count: out.length };
  },
  async sign(i) {
    return { ms: (await timed(() => kelvra.sign(state.id, state.pack[i].data))).ms };
  },
  // The message to decrypt: encrypted for the key's own certificate.
  async encrypt(size) {
    state.document = documentBytes(size, 7);
    state.encrypted = await kelvra.encrypt(state.document, [state.der]);
    let binary = '';
    for (let i = 0; i < state.encrypted.length; i += 0x8000) binary += String.fromCharCode.apply(null, state.encrypted.subarray(i, i + 0x8000));
    return btoa(binary);
  },
  async decrypt() {
    const { ms, out } = await timed(() => kelvra.decrypt(state.id, state.encrypted));
    return { ms, same: out.length === state.document.length && out.every((b, i) => b === state.document[i]) };
  },
  ready: true,
};
