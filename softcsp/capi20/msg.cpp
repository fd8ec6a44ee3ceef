// Signed messages (CMS SignedData): encoding, decoding, co-signing and signer checks.
#include <algorithm>
#include <cstring>

#include <openssl/err.h>

#include "capi20_internal.h"

using namespace softcsp::capi20;

namespace {

constexpr DWORD CMSG_TYPE_PARAM = 1;
constexpr DWORD CMSG_INNER_CONTENT_TYPE_PARAM = 4;

// What one signer needs between opening the message and its final update. The signature can be
// made only then, as it depends on the whole content.
struct EncodeSigner {
    CMS_SignerInfo* si = nullptr;  // owned by the message
    Own<EVP_PKEY> key;
    const EVP_MD* md = nullptr;
    // Runs along with the updates. Signers may use different algorithms, so each has its own.
    Own<EVP_MD_CTX> digest;
};

// State behind one message handle, for both directions. When encoding, cms exists from the start
// and is signed by the final update; when decoding, it is null until the final update has been
// parsed.
struct Message {
    bool encoding = false;
    bool detached = false;
    Own<CMS_ContentInfo> cms;
    bool finished = false;  // encoding: the final update has been signed

    // Encoding
    std::vector<EncodeSigner> signers;
    // Must come from the OpenSSL allocator, because the message later takes the buffer over and
    // frees it.
    Own<unsigned char> content;  // attached content, handed to the message when final
    size_t contentLen = 0;
    size_t contentCap = 0;

    // Decoding
    Bytes pending;  // parts fed without the final flag
    // Kept apart from detachedContent because an empty detached content is valid and must differ
    // from one that was not supplied.
    bool haveContent = false;
    Bytes detachedContent;

