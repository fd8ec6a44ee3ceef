// The demo portal: picks a file, lists the certificates, signs with progress, shows and
// downloads the signature, verifies it, co-signs it, signs a hash the server computed and a
// pack of files under one PIN, encrypts and decrypts, logs in with a certificate, and shows
// every error in describeError's words.
import { connect, describeError } from './kelvra-page.js';

const $ = (id) => document.getElementById(id);
const state = { bytes: null, name: '', signature: null, attached: false, certs: [], pack: [], packSignatures: [], hashSignature: null, encrypted: null, decrypted: null, token: null, nonce: null, user: null };
// For scripted runs (the end-to-end tests): the time of the last call and its result.
window.kelvraPortal = { state, timings: [], setDocument: (bytes, name) => useDocument(bytes, name), setPack: (docs) => { state.pack = docs; } };
// What the server answers that is not the library's.
const SERVER_WORDS = {
  ERR_NONCE_UNKNOWN: { en: 'This login challenge was already used or has expired: log in again.', ru: 'Этот запрос входа уже использован или устарел: войдите снова.' },
  ERR_VALIDATOR: { en: 'The server could not check the login.', ru: 'Сервер не смог проверить вход.' },
};

$('lang').value = (navigator.language || '').toLowerCase().startsWith('ru') ? 'ru' : 'en';
const lang = () => $('lang').value;

function showError(e) {
  const code = e?.code ?? 'ERR_INTERNAL';
  $('error').textContent = `${SERVER_WORDS[code]?.[lang()] ?? describeError(code, lang())} (${code})`;
  $('error').dataset.code = code;
}
function clearError() {
  $('error').textContent = '';
  delete $('error').dataset.code;
}

function useDocument(bytes, name) {
  state.bytes = bytes;
  state.name = name;
  state.signature = null;
  $('verify').disabled = true;
  $('download').hidden = true;
  $('file-info').textContent = `${name}: ${bytes.length.toLocaleString()} bytes`;
}

const PHASES = { send: 'sending', sign: 'the host works on', receive: 'receiving' };
function progress({ phase, done, total, index, count }) {
  $('progress').max = total || 1;
  $('progress').value = done;
  const which = index === undefined ? '' : `document ${index + 1} of ${count}: `;
  $('progress-text').textContent = `${which}${PHASES[phase] ?? phase} ${(done / 1048576).toFixed(1)} / ${((total || done) / 1048576).toFixed(1)} MiB`;
}

// Runs one of the further actions: its error shown, and the body marked for scripted runs.
const counts = {};
async function action(name, f) {
  clearError();
  document.body.removeAttribute('data-failed');
  try {
    await f();
    counts[name] = (counts[name] ?? 0) + 1;
    document.body.dataset.done = `${name}:${counts[name]}`;
  } catch (e) {
    showError(e);
    document.body.dataset.failed = e.code ?? 'ERR_INTERNAL';
  }
}
const chosen = () => state.certs.find((c) => c.id === $('certs').value);

async function post(path, body) {
  const r = await fetch(path, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body ?? {}) });
  return r.json();
}

let kelvra;
try {
  kelvra = await connect({ timeout: 3000 });
  $('status').textContent = `Extension ${kelvra.extensionVersion} found.`;
  document.body.dataset.ready = 'true';
} catch (e) {
  $('status').textContent = 'The extension is not available.';
  document.body.dataset.ready = 'false';
  showError(e);
}

$('file').addEventListener('change', async () => {
  const file = $('file').files[0];
  if (file) useDocument(new Uint8Array(await file.arrayBuffer()), file.name);
});

$('list').addEventListener('click', async () => {
  clearError();
  try {
    const status = await kelvra.status();
    $('status').textContent = `Extension ${status.extension}, host ${status.host ?? 'not available'}.`;
    state.certs = await kelvra.certificates();
    $('certs').replaceChildren(...state.certs.map((c) => new Option(`${c.subject} (until ${c.notAfter.toISOString().slice(0, 10)})`, c.id)));
    $('cert-info').textContent = state.certs.length ? '' : 'No certificates.';
    showCert();
  } catch (e) {
    showError(e);
  }
});

function showCert() {
  const c = state.certs.find((x) => x.id === $('certs').value);
  $('cert-info').textContent = c ? `Issuer: ${c.issuer}\nSerial: ${c.serialNumber}\nValid: ${c.notBefore.toISOString()} – ${c.notAfter.toISOString()}` : '';
}
$('certs').addEventListener('change', showCert);

$('sign').addEventListener('click', async () => {
  clearError();
  $('result').textContent = '';
  $('verdict').textContent = '';
  if (!state.bytes) return showError({ code: 'ERR_EMPTY_DATA' });
  const attached = $('attached').checked;
  const started = performance.now();
  try {
    const signature = await kelvra.sign($('certs').value, state.bytes, { attached, onProgress: progress });
    const ms = performance.now() - started;
    window.kelvraPortal.timings.push({ size: state.bytes.length, ms });
    state.signature = signature;
    state.attached = attached;
    state.digest = signature.digest;
    // The hash the PIN window showed, for the user to compare.
    $('result').textContent = `Signature: ${signature.length.toLocaleString()} bytes in ${(ms / 1000).toFixed(2)} s\nGOST R 34.11-2012: ${signature.digest.match(/.{1,4}/g)?.join(' ') ?? ''}`;
    const url = URL.createObjectURL(new Blob([signature], { type: 'application/pkcs7-signature' }));
    Object.assign($('download'), { href: url, download: `${state.name}.sig`, hidden: false });
    $('verify').disabled = false;
    $('cosign').disabled = false;
    document.body.dataset.signed = String(window.kelvraPortal.timings.length);
  } catch (e) {
    showError(e);
    document.body.dataset.failed = e.code;
  }
});

