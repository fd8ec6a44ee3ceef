// Shared by the consent and PIN windows: the prompt's token is the part after '#', the
// details come from the service worker, and the answer goes back to it alone.
import { MESSAGES } from './kelvra-messages.js';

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

export function fill(texts) {
  document.documentElement.lang = lang;
  for (const el of document.querySelectorAll('[data-text]')) el.textContent = texts[lang][el.dataset.text];
}
