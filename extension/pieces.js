// Long strings (Base64 documents and signatures) cross the extension's internal ports in
// pieces: one message of tens of MiB is slow in both browsers and near the size they allow.
// A classic script, so that the content script can load it as well as the module service
// worker and the tests; it defines globalThis.kelvraPieces (after messages.js).
(function () {
  'use strict';
  const PIECE = 4 * 1024 * 1024;
  const PART = globalThis.kelvraMessages.PART;

  const plain = (v) => v !== null && typeof v === 'object' && Object.prototype.toString.call(v) === '[object Object]';

  // { head, parts }: head is `value` with the same shape (arrays stay arrays) and every long
  // string left empty; each is sent as { kind: PART, path, text } messages before it.
  function split(value, piece = PIECE) {
    const parts = [];
    const walk = (v, path) => {
      if (typeof v === 'string' && v.length > piece) {
        for (let i = 0; i < v.length; i += piece) parts.push({ kind: PART, path, text: v.slice(i, i + piece) });
        return '';
      }
      if (Array.isArray(v)) return v.map((x, i) => walk(x, [...path, i]));
      if (plain(v)) return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, walk(x, [...path, k])]));
      return v;
    };
    return { head: walk(value ?? {}, []), parts };
  }

  // Collects parts, at most `max` characters in all; join(head) fills them into head (a
  // message's own copy) where it left them empty, and nowhere else.
  function collector(max = Infinity) {
    const texts = new Map();
    let size = 0;
    return {
      get size() {
        return size;
      },
      // false for a malformed part or one beyond `max`
      add(message) {
        const path = message?.path;
        if (!Array.isArray(path) || path.length === 0 || typeof message.text !== 'string') return false;
        if (!path.every((k) => typeof k === 'string' || Number.isInteger(k))) return false;
        size += message.text.length;
        if (size > max) return false;
        const key = JSON.stringify(path);
        if (!texts.has(key)) texts.set(key, { path, list: [] });
        texts.get(key).list.push(message.text);
        return true;
      },
      join(head) {
        const out = head ?? {};
        for (const { path, list } of texts.values()) {
          let at = out;
          for (const k of path.slice(0, -1)) at = at !== null && typeof at === 'object' && Object.hasOwn(at, k) ? at[k] : undefined;
          const last = path.at(-1);
          if (at !== null && typeof at === 'object' && Object.hasOwn(at, last) && at[last] === '') at[last] = list.join('');
        }
        return out;
      },
    };
  }

  globalThis.kelvraPieces = Object.freeze({ PIECE, split, collector });
})();
