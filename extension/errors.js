// The one error type the service answers a page with: a stable code and a message.
export class PageError extends Error {
  constructor(code, message) {
    super(message || code);
    this.code = code;
  }
}

// Resolves as `promise` does, or rejects with the signal's reason once it is aborted.
export function unlessAborted(promise, signal) {
  if (!signal) return promise;
  if (signal.aborted) return Promise.reject(signal.reason);
  let stop;
  const aborted = new Promise((_, reject) => {
    stop = () => reject(signal.reason);
    signal.addEventListener('abort', stop, { once: true });
  });
  return Promise.race([promise, aborted]).finally(() => signal.removeEventListener('abort', stop));
}
