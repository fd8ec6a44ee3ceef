// A portal's use of the page library, and an extension's use of the client, type-checked.
import { connect, describeError, KelvraError, type AuthToken, type Certificate, type PackSignature, type Progress } from 'kelvra-client/page';
import { connect as connectHost, KelvraError as HostError } from 'kelvra-client';

export async function signFile(file: Uint8Array, lang: 'ru' | 'en'): Promise<Uint8Array | string> {
  try {
    const kelvra = await connect({ timeout: 2000 });
    const status = await kelvra.status();
    if (status.host === null) return describeError(status.code, lang);
    const certs: Certificate[] = await kelvra.certificates();
    const valid = certs.filter((c) => c.notAfter.getTime() > Date.now());
    const signature = await kelvra.sign(valid[0].id, file, {
      attached: false,
      onProgress: ({ phase, done, total }) => console.log(phase, done, total ?? '?'),
    });
    const [signer] = await kelvra.verifySign(file, signature);
    return signer.valid ? signature : describeError(signer.error, lang);
  } catch (e) {
    if (e instanceof KelvraError) return describeError(e, lang);
    throw e;
  }
}

// Every other call, with the results used as a portal does: a Blob, a fetch body, JSON.
export async function everyCall(file: Uint8Array, hash: ArrayBuffer, nonce: string, recipient: Uint8Array): Promise<string[]> {
  const kelvra = await connect();
  const [cert] = await kelvra.certificates();
  const shown: string[] = [];
  const onProgress = (p: Progress) => shown.push(`${p.phase} ${p.done}/${p.total ?? '?'}${p.index === undefined ? '' : ` #${p.index + 1} of ${p.count}`}`);
  const first = await kelvra.sign(cert.id, file, { onProgress });
  const both = await kelvra.sign(cert.id, file, { cosign: first });
  const attached = await kelvra.sign(cert.id, file, { attached: true });
  const attachedBoth = await kelvra.sign(cert.id, new Uint8Array(0), { attached: true, cosign: attached });
  const overHash = await kelvra.signHash(cert.id, hash);
  const pack: PackSignature[] = await kelvra.signAll(cert.id, [{ name: 'a.pdf', data: file }, { name: 'b.xml', data: new DataView(hash) }], { attached: false, onProgress });
  const token: AuthToken = await kelvra.authenticate(nonce);
  const sealed = await kelvra.encrypt(file, [recipient, cert.der], { algorithm: 'kuznyechik' });
  const opened = await kelvra.decrypt(cert.id, sealed);
  const digest = await kelvra.hash(opened);
  const blob = new Blob([both, attachedBoth, overHash, ...pack.map((p) => p.signature)], { type: 'application/pkcs7-signature' });
  await fetch('/signatures', { method: 'POST', body: both });
  await fetch('/login', { method: 'POST', body: JSON.stringify(token), headers: { 'content-type': 'application/json' } });
  shown.push(`${blob.size} ${token.algorithm} ${digest.length} ${describeError('ERR_INSECURE_CONTEXT')}`);
  const status = await kelvra.status();
  shown.push(`${status.extension} ${status.host ?? 'no host'}`);
  return shown;
}

export async function fromExtension(pin: string, bytes: Uint8Array): Promise<string> {
  const host = connectHost({ transport: 'port', timeout: 60000, minHostVersion: '1.0.2' });
  try {
    const [key] = await host.containers();
    const signature = await host.sign(key.name, pin, bytes);
    const info = await host.info();
    return `${info.host_version}: ${signature.length} bytes`;
  } catch (e) {
    return e instanceof HostError ? e.code : String(e);
  } finally {
    host.close();
  }
}
