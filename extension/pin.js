import { details, answer, fill, lang } from './prompt.js';
import { showOrigin } from './origin.js';
import { createArming, mayAnswer } from './arming.js';

const texts = {
  en: { title: 'Sign a document', site: 'Site', operation: 'Operation', size: 'Document', digest: 'Its GOST R 34.11-2012 hash', certificate: 'Certificate', pin: 'PIN of the key', sign: 'Sign', cancel: 'Cancel',
    sign_op: 'detached signature', 'attached-sign_op': 'signature with the document inside', bytes: 'bytes' },
  ru: { title: 'Подписание документа', site: 'Сайт', operation: 'Операция', size: 'Документ', digest: 'Его хэш ГОСТ Р 34.11-2012', certificate: 'Сертификат', pin: 'PIN-код ключа', sign: 'Подписать', cancel: 'Отмена',
    sign_op: 'отсоединённая подпись', 'attached-sign_op': 'подпись вместе с документом', bytes: 'байт' },
};
fill(texts);
const t = texts[lang];
const form = document.getElementById('form');
const pin = form.elements.pin;
const sign = document.querySelector('[data-action="sign"]');

// Disarmed until a second after the window opens or gains focus; data-armed is for the tests.
const arming = createArming({
  onChange: (armed) => {
    sign.disabled = !armed;
    document.body.toggleAttribute('data-armed', armed);
  },
});
arming.gained();
window.addEventListener('focus', () => arming.gained());

const d = await details().catch((e) => ({ origin: e.message }));
showOrigin(document.getElementById('origin'), d.origin ?? '');
document.getElementById('operation').textContent = t[`${d.operation}_op`] ?? d.operation ?? '';
document.getElementById('size').textContent = Number.isFinite(d.size) ? `${d.size.toLocaleString(lang)} ${t.bytes}` : '';
// The whole digest in groups of four, as a portal can show it beside the signature.
const digest = typeof d.digest === 'string' ? d.digest.toUpperCase().match(/.{1,4}/g).join(' ') : '';
document.getElementById('digest').textContent = digest;
document.getElementById('digest-row').hidden = !digest;
document.getElementById('subject').textContent = d.subject ?? '';

// The PIN goes to the service worker for this one request; the field is emptied at once.
const submit = (via) => {
  if (!mayAnswer({ armed: arming.armed, via, pin: pin.value })) return;
  const value = pin.value;
  pin.value = '';
  answer('sign', { pin: value });
};
form.addEventListener('submit', (event) => event.preventDefault());
form.addEventListener('keydown', (event) => {
  if (event.key !== 'Enter' || event.target.dataset?.action === 'cancel') return;
  event.preventDefault();
  submit('enter');
});
sign.addEventListener('click', () => submit('click'));
document.querySelector('[data-action="cancel"]').addEventListener('click', () => {
  pin.value = '';
  answer('cancel');
});
