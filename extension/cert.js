// The fields of an X.509 certificate that a user recognises a key by: subject, issuer,
// validity and serial number. Just enough DER to walk the TBSCertificate; anything
// malformed throws.

const NAMES = {
  '2.5.4.3': 'CN', '2.5.4.4': 'SN', '2.5.4.5': 'serialNumber', '2.5.4.6': 'C', '2.5.4.7': 'L',
  '2.5.4.8': 'ST', '2.5.4.9': 'street', '2.5.4.10': 'O', '2.5.4.11': 'OU', '2.5.4.12': 'title',
  '2.5.4.42': 'G', '2.5.4.43': 'initials', '1.2.840.113549.1.9.1': 'E',
  '1.2.643.3.131.1.1': 'INN', '1.2.643.100.1': 'OGRN', '1.2.643.100.3': 'SNILS',
  '1.2.643.100.4': 'INNLE', '1.2.643.100.5': 'OGRNIP',
};

function readTlv(bytes, pos) {
  if (pos + 2 > bytes.length) throw new Error('truncated DER');
  const tag = bytes[pos];
  let length = bytes[pos + 1];
  let start = pos + 2;
  if (length & 0x80) {
    const n = length & 0x7f;
    if (n < 1 || n > 4 || start + n > bytes.length) throw new Error('bad DER length');
    length = 0;
    for (let i = 0; i < n; i++) length = length * 256 + bytes[start + i];
    start += n;
  }
  const end = start + length;
  if (end > bytes.length) throw new Error('truncated DER');
  return { tag, start, end };
}

function children(bytes, tlv) {
  const list = [];
  for (let pos = tlv.start; pos < tlv.end;) {
    const child = readTlv(bytes, pos);
    list.push(child);
    pos = child.end;
  }
  return list;
}

function oid(bytes, tlv) {
  const parts = [];
  let value = 0;
  for (let i = tlv.start; i < tlv.end; i++) {
    value = value * 128 + (bytes[i] & 0x7f);
    if (!(bytes[i] & 0x80)) {
      if (parts.length === 0) parts.push(value < 80 ? Math.floor(value / 40) : 2, value < 80 ? value % 40 : value - 80);
      else parts.push(value);
      value = 0;
    }
  }
  return parts.join('.');
}

function text(bytes, tlv) {
  const raw = bytes.subarray(tlv.start, tlv.end);
  if (tlv.tag === 0x1e) {  // BMPString: UTF-16 big-endian
    let s = '';
    for (let i = 0; i + 1 < raw.length; i += 2) s += String.fromCharCode((raw[i] << 8) | raw[i + 1]);
    return s;
  }
  if (tlv.tag === 0x0c) return new TextDecoder('utf-8', { fatal: true }).decode(raw);
  return String.fromCharCode(...raw);  // Printable, IA5, Numeric, Teletex (as Latin-1)
}

// [{ type, oid, value }] in the order of the certificate, and a one-line form "CN=..., O=...".
function name(bytes, tlv) {
  const attributes = [];
  for (const rdn of children(bytes, tlv)) {
    for (const pair of children(bytes, rdn)) {
      const [type, value] = children(bytes, pair);
      const id = oid(bytes, type);
      attributes.push({ type: NAMES[id] ?? id, oid: id, value: text(bytes, value) });
    }
  }
  const line = attributes.map((a) => `${a.type}=${a.value}`).join(', ');
  return { attributes, line };
}

function time(bytes, tlv) {
  const s = String.fromCharCode(...bytes.subarray(tlv.start, tlv.end));
  const m = tlv.tag === 0x17 ? /^(\d{2})(\d{2})(\d{2})(\d{2})(\d{2})(\d{2})Z$/.exec(s) : /^(\d{4})(\d{2})(\d{2})(\d{2})(\d{2})(\d{2})Z$/.exec(s);
  if (!m) throw new Error(`unsupported time ${s}`);
  let year = Number(m[1]);
  if (tlv.tag === 0x17) year += year < 50 ? 2000 : 1900;
  return new Date(Date.UTC(year, Number(m[2]) - 1, Number(m[3]), Number(m[4]), Number(m[5]), Number(m[6]))).toISOString();
}

function hex(bytes, tlv) {
  let out = '';
  for (let i = tlv.start; i < tlv.end; i++) out += bytes[i].toString(16).padStart(2, '0');
  return out.toUpperCase();
}

// { subject, issuer, subjectAttributes, issuerAttributes, notBefore, notAfter, serialNumber, keyAlgorithm }
export function parseCertificate(der) {
  const cert = readTlv(der, 0);
  const [tbs] = children(der, cert);
  const fields = children(der, tbs);
  let i = fields[0].tag === 0xa0 ? 1 : 0;  // explicit version
  const serial = fields[i++];
  i++;  // signature algorithm
  const issuer = name(der, fields[i++]);
  const [notBefore, notAfter] = children(der, fields[i++]);
  const subject = name(der, fields[i++]);
  const [keyAlgorithm] = children(der, fields[i]);
  return {
    subject: subject.line,
    issuer: issuer.line,
    subjectAttributes: subject.attributes,
    issuerAttributes: issuer.attributes,
    notBefore: time(der, notBefore),
    notAfter: time(der, notAfter),
    serialNumber: hex(der, serial),
    // The OID of the subject's public key (GOST R 34.10-2012: 1.2.643.7.1.1.1.1 or .2).
    keyAlgorithm: oid(der, children(der, keyAlgorithm)[0]),
  };
}

// How many signers a CMS SignedData message (DER) has: the SignerInfos, its last SET.
export function signerCount(der) {
  const info = readTlv(der, 0);
  const [type, explicit] = children(der, info);
  if (oid(der, type) !== '1.2.840.113549.1.7.2' || explicit?.tag !== 0xa0) throw new Error('not a CMS SignedData message (DER)');
  const fields = children(der, children(der, explicit)[0]);
  const last = fields[fields.length - 1];
  if (fields.length < 4 || last.tag !== 0x31) throw new Error('bad SignedData DER');
  return children(der, last).length;
}
