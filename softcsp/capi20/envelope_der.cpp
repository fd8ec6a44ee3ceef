#include "envelope_der.h"

#include <cstring>

namespace softcsp::capi20::envelope {

namespace {

// 1.2.840.113549.1.7.3
const unsigned char kEnvelopedOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x03};

struct Tlv {
    unsigned char tag = 0;
    size_t at = 0, content = 0, end = 0;
};

// One element with a one-byte tag and a definite length inside [at, limit).
bool read(const unsigned char* d, size_t at, size_t limit, Tlv* t) {
    if (at + 2 > limit) return false;
    t->tag = d[at];
    t->at = at;
    size_t p = at + 1;
    size_t len = d[p++];
    if (len & 0x80) {
        const size_t n = len & 0x7F;
        if (n == 0 || n > 4 || p + n > limit) return false;
        len = 0;
        for (size_t i = 0; i < n; ++i) len = (len << 8) | d[p++];
    }
    if (len > limit - p) return false;
    t->content = p;
    t->end = p + len;
    return true;
}

void header(Bytes& out, unsigned char tag, size_t len) {
    out.push_back(tag);
    if (len < 0x80) {
        out.push_back(static_cast<unsigned char>(len));
        return;
    }
    unsigned char bytes[8];
    size_t n = 0;
    for (size_t v = len; v != 0; v >>= 8) bytes[n++] = static_cast<unsigned char>(v & 0xFF);
    out.push_back(static_cast<unsigned char>(0x80 | n));
    while (n > 0) out.push_back(bytes[--n]);
}

size_t headerLen(size_t len) {
    size_t n = 2;
    if (len >= 0x80)
        for (size_t v = len; v != 0; v >>= 8) ++n;
    return n;
}

void append(Bytes& out, const unsigned char* d, size_t from, size_t to) { out.insert(out.end(), d + from, d + to); }

}  // namespace

bool looksEnveloped(const unsigned char* der, size_t len) {
    if (len < 2 || der[0] != 0x30) return false;
    size_t p = 1;
    if (der[p] == 0x80) {
        ++p;
    } else if (der[p] & 0x80) {
        p += 1 + (der[p] & 0x7F);
    } else {
        ++p;
    }
    return p + sizeof kEnvelopedOid <= len && std::memcmp(der + p, kEnvelopedOid, sizeof kEnvelopedOid) == 0;
}

bool parse(const unsigned char* d, size_t len, Layout* out) {
    Tlv ci, oid, explicitEd, ed;
    if (!read(d, 0, len, &ci) || ci.tag != 0x30 || ci.end != len) return false;
    if (!read(d, ci.content, ci.end, &oid) || oid.end - oid.at != sizeof kEnvelopedOid ||
        std::memcmp(d + oid.at, kEnvelopedOid, sizeof kEnvelopedOid) != 0)
        return false;
    if (!read(d, oid.end, ci.end, &explicitEd) || explicitEd.tag != 0xA0 || explicitEd.end != ci.end) return false;
    if (!read(d, explicitEd.content, explicitEd.end, &ed) || ed.tag != 0x30 || ed.end != explicitEd.end) return false;
    // version, [0] originatorInfo, recipientInfos SET, then the EncryptedContentInfo.
    Tlv child, eci;
    bool sawRecipients = false, found = false;
    for (size_t at = ed.content; at < ed.end && !found; at = child.end) {
        if (!read(d, at, ed.end, &child)) return false;
        if (child.tag == 0x31)
            sawRecipients = true;
        else if (child.tag == 0x30 && sawRecipients) {
            eci = child;
            found = true;
        }
    }
    if (!found) return false;
    Tlv type, alg;
    if (!read(d, eci.content, eci.end, &type) || type.tag != 0x06) return false;
    if (!read(d, type.end, eci.end, &alg) || alg.tag != 0x30) return false;
    Layout l;
    l.oidAt = oid.at;
    l.oidEnd = oid.end;
    l.edContent = ed.content;
    l.edEnd = ed.end;
    l.eciAt = eci.at;
    l.eciContent = eci.content;
    l.eciEnd = eci.end;
    l.algAt = alg.at;
    l.algEnd = alg.end;
    if (alg.end < eci.end) {
        Tlv content;
        // A constructed [0] (0xA0) is BER, read the slow way by the caller.
        if (!read(d, alg.end, eci.end, &content) || content.tag != 0x80 || content.end != eci.end) return false;
        l.hasContent = true;
        l.contentAt = content.content;
        l.contentLen = content.end - content.content;
    }
    *out = l;
    return true;
}

Bytes rebuild(const unsigned char* d, const Layout& l, const size_t* contentLen, Bytes* suffix) {
    const size_t kept = l.algEnd - l.eciContent;
    const size_t eciLen = kept + (contentLen ? headerLen(*contentLen) + *contentLen : 0);
    const size_t before = l.eciAt - l.edContent, after = l.edEnd - l.eciEnd;
    const size_t edLen = before + headerLen(eciLen) + eciLen + after;
    const size_t explicitLen = headerLen(edLen) + edLen;
    const size_t ciLen = (l.oidEnd - l.oidAt) + headerLen(explicitLen) + explicitLen;
    Bytes out;
    out.reserve(64 + (l.algEnd - l.oidAt));
    header(out, 0x30, ciLen);
    append(out, d, l.oidAt, l.oidEnd);
    header(out, 0xA0, explicitLen);
    header(out, 0x30, edLen);
    append(out, d, l.edContent, l.eciAt);
    header(out, 0x30, eciLen);
    append(out, d, l.eciContent, l.algEnd);
    if (contentLen) header(out, 0x80, *contentLen);
    suffix->assign(d + l.eciEnd, d + l.edEnd);
    return out;
}

}  // namespace softcsp::capi20::envelope
