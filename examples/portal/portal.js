// The demo portal: picks a file, lists the certificates, signs with progress, shows and
// downloads the signature, verifies it, and shows every error in describeError's words.
import { connect, describeError } from './kelvra-page.js';

const $ = (id) => document.getElementById(id);
const state = { bytes: null, name: '', signature: null, attached: false, certs: [] };
// For scripted runs (the end-to-end tests): the time of the last call and its result.
window.kelvraPortal = { state, timings: [], setDocument: (bytes, name) => useDocument(bytes, name) };

$('lang').value = (navigator.language || '').toLowerCase().startsWith('ru') ? 'ru' : 'en';
const lang = () => $('lang').value;

function showError(e) {
  const code = e?.code ?? 'ERR_INTERNAL';
  $('error').textContent = `${describeError(code, lang())} (${code})`;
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

function progress({ phase, done, total }) {
  $('progress').max = total || 1;
  $('progress').value = done;
  $('progress-text').textContent = `${phase === 'send' ? 'sending' : 'receiving'} ${(done / 1048576).toFixed(1)} / ${((total || done) / 1048576).toFixed(1)} MiB`;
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
