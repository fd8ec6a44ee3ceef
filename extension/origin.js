// How the extension's windows show an origin: the registrable domain and the port in bold
// and never cut, a long origin shortened in the middle, and an IDN host in Unicode with its
// punycode beneath, so that a look-alike name cannot pass as another.
export const MAX_CHARS = 42;
// Second-level labels under which a country's registrable domains sit (site.com.ru, site.co.uk).
const SECOND_LEVEL = new Set(['ac', 'co', 'com', 'edu', 'gov', 'mil', 'net', 'org', 'msk', 'spb', 'pp']);

// RFC 3492 decoding of one label's part after "xn--"; throws on a malformed one.
function punycode(input) {
  const base = 36;
  const adapt = (delta, points, first) => {
    delta = first ? Math.floor(delta / 700) : delta >> 1;
    delta += Math.floor(delta / points);
    let k = 0;
    for (; delta > 455; k += base) delta = Math.floor(delta / 35);
    return k + Math.floor((36 * delta) / (delta + 38));
  };
  const digit = (c) => (c >= 48 && c <= 57 ? c - 22 : c >= 65 && c <= 90 ? c - 65 : c >= 97 && c <= 122 ? c - 97 : base);
  const out = [];
  const dash = input.lastIndexOf('-');
  for (let j = 0; j < Math.max(dash, 0); j++) out.push(input.charCodeAt(j));
  let n = 128;
  let i = 0;
  let bias = 72;
  for (let at = dash >= 0 ? dash + 1 : 0; at < input.length;) {
    const old = i;
    for (let w = 1, k = base; ; k += base) {
      if (at >= input.length) throw new Error('truncated punycode');
      const d = digit(input.charCodeAt(at++));
      if (d >= base) throw new Error('bad punycode');
      i += d * w;
      const t = k <= bias ? 1 : k >= bias + 26 ? 26 : k - bias;
      if (d < t) break;
      w *= base - t;
    }
    bias = adapt(i - old, out.length + 1, old === 0);
    n += Math.floor(i / (out.length + 1));
    i %= out.length + 1;
    if (n > 0x10ffff) throw new Error('bad punycode');
    out.splice(i++, 0, n);
  }
  return String.fromCodePoint(...out);
}

const label = (l) => {
  if (!/^xn--/i.test(l)) return l;
  try {
    return punycode(l.slice(4));
  } catch {
    return l;
  }
};

// { lead, domain, full, ascii }: lead (scheme and subdomains, maybe shortened with "…") and
// domain (registrable domain and port) make the line shown; ascii is the punycode form, or
// null when the host has none.
export function originParts(origin, max = MAX_CHARS) {
  const url = new URL(origin);
  const host = url.hostname;
  const port = url.port ? `:${url.port}` : '';
  const scheme = `${url.protocol}//`;
  const unicode = host.split('.').map(label).join('.');
  const labels = unicode.split('.');
  const literal = host.startsWith('[') || /^\d+(\.\d+){3}$/.test(host);
  const n = labels.length >= 3 && labels.at(-1).length === 2 && SECOND_LEVEL.has(labels.at(-2)) ? 3 : 2;
  const domain = literal ? unicode : labels.slice(-n).join('.');
  const before = scheme + unicode.slice(0, unicode.length - domain.length);
  const room = Math.max(max - domain.length - port.length, scheme.length + 6);
  let lead = before;
  if (before.length > room) {
    const keep = room - 1;
    const head = Math.ceil(keep * 0.6);
    lead = `${before.slice(0, head)}…${before.slice(before.length - (keep - head))}`;
  }
  return { lead, domain: domain + port, full: scheme + unicode + port, ascii: unicode === host ? null : scheme + host + port };
}

// Fills `el` with the origin as above; the whole origin is its title.
export function showOrigin(el, origin) {
  let parts;
  try {
    parts = originParts(origin);
  } catch {
    el.textContent = String(origin ?? '');
    return;
  }
  const bold = document.createElement('b');
  bold.textContent = parts.domain;
  el.replaceChildren(parts.lead, bold);
  el.title = parts.full;
  if (parts.ascii) {
    const ascii = document.createElement('small');
    ascii.className = 'punycode';
    ascii.textContent = parts.ascii;
    el.append(document.createElement('br'), ascii);
  }
}
