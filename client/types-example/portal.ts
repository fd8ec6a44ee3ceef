// A portal's use of the page library, and an extension's use of the client, type-checked.
import { connect, describeError, KelvraError, type Certificate } from 'kelvra-client/page';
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
