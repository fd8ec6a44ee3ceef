import { pinWindow } from './prompt.js';

const select = /** @type {HTMLSelectElement} */ (document.getElementById('cert'));
const { d } = await pinWindow({
  en: { title: 'Log in with a certificate', site: 'Site', operation: 'Operation', operation_text: 'log in to this site (a signature bound to it)', certificate: 'Certificate', choose: 'Key', pin: 'PIN of the key', sign: 'Log in', cancel: 'Cancel' },
  ru: { title: 'Вход по сертификату', site: 'Сайт', operation: 'Операция', operation_text: 'вход на этот сайт (подпись, привязанная к нему)', certificate: 'Сертификат', choose: 'Ключ', pin: 'PIN-код ключа', sign: 'Войти', cancel: 'Отмена' },
}, () => ({ choice: select.value }));
const certs = d.certificates ?? [];
// The first key is preselected; the subject line follows the choice.
select.replaceChildren(...certs.map((c, i) => new Option(`${c.subject} (${String(c.notAfter).slice(0, 10)})`, c.id, i === 0, i === 0)));
const showSubject = () => {
  document.getElementById('subject').textContent = certs.find((c) => c.id === select.value)?.subject ?? '';
};
select.addEventListener('change', showSubject);
showSubject();
