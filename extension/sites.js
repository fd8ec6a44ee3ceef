// The user's answer per origin, kept in the extension's local storage: "allow" or "deny".
// The service worker and the options page both go through these functions.
const KEY = 'sites';

export async function decisions(storage) {
  const got = await storage.get(KEY);
  const all = got?.[KEY];
  return all && typeof all === 'object' ? all : {};
}

export async function decision(storage, origin) {
  const all = await decisions(storage);
  return Object.hasOwn(all, origin) ? all[origin] : undefined;
}

export async function decide(storage, origin, answer) {
  const all = await decisions(storage);
  all[origin] = answer;
  await storage.set({ [KEY]: all });
}

export async function forget(storage, origin) {
  const all = await decisions(storage);
  delete all[origin];
  await storage.set({ [KEY]: all });
}
