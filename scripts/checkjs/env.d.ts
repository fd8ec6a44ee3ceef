// Newer than lib ES2022: the code detects it at run time and falls back without it.
interface Uint8ArrayConstructor {
  fromBase64?(text: string, options?: { alphabet?: 'base64' | 'base64url'; lastChunkHandling?: 'loose' | 'strict' | 'stop-before-partial' }): Uint8Array<ArrayBuffer>;
}
