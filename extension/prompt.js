// Shared by the consent and PIN windows: the prompt's token is the part after '#', the
// details come from the service worker, and the answer goes back to it alone.
const api = globalThis.browser ?? globalThis.chrome;
export const token = location.hash.slice(1);
export const lang = (navigator.language || 'en').toLowerCase().startsWith('ru') ? 'ru' : 'en';

export async function details() {
  const reply = await api.runtime.sendMessage({ kind: 'prompt-details', token });
  if (!reply?.ok) throw new Error('this request is no longer open');
  return reply.details;
}

export function answer(action, extra = {}) {
  return api.runtime.sendMessage({ kind: 'prompt-answer', token, action, ...extra });
}

export function fill(texts) {
  document.documentElement.lang = lang;
  for (const el of document.querySelectorAll('[data-text]')) el.textContent = texts[lang][el.dataset.text];
}

// The PIN form of the PIN, pack and login windows: the PIN goes to the service worker for
// the one request that uses it, and the field is emptied at once. `extra` adds the other
// choices of the window (the login's key).
export function pinForm(form, extra = () => ({})) {
  const pin = form.elements.pin;
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    const value = pin.value;
    pin.value = '';
    answer('sign', { ...extra(), pin: value });
  });
  form.querySelector('[data-action="cancel"]').addEventListener('click', () => {
    pin.value = '';
    answer('cancel');
  });
}
