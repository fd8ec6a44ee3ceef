import { details, fill, lang, pinForm } from './prompt.js';

const texts = {
  en: { title: 'Sign a document', site: 'Site', operation: 'Operation', size: 'Document', certificate: 'Certificate', pin: 'PIN of the key', sign: 'Sign', cancel: 'Cancel',
    sign_op: 'detached signature', 'attached-sign_op': 'signature with the document inside', bytes: 'bytes',
    'add-sign_op': 'co-signature of a detached signature', 'add-attached-sign_op': 'co-signature of a signed document', signers: 'Signed already by',
    signers_n: (n) => `${n} signer${n === 1 ? '' : 's'}`, 'sign-hash_op': 'signature over a hash the site computed', hash: 'Hash',
    decrypt_op: 'decrypt', decrypt_title: 'Decrypt a message', decrypt_size: 'Encrypted message', decrypt: 'Decrypt' },
  ru: { title: 'Подписание документа', site: 'Сайт', operation: 'Операция', size: 'Документ', certificate: 'Сертификат', pin: 'PIN-код ключа', sign: 'Подписать', cancel: 'Отмена',
    sign_op: 'отсоединённая подпись', 'attached-sign_op': 'подпись вместе с документом', bytes: 'байт',
    'add-sign_op': 'соподпись к отсоединённой подписи', 'add-attached-sign_op': 'соподпись подписанного документа', signers: 'Уже подписали',
    signers_n: (n) => `подписантов: ${n}`, 'sign-hash_op': 'подпись хэш-значения, вычисленного сайтом', hash: 'Хэш-значение',
    decrypt_op: 'расшифровать (decrypt)', decrypt_title: 'Расшифрование сообщения', decrypt_size: 'Зашифрованное сообщение', decrypt: 'Расшифровать' },
};
fill(texts);
const t = texts[lang];
const d = await details().catch((e) => ({ origin: e.message }));
const show = (id, value) => {
  document.getElementById(id).textContent = value;
  document.getElementById(id).closest('.row')?.removeAttribute('hidden');
};
document.getElementById('origin').textContent = d.origin ?? '';
document.getElementById('operation').textContent = t[`${d.operation}_op`] ?? d.operation ?? '';
document.getElementById('size').textContent = Number.isFinite(d.size) ? `${d.size.toLocaleString(lang)} ${t.bytes}` : '';
document.getElementById('subject').textContent = d.subject ?? '';
if (Number.isInteger(d.signers)) show('signers', t.signers_n(d.signers));
if (typeof d.hash === 'string') show('hash', d.hash);
if (d.operation === 'decrypt') {
  for (const [sel, key] of [['h1', 'decrypt_title'], ['[data-text="size"]', 'decrypt_size'], ['[data-action="sign"]', 'decrypt']]) document.querySelector(sel).textContent = t[key];
}

pinForm(document.getElementById('form'));
