// Types of kelvra-page.js: the page library for portals using the Kelvra extension.

export type Bytes = Uint8Array | ArrayBuffer | ArrayBufferView;

/** What the library hands back: always a fresh buffer of its own, so `new Blob([sig])` and `fetch(url, { body: sig })` take it as it is. */
export type Result = Uint8Array<ArrayBuffer>;

/** The most documents one signAll() call takes. */
export const MAX_PACK: 100;
/** The shortest challenge nonce authenticate() takes (32 random bytes in Base64). */
export const MIN_NONCE_LENGTH: 44;

/** Codes of the page, the extension and the client; the host's own codes pass through as they are. */
export type PageErrorCode =
  | 'ERR_EXTENSION_UNAVAILABLE'
  | 'ERR_HOST_UNAVAILABLE'
  | 'ERR_HOST_VERSION'
  | 'ERR_ORIGIN_DENIED'
  | 'ERR_USER_CANCELLED'
  | 'ERR_TIMEOUT'
  | 'ERR_OPERATION_NOT_ALLOWED'
  | 'ERR_BAD_REQUEST'
  | 'ERR_KEY_NOT_FOUND'
  | 'ERR_INSECURE_CONTEXT'
  | 'ERR_PAGE_HIDDEN'
  | 'ERR_BUSY'
  | 'ERR_REQUEST_TOO_LARGE'
  | 'ERR_INTERNAL';

export const ERRORS: Readonly<{
  EXTENSION_UNAVAILABLE: 'ERR_EXTENSION_UNAVAILABLE';
  HOST_UNAVAILABLE: 'ERR_HOST_UNAVAILABLE';
  HOST_VERSION: 'ERR_HOST_VERSION';
  ORIGIN_DENIED: 'ERR_ORIGIN_DENIED';
  USER_CANCELLED: 'ERR_USER_CANCELLED';
  TIMEOUT: 'ERR_TIMEOUT';
  OPERATION_NOT_ALLOWED: 'ERR_OPERATION_NOT_ALLOWED';
  BAD_REQUEST: 'ERR_BAD_REQUEST';
  KEY_NOT_FOUND: 'ERR_KEY_NOT_FOUND';
  INSECURE_CONTEXT: 'ERR_INSECURE_CONTEXT';
  PAGE_HIDDEN: 'ERR_PAGE_HIDDEN';
  BUSY: 'ERR_BUSY';
  REQUEST_TOO_LARGE: 'ERR_REQUEST_TOO_LARGE';
  INTERNAL: 'ERR_INTERNAL';
}>;

/** Every code describeError has words for. */
export const KNOWN_CODES: readonly string[];

export class KelvraError extends Error {
  constructor(code: string, message?: string);
  /** A PageErrorCode, or the host's code ("ERR_INVALID_PIN", "IS_REVOKED", ...). */
  readonly code: PageErrorCode | (string & {});
  readonly detail: string;
}

/**
 * Where a call is, in bytes of the document (about: counted from its Base64 form):
 * - "send": `done` of `total` bytes of the document have reached the host;
 * - "sign": the host has it all and works on it (signs, encrypts or decrypts); `done` = `total`;
 * - "receive": `done` bytes of the result have come back, of `total` when the host said.
 * A pack (signAll) reports each document with its `index` (from 0) and the pack's `count`.
 */
export interface Progress {
  phase: 'send' | 'sign' | 'receive';
  done: number;
  total: number | undefined;
  index?: number;
  count?: number;
}

export interface CallOptions {
  /** Milliseconds to wait for the answer ("ERR_TIMEOUT"); 0, the default, waits (the user may take long over a PIN). */
  timeout?: number;
  onProgress?: (progress: Progress) => void;
}

export type Signature = Result & {
  /** Upper-case hexadecimal, 64 digits. */
  readonly digest: string;
};

export interface Status {
  extension: string;
  /** The host's version, or null when it cannot be reached (see `code`). */
  host: string | null;
  code?: string;
  csp?: { prov_version: number; pkzi_build: number; skzi_build: number };
}

export interface NameAttribute {
  /** "CN", "O", "INN", "SNILS", ... or the dotted OID. */
  type: string;
  oid: string;
  value: string;
}

export interface Certificate {
  /** Opaque, stable for this site; pass it to sign(), signHash(), signAll(), decrypt(). */
  id: string;
  subject: string;
  issuer: string;
  subjectAttributes: NameAttribute[];
  issuerAttributes: NameAttribute[];
  notBefore: Date;
  notAfter: Date;
  /** Upper-case hexadecimal. */
  serialNumber: string;
  der: Result;
}

