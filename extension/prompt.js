// Shared by the consent, PIN, pack and login windows: the prompt's token is the part after '#', the
// details come from the service worker, and the answer goes back to it alone.
import { MESSAGES } from './kelvra-messages.js';
import { createArming, mayAnswer } from './arming.js';
import { showOrigin } from './origin.js';

const api = globalThis.browser ?? globalThis.chrome;
export const token = location.hash.slice(1);
export const lang = (navigator.language || 'en').toLowerCase().startsWith('ru') ? 'ru' : 'en';

export async function details() {
  const reply = await api.runtime.sendMessage({ kind: MESSAGES.PROMPT_DETAILS, token });
  if (!reply?.ok) throw new Error('this request is no longer open');
  return reply.details;
}

export function answer(action, extra = {}) {
  return api.runtime.sendMessage({ kind: MESSAGES.PROMPT_ANSWER, token, action, ...extra });
}

// A digest in groups of four hex digits, as the windows show it.
export const groupDigest = (hex) => hex.match(/.{1,4}/g)?.join(' ') ?? '';

export function fill(texts) {
  document.documentElement.lang = lang;
  for (const el of /** @type {NodeListOf<HTMLElement>} */ (document.querySelectorAll('[data-text]'))) el.textContent = texts[lang][el.dataset.text];
}

// The PIN form of the PIN, pack and login windows: the PIN goes to the service worker for
// the one request that uses it, and the field is emptied at once. Sign is disarmed until a
// second after the window opens or gains focus (data-armed is for the tests). `extra` adds
// the window's other choices (the login's key).
export function pinForm(form, extra = () => ({})) {
  const pin = form.elements.pin;
  const sign = form.querySelector('[data-action="sign"]');
  const arming = createArming({
    onChange: (armed) => {
      sign.disabled = !armed;
      document.body.toggleAttribute('data-armed', armed);
    },
  });
  arming.gained();
  window.addEventListener('focus', () => arming.gained());
  const submit = (via) => {
    if (!mayAnswer({ armed: arming.armed, via, pin: pin.value })) return;
    const value = pin.value;
    pin.value = '';
    answer('sign', { ...extra(), pin: value });
  };
  form.addEventListener('submit', (event) => event.preventDefault());
  form.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' || event.target.dataset?.action === 'cancel') return;
    event.preventDefault();
    submit('enter');
  });
  sign.addEventListener('click', () => submit('click'));
  form.querySelector('[data-action="cancel"]').addEventListener('click', () => {
    pin.value = '';
    answer('cancel');
  });
}

// The start the PIN, pack and login windows share: their words, the armed form, the details,
// the origin and the operation's words; gives { t, d }.
export async function pinWindow(texts, extra) {
  fill(texts);
  const t = texts[lang];
  pinForm(document.getElementById('form'), extra);
  const d = await details().catch((e) => ({ origin: e.message }));
  showOrigin(document.getElementById('origin'), d.origin ?? '');
  const operation = document.getElementById('operation');
  if (operation) operation.textContent = t[`${d.operation}_op`] ?? d.operation ?? '';
  return { t, d };
}
