// Types of kelvra-client.js: the extension's side of the Kelvra host.

export const DEFAULT_HOST: string;
export const MAX_FROM_HOST: number;
export const MAX_TO_HOST: number;
export const DEFAULT_CHUNK_SIZE: number;

export const CLIENT_ERRORS: Readonly<{
  DISCONNECTED: 'ERR_DISCONNECTED';
  NATIVE_MESSAGING: 'ERR_NATIVE_MESSAGING';
  REQUEST_TOO_LARGE: 'ERR_REQUEST_TOO_LARGE';
  BAD_REPLY: 'ERR_BAD_REPLY';
  TIMEOUT: 'ERR_TIMEOUT';
  NO_RUNTIME: 'ERR_NO_RUNTIME';
  HOST_UNAVAILABLE?: 'ERR_HOST_UNAVAILABLE';
  HOST_VERSION?: 'ERR_HOST_VERSION';
}>;

/** A host reply with "success": false, or a failed exchange ("ERR_HOST_UNAVAILABLE", "ERR_HOST_VERSION", "ERR_TIMEOUT", ...). */
export class KelvraError extends Error {
  constructor(code: string, message?: string, reply?: unknown);
  readonly code: string;
  readonly detail: string;
  readonly reply?: HostReply;
}

export type Bytes = Uint8Array | ArrayBuffer | ArrayBufferView;

export interface Progress {
  phase: 'send' | 'receive';
  done: number;
  total: number | undefined;
}

export interface HostRequest {
  type: string;
  [member: string]: unknown;
}

export interface HostReply {
  success: boolean;
  data?: unknown;
  error?: string;
  message?: string;
  [member: string]: unknown;
}

export interface ConnectOptions {
  host?: string;
  transport?: 'port' | 'one-shot';
  chunkSize?: number;
  oneShotLimit?: number;
  onProgress?: (progress: Progress) => void;
  /** Milliseconds to wait for each host message; 0 waits forever. */
  timeout?: number;
  /** The oldest host version accepted; an older host rejects with "ERR_HOST_VERSION". */
  minHostVersion?: string;
  /** A stand-in for chrome.runtime / browser.runtime (tests). */
  runtime?: unknown;
  promises?: boolean;
}

export interface Container {
  name: string;
  cert?: Uint8Array;
}

export interface HostInfo {
  prov_version: number;
  pkzi_build: number;
  skzi_build: number;
  host_version: string;
}

export interface Signer {
  index: number;
  valid: boolean;
  cert?: Uint8Array;
  error?: string;
  message?: string;
  time?: string;
}

export interface Verdict {
  valid: boolean;
  error?: string;
  message?: string;
  /** Each cause of a chain's trust error that has several, in the host's order. */
  errors?: string[];
}

export class KelvraClient {
  constructor(options?: ConnectOptions);
  request(message: HostRequest, options?: { onProgress?: (progress: Progress) => void }): Promise<HostReply>;
  close(): void;
  ping(data?: string): Promise<string | null>;
  info(): Promise<HostInfo>;
  containers(): Promise<Container[]>;
  sign(container: string, pin: string, bytes: Bytes | string): Promise<Uint8Array>;
  attachedSign(container: string, pin: string, bytes: Bytes | string): Promise<Uint8Array>;
  addSign(container: string, pin: string, bytes: Bytes | string, signature: Bytes): Promise<Uint8Array>;
  addAttachedSign(container: string, pin: string, signedMessage: Bytes): Promise<Uint8Array>;
  simpleSign(container: string, pin: string, bytes: Bytes | string): Promise<{ sign: Uint8Array; hash: Uint8Array }>;
  signHash(container: string, pin: string, hash: Bytes): Promise<Uint8Array>;
  hash(bytes: Bytes | string): Promise<Uint8Array>;
  verifySign(bytes: Bytes | string, signature: Bytes): Promise<Signer[]>;
  verifyAttachedSign(signedMessage: Bytes): Promise<Signer[]>;
  verifyHash(hash: Bytes, signature: Bytes): Promise<Signer[]>;
  verifySimpleSign(certificate: Bytes, bytes: Bytes | string, signature: Bytes): Promise<Verdict>;
  verifyCertificate(certificate: Bytes): Promise<Verdict>;
}

export function connect(options?: ConnectOptions): KelvraClient;

export function bytesToBase64(bytes: Bytes | string): string;
export function base64ToBytes(text: string): Uint8Array;
export function bytesToHex(bytes: Bytes | string): string;
export function hexToBytes(hex: string): Uint8Array;
export function utf8Length(text: string): number;
export function messageSize(message: unknown): number;
export function splitText(text: string, size: number): string[];
