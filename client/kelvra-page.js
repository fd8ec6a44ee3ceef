// Page library of the Kelvra extension, for a portal's own page. One ES module without
// dependencies; the page never sees a PIN (the extension asks for it in its own window).
//
//   import { connect, describeError } from './kelvra-page.js';
//   const kelvra = await connect();
//   const [cert] = await kelvra.certificates();
//   const signature = await kelvra.sign(cert.id, bytes, { onProgress: (p) => ... });
//   signature.digest  // the document's GOST R 34.11-2012 hash, as the PIN window showed it
//
// Beside it the page serves kelvra-messages.js, the words it shares with the extension.
import { MESSAGES as M } from './kelvra-messages.js';

export const ERRORS = Object.freeze({
  EXTENSION_UNAVAILABLE: 'ERR_EXTENSION_UNAVAILABLE',
  HOST_UNAVAILABLE: 'ERR_HOST_UNAVAILABLE',
  HOST_VERSION: 'ERR_HOST_VERSION',
  ORIGIN_DENIED: 'ERR_ORIGIN_DENIED',
  USER_CANCELLED: 'ERR_USER_CANCELLED',
  TIMEOUT: 'ERR_TIMEOUT',
  OPERATION_NOT_ALLOWED: 'ERR_OPERATION_NOT_ALLOWED',
  BAD_REQUEST: 'ERR_BAD_REQUEST',
  KEY_NOT_FOUND: 'ERR_KEY_NOT_FOUND',
  INSECURE_CONTEXT: 'ERR_INSECURE_CONTEXT',
  PAGE_HIDDEN: 'ERR_PAGE_HIDDEN',
  BUSY: 'ERR_BUSY',
  REQUEST_TOO_LARGE: 'ERR_REQUEST_TOO_LARGE',
  INTERNAL: 'ERR_INTERNAL',
});

export const MAX_PACK = 100;
export const MIN_NONCE_LENGTH = 44;

export class KelvraError extends Error {
  constructor(code, message) {
    super(message ? `${code}: ${message}` : code);
    this.name = 'KelvraError';
    this.code = code;
    this.detail = message || '';
  }
}

// ---- bytes ----

function asBytes(value, what) {
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  throw new TypeError(`${what} must be a Uint8Array, an ArrayBuffer or a view of one`);
}

function toBase64(bytes) {
  if (typeof bytes.toBase64 === 'function') return bytes.toBase64();
  // btoa over slices of whole 3-byte groups, small enough for one apply() call each
  let out = '';
  for (let i = 0; i < bytes.length; i += 0xc000) out += btoa(String.fromCharCode.apply(null, bytes.subarray(i, i + 0xc000)));
  return out;
}

function fromBase64(text) {
  if (typeof Uint8Array.fromBase64 === 'function') return Uint8Array.fromBase64(text);
  const binary = atob(text);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}

