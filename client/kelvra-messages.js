// The words that the page library, the extension's content script, its service worker and
// its windows exchange, and the sizes all of them keep to. The page library imports this
// module; scripts/build-extension.sh copies it into the extension and writes messages.js,
// the same values for the content script (a classic script).

export const MESSAGES = Object.freeze({
  // window.postMessage channels between the page and the content script
  FROM_PAGE: 'kelvra-page',
  TO_PAGE: 'kelvra-extension',
  // the runtime port of one call, content script to service worker
  PORT: 'kelvra-call',
  // message kinds
  HELLO: 'hello',
  CALL: 'call',
  RESULT: 'result',
  PROGRESS: 'progress',
  PART: 'part',
  KEEPALIVE: 'keepalive',
  // a consent or PIN window to the service worker
  PROMPT_DETAILS: 'prompt-details',
  PROMPT_ANSWER: 'prompt-answer',
});

const MiB = 1024 * 1024;
export const LIMITS = Object.freeze({
  // decoded bytes of one document, and of all documents of one call
  DOCUMENT: 256 * MiB,
  PACK: 1024 * MiB,
});
