import { details, answer, fill } from './prompt.js';

fill({
  en: { title: 'Allow this site to use your signing keys?', body: 'The site will see the certificates of your keys and may ask to sign, hash and verify documents. Every signature still needs your PIN.', allow: 'Allow', deny: 'Deny' },
  ru: { title: 'Разрешить этому сайту работать с ключами подписи?', body: 'Сайт увидит сертификаты ваших ключей и сможет предлагать подписать, хэшировать и проверить документы. Каждую подпись вы подтверждаете PIN-кодом.', allow: 'Разрешить', deny: 'Запретить' },
});
const d = await details().catch((e) => ({ origin: e.message }));
document.getElementById('origin').textContent = d.origin;
for (const b of document.querySelectorAll('[data-action]')) b.addEventListener('click', () => answer(b.dataset.action));
