import { details, answer, fill } from './prompt.js';
import { showOrigin } from './origin.js';

fill({
  en: { title: 'Allow this site to use your signing keys?', body: 'The site will see the certificates of your keys and may ask to sign, hash and verify documents. Every signature still needs your PIN.', allow: 'Allow', deny: 'Deny' },
  ru: { title: 'Разрешить этому сайту работать с ключами подписи?', body: 'Сайт увидит сертификаты ваших ключей и сможет предлагать подписать, хэшировать и проверить документы. Каждую подпись вы подтверждаете PIN-кодом.', allow: 'Разрешить', deny: 'Запретить' },
});
// The focus starts on the heading, which answers nothing: no keystroke meant for another
// window says yes or no here.
document.querySelector('h1').focus();
const d = await details().catch((e) => ({ origin: e.message }));
showOrigin(document.getElementById('origin'), d.origin);
for (const b of document.querySelectorAll('[data-action]')) b.addEventListener('click', () => answer(b.dataset.action));