$('verify').addEventListener('click', async () => {
  clearError();
  try {
    const signers = state.attached ? await kelvra.verifyAttachedSign(state.signature) : await kelvra.verifySign(state.bytes, state.signature, { onProgress: progress });
    $('verdict').textContent = signers.map((s) => `Signer ${s.index + 1}: ${s.valid ? 'valid' : describeError(s.error, lang())}${s.subject ? ` (${s.subject})` : ''}`).join('\n');
    document.body.dataset.verified = String(signers.every((s) => s.valid));
  } catch (e) {
    showError(e);
  }
});

$('cosign').addEventListener('click', () => action('cosign', async () => {
  const bytes = state.attached ? new Uint8Array(0) : state.bytes;
  state.signature = await kelvra.sign($('certs').value, bytes, { attached: state.attached, cosign: state.signature, onProgress: progress });
  const signers = state.attached ? await kelvra.verifyAttachedSign(state.signature) : await kelvra.verifySign(state.bytes, state.signature);
  $('verdict').textContent = signers.map((s) => `Signer ${s.index + 1}: ${s.valid ? 'valid' : describeError(s.error, lang())}${s.subject ? ` (${s.subject})` : ''}`).join('\n');
}));

$('sign-hash').addEventListener('click', () => action('sign-hash', async () => {
  const { name, hash } = await (await fetch('/api/document-hash')).json();
  const bytes = Uint8Array.from(hash.match(/../g), (h) => parseInt(h, 16));
  state.hashSignature = await kelvra.signHash($('certs').value, bytes);
  $('hash-result').textContent = `${name}: signature of ${state.hashSignature.length} bytes over the hash ${hash}`;
}));

$('pack-files').addEventListener('change', async () => {
  state.pack = await Promise.all([...$('pack-files').files].map(async (f) => ({ name: f.name, data: new Uint8Array(await f.arrayBuffer()) })));
});
$('sign-all').addEventListener('click', () => action('sign-all', async () => {
  if (!state.pack.length) throw Object.assign(new Error('no files'), { code: 'ERR_EMPTY_DATA' });
  state.packSignatures = await kelvra.signAll($('certs').value, state.pack, { onProgress: progress });
  $('pack-result').replaceChildren(...state.packSignatures.map(({ name, signature }) => {
    const li = document.createElement('li');
    const a = Object.assign(document.createElement('a'), { href: URL.createObjectURL(new Blob([signature])), download: `${name}.sig`, textContent: `${name}.sig` });
    li.append(a, ` (${signature.length} bytes)`);
    return li;
  }));
}));

$('encrypt').addEventListener('click', () => action('encrypt', async () => {
  if (!state.bytes) throw Object.assign(new Error('no document'), { code: 'ERR_EMPTY_DATA' });
  state.encrypted = await kelvra.encrypt(state.bytes, [chosen().der], { onProgress: progress });
  state.decrypted = null;
  $('decrypt').disabled = false;
  $('crypt-result').textContent = `Encrypted: ${state.encrypted.length.toLocaleString()} bytes`;
}));
$('decrypt').addEventListener('click', () => action('decrypt', async () => {
  state.decrypted = await kelvra.decrypt($('certs').value, state.encrypted, { onProgress: progress });
  const same = state.decrypted.length === state.bytes.length && state.decrypted.every((b, i) => b === state.bytes[i]);
  $('crypt-result').textContent = `Decrypted: ${state.decrypted.length.toLocaleString()} bytes, ${same ? 'the same as the document' : 'NOT the document'}`;
}));

// The server gives a challenge, the extension signs it bound to this site, the server checks.
async function logIn(token) {
  const verdict = await post('/api/login', { nonce: state.nonce, token });
  if (!verdict.valid) {
    $('who').textContent = 'Not logged in.';
    throw Object.assign(new Error('refused'), { code: verdict.error });
  }
  state.user = verdict.subject;
  $('who').textContent = `Logged in as ${verdict.subject} (certificate by ${verdict.issuer}).`;
}
$('login').addEventListener('click', () => action('login', async () => {
  state.nonce = (await post('/api/nonce')).nonce;
  state.token = await kelvra.authenticate(state.nonce);
  $('replay').hidden = false;
  await logIn(state.token);
}));
$('replay').addEventListener('click', () => action('replay', () => logIn(state.token)));
// A token from elsewhere, offered with a fresh challenge of this server (scripted runs).
window.kelvraPortal.logInWith = (token) => action('login-with', async () => {
  state.nonce = (await post('/api/nonce')).nonce;
  await logIn(token);
});
