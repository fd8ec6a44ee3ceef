// Long strings (Base64 documents and signatures) cross the extension's internal ports in
// pieces: one message of tens of MiB is slow in both browsers and near the size they allow.
// A classic script, so that the content script can load it as well as the module service
// worker and the tests; it defines globalThis.kelvraPieces.
(function () {
  'use strict';
  const PIECE = 4 * 1024 * 1024;

  // { head, parts }: head is `value` without its long top-level strings, each of which is
  // sent as { kind: 'part', name, text } messages before it.
  function split(value, piece = PIECE) {
    const head = {};
    const parts = [];
    for (const [name, v] of Object.entries(value ?? {})) {
      if (typeof v === 'string' && v.length > piece) {
        for (let i = 0; i < v.length; i += piece) parts.push({ kind: 'part', name, text: v.slice(i, i + piece) });
      } else head[name] = v;
    }
    return { head, parts };
  }

  // Collects parts; join(head) gives the whole value back.
  function collector() {
    const texts = Object.create(null);
    return {
      add(message) {
        if (typeof message?.name !== 'string' || typeof message.text !== 'string') return false;
        (texts[message.name] ??= []).push(message.text);
        return true;
      },
      join(head) {
        const out = { ...(head ?? {}) };
        for (const name of Object.keys(texts)) out[name] = texts[name].join('');
        return out;
      },
    };
  }

  globalThis.kelvraPieces = Object.freeze({ PIECE, split, collector });
})();