function fromHex(hex) {
  const out = new Uint8Array(hex.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(hex.substr(2 * i, 2), 16);
  return out;
}

function toHex(bytes) {
  let out = '';
  for (const b of bytes) out += b.toString(16).padStart(2, '0');
  return out.toUpperCase();
}

function nonce() {
  const bytes = new Uint8Array(16);
  globalThis.crypto.getRandomValues(bytes);
  return toHex(bytes).toLowerCase();
}

// ---- the channel to the content script ----

// One listener for the page: answers are taken only from this window, this origin, and for
// a nonce of a call still open.
class Channel {
  constructor(win) {
    this.win = win;
    this.origin = win.location.origin;
    this.pending = new Map();
    this.listener = (event) => {
      if (event.source !== this.win || event.origin !== this.origin) return;
      const m = event.data;
      if (!m || typeof m !== 'object' || m.channel !== M.TO_PAGE || typeof m.nonce !== 'string') return;
      this.pending.get(m.nonce)?.(m);
    };
    win.addEventListener('message', this.listener);
  }

  post(message) {
    // An opaque origin (file:, sandboxed frames) has no extension to answer it.
    if (this.origin === 'null') return false;
    this.win.postMessage({ channel: M.FROM_PAGE, ...message }, this.origin);
    return true;
  }

  // Resolves with the first message for `id` that `done` accepts; others go to `onOther`.
  open(id, done, onOther) {
    return new Promise((resolve) => {
      this.pending.set(id, (m) => {
        if (!done(m)) return onOther?.(m);
        this.pending.delete(id);
        resolve(m);
      });
    });
  }

  forget(id) {
    this.pending.delete(id);
  }

  close() {
    this.win.removeEventListener('message', this.listener);
    this.pending.clear();
  }
}

function bounded(promise, ms, onTimeout) {
  if (!ms) return promise;
  let timer;
  return Promise.race([promise, new Promise((_, reject) => {
    timer = setTimeout(() => reject(onTimeout()), ms);
  })]).finally(() => clearTimeout(timer));
}

// Finds the extension; rejects ERR_EXTENSION_UNAVAILABLE when none answers in `timeout` ms,
// and ERR_INSECURE_CONTEXT at once on a page the browser holds insecure (plain http).
export async function connect({ timeout = 10000, window: win = globalThis.window } = {}) {
  if (!win?.postMessage) throw new KelvraError(ERRORS.EXTENSION_UNAVAILABLE, 'no window to talk to the extension from');
  if (win.isSecureContext === false) throw new KelvraError(ERRORS.INSECURE_CONTEXT, `${win.location.origin} is not a secure context: serve the page over https`);
  const channel = new Channel(win);
  const id = nonce();
  // The content script runs before the page's scripts, but a page may also load this
  // library early in a frame that is still being set up: ask again until answered.
  let retry;
  const hello = channel.open(id, (m) => m.kind === M.HELLO);
  const ask = () => channel.post({ kind: M.HELLO, nonce: id });
  try {
    if (!ask()) throw new KelvraError(ERRORS.EXTENSION_UNAVAILABLE, `pages of ${win.location.protocol} cannot use the extension`);
    retry = setInterval(ask, 200);
    const answer = await bounded(hello, timeout, () => new KelvraError(ERRORS.EXTENSION_UNAVAILABLE, `no answer from the extension within ${timeout} ms`));
    return new KelvraPage(channel, String(answer.version ?? ''));
  } catch (e) {
    channel.close();
    throw e;
  } finally {
    clearInterval(retry);
  }
}

export class KelvraPage {
  constructor(channel, version) {
    this.channel = channel;
    this.extensionVersion = version;
  }

  // One call: resolves with the extension's value or rejects with a KelvraError.
  /**
   * @param {string} op
   * @param {object} params
   * @param {import('./kelvra-page.js').CallOptions} [options]
   */
  async #call(op, params, { onProgress, timeout = 0 } = {}) {
    const id = nonce();
    const result = this.channel.open(id, (m) => m.kind === M.RESULT, (m) => {
      if (m.kind !== M.PROGRESS || !onProgress) return;
      const p = { phase: m.phase, done: m.done, total: m.total };
      if (Number.isInteger(m.index)) Object.assign(p, { index: m.index, count: m.count });
      onProgress(p);
    });
    this.channel.post({ kind: M.CALL, nonce: id, op, params });
    let m;
    try {
      m = await bounded(result, timeout, () => new KelvraError(ERRORS.TIMEOUT, `no answer to "${op}" within ${timeout} ms`));
    } finally {
      this.channel.forget(id);
    }
    if (!m.ok) throw new KelvraError(typeof m.code === 'string' ? m.code : ERRORS.INTERNAL, typeof m.message === 'string' ? m.message : '');
    return m.value ?? {};
  }

  // { extension, host, csp? } with host null and `code` when the host cannot be reached.
  async status(options) {
    const v = await this.#call('status', {}, options);
    const out = { extension: v.extension ?? this.extensionVersion, host: v.host ?? null };
    if (v.csp) out.csp = v.csp;
    if (v.code) out.code = v.code;
    return out;
  }

  // [{ id, subject, issuer, notBefore: Date, notAfter: Date, serialNumber, der, ... }]
  async certificates(options) {
    const v = await this.#call('certificates', {}, options);
    return v.map((c) => ({
      ...c,
      notBefore: new Date(c.notBefore),
      notAfter: new Date(c.notAfter),
      der: fromBase64(c.der),
    }));
  }

  // Detached CMS signature (DER), or with `attached` the signed message with the content in;
  // its `digest` is the GOST R 34.11-2012 hash (hexadecimal) that the PIN window showed the
  // user. With `cosign` (an existing CMS message) the result holds its signers and the new
  // one; an attached message holds the document, so `bytes` is not sent then.
  /**
   * @param {string} certId
   * @param {import('./kelvra-page.js').Bytes} bytes
   * @param {import('./kelvra-page.js').SignOptions} [options]
   */
  async sign(certId, bytes, { attached = false, cosign, onProgress, timeout } = {}) {
    checkId(certId);
    const params = { certId, attached: Boolean(attached) };
    if (cosign !== undefined) params.cosign = toBase64(asBytes(cosign, 'cosign'));
    if (cosign === undefined || !attached) params.data = toBase64(asBytes(bytes, 'bytes'));
    const v = await this.#call('sign', params, { onProgress, timeout });
    return Object.defineProperty(fromBase64(v.data), 'digest', { value: String(v.digest ?? ''), enumerable: true });
  }

  // CAdES-BES signature (DER) over a GOST R 34.11-2012 hash of 32 or 64 bytes.
  async signHash(certId, hash, options) {
    checkId(certId);
    const h = asBytes(hash, 'hash');
    if (h.length !== 32 && h.length !== 64) throw new KelvraError(ERRORS.BAD_REQUEST, `a hash is 32 or 64 bytes, not ${h.length}`);
    return fromBase64((await this.#call('sign-hash', { certId, hash: toHex(h) }, options)).data);
  }

  // [{ name, signature }] in the order given, under one PIN window; all or none.
  /**
   * @param {string} certId
   * @param {import('./kelvra-page.js').PackDocument[]} documents
   * @param {import('./kelvra-page.js').PackOptions} [options]
   */
  async signAll(certId, documents, { attached = false, onProgress, timeout } = {}) {
    checkId(certId);
    if (!Array.isArray(documents) || documents.length === 0 || documents.length > MAX_PACK)
      throw new KelvraError(ERRORS.BAD_REQUEST, `a pack holds 1 to ${MAX_PACK} documents`);
    const names = documents.map((d, i) => {
      if (typeof d?.name !== 'string' || !d.name) throw new TypeError(`documents[${i}].name must be a non-empty string`);
      return d.name;
    });
    const params = { certId, attached: Boolean(attached), names: JSON.stringify(names) };
    documents.forEach((d, i) => {
      params[`doc${i}`] = toBase64(asBytes(d.data, `documents[${i}].data`));
    });
    const v = await this.#call('sign-all', params, { onProgress, timeout });
    return names.map((name, i) => ({ name, signature: fromBase64(v[`sig${i}`]) }));
  }

  // The login token for the server's challenge: a JSON object to send to the server as it is.
  async authenticate(challengeNonce, options) {
    if (typeof challengeNonce !== 'string' || challengeNonce.length < MIN_NONCE_LENGTH)
      throw new KelvraError(ERRORS.BAD_REQUEST, `the challenge nonce must be a string of at least ${MIN_NONCE_LENGTH} characters`);
    const v = await this.#call('authenticate', { nonce: challengeNonce }, options);
    const { format, unverifiedCertificate, algorithm, signature, appVersion } = v;
    return { format, unverifiedCertificate, algorithm, signature, appVersion };
  }

  // CMS EnvelopedData (DER) for the recipients' certificates (DER); no PIN.
  /**
   * @param {import('./kelvra-page.js').Bytes} bytes
   * @param {import('./kelvra-page.js').Bytes[]} recipients
   * @param {import('./kelvra-page.js').EncryptOptions} [options]
   */
  async encrypt(bytes, recipients, { algorithm, onProgress, timeout } = {}) {
    if (!Array.isArray(recipients) || recipients.length === 0) throw new KelvraError(ERRORS.BAD_REQUEST, 'name at least one recipient certificate');
    const params = { data: toBase64(asBytes(bytes, 'bytes')), recipients: JSON.stringify(recipients.map((r, i) => toBase64(asBytes(r, `recipients[${i}]`)))) };
    if (algorithm !== undefined) params.algorithm = String(algorithm);
    return fromBase64((await this.#call('encrypt', params, { onProgress, timeout })).data);
  }

  // The content of an EnvelopedData message, with the key of `certId` after its PIN window.
  async decrypt(certId, message, options) {
    checkId(certId);
    return fromBase64((await this.#call('decrypt', { certId, data: toBase64(asBytes(message, 'message')) }, options)).data);
  }

  // GOST R 34.11-2012 256-bit hash (32 bytes).
  async hash(bytes, options) {
    return fromHex((await this.#call('hash', { data: toBase64(asBytes(bytes, 'bytes')) }, options)).data);
  }

  // Per signer: { index, valid, error?, message?, time?, cert?: Uint8Array, subject? }
  async verifySign(bytes, signature, options) {
    return signers(await this.#call('verify-sign', { data: toBase64(asBytes(bytes, 'bytes')), signature: toBase64(asBytes(signature, 'signature')) }, options));
  }

  async verifyAttachedSign(signedMessage, options) {
    return signers(await this.#call('verify-attached-sign', { data: toBase64(asBytes(signedMessage, 'signedMessage')) }, options));
  }

  async verifyHash(hash, signature, options) {
    return signers(await this.#call('verify-hash', { hash: toHex(asBytes(hash, 'hash')), signature: toBase64(asBytes(signature, 'signature')) }, options));
  }

  // { valid: true } or { valid: false, error, message?, errors? }
  async verifySimpleSign(certificate, bytes, signature, options) {
    return this.#call('verify-simple-sign', {
      certificate: toBase64(asBytes(certificate, 'certificate')), data: toBase64(asBytes(bytes, 'bytes')), signature: toBase64(asBytes(signature, 'signature')),
    }, options);
  }

  async verifyCertificate(certificate, options) {
    return this.#call('verify-certificate', { certificate: toBase64(asBytes(certificate, 'certificate')) }, options);
  }

  close() {
    this.channel.close();
  }
}

function checkId(certId) {
  if (typeof certId !== 'string' || !certId) throw new TypeError('certId must be the id of a certificate');
}

function signers(v) {
  return (v.signers ?? []).map((s) => (typeof s.cert === 'string' ? { ...s, cert: fromBase64(s.cert) } : { ...s }));
}

// ---- words for every code: the page's, the extension's and the host's ----

const WORDS = {
  ERR_EXTENSION_UNAVAILABLE: ['Расширение Kelvra не установлено, отключено или не работает на этой странице.', 'The Kelvra extension is not installed, is disabled, or does not work on this page.'],
  ERR_HOST_UNAVAILABLE: ['Программа Kelvra на компьютере не установлена, не разрешена для этого расширения или завершилась с ошибкой.', 'The Kelvra host program is not installed, not allowed for this extension, or has crashed.'],
  ERR_HOST_VERSION: ['Установлена устаревшая версия программы Kelvra: обновите её.', 'The installed Kelvra host is too old: please update it.'],
  ERR_ORIGIN_DENIED: ['Этому сайту не разрешено работать с ключами подписи. Разрешение можно изменить в настройках расширения.', 'This site is not allowed to use your signing keys. You can change this in the extension\'s settings.'],
  ERR_USER_CANCELLED: ['Операция отменена пользователем.', 'The operation was cancelled.'],
  ERR_TIMEOUT: ['Истекло время ожидания ответа.', 'No answer came in time.'],
  ERR_OPERATION_NOT_ALLOWED: ['Сайт запросил операцию, которая страницам недоступна.', 'The site asked for an operation that pages may not use.'],
  ERR_BAD_REQUEST: ['Сайт передал неверные параметры запроса.', 'The site sent a request with wrong parameters.'],
  ERR_KEY_NOT_FOUND: ['Выбранный ключ не найден: возможно, носитель извлечён.', 'The chosen key was not found: its token may have been removed.'],
  ERR_PAGE_HIDDEN: ['Страница не видна: вернитесь на её вкладку и повторите действие.', 'The page is not visible: go back to its tab and try again.'],
  ERR_BUSY: ['Сайт отправил слишком много запросов сразу: дождитесь ответа на предыдущие.', 'The site sent too many requests at once: wait for the earlier ones to finish.'],
  ERR_INTERNAL: ['Внутренняя ошибка расширения.', 'An internal error of the extension.'],
  ERR_INSECURE_CONTEXT: ['Страница открыта по незащищённому соединению: подпись доступна только на страницах https.', 'The page was not loaded securely: signing works on https pages only.'],
  // The login validator's verdicts, for a portal that shows them.
  ERR_TOKEN_FORMAT: ['Токен входа повреждён или имеет неверный формат.', 'The login token is malformed.'],
  ERR_TOKEN_SIGNATURE: ['Подпись токена входа неверна, относится к другому сайту или к другому запросу.', 'The login token\'s signature is not valid, or was made for another site or another challenge.'],
  ERR_CERT_UNTRUSTED: ['Сертификат выдан не доверенным удостоверяющим центром.', 'The certificate was not issued by a trusted authority.'],
  ERR_CERT_EXPIRED: ['Срок действия сертификата истёк или ещё не начался.', 'The certificate has expired or is not yet valid.'],
  ERR_CERT_USAGE: ['Сертификат не предназначен для электронной подписи.', 'The certificate is not meant for digital signatures.'],
  ERR_DISCONNECTED: ['Связь с программой Kelvra прервалась.', 'The connection to the Kelvra host was lost.'],
  ERR_NATIVE_MESSAGING: ['Браузер не смог передать сообщение программе Kelvra.', 'The browser could not pass the message to the Kelvra host.'],
  ERR_NO_RUNTIME: ['Браузер не даёт расширению связаться с программой Kelvra.', 'The browser does not let the extension reach the Kelvra host.'],
  ERR_REQUEST_TOO_LARGE: ['Документ слишком велик для передачи.', 'The document is too large to send.'],
  ERR_BAD_REPLY: ['Программа Kelvra прислала неверный ответ.', 'The Kelvra host sent a malformed reply.'],

  ERR_MISSING_TYPE: ['В запросе не указана операция.', 'The request names no operation.'],
  ERR_UNKNOWN_TYPE: ['Программа Kelvra не знает такой операции.', 'The Kelvra host does not know this operation.'],
  ERR_PARSE_ERROR: ['Программа Kelvra не смогла разобрать запрос.', 'The Kelvra host could not parse the request.'],
  ERR_READ_LENGTH: ['Не удалось прочитать длину сообщения.', 'The length of a message could not be read.'],
  ERR_READ_MESSAGE: ['Не удалось прочитать сообщение целиком.', 'A message could not be read in full.'],
  ERR_MESSAGE_TOO_LARGE: ['Сообщение превышает допустимый размер.', 'The message exceeds the size allowed.'],
  ERR_OUT_OF_MEMORY: ['Программе Kelvra не хватило памяти для этой операции.', 'The Kelvra host ran out of memory for this operation.'],
  ERR_INVALID_UTF8: ['Текст запроса не в кодировке UTF-8.', 'The request text is not valid UTF-8.'],
  ERR_INVALID_TYPE_FORMAT: ['Поле "type" должно быть строкой.', 'The "type" member must be a string.'],
  ERR_INVALID_DATA_FORMAT: ['Данные документа переданы в неверном формате.', 'The document data is in a wrong format.'],
  ERR_INVALID_PIN_FORMAT: ['PIN-код передан в неверном формате.', 'The PIN is in a wrong format.'],
  ERR_INVALID_CONTAINER_FORMAT: ['Имя ключевого контейнера передано в неверном формате.', 'The key container name is in a wrong format.'],
  ERR_INVALID_ATTACHED_FORMAT: ['Признак присоединённой подписи передан в неверном формате.', 'The "attached" flag is in a wrong format.'],
  ERR_INVALID_SIGNATURE_FORMAT: ['Подпись передана в неверном формате.', 'The signature is in a wrong format.'],
  ERR_INVALID_CERTIFICATE_FORMAT: ['Сертификат передан в неверном формате.', 'The certificate is in a wrong format.'],
  ERR_INVALID_SESSION_ID_FORMAT: ['Идентификатор сеанса передачи в неверном формате.', 'The transfer session id is in a wrong format.'],
  ERR_INVALID_CHUNK_INDEX_FORMAT: ['Номер части передан в неверном формате.', 'The chunk index is in a wrong format.'],
  ERR_INVALID_TOTAL_CHUNKS_FORMAT: ['Число частей передано в неверном формате.', 'The chunk count is in a wrong format.'],
  ERR_INVALID_FINAL_TYPE_FORMAT: ['Операция составного запроса указана в неверном формате.', 'The operation of a chunked request is in a wrong format.'],
  ERR_INVALID_RESPONSE_SESSION_ID_FORMAT: ['Идентификатор сеанса ответа в неверном формате.', 'The reply session id is in a wrong format.'],
  ERR_MISSING_DATA: ['Не переданы данные документа.', 'No document data was given.'],
  ERR_MISSING_CONTAINER: ['Не указан ключевой контейнер.', 'No key container was named.'],
  ERR_MISSING_SIGNATURE: ['Не передана подпись.', 'No signature was given.'],
  ERR_MISSING_CERTIFICATE: ['Не передан сертификат.', 'No certificate was given.'],
  ERR_MISSING_SESSION_ID: ['Не указан сеанс передачи.', 'No transfer session was named.'],
  ERR_MISSING_CHUNK_INDEX: ['Не указан номер части.', 'No chunk index was given.'],
  ERR_MISSING_TOTAL_CHUNKS: ['Не указано число частей.', 'No chunk count was given.'],
  ERR_MISSING_FINAL_TYPE: ['Не указана операция составного запроса.', 'No operation was named for a chunked request.'],
  ERR_MISSING_CHUNK_DATA: ['Часть запроса пришла без данных.', 'A chunk arrived without data.'],
  ERR_MISSING_RESPONSE_SESSION_ID: ['Не указан сеанс ответа.', 'No reply session was named.'],
  ERR_MISSING_RESPONSE_CHUNK_INDEX: ['Не указан номер части ответа.', 'No reply piece index was given.'],
  ERR_EMPTY_DATA: ['Документ пуст: выберите файл.', 'The document is empty: choose a file.'],
  ERR_EMPTY_CONTAINER: ['Имя ключевого контейнера пусто.', 'The key container name is empty.'],
  ERR_EMPTY_SIGNATURE: ['Подпись пуста.', 'The signature is empty.'],
  ERR_EMPTY_CERTIFICATE: ['Сертификат пуст.', 'The certificate is empty.'],
  ERR_EMPTY_HASH: ['Хэш-значение пусто.', 'The hash value is empty.'],
  ERR_DATA_TOO_LARGE: ['Документ слишком велик.', 'The document is too large.'],
  ERR_INVALID_CHUNK_PARAMS: ['Неверные параметры части запроса.', 'The parameters of a chunk are wrong.'],
  ERR_CHUNK_ALREADY_RECEIVED: ['Эта часть запроса уже получена.', 'This chunk has already been received.'],
  ERR_CHUNK_COUNT_MISMATCH: ['Число частей не совпадает с объявленным.', 'The chunk count does not match the one announced.'],
  ERR_FINAL_TYPE_MISMATCH: ['Части одного запроса указывают разные операции.', 'The chunks of one request name different operations.'],
  ERR_UNSUPPORTED_FINAL_TYPE: ['Эту операцию нельзя передать по частям.', 'This operation cannot be sent in chunks.'],
  ERR_TOO_MANY_CHUNKS: ['Запрос разбит на слишком много частей.', 'The request has too many chunks.'],
  ERR_TOO_MANY_SESSIONS: ['Открыто слишком много сеансов передачи.', 'Too many transfer sessions are open.'],
  ERR_SESSION_TOO_LARGE: ['Запрос слишком велик для программы Kelvra.', 'The request is too large for the Kelvra host.'],
  ERR_RESPONSE_SESSION_NOT_FOUND: ['Ответ больше недоступен: повторите операцию.', 'The reply is no longer available: please repeat the operation.'],
  ERR_INVALID_RESPONSE_CHUNK_INDEX: ['Запрошена несуществующая часть ответа.', 'A piece of the reply that does not exist was asked for.'],
  ERR_CSP_INIT: ['Криптопровайдер не установлен или не загружается.', 'The cryptographic provider is not installed or does not load.'],
  ERR_ENUM_CONTAINERS: ['Не удалось перечислить ключевые контейнеры.', 'The key containers could not be listed.'],
  ERR_INIT_CONTAINER: ['Не удалось открыть ключевой контейнер.', 'The key container could not be opened.'],
  ERR_INVALID_PIN: ['Неверный PIN-код.', 'Wrong PIN.'],
  ERR_GET_KEY: ['Не удалось получить ключ контейнера.', 'The key of the container could not be read.'],
  ERR_GET_CERT: ['Не удалось получить сертификат ключа.', 'The key\'s certificate could not be read.'],
  ERR_GET_PARAM: ['Не удалось прочитать параметр криптопровайдера.', 'A parameter of the cryptographic provider could not be read.'],
  ERR_GET_CERT_PARAM: ['Не удалось прочитать свойство сертификата.', 'A property of the certificate could not be read.'],
  ERR_GET_PUBLIC_KEY_INFO: ['Не удалось прочитать открытый ключ.', 'The public key could not be read.'],
  ERR_CERT_NOT_FOUND: ['Сертификат ключа не найден.', 'The key\'s certificate was not found.'],
  ERR_CERT_PRIVATE_KEY: ['Для сертификата нет закрытого ключа.', 'There is no private key for the certificate.'],
  ERR_CERT_STORE_OPEN: ['Не удалось открыть хранилище сертификатов.', 'The certificate store could not be opened.'],
  ERR_OPEN_STORE: ['Не удалось открыть хранилище сертификатов.', 'The certificate store could not be opened.'],
  ERR_ADD_CERT_TO_STORE: ['Не удалось добавить сертификат в хранилище.', 'The certificate could not be added to the store.'],
  ERR_CREATE_CERT: ['Не удалось разобрать сертификат.', 'The certificate could not be read.'],
  ERR_CREATE_CERT_CONTEXT: ['Не удалось разобрать сертификат.', 'The certificate could not be read.'],
  ERR_INVALID_CERTIFICATE: ['Переданные данные не являются сертификатом.', 'The data given is not a certificate.'],
  ERR_NO_CERTIFICATES: ['В подписи нет сертификатов.', 'The signature holds no certificates.'],
  ERR_GET_CERT_COUNT: ['Не удалось узнать число сертификатов в подписи.', 'The number of certificates in the signature could not be read.'],
  ERR_ADD_CERT: ['Не удалось добавить сертификат в подпись.', 'The certificate could not be added to the signature.'],
  ERR_CERT_CHAIN_ENGINE: ['Не удалось построить цепочку сертификатов.', 'The certificate chain could not be built.'],
  ERR_MSG_OPEN: ['Не удалось начать формирование или разбор подписи.', 'The signed message could not be opened.'],
  ERR_MISSING_RECIPIENTS: ['Не указаны получатели зашифрованного документа.', 'No recipients are given for the encrypted document.'],
  ERR_INVALID_RECIPIENT: ['Сертификат получателя не подходит для шифрования ГОСТ.', 'A recipient\'s certificate cannot be used for GOST encryption.'],
  ERR_INVALID_ALGORITHM: ['Неизвестный алгоритм шифрования.', 'Unknown encryption algorithm.'],
  ERR_NOT_A_RECIPIENT: ['Документ зашифрован не для этого сертификата.', 'The document is not encrypted for this certificate.'],
  ERR_ENCRYPT_FAILED: ['Не удалось зашифровать документ.', 'The document could not be encrypted.'],
  ERR_DECRYPT_FAILED: ['Не удалось расшифровать документ: он повреждён или ключ не подходит.', 'The document could not be decrypted: it is damaged or the key does not fit.'],
  ERR_NOT_SUPPORTED: ['Установленный криптопровайдер не поддерживает шифрование.', 'The installed cryptographic provider does not support encryption.'],
  ERR_MSG_UPDATE: ['Не удалось обработать данные подписи.', 'The signed message could not be processed.'],
  ERR_ADD_SIGNER: ['Не удалось добавить подписанта.', 'The signer could not be added.'],
  ERR_SIGNER_COUNT: ['Не удалось узнать число подписантов.', 'The number of signers could not be read.'],
  ERR_GET_SIGNER_CERT_ID: ['Не удалось найти сертификат подписанта.', 'The signer\'s certificate could not be found.'],
  ERR_VERIFY_SIGNATURE: ['Подпись неверна.', 'The signature is not valid.'],
  ERR_SIGNATURE_INVALID: ['Подпись неверна.', 'The signature is not valid.'],
  ERR_IMPORT_PUBLIC_KEY: ['Не удалось загрузить открытый ключ сертификата.', 'The certificate\'s public key could not be imported.'],
  ERR_CREATE_HASH: ['Не удалось начать вычисление хэша.', 'The hash could not be started.'],
  ERR_HASH_DATA: ['Не удалось хэшировать данные.', 'The data could not be hashed.'],
  ERR_GET_HASH: ['Не удалось получить хэш-значение.', 'The hash value could not be read.'],
  ERR_GET_HASH_VALUE: ['Не удалось получить хэш-значение.', 'The hash value could not be read.'],
  ERR_SET_HASH_PARAM: ['Не удалось задать хэш-значение.', 'The hash value could not be set.'],
  ERR_SIGN_HASH: ['Не удалось подписать хэш-значение.', 'The hash value could not be signed.'],
  ERR_MANIFEST_DOWNLOAD_FAILED: ['Не удалось загрузить описание обновления.', 'The update manifest could not be downloaded.'],
  ERR_MANIFEST_PARSE_ERROR: ['Описание обновления повреждено.', 'The update manifest is malformed.'],
  ERR_MANIFEST_SIGNATURE_INVALID: ['Подпись описания обновления неверна.', 'The signature of the update manifest is not valid.'],
  ERR_DOWNLOAD_FAILED: ['Не удалось загрузить обновление.', 'The update could not be downloaded.'],
  ERR_INVALID_FILE: ['Файл обновления повреждён.', 'The update file is damaged.'],
  ERR_CURRENT_PATH: ['Не удалось определить расположение программы Kelvra.', 'The location of the Kelvra host could not be found.'],
  ERR_BACKUP_BLOCKED: ['Обновление отменено: место резервной копии программы Kelvra занято каталогом или особым файлом.', 'The update was refused: the Kelvra host\'s backup name is taken by a directory or a special file.'],
  ERR_UPDATE_DISABLED: ['Программа Kelvra обновляется через менеджер пакетов, а не сама.', 'The Kelvra host is updated by the package manager, not by itself.'],
  ERR_REPLACE_FAILED: ['Не удалось заменить программу Kelvra новой версией.', 'The Kelvra host could not be replaced with the new version.'],

  // Trust errors of a certificate chain.
  NO_ERROR: ['Ошибок нет.', 'No error.'],
  IS_NOT_TIME_VALID: ['Срок действия сертификата истёк или ещё не начался.', 'The certificate has expired or is not yet valid.'],
  IS_NOT_TIME_NESTED: ['Сроки действия сертификатов цепочки не согласованы.', 'The validity periods of the chain do not nest.'],
  IS_REVOKED: ['Сертификат отозван.', 'The certificate has been revoked.'],
  IS_NOT_SIGNATURE_VALID: ['Подпись сертификата неверна.', 'The certificate\'s signature is not valid.'],
  IS_NOT_VALID_FOR_USAGE: ['Сертификат не предназначен для этой цели.', 'The certificate is not valid for this use.'],
  IS_UNTRUSTED_ROOT: ['Корневой сертификат не является доверенным.', 'The root certificate is not trusted.'],
  REVOCATION_STATUS_UNKNOWN: ['Не удалось проверить, отозван ли сертификат.', 'Whether the certificate is revoked could not be checked.'],
  IS_CYCLIC: ['Цепочка сертификатов замкнута в цикл.', 'The certificate chain is cyclic.'],
  INVALID_EXTENSION: ['Сертификат содержит недопустимое расширение.', 'The certificate has an invalid extension.'],
  INVALID_POLICY_CONSTRAINTS: ['Нарушены ограничения политик сертификата.', 'The certificate\'s policy constraints are violated.'],
  INVALID_BASIC_CONSTRAINTS: ['Нарушены основные ограничения сертификата.', 'The certificate\'s basic constraints are violated.'],
  INVALID_NAME_CONSTRAINTS: ['Нарушены ограничения имён сертификата.', 'The certificate\'s name constraints are violated.'],
  HAS_NOT_SUPPORTED_NAME_CONSTRAINT: ['Ограничение имён сертификата не поддерживается.', 'A name constraint of the certificate is not supported.'],
  HAS_NOT_DEFINED_NAME_CONSTRAINT: ['Ограничение имён сертификата не определено.', 'A name constraint of the certificate is not defined.'],
  HAS_NOT_PERMITTED_NAME_CONSTRAINT: ['Имя в сертификате не разрешено ограничениями.', 'A name in the certificate is not permitted.'],
  HAS_EXCLUDED_NAME_CONSTRAINT: ['Имя в сертификате запрещено ограничениями.', 'A name in the certificate is excluded.'],
  IS_OFFLINE_REVOCATION: ['Сервер списков отзыва недоступен.', 'The revocation server cannot be reached.'],
  NO_ISSUANCE_CHAIN_POLICY: ['В цепочке нет требуемой политики выдачи.', 'The chain lacks the required issuance policy.'],
  IS_EXPLICIT_DISTRUST: ['Сертификату явно отказано в доверии.', 'The certificate is explicitly distrusted.'],
  UNKNOWN_ERROR: ['Неизвестная ошибка проверки.', 'An unknown verification error.'],
  // Per-signer results of a signature check.
  INVALID_REFS_AND_VALUES: ['Неверные ссылки на доказательства проверки в подписи.', 'The signature\'s references and values are invalid.'],
  SIGNER_NOT_FOUND: ['Сертификат подписанта не найден.', 'The signer\'s certificate was not found.'],
  NO_VALID_SIGNATURE_TIMESTAMP: ['Нет действительного штампа времени подписи.', 'There is no valid signature time-stamp.'],
  REFS_AND_VALUES_NO_MATCH: ['Ссылки и значения доказательств не совпадают.', 'The references and values do not match.'],
  NO_CHAIN: ['Не удалось построить цепочку сертификата подписанта.', 'No chain could be built for the signer\'s certificate.'],
  END_CERT_REVOCATION: ['Сертификат подписанта отозван или его статус неизвестен.', 'The signer\'s certificate is revoked or its status is unknown.'],
  CHAIN_CERT_REVOCATION: ['Сертификат в цепочке подписанта отозван или его статус неизвестен.', 'A certificate in the signer\'s chain is revoked or its status is unknown.'],
  BAD_SIGNATURE: ['Подпись не соответствует документу.', 'The signature does not match the document.'],
  NO_VALID_CADES_C_TIMESTAMP: ['Нет действительного штампа времени CAdES-C.', 'There is no valid CAdES-C time-stamp.'],
  BAD_POLICY: ['Подпись не соответствует политике.', 'The signature does not meet the policy.'],
  UNSUPPORTED_ATTRIBUTE: ['Подпись содержит неподдерживаемый атрибут.', 'The signature has an unsupported attribute.'],
  FAILED_POLICY: ['Проверка политики подписи не пройдена.', 'The signature policy check failed.'],
  ECONTENTTYPE_NO_MATCH: ['Тип содержимого подписи не совпадает.', 'The signature\'s content type does not match.'],
  NO_VALID_ARCHIVE_TIMESTAMP: ['Нет действительного архивного штампа времени.', 'There is no valid archive time-stamp.'],
};

// A sentence for a code, a KelvraError or a verdict in Russian ('ru') or English (anything
// else), by default in the page's language; a verdict with several causes (`errors`) gets a
// sentence for each; a code that is not ours gets a generic sentence.
export function describeError(code, lang = globalThis.navigator?.language ?? 'en') {
  if (code && typeof code === 'object') {
    if (Array.isArray(code.errors) && code.errors.length) return code.errors.map((c) => describeError(String(c), lang)).join(' ');
    code = code.code ?? code.error;
  }
  const i = String(lang).toLowerCase().startsWith('ru') ? 0 : 1;
  const words = typeof code === 'string' && Object.hasOwn(WORDS, code) ? WORDS[code] : null;
  if (words) return words[i];
  const shown = typeof code === 'string' && /^[A-Z][A-Z0-9_]{0,63}$/.test(code) ? ` (${code})` : '';
  return i === 0 ? `Произошла непредвиденная ошибка${shown}.` : `An unexpected error occurred${shown}.`;
}

export const KNOWN_CODES = Object.freeze(Object.keys(WORDS));
