import { groupDigest, lang, pinWindow } from './prompt.js';

const texts = {
  en: { title: 'Sign several documents', site: 'Site', operation: 'Operation', count: 'Documents', certificate: 'Certificate', pin: 'PIN of the key (once for all)', sign: 'Sign all', cancel: 'Cancel',
    sign_op: 'detached signatures', 'attached-sign_op': 'signatures with the documents inside', bytes: 'bytes' },
  ru: { title: 'Подписание нескольких документов', site: 'Сайт', operation: 'Операция', count: 'Документов', certificate: 'Сертификат', pin: 'PIN-код ключа (один раз для всех)', sign: 'Подписать все', cancel: 'Отмена',
    sign_op: 'отсоединённые подписи', 'attached-sign_op': 'подписи вместе с документами', bytes: 'байт' },
};
const { t, d } = await pinWindow(texts);
document.getElementById('count').textContent = Number.isInteger(d.count) ? String(d.count) : '';
document.getElementById('subject').textContent = d.subject ?? '';
// Each document by its name as the site gave it (text, never markup), its size and the start
// of its GOST R 34.11-2012 digest.
document.getElementById('documents').replaceChildren(...(d.documents ?? []).map((doc) => {
  const li = document.createElement('li');
  const digest = groupDigest(String(doc.digest ?? '').slice(0, 16));
  li.append(`${doc.name} — ${Number(doc.size).toLocaleString(lang)} ${t.bytes} `, Object.assign(document.createElement('span'), { className: 'digest', textContent: digest }));
  return li;
}));
