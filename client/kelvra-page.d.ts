// Types of kelvra-page.js: the page library for portals using the Kelvra extension.

export type Bytes = Uint8Array | ArrayBuffer | ArrayBufferView;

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

export interface Progress {
  phase: 'send' | 'receive';
  done: number;
  total: number | undefined;
}

export interface CallOptions {
  /** Milliseconds to wait for the answer ("ERR_TIMEOUT"); 0, the default, waits (the user may take long over a PIN). */
  timeout?: number;
  onProgress?: (progress: Progress) => void;
}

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
  /** Opaque, stable for this site; pass it to sign(). */
  id: string;
  subject: string;
  issuer: string;
  subjectAttributes: NameAttribute[];
  issuerAttributes: NameAttribute[];
  notBefore: Date;
  notAfter: Date;
  /** Upper-case hexadecimal. */
  serialNumber: string;
  der: Uint8Array;
}

export interface Signer {
  index: number;
  valid: boolean;
  error?: string;
  message?: string;
  time?: string;
  cert?: Uint8Array;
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
}

export class KelvraPage {
  readonly extensionVersion: string;
  status(options?: CallOptions): Promise<Status>;
  certificates(options?: CallOptions): Promise<Certificate[]>;
  sign(certId: string, bytes: Bytes, options?: SignOptions): Promise<Uint8Array>;
  hash(bytes: Bytes, options?: CallOptions): Promise<Uint8Array>;
  verifySign(bytes: Bytes, signature: Bytes, options?: CallOptions): Promise<Signer[]>;
  verifyAttachedSign(signedMessage: Bytes, options?: CallOptions): Promise<Signer[]>;
  verifyHash(hash: Bytes, signature: Bytes, options?: CallOptions): Promise<Signer[]>;
  verifySimpleSign(certificate: Bytes, bytes: Bytes, signature: Bytes, options?: CallOptions): Promise<Verdict>;
  verifyCertificate(certificate: Bytes, options?: CallOptions): Promise<Verdict>;
  close(): void;
}

export interface PageConnectOptions {
  /** Milliseconds to wait for the extension's answer (2000 by default). */
  timeout?: number;
  /** The window to talk from (this page's, by default). */
  window?: Window;
}

/** Rejects with "ERR_EXTENSION_UNAVAILABLE" when no extension answers. */
export function connect(options?: PageConnectOptions): Promise<KelvraPage>;

/** A sentence for a code, a KelvraError or a Verdict (one for each of its `errors`), in Russian ("ru") or English. */
export function describeError(code: string | { code: string } | Verdict | null | undefined, lang?: string): string;
