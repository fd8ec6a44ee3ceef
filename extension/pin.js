import { details, answer, fill, lang } from './prompt.js';

const texts = {
  en: { title: 'Sign a document', site: 'Site', operation: 'Operation', size: 'Document', certificate: 'Certificate', pin: 'PIN of the key', sign: 'Sign', cancel: 'Cancel',
    sign_op: 'detached signature', 'attached-sign_op': 'signature with the document inside', bytes: 'bytes' },
  ru: { title: 'Подписание документа', site: 'Сайт', operation: 'Операция', size: 'Документ', certificate: 'Сертификат', pin: 'PIN-код ключа', sign: 'Подписать', cancel: 'Отмена',
    sign_op: 'отсоединённая подпись', 'attached-sign_op': 'подпись вместе с документом', bytes: 'байт' },
};
fill(texts);
const t = texts[lang];
const d = await details().catch((e) => ({ origin: e.message }));
document.getElementById('origin').textContent = d.origin ?? '';
document.getElementById('operation').textContent = t[`${d.operation}_op`] ?? d.operation ?? '';
document.getElementById('size').textContent = Number.isFinite(d.size) ? `${d.size.toLocaleString(lang)} ${t.bytes}` : '';
document.getElementById('subject').textContent = d.subject ?? '';

const form = document.getElementById('form');
const pin = form.elements.pin;
// The PIN goes to the service worker for this one request; the field is emptied at once.
form.addEventListener('submit', (event) => {
  event.preventDefault();
  const value = pin.value;
  pin.value = '';
  answer('sign', { pin: value });
});
document.querySelector('[data-action="cancel"]').addEventListener('click', () => {
  pin.value = '';
  answer('cancel');
});
