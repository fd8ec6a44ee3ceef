import { details, answer, fill } from './prompt.js';
import { showOrigin } from './origin.js';

fill({
  en: { title: 'Allow this site to use your signing keys?', body: 'The site will see the certificates of your keys and may ask to sign, hash, verify, encrypt and decrypt documents and to log you in with a key. Every signature, decryption and login still needs your PIN.', allow: 'Allow', deny: 'Deny' },
  ru: { title: 'Разрешить этому сайту работать с ключами подписи?', body: 'Сайт увидит сертификаты ваших ключей и сможет предлагать подписать, хэшировать, проверить, зашифровать и расшифровать документы и войти на сайт по ключу. Каждую подпись, расшифрование и вход вы подтверждаете PIN-кодом.', allow: 'Разрешить', deny: 'Запретить' },
});
// The focus starts on the heading, which answers nothing: no keystroke meant for another
// window says yes or no here.
document.querySelector('h1').focus();
const d = await details().catch((e) => ({ origin: e.message }));
showOrigin(document.getElementById('origin'), d.origin);
for (const b of /** @type {NodeListOf<HTMLElement>} */ (document.querySelectorAll('[data-action]'))) b.addEventListener('click', () => answer(b.dataset.action));