    int encodedSize = -1;  // known size of the encoded message; -1 after every change
};

// Open messages. messageOf looks here before it casts a handle, and CryptMsgClose removes the
// entry before deleting.
Registry gMessages;

Message* messageOf(HCRYPTMSG h) { return h != nullptr && gMessages.contains(h) ? static_cast<Message*>(h) : nullptr; }

// Null for a missing identifier as well as for one that digestByOid does not know.
const EVP_MD* digestFor(const CRYPT_ALGORITHM_IDENTIFIER& alg) {
    return alg.pszObjId != nullptr ? softcsp::digestByOid(alg.pszObjId) : nullptr;
}

// The signer's certificate: from the context that handed out the CERT_INFO, else by issuer and
// serial among the given certificates and the personal store.
Own<X509> signerCertificate(const CERT_INFO* info, const std::vector<Own<X509>>& candidates) {
    if (info == nullptr) return nullptr;
    if (Own<X509> x = certificateForInfo(info)) return x;
    // The caller keeps its candidates, so a copy is returned.
    for (const Own<X509>& c : candidates)
        if (issuerSerialMatches(c.get(), info->Issuer, info->SerialNumber)) return Own<X509>(X509_dup(c.get()));
    for (const std::string& der : softcsp::storeCertificates("MY")) {
        Own<X509> c = parseCertificate(reinterpret_cast<const unsigned char*>(der.data()), der.size());
        if (c && issuerSerialMatches(c.get(), info->Issuer, info->SerialNumber)) return c;
    }
    return nullptr;
}

// The certificates in message order, each with a reference of its own, so the result stays usable
// even if the message changes. A message without certificates gives an empty vector.
std::vector<Own<X509>> messageCertificates(CMS_ContentInfo* cms) {
    std::vector<Own<X509>> out;
    Own<STACK_OF(X509)> certs(CMS_get1_certs(cms));
    for (int i = 0; certs && i < sk_X509_num(certs.get()); ++i) {
        X509* x = sk_X509_value(certs.get(), i);
        X509_up_ref(x);
        out.emplace_back(x);
    }
    return out;
}

// What a new signer needs: its certificate, key and digest; false with the last error set.
struct SignerParts {
    Own<X509> cert;
    Own<EVP_PKEY> key;
    const EVP_MD* md = nullptr;
};

// Collects these parts without touching any message, so callers can fail here and have nothing to
// undo.
bool signerParts(const CMSG_SIGNER_ENCODE_INFO* info, const std::vector<Own<X509>>& candidates, SignerParts* out) {
    // A structure larger than the known one is accepted, a smaller one is not, since its fields
    // would be read past its end.
    if (info == nullptr || info->cbSize < sizeof(CMSG_SIGNER_ENCODE_INFO) || info->pCertInfo == nullptr)
        return fail(csp::E_INVALIDARG, false);
    // Authenticated and unauthenticated attributes are not supported by this provider.
    if (info->cAuthAttr != 0 || info->cUnauthAttr != 0) return fail(csp::E_INVALIDARG, false);
    out->md = digestFor(info->HashAlgorithm);
    if (out->md == nullptr) return fail(csp::NTE_BAD_ALGID, false);
    out->cert = signerCertificate(info->pCertInfo, candidates);
    if (!out->cert) return fail(csp::CRYPT_E_NOT_FOUND, false);
    out->key = providerKey(info->hCryptProv, info->dwKeySpec);
    return static_cast<bool>(out->key);  // else the provider has said why
}

// Adds a signer without signed attributes: its signature is made over the content digest.
CMS_SignerInfo* addSigner(CMS_ContentInfo* cms, const SignerParts& parts) {
    // CMS_PARTIAL puts off the signing, so the new signer has no signature until setSignature is
    // called. CMS_NOCERTS keeps the certificate out of the message; it has to be added separately
    // if wanted.
    CMS_SignerInfo* si =
        CMS_add1_signer(cms, parts.cert.get(), parts.key.get(), parts.md, CMS_NOATTR | CMS_NOCERTS | CMS_PARTIAL);
    ERR_clear_error();
    if (si == nullptr) return fail(csp::NTE_BAD_KEYSET, static_cast<CMS_SignerInfo*>(nullptr));  // key does not fit
    return si;
}

// ASN1_STRING_set copies the bytes into the signer, so sig may go away afterwards.
bool setSignature(CMS_SignerInfo* si, const Bytes& sig) {
    return ASN1_STRING_set(CMS_SignerInfo_get0_signature(si), sig.data(), static_cast<int>(sig.size())) == 1;
}

// The encoded message straight into the caller's buffer: the size is asked first, so a
// large content is not held a second time.
BOOL encodedOut(Message& m, void* out, DWORD* len) {
    // A caller usually asks twice, first for the size and then for the data. The cached size
    // spares the second call one encoding pass.
    if (m.encodedSize < 0) {
        m.encodedSize = i2d_CMS_ContentInfo(m.cms.get(), nullptr);
        ERR_clear_error();
        if (m.encodedSize <= 0) {
            m.encodedSize = -1;
            return fail(csp::NTE_BAD_DATA, 0);
        }
    }
    const DWORD size = static_cast<DWORD>(m.encodedSize);
    // A null buffer is a size query and succeeds. A short one fails but still reports the need:
    // for a message of 1000 bytes and *len of 500, *len becomes 1000 with ERROR_MORE_DATA.
    if (out == nullptr || *len < size) {
        *len = size;
        return out == nullptr ? 1 : fail(csp::ERROR_MORE_DATA, 0);
    }
    unsigned char* p = static_cast<unsigned char*>(out);
    // OpenSSL writes without knowing the buffer's size, so the cached size must match the message.
    // That is why a change to cms has to be followed by changed().
    if (i2d_CMS_ContentInfo(m.cms.get(), &p) != m.encodedSize) return fail(csp::NTE_BAD_DATA, 0);
    *len = size;
    return 1;
}

// To be called after any change to cms; otherwise encodedOut would check the caller's buffer
// against an outdated size.
void changed(Message& m) { m.encodedSize = -1; }

// The signed content of a decoded message: the detached part, else the message's own.
bool decodedContent(Message& m, const unsigned char** data, size_t* len) {
    // False means there is no content, with data null and the length 0. For a detached message
    // that has not been given its content yet, the message's own is tried.
    if (m.detached && m.haveContent) {
        *data = m.detachedContent.data();
        *len = m.detachedContent.size();
        return true;
    }
    ASN1_OCTET_STRING** pos = CMS_get0_content(m.cms.get());
    if (pos != nullptr && *pos != nullptr) {
        *data = (*pos)->data;
        *len = static_cast<size_t>((*pos)->length);
        return true;
    }
    *data = nullptr;
    *len = 0;
    return false;
}

// Collects attached content until the final update.
bool appendContent(Message& m, const BYTE* data, size_t len) {
    if (len == 0) return true;
    if (m.contentLen + len > m.contentCap) {
        // Doubling keeps many small updates cheap. With 100 bytes held and a capacity of 100,
        // adding 10 gives max(110, 200) = 200, while adding 500 gives max(600, 200) = 600.
        size_t cap = std::max(m.contentLen + len, m.contentCap * 2);
        auto* grown = static_cast<unsigned char*>(OPENSSL_realloc(m.content.get(), cap));
        if (grown == nullptr) return fail(csp::NTE_BAD_DATA, false);
        // The reallocation has already dealt with the old block, so the owner must forget it
        // without freeing it. On failure above, the old block is still valid and still owned.
        m.content.release();
        m.content.reset(grown);
        m.contentCap = cap;
    }
    std::memcpy(m.content.get() + m.contentLen, data, len);
    m.contentLen += len;
    return true;
}

// Feeds the content to the signers' digests and, unless detached, keeps a copy. The final call
// signs, stores the content in the message and closes it to further updates.
BOOL encodeUpdate(Message& m, const BYTE* data, DWORD len, BOOL final) {
    if (m.finished) return fail(csp::E_INVALIDARG, 0);
    for (EncodeSigner& s : m.signers)
        if (len > 0 && !EVP_DigestUpdate(s.digest.get(), data, len)) return fail(csp::NTE_BAD_HASH, 0);
    if (!m.detached && !appendContent(m, data, len)) return 0;
    if (!final) return 1;
    // The digest was computed along the way, so the content need not be read again for signing.
    for (EncodeSigner& s : m.signers) {
        unsigned char buf[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        if (!EVP_DigestFinal_ex(s.digest.get(), buf, &n)) return fail(csp::NTE_BAD_HASH, 0);
        Bytes sig;
        if (!signDigest(s.key.get(), s.md, Bytes(buf, buf + n), &sig) || !setSignature(s.si, sig))
            return fail(csp::NTE_BAD_KEYSET, 0);
    }
    if (!m.detached) {
        ASN1_OCTET_STRING** pos = CMS_get0_content(m.cms.get());
        if (pos == nullptr) return fail(csp::NTE_BAD_DATA, 0);
        if (*pos == nullptr) *pos = ASN1_OCTET_STRING_new();
        if (*pos == nullptr) return fail(csp::NTE_BAD_DATA, 0);
        // The string takes over the buffer, hence the release. The flag cleared next marks a
        // string whose content is still to come, which is no longer so.
        ASN1_STRING_set0(*pos, m.content.release(), static_cast<int>(m.contentLen));
        (*pos)->flags &= ~ASN1_STRING_FLAG_CONT;
    }
    // Drops the private keys and digests, which have done their work, and with them the pointers
    // into cms, which adding a certificate may later replace.
    m.signers.clear();
    m.finished = true;
    changed(m);
    return 1;
}

// Works in two stages. Updates up to the first final one make up the message; for a detached
// message, those up to the next final one make up its content. Anything after that is refused.
BOOL decodeUpdate(Message& m, const BYTE* data, DWORD len, BOOL final) {
    if (!m.cms) {
        if (!final) {
            m.pending.insert(m.pending.end(), data, data + len);
            return 1;
        }
        const unsigned char* p = data;
        size_t n = len;
        // A message that arrives in one piece is parsed straight from the caller's buffer. Earlier
        // parts force the last one to be joined to them first.
        if (!m.pending.empty()) {
            m.pending.insert(m.pending.end(), data, data + len);
            p = m.pending.data();
            n = m.pending.size();
        }
        m.cms = parseSignedData(p, n);
        // The parts are dropped even if parsing failed. cms is then still null, so the next update
        // starts a new message, and the buffer is empty for the detached content.
        Bytes().swap(m.pending);
        changed(m);
        return m.cms ? 1 : 0;
    }
    if (m.detached && !m.haveContent) {
        m.pending.insert(m.pending.end(), data, data + len);
        if (!final) return 1;
        m.detachedContent.swap(m.pending);
        Bytes().swap(m.pending);
        // Set even when no bytes were supplied, so that an empty detached content counts as given.
        m.haveContent = true;
        return 1;
    }
    return fail(csp::E_INVALIDARG, 0);  // the message is complete
}

// CERT_ID of a signer, laid out in the caller's buffer with its blobs behind it.
BOOL signerCertId(CMS_SignerInfo* si, void* out, DWORD* len) {
    ASN1_OCTET_STRING* keyId = nullptr;
    X509_NAME* issuer = nullptr;
    ASN1_INTEGER* serial = nullptr;
    // A signer is named either by key identifier or by issuer and serial number. keyId is null in
    // the second case, and the tests below rely on that.
    if (CMS_SignerInfo_get0_signer_id(si, &keyId, &issuer, &serial) != 1) return fail(csp::CRYPT_E_ASN1_BADTAG, 0);
    Bytes first, second;
    if (keyId != nullptr) {
        first.assign(keyId->data, keyId->data + keyId->length);
    } else {
        first = nameDer(issuer);
        second = serialLittleEndian(serial);
    }
    // One allocation by the caller holds the structure and its variable parts, so the size has to
    // cover all three.
    const size_t size = sizeof(CERT_ID) + first.size() + second.size();
    if (out == nullptr || *len < size) {
        *len = static_cast<DWORD>(size);
        return out == nullptr ? 1 : fail(csp::ERROR_MORE_DATA, 0);
    }
    auto* id = static_cast<CERT_ID*>(out);
    std::memset(id, 0, sizeof(CERT_ID));
    // The blobs follow the structure without gaps: an issuer of 50 bytes starts at sizeof(CERT_ID)
    // and the serial number 50 bytes later. The pointers lead into this buffer, so a copy of it
    // elsewhere would still point here.
    BYTE* p = static_cast<BYTE*>(out) + sizeof(CERT_ID);
    if (!first.empty()) std::memcpy(p, first.data(), first.size());
    if (!second.empty()) std::memcpy(p + first.size(), second.data(), second.size());
    if (keyId != nullptr) {
        id->dwIdChoice = csp::CERT_ID_KEY_IDENTIFIER;
        id->KeyId = CRYPT_HASH_BLOB{static_cast<DWORD>(first.size()), p};
    } else {
        id->dwIdChoice = csp::CERT_ID_ISSUER_SERIAL_NUMBER;
        id->IssuerSerialNumber.Issuer = CERT_NAME_BLOB{static_cast<DWORD>(first.size()), p};
        id->IssuerSerialNumber.SerialNumber = CRYPT_INTEGER_BLOB{static_cast<DWORD>(second.size()), p + first.size()};
    }
    *len = static_cast<DWORD>(size);
    return 1;
}

BOOL dwordOut(size_t v, void* out, DWORD* len) {
    const DWORD d = static_cast<DWORD>(v);
    return copyOut(&d, sizeof d, out, len) ? 1 : 0;
}

// Co-signs a decoded message. A detached message must have received its content first, because the
// new signature is made over it; an attached message without content is signed as empty.
BOOL addSignerControl(Message& m, const void* para) {
    if (m.encoding || !m.cms) return fail(csp::E_INVALIDARG, 0);
    const unsigned char* content = nullptr;
    size_t contentLen = 0;
    if (!decodedContent(m, &content, &contentLen) && m.detached) return fail(csp::E_INVALIDARG, 0);
    SignerParts parts;
    // The message's own certificates are candidates, so the new signer's certificate can be found
    // there before the personal store is searched.
    if (!signerParts(static_cast<const CMSG_SIGNER_ENCODE_INFO*>(para), messageCertificates(m.cms.get()), &parts))
        return 0;
    // Sign first, so that a failure leaves the message as it was.
    Bytes digest, sig;
    if (!digestOf(parts.md, content, contentLen, &digest) || !signDigest(parts.key.get(), parts.md, digest, &sig))
        return fail(csp::NTE_BAD_KEYSET, 0);
    CMS_SignerInfo* si = addSigner(m.cms.get(), parts);
    if (si == nullptr) return 0;
    if (!setSignature(si, sig)) return fail(csp::NTE_BAD_DATA, 0);
    changed(m);
    return 1;
}

// Checks the signer at the given index against the certificate the caller supplies. Whether that
// certificate is trusted is not decided here; that is the job of the chain functions.
BOOL verifyControl(Message& m, const void* para) {
    auto* p = static_cast<const CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA*>(para);
    if (!m.cms || p == nullptr || p->cbSize < sizeof(CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA))
        return fail(csp::E_INVALIDARG, 0);
    if (p->dwSignerType != csp::CMSG_VERIFY_SIGNER_CERT) return fail(csp::E_INVALIDARG, 0);
    auto* cert = static_cast<PCCERT_CONTEXT>(p->pvSigner);
    Own<X509> x = contextX509(cert);
    if (!x) return fail(csp::E_INVALIDARG, 0);
    STACK_OF(CMS_SignerInfo)* sis = CMS_get0_SignerInfos(m.cms.get());
    // The index is compared as unsigned before it is cast to int, so a huge value cannot turn into
    // a negative index.
    if (sis == nullptr || p->dwSignerIndex >= static_cast<DWORD>(sk_CMS_SignerInfo_num(sis)))
        return fail(csp::CRYPT_E_SIGNER_NOT_FOUND, 0);
    CMS_SignerInfo* si = sk_CMS_SignerInfo_value(sis, static_cast<int>(p->dwSignerIndex));
    const unsigned char* content = nullptr;
    size_t contentLen = 0;
    // Without content the length stays 0 and the digest below is that of empty input.
    decodedContent(m, &content, &contentLen);
    Bytes digest;
    // An unknown digest algorithm arrives here as null, which digestOf refuses.
    if (!digestOf(signerDigest(si), content, contentLen, &digest)) return fail(csp::NTE_BAD_ALGID, 0);
    DWORD rc = verifySigner(si, x.get(), digest.data(), digest.size());
    return rc == 0 ? 1 : fail(rc, 0);
}

}  // namespace

extern "C" {

CryptMsgOpenToEncode_t CryptMsgOpenToEncode;
CryptMsgOpenToDecode_t CryptMsgOpenToDecode;
CryptMsgUpdate_t CryptMsgUpdate;
CryptMsgGetParam_t CryptMsgGetParam;
CryptMsgControl_t CryptMsgControl;
CryptMsgClose_t CryptMsgClose;

// Prepares a message with its certificates, revocation lists and signers. Nothing is signed yet:
// the content comes through CryptMsgUpdate, and its final call makes the signatures.
HCRYPTMSG CryptMsgOpenToEncode(DWORD encoding, DWORD flags, DWORD msgType, const void* encodeInfo,
                               char* innerContentOid, void* streamInfo) {
    if (softcsp::faultHit("CryptMsgOpenToEncode")) return nullptr;
    const HCRYPTMSG none = nullptr;
    if ((encoding & csp::PKCS_7_ASN_ENCODING) == 0 || streamInfo != nullptr) return fail(csp::E_INVALIDARG, none);
    if ((flags & ~csp::CMSG_DETACHED_FLAG) != 0) return fail(csp::NTE_BAD_FLAGS, none);
    if (msgType != csp::CMSG_SIGNED) return fail(csp::E_INVALIDARG, none);
    auto* info = static_cast<const CMSG_SIGNED_ENCODE_INFO*>(encodeInfo);
    // A count without its array is refused here, so the loops below can index the arrays freely.
    if (info == nullptr || info->cbSize < sizeof(CMSG_SIGNED_ENCODE_INFO) || (info->cSigners && !info->rgSigners) ||
        (info->cCertEncoded && !info->rgCertEncoded) || (info->cCrlEncoded && !info->rgCrlEncoded))
        return fail(csp::E_INVALIDARG, none);
    softcsp::gostEngine();
    ERR_clear_error();

    // Owned by the unique_ptr until the end, so an early return frees the message with everything
    // added so far.
    auto m = std::make_unique<Message>();
    m->encoding = true;
    m->detached = (flags & csp::CMSG_DETACHED_FLAG) != 0;
    // No signer and no data are passed: CMS_PARTIAL leaves the structure open for the steps below.
    // CMS_DETACHED keeps the content out of it.
    m->cms.reset(
        CMS_sign(nullptr, nullptr, nullptr, nullptr, CMS_PARTIAL | CMS_BINARY | (m->detached ? CMS_DETACHED : 0)));
    if (!m->cms) return fail(csp::NTE_BAD_DATA, none);
    if (innerContentOid != nullptr) {
        // The 1 accepts dotted numbers only, not names. CMS_set1_eContentType makes its own copy,
        // so type can be freed here.
        Own<ASN1_OBJECT> type(OBJ_txt2obj(innerContentOid, 1));
        if (!type || !CMS_set1_eContentType(m->cms.get(), type.get())) return fail(csp::E_INVALIDARG, none);
    }

    // Kept until the signers are set up, since signerParts looks for their certificates among
    // these. The certificates therefore have to be read first.
    std::vector<Own<X509>> certs;
    for (DWORD i = 0; i < info->cCertEncoded; ++i) {
        const CERT_BLOB& b = info->rgCertEncoded[i];
        Own<X509> x = parseCertificate(b.pbData, b.cbData);
        if (!x) return fail(derError(b.pbData, b.cbData), none);
        // A certificate listed twice is stored once and is no error.
        if (!addCertificateOnce(m->cms.get(), x.get())) return fail(csp::NTE_BAD_DATA, none);
        certs.push_back(std::move(x));
    }
    for (DWORD i = 0; i < info->cCrlEncoded; ++i) {
        const CRYPT_DATA_BLOB& b = info->rgCrlEncoded[i];
        const unsigned char* p = b.pbData;
        Own<X509_CRL> crl(p != nullptr ? d2i_X509_CRL(nullptr, &p, static_cast<long>(b.cbData)) : nullptr);
        if (!crl) return fail(derError(b.pbData, b.cbData), none);
        if (!CMS_add1_crl(m->cms.get(), crl.get())) return fail(csp::NTE_BAD_DATA, none);
    }
    for (DWORD i = 0; i < info->cSigners; ++i) {
        SignerParts parts;
        if (!signerParts(&info->rgSigners[i], certs, &parts)) return none;
        EncodeSigner s;
        s.si = addSigner(m->cms.get(), parts);
        if (s.si == nullptr) return none;
        s.key = std::move(parts.key);
        s.md = parts.md;
        s.digest.reset(EVP_MD_CTX_new());
        // The digest starts here, so it is ready for the first update.
        if (!s.digest || !EVP_DigestInit_ex(s.digest.get(), s.md, nullptr)) return fail(csp::NTE_BAD_ALGID, none);
        m->signers.push_back(std::move(s));
    }
    Message* raw = m.release();
    gMessages.add(raw);
    return raw;
}

// Creates an empty message and parses nothing, so bad input shows up only at the final
// CryptMsgUpdate. Type 0 leaves the type open, but parseSignedData still accepts nothing other
// than signed data.
HCRYPTMSG CryptMsgOpenToDecode(DWORD encoding, DWORD flags, DWORD msgType, HCRYPTPROV prov, CERT_INFO* recipient,
                               void* streamInfo) {
    if (softcsp::faultHit("CryptMsgOpenToDecode")) return nullptr;
    (void)prov;
    (void)recipient;
    const HCRYPTMSG none = nullptr;
    if ((encoding & csp::PKCS_7_ASN_ENCODING) == 0 || streamInfo != nullptr) return fail(csp::E_INVALIDARG, none);
    if ((flags & ~csp::CMSG_DETACHED_FLAG) != 0) return fail(csp::NTE_BAD_FLAGS, none);
    if (msgType != 0 && msgType != csp::CMSG_SIGNED) return fail(csp::E_INVALIDARG, none);
    auto* m = new Message;
    m->detached = (flags & csp::CMSG_DETACHED_FLAG) != 0;
    gMessages.add(m);
    return m;
}

// Null data is allowed with length 0, so a caller can end the message with a final call that
// brings no bytes.
BOOL CryptMsgUpdate(HCRYPTMSG msg, const BYTE* data, DWORD len, BOOL final) {
    if (softcsp::faultHit("CryptMsgUpdate")) return 0;
    Message* m = messageOf(msg);
    if (m == nullptr || (data == nullptr && len != 0)) return fail(csp::E_INVALIDARG, 0);
    return m->encoding ? encodeUpdate(*m, data, len, final) : decodeUpdate(*m, data, len, final);
}

BOOL CryptMsgGetParam(HCRYPTMSG msg, DWORD param, DWORD index, void* data, DWORD* len) {
    if (softcsp::faultHit("CryptMsgGetParam")) return 0;
    Message* m = messageOf(msg);
    if (m == nullptr || len == nullptr) return fail(csp::E_INVALIDARG, 0);
    // An encoded message has nothing to give before its final update.
    if (!m->cms || (m->encoding && !m->finished)) return fail(csp::E_INVALIDARG, 0);
    CMS_ContentInfo* cms = m->cms.get();
    switch (param) {
        case CMSG_TYPE_PARAM: return dwordOut(csp::CMSG_SIGNED, data, len);
        // The meaning depends on the direction: a decoded message gives its content, an encoded
        // one gives the whole signed message through the next case.
        case csp::CMSG_CONTENT_PARAM:
            if (!m->encoding) {
                const unsigned char* content = nullptr;
                size_t n = 0;
                decodedContent(*m, &content, &n);
                return copyOut(content, n, data, len) ? 1 : 0;
            }
            [[fallthrough]];
        case csp::CMSG_ENCODED_MESSAGE: return encodedOut(*m, data, len);
        case CMSG_INNER_CONTENT_TYPE_PARAM: {
            char oid[128];
            int n = OBJ_obj2txt(oid, sizeof oid, CMS_get0_eContentType(cms), 1);
            // OBJ_obj2txt returns the full length even if it had to cut the text, so 128 or more
            // means that it did not fit. The copy includes the terminating zero:
            // 1.2.840.113549.1.7.1 has 20 characters and takes 21 bytes.
            if (n <= 0 || n >= static_cast<int>(sizeof oid)) return fail(csp::NTE_BAD_DATA, 0);
            return copyOut(oid, static_cast<size_t>(n) + 1, data, len) ? 1 : 0;
        }
        case csp::CMSG_SIGNER_COUNT_PARAM: {
            STACK_OF(CMS_SignerInfo)* sis = CMS_get0_SignerInfos(cms);
            return dwordOut(sis ? static_cast<size_t>(sk_CMS_SignerInfo_num(sis)) : 0, data, len);
        }
        case csp::CMSG_CERT_COUNT_PARAM: return dwordOut(messageCertificates(cms).size(), data, len);
        case csp::CMSG_CERT_PARAM: {
            std::vector<Own<X509>> certs = messageCertificates(cms);
            // The index follows the order of messageCertificates, which also supplies the count,
            // so valid values run from 0 to count - 1.
            if (index >= certs.size()) return fail(csp::CRYPT_E_NOT_FOUND, 0);
            unsigned char* der = nullptr;
            int n = i2d_X509(certs[index].get(), &der);
            // i2d_X509 allocated the buffer; this owner frees it after the copy has been made.
            Own<unsigned char> owner(der);
            if (n <= 0) return fail(csp::NTE_BAD_DATA, 0);
            return copyOut(der, static_cast<size_t>(n), data, len) ? 1 : 0;
        }
        case csp::CMSG_SIGNER_CERT_ID_PARAM: {
            STACK_OF(CMS_SignerInfo)* sis = CMS_get0_SignerInfos(cms);
            if (sis == nullptr || index >= static_cast<DWORD>(sk_CMS_SignerInfo_num(sis)))
                return fail(csp::CRYPT_E_SIGNER_NOT_FOUND, 0);
            return signerCertId(sk_CMS_SignerInfo_value(sis, static_cast<int>(index)), data, len);
        }
        default: return fail(csp::E_INVALIDARG, 0);
    }
}

// Changes or checks a message that is already complete. Which controls apply depends on the
// direction: co-signing and verification need a decoded message.
BOOL CryptMsgControl(HCRYPTMSG msg, DWORD flags, DWORD ctrlType, const void* para) {
    if (softcsp::faultHit("CryptMsgControl")) return 0;
    (void)flags;
    Message* m = messageOf(msg);
    if (m == nullptr || para == nullptr) return fail(csp::E_INVALIDARG, 0);
    ERR_clear_error();
    switch (ctrlType) {
        case csp::CMSG_CTRL_ADD_SIGNER: return addSignerControl(*m, para);
        case csp::CMSG_CTRL_ADD_CERT: {
            // While a message is still being encoded, its signers hold pointers into cms, and
            // appendCertificate may replace that object. So certificates are taken only after the
            // final update.
            if (!m->cms || (m->encoding && !m->finished)) return fail(csp::E_INVALIDARG, 0);
            auto* blob = static_cast<const CERT_BLOB*>(para);
            Own<X509> x = parseCertificate(blob->pbData, blob->cbData);
            if (!x) return fail(derError(blob->pbData, blob->cbData), 0);
            if (!appendCertificate(&m->cms, x.get())) return 0;
            changed(*m);
            return 1;
        }
        case csp::CMSG_CTRL_VERIFY_SIGNATURE_EX:
            if (m->encoding) return fail(csp::E_INVALIDARG, 0);
            return verifyControl(*m, para);
        default: return fail(csp::E_INVALIDARG, 0);
    }
}

// Closing null succeeds. A handle that is unknown or already closed fails with E_INVALIDARG,
// because it is no longer registered.
BOOL CryptMsgClose(HCRYPTMSG msg) {
    softcsp::refusePoison(msg, "CryptMsgClose");
    if (softcsp::faultHit("CryptMsgClose")) return 0;
    if (msg == nullptr) return 1;
    if (!gMessages.remove(msg)) return fail(csp::E_INVALIDARG, 0);
    // The owning members free the CMS structure, remaining keys and digests, and content not yet
    // handed over, so a message can be closed at any stage.
    delete static_cast<Message*>(msg);
    return 1;
}

}  // extern "C"
