// The sites the user answered, with a button to forget each answer: a revoked site's open
// windows and calls end at once (the service worker hears the change), and it asks again on
// its next request.
import { createStore } from './storage.js';
import { fill, lang } from './prompt.js';
import { showOrigin } from './origin.js';

const api = globalThis.browser ?? globalThis.chrome;
const store = createStore({ local: api.storage.local, session: api.storage.session });
const texts = {
  en: { title: 'Sites and your signing keys', site: 'Site', answer: 'Answer', empty: 'No site has asked yet.', allow: 'allowed', deny: 'denied', revoke: 'Revoke', forget: 'Forget' },
  ru: { title: 'Сайты и ваши ключи подписи', site: 'Сайт', answer: 'Ответ', empty: 'Ни один сайт ещё не обращался.', allow: 'разрешено', deny: 'запрещено', revoke: 'Отозвать', forget: 'Забыть' },
};
fill(texts);
const t = texts[lang];
const body = document.getElementById('sites');

async function show() {
  const all = await store.decisions();
  body.replaceChildren();
  const origins = Object.keys(all).sort();
  document.getElementById('empty').hidden = origins.length > 0;
  for (const origin of origins) {
    const tr = document.createElement('tr');
    tr.dataset.origin = origin;
    const button = document.createElement('button');
    button.type = 'button';
    button.dataset.action = 'revoke';
    button.textContent = all[origin] === 'allow' ? t.revoke : t.forget;
    button.addEventListener('click', async () => {
      await store.forget(origin);
      await show();
    });
    const site = document.createElement('td');
    site.className = 'origin';
    showOrigin(site, origin);
    const answer = document.createElement('td');
    answer.textContent = t[all[origin]] ?? all[origin];
    tr.append(site, answer);
    const td = document.createElement('td');
    td.append(button);
    tr.append(td);
    body.append(tr);
  }
}
await show();
api.storage.onChanged.addListener(() => show());