export interface Signer {
  index: number;
  valid: boolean;
  error?: string;
  message?: string;
  time?: string;
  cert?: Result;
  subject?: string;
}

export interface Verdict {
  valid: boolean;
  error?: string;
  message?: string;
  /** Each cause of a chain's trust error that has several, in the host's order. */
  errors?: string[];
}

export interface SignOptions extends CallOptions {
  /** The signed message with the document inside, instead of a detached signature. */
  attached?: boolean;
  /**
   * An existing CMS signed message to add this signature to (a co-signature): the result holds
   * its signers and the new one. Detached: `bytes` is the document it signs. Attached: the
   * document is inside `cosign` and `bytes` is not sent (pass an empty array).
   */
  cosign?: Bytes;
}

export interface PackOptions extends CallOptions {
  /** Signed messages with each document inside, instead of detached signatures. */
  attached?: boolean;
}

export interface PackDocument {
  /** Shown to the user in the PIN window. */
  name: string;
  data: Bytes;
}

export interface PackSignature {
  name: string;
  signature: Result;
}

/** The login token: send it to the server as it is; the server checks it (kelvra-auth-verify). */
export interface AuthToken {
  format: 'kelvra-auth:1';
  /** Base64 DER; the server must verify it and its chain. */
  unverifiedCertificate: string;
  algorithm: 'GOST3410-2012-256' | 'GOST3410-2012-512';
  /** Base64 DER of a detached CMS signature over Streebog-256(origin) || Streebog-256(nonce). */
  signature: string;
  appVersion: string;
}

export interface EncryptOptions extends CallOptions {
  /** The content cipher; the host's default when left out. */
  algorithm?: 'gost28147' | 'kuznyechik';
}

export class KelvraPage {
  readonly extensionVersion: string;
  /** Opens no window and needs no consent. */
  status(options?: CallOptions): Promise<Status>;
  certificates(options?: CallOptions): Promise<Certificate[]>;
  /** The signature, with the document's GOST R 34.11-2012 hash that the PIN window showed. */
  sign(certId: string, bytes: Bytes, options?: SignOptions): Promise<Signature>;
  /** CAdES-BES over a GOST R 34.11-2012 hash of 32 or 64 bytes, else "ERR_BAD_REQUEST". */
  signHash(certId: string, hash: Bytes, options?: CallOptions): Promise<Result>;
  /** 1 to 100 documents under one PIN window; the signatures in the order given, or none. */
  signAll(certId: string, documents: PackDocument[], options?: PackOptions): Promise<PackSignature[]>;
  /** The nonce must be a string of at least 44 characters, else "ERR_BAD_REQUEST" with no window. */
  authenticate(challengeNonce: string, options?: CallOptions): Promise<AuthToken>;
  /** CMS EnvelopedData (DER) for the recipients' certificates (DER); asks for no PIN. */
  encrypt(bytes: Bytes, recipients: Bytes[], options?: EncryptOptions): Promise<Result>;
  /** The content of an EnvelopedData message, after the PIN window of the key. */
  decrypt(certId: string, message: Bytes, options?: CallOptions): Promise<Result>;
  hash(bytes: Bytes, options?: CallOptions): Promise<Result>;
  verifySign(bytes: Bytes, signature: Bytes, options?: CallOptions): Promise<Signer[]>;
  verifyAttachedSign(signedMessage: Bytes, options?: CallOptions): Promise<Signer[]>;
  verifyHash(hash: Bytes, signature: Bytes, options?: CallOptions): Promise<Signer[]>;
  verifySimpleSign(certificate: Bytes, bytes: Bytes, signature: Bytes, options?: CallOptions): Promise<Verdict>;
  verifyCertificate(certificate: Bytes, options?: CallOptions): Promise<Verdict>;
  close(): void;
}

export interface PageConnectOptions {
  /** Milliseconds to wait for the extension's answer (10000 by default). */
  timeout?: number;
  /** The window to talk from (this page's, by default). */
  window?: Window;
}

/** Rejects with "ERR_EXTENSION_UNAVAILABLE" when no extension answers, at once with "ERR_INSECURE_CONTEXT" on a page that is no secure context. */
export function connect(options?: PageConnectOptions): Promise<KelvraPage>;

/** A sentence for a code, a KelvraError or a Verdict (one for each of its `errors`), in Russian ("ru") or English; `lang` defaults to navigator.language; a code not ours gets a generic sentence. */
export function describeError(code: string | { code: string } | Verdict | null | undefined, lang?: string): string;
