import { groupDigest, lang, pinWindow } from './prompt.js';

const texts = {
  en: { title: 'Sign a document', site: 'Site', operation: 'Operation', size: 'Document', digest: 'Its GOST R 34.11-2012 hash', certificate: 'Certificate', pin: 'PIN of the key', sign: 'Sign', cancel: 'Cancel',
    sign_op: 'detached signature', 'attached-sign_op': 'signature with the document inside', bytes: 'bytes',
    'add-sign_op': 'co-signature of a detached signature', 'add-attached-sign_op': 'co-signature of a signed document', signers: 'Signed already by',
    signers_n: (n) => `${n} signer${n === 1 ? '' : 's'}`, 'sign-hash_op': 'signature over a hash the site computed', hash_digest: 'The hash the site sent',
    decrypt_op: 'decrypt', decrypt_title: 'Decrypt a message', decrypt_size: 'Encrypted message', decrypt: 'Decrypt' },
  ru: { title: 'Подписание документа', site: 'Сайт', operation: 'Операция', size: 'Документ', digest: 'Его хэш ГОСТ Р 34.11-2012', certificate: 'Сертификат', pin: 'PIN-код ключа', sign: 'Подписать', cancel: 'Отмена',
    sign_op: 'отсоединённая подпись', 'attached-sign_op': 'подпись вместе с документом', bytes: 'байт',
    'add-sign_op': 'соподпись к отсоединённой подписи', 'add-attached-sign_op': 'соподпись подписанного документа', signers: 'Уже подписали',
    signers_n: (n) => `подписантов: ${n}`, 'sign-hash_op': 'подпись хэш-значения, вычисленного сайтом', hash_digest: 'Хэш-значение от сайта',
    decrypt_op: 'расшифровать (decrypt)', decrypt_title: 'Расшифрование сообщения', decrypt_size: 'Зашифрованное сообщение', decrypt: 'Расшифровать' },
};
const { t, d } = await pinWindow(texts);
document.getElementById('size').textContent = Number.isFinite(d.size) ? `${d.size.toLocaleString(lang)} ${t.bytes}` : '';
// The whole digest in groups of four, as a portal can show it beside the signature.
const digest = typeof d.digest === 'string' ? groupDigest(d.digest.toUpperCase()) : '';
document.getElementById('digest').textContent = digest;
document.getElementById('digest-row').hidden = !digest;
document.getElementById('subject').textContent = d.subject ?? '';
if (Number.isInteger(d.signers)) {
  document.getElementById('signers').textContent = t.signers_n(d.signers);
  /** @type {HTMLElement} */ (document.getElementById('signers').closest('.row')).hidden = false;
}
const relabel = { 'sign-hash': [['[data-text="digest"]', 'hash_digest']], decrypt: [['h1', 'decrypt_title'], ['[data-text="size"]', 'decrypt_size'], ['[data-action="sign"]', 'decrypt']] };
for (const [sel, key] of relabel[d.operation] ?? []) document.querySelector(sel).textContent = t[key];
