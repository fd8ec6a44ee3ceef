// CMS EnvelopedData for GOST recipients: CryptEncryptMessage, CryptDecryptMessage and the
// key-context property that links a certificate to an opened container.
//
// The content goes straight between the caller's buffers and the cipher: encryption writes
// it into the caller's output and the message is put together around it; decryption reads
// it where the caller's input holds it. OpenSSL's CMS code handles the recipients.
#include <algorithm>
#include <cstring>

#include <openssl/err.h>

#include "capi20_internal.h"
#include "envelope_der.h"

using namespace softcsp::capi20;

namespace {

// Size of the decryption record without its optional flags.
constexpr DWORD kDecryptParaMinSize = offsetof(CRYPT_DECRYPT_MESSAGE_PARA, dwFlags);

// Content cipher by OID; GOST 28147-89 when none is named. Any other cipher OpenSSL knows by
// OID is taken too, so that every form the GOST engine writes can be made and read.
const EVP_CIPHER* contentCipher(const char* oid) {
    softcsp::gostEngine();
    if (oid == nullptr || *oid == 0 || std::strcmp(oid, csp::szOID_CP_GOST_28147) == 0)
        return EVP_get_cipherbyname("gost89");
    Own<ASN1_OBJECT> obj(OBJ_txt2obj(oid, 1));
    if (!obj) return nullptr;
    return EVP_get_cipherbyobj(obj.get());
}

// ---- A BIO that writes into a fixed region of the caller's buffer.
struct Sink {
    unsigned char* at = nullptr;
    size_t room = 0;
    size_t used = 0;
};

int sinkWrite(BIO* b, const char* data, int n) {
    auto* s = static_cast<Sink*>(BIO_get_data(b));
    if (n < 0 || s->used + static_cast<size_t>(n) > s->room) return -1;
    std::memcpy(s->at + s->used, data, static_cast<size_t>(n));
    s->used += static_cast<size_t>(n);
    return n;
}

long sinkCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int sinkCreate(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
}

Own<BIO> newSink(Sink* sink) {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "softcsp sink");
        BIO_meth_set_write(m, sinkWrite);
        BIO_meth_set_ctrl(m, sinkCtrl);
        BIO_meth_set_create(m, sinkCreate);
        return m;
    }();
    Own<BIO> bio(BIO_new(method));
    if (bio) BIO_set_data(bio.get(), sink);
    return bio;
}

Own<BIO> readOnly(const unsigned char* data, size_t len) {
    return Own<BIO>(BIO_new_mem_buf(len == 0 ? "" : static_cast<const void*>(data), static_cast<int>(len)));
}

// ---- Encryption

bool recipientStack(DWORD count, PCCERT_CONTEXT* certs, Own<STACK_OF(X509)>* out) {
    Own<STACK_OF(X509)> stack(sk_X509_new_null());
    if (!stack) return fail(softcsp::NTE_NO_MEMORY, false);
    for (DWORD i = 0; i < count; ++i) {
        Own<X509> x = contextX509(certs[i]);
        if (!x) return fail(csp::E_INVALIDARG, false);
        if (softcsp::publicKeyOid(X509_get0_pubkey(x.get())).empty()) return fail(csp::NTE_BAD_ALGID, false);
        if (!sk_X509_push(stack.get(), x.get())) return fail(softcsp::NTE_NO_MEMORY, false);
        x.release();
    }
    *out = std::move(stack);
    return true;
}

// An EnvelopedData for the recipients, content not yet given, as `openssl cms -encrypt`
// makes it: the GOST engine picks its key transport by the content cipher it is told.
Own<CMS_ContentInfo> newEnvelope(STACK_OF(X509) * recipients, const EVP_CIPHER* cipher, unsigned flags) {
    Own<CMS_ContentInfo> cms(CMS_encrypt(nullptr, nullptr, cipher, CMS_BINARY | CMS_PARTIAL | flags));
    if (!cms) return nullptr;
    for (int i = 0; i < sk_X509_num(recipients); ++i) {
        CMS_RecipientInfo* ri = CMS_add1_recipient_cert(cms.get(), sk_X509_value(recipients, i), CMS_KEY_PARAM);
        EVP_PKEY_CTX* pctx = ri != nullptr ? CMS_RecipientInfo_get0_pkey_ctx(ri) : nullptr;
        if (pctx == nullptr) return nullptr;
        const int set = EVP_PKEY_CTX_ctrl(pctx, -1, -1, EVP_PKEY_CTRL_CIPHER, EVP_CIPHER_get_nid(cipher), nullptr);
        if (set <= 0 && set != -2) return nullptr;
    }
    return cms;
}

// The message for an empty content: what the recipients and the algorithm add to any content.
bool overheadOf(STACK_OF(X509) * recipients, const EVP_CIPHER* cipher, size_t* out) {
    Own<BIO> empty = readOnly(nullptr, 0);
    Own<CMS_ContentInfo> cms = newEnvelope(recipients, cipher, 0);
    const int n =
        cms && CMS_final(cms.get(), empty.get(), nullptr, CMS_BINARY) ? i2d_CMS_ContentInfo(cms.get(), nullptr) : -1;
    ERR_clear_error();
    if (n <= 0) return fail(softcsp::NTE_BAD_KEY, false);
    *out = static_cast<size_t>(n);
    return true;
}

// Longer lengths of the content and of the four structures around it.
constexpr size_t kLengthGrowth = 24;

BOOL encrypt(const CRYPT_ENCRYPT_MESSAGE_PARA* para, DWORD count, PCCERT_CONTEXT* certs, const BYTE* content,
             DWORD contentLen, BYTE* out, DWORD* outLen) {
    if (para == nullptr || para->cbSize < sizeof(CRYPT_ENCRYPT_MESSAGE_PARA) || count == 0 || certs == nullptr ||
        outLen == nullptr || (content == nullptr && contentLen != 0))
        return fail(csp::E_INVALIDARG, 0);
    if (contentLen > 0x7FFFFFFF) return fail(csp::NTE_BAD_DATA, 0);
    const EVP_CIPHER* cipher = contentCipher(para->ContentEncryptionAlgorithm.pszObjId);
    if (cipher == nullptr) return fail(csp::CRYPT_E_UNKNOWN_ALGO, 0);
    Own<STACK_OF(X509)> recipients;
    if (!recipientStack(count, certs, &recipients)) return 0;

    if (out == nullptr || *outLen < contentLen) {
        size_t overhead = 0;
        if (!overheadOf(recipients.get(), cipher, &overhead)) return 0;
        const size_t bound = overhead + contentLen + kLengthGrowth;
        if (bound > 0xFFFFFFFFu) return fail(csp::NTE_BAD_DATA, 0);
        const bool asked = out == nullptr;
        *outLen = static_cast<DWORD>(bound);
        return asked ? 1 : fail(csp::ERROR_MORE_DATA, 0);
    }

    // The ciphertext goes to the end of the caller's buffer and moves to its place once the
    // parts around it are known.
    const size_t room = *outLen;
    Sink sink{out + (room - contentLen), contentLen, 0};
    Own<BIO> in = readOnly(content, contentLen);
    Own<BIO> sinkBio = newSink(&sink);
    Own<CMS_ContentInfo> cms = newEnvelope(recipients.get(), cipher, CMS_DETACHED);
    if (!in || !sinkBio || !cms || !CMS_final(cms.get(), in.get(), sinkBio.get(), CMS_BINARY) ||
        sink.used != contentLen) {
        ERR_clear_error();
        return fail(softcsp::NTE_BAD_KEY, 0);
    }
    unsigned char* der = nullptr;
    const int derLen = i2d_CMS_ContentInfo(cms.get(), &der);
    Own<unsigned char> derOwned(der);
    envelope::Layout layout;
    if (derLen <= 0 || !envelope::parse(der, static_cast<size_t>(derLen), &layout)) return fail(softcsp::NTE_FAIL, 0);
    Bytes suffix;
    const size_t length = contentLen;
    const Bytes prefix = envelope::rebuild(der, layout, &length, &suffix);
    const size_t total = prefix.size() + contentLen + suffix.size();
    if (total > room) {
        *outLen = static_cast<DWORD>(total);
        return fail(csp::ERROR_MORE_DATA, 0);
    }
    std::memmove(out + prefix.size(), sink.at, contentLen);
    std::memcpy(out, prefix.data(), prefix.size());
    if (!suffix.empty()) std::memcpy(out + prefix.size() + contentLen, suffix.data(), suffix.size());
    *outLen = static_cast<DWORD>(total);
    return 1;
}

// ---- Decryption

struct Recipient {
    Own<X509> cert;
    Own<EVP_PKEY> key;
    PCCERT_CONTEXT context = nullptr;  // a copy, handed to the caller or released
};

// The private key behind a context: the provider linked to it, else its personal-store link.
Own<EVP_PKEY> keyOfContext(PCCERT_CONTEXT c) {
    const KeyContext linked = keyContextOf(c);
    if (linked.prov != 0) return providerKey(linked.prov, linked.keySpec);
    if (keyLink(c).empty()) return nullptr;
    HCRYPTPROV prov = 0;
    DWORD keySpec = 0;
    if (!acquireLinkedKey(c, &prov, &keySpec)) return nullptr;
    Own<EVP_PKEY> key = providerKey(prov, keySpec);
    softcsp::releaseProvider(prov);
    return key;
}

// The stores' certificates that have a key, in store order.
std::vector<Recipient> candidates(const CRYPT_DECRYPT_MESSAGE_PARA* para) {
    std::vector<Recipient> out;
    for (DWORD i = 0; i < para->cCertStore; ++i)
        for (PCCERT_CONTEXT c : storeContextCopies(para->rghCertStore[i])) {
            Recipient r;
            r.key = keyOfContext(c);
            r.cert = contextX509(c);
            if (r.key && r.cert) {
                r.context = c;
                out.push_back(std::move(r));
            } else {
                releaseContext(c);
            }
        }
    return out;
}

// The message without its content, for OpenSSL to read the recipients from; the content
// stays where the caller has it.
Own<CMS_ContentInfo> parseHeader(const BYTE* der, const envelope::Layout& layout) {
    Bytes suffix;
    Bytes header = envelope::rebuild(der, layout, nullptr, &suffix);
    header.insert(header.end(), suffix.begin(), suffix.end());
    const unsigned char* p = header.data();
    Own<CMS_ContentInfo> cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(header.size())));
    ERR_clear_error();
    return cms;
}

// Debian's GOST engine drops the section size of CTR-ACPKM that the message's parameters
// set when the key is set after them, as OpenSSL's CMS code does on decryption, and falls
// back to its default: the parameters are applied again once the key is in.
bool restoreCipherParameters(BIO* chain, const BYTE* der, const envelope::Layout& layout) {
    BIO* cipherBio = BIO_find_type(chain, BIO_TYPE_CIPHER);
    EVP_CIPHER_CTX* ctx = nullptr;
    if (cipherBio == nullptr || BIO_get_cipher_ctx(cipherBio, &ctx) <= 0 || ctx == nullptr) return false;
    if (EVP_CIPHER_CTX_get_mode(ctx) != EVP_CIPH_CTR_MODE) return true;
    const unsigned char* p = der + layout.algAt;
    Own<X509_ALGOR> alg(d2i_X509_ALGOR(nullptr, &p, static_cast<long>(layout.algEnd - layout.algAt)));
    return alg && alg->parameter != nullptr && EVP_CIPHER_asn1_to_param(ctx, alg->parameter) > 0;
}

// Whether the message names the certificate among its recipients.
bool namedIn(CMS_ContentInfo* cms, X509* cert) {
    STACK_OF(CMS_RecipientInfo)* infos = CMS_get0_RecipientInfos(cms);
    for (int i = 0; i < sk_CMS_RecipientInfo_num(infos); ++i) {
        CMS_RecipientInfo* ri = sk_CMS_RecipientInfo_value(infos, i);
        if (CMS_RecipientInfo_type(ri) == CMS_RECIPINFO_TRANS && CMS_RecipientInfo_ktri_cert_cmp(ri, cert) == 0)
            return true;
        if (CMS_RecipientInfo_type(ri) == CMS_RECIPINFO_AGREE) {
            STACK_OF(CMS_RecipientEncryptedKey)* keys = CMS_RecipientInfo_kari_get0_reks(ri);
            for (int k = 0; k < sk_CMS_RecipientEncryptedKey_num(keys); ++k)
                if (CMS_RecipientEncryptedKey_cert_cmp(sk_CMS_RecipientEncryptedKey_value(keys, k), cert) == 0)
                    return true;
        }
    }
    return false;
}

// Reads the content through the chain into `out`; false when it is longer than `room` or
// the cipher or its integrity check fails.
bool readAll(BIO* chain, BYTE* out, size_t room, size_t* got) {
    for (;;) {
        unsigned char spare[64];
        const size_t left = room - *got;
        const int want = static_cast<int>(std::min<size_t>(left != 0 ? left : sizeof spare, 1 << 20));
        const int n = BIO_read(chain, left != 0 ? out + *got : spare, want);
        if (n == 0) break;
        if (n < 0 || left == 0) return false;
        *got += static_cast<size_t>(n);
    }
    return BIO_get_cipher_status(BIO_find_type(chain, BIO_TYPE_CIPHER)) > 0;
}

// Frees the part of the chain that CMS_dataInit put on top of `content`.
void freeUpTo(BIO* chain, BIO* content) {
    while (chain != nullptr && chain != content) {
        BIO* next = BIO_pop(chain);
        BIO_free(chain);
        chain = next;
    }
}

BOOL decryptDer(const CRYPT_DECRYPT_MESSAGE_PARA* para, const BYTE* der, const envelope::Layout& layout, BYTE* out,
                DWORD* outLen, PCCERT_CONTEXT* xchgCert) {
    // Plaintext is never longer than the ciphertext of these ciphers.
    if (out == nullptr) {
        *outLen = static_cast<DWORD>(layout.contentLen);
        return 1;
    }
    if (*outLen < layout.contentLen) {
        *outLen = static_cast<DWORD>(layout.contentLen);
        return fail(csp::ERROR_MORE_DATA, 0);
    }
    if (!layout.hasContent) return fail(csp::NTE_BAD_DATA, 0);
    Own<CMS_ContentInfo> cms = parseHeader(der, layout);
    if (!cms) return fail(csp::CRYPT_E_ASN1_BADTAG, 0);

    std::vector<Recipient> all = candidates(para);
    Recipient* chosen = nullptr;
    bool matched = false;
    for (Recipient& r : all) {
        if (!namedIn(cms.get(), r.cert.get())) continue;
        matched = true;
        if (CMS_decrypt_set1_pkey_and_peer(cms.get(), r.key.get(), r.cert.get(), nullptr)) {
            chosen = &r;
            break;
        }
    }
    DWORD error = 0;
    size_t got = 0;
    if (chosen == nullptr) {
        error = matched ? csp::NTE_BAD_DATA : csp::CRYPT_E_RECIPIENT_NOT_FOUND;
    } else {
        Own<BIO> content = readOnly(der + layout.contentAt, layout.contentLen);
        BIO* chain = content ? CMS_dataInit(cms.get(), content.get()) : nullptr;
        // The OMAC forms check their tag, which CMS_dataInit handed the cipher, at its end.
        const bool ok =
            chain != nullptr && restoreCipherParameters(chain, der, layout) && readAll(chain, out, *outLen, &got);
        freeUpTo(chain, content.get());
        if (!ok) error = csp::NTE_BAD_DATA;
    }
    ERR_clear_error();
    if (error != 0) {
        OPENSSL_cleanse(out, got);
        for (Recipient& r : all) releaseContext(r.context);
        return fail(error, 0);
    }
    for (Recipient& r : all)
        if (&r != chosen || xchgCert == nullptr) releaseContext(r.context);
    if (xchgCert != nullptr) *xchgCert = chosen->context;
    *outLen = static_cast<DWORD>(got);
    return 1;
}

BOOL decrypt(const CRYPT_DECRYPT_MESSAGE_PARA* para, const BYTE* der, DWORD derLen, BYTE* out, DWORD* outLen,
             PCCERT_CONTEXT* xchgCert) {
    if (para == nullptr || para->cbSize < kDecryptParaMinSize ||
        (para->cCertStore != 0 && para->rghCertStore == nullptr) || outLen == nullptr)
        return fail(csp::E_INVALIDARG, 0);
    if (der == nullptr || derLen == 0) return fail(csp::CRYPT_E_ASN1_EOD, 0);
    if (derLen > 0x7FFFFFFF) return fail(csp::NTE_BAD_DATA, 0);
    envelope::Layout layout;
    if (envelope::parse(der, derLen, &layout)) return decryptDer(para, der, layout, out, outLen, xchgCert);
    if (!envelope::looksEnveloped(der, derLen)) return fail(derError(der, derLen), 0);
    // BER (indefinite lengths, a content in pieces): read whole and written out as DER.
    const unsigned char* p = der;
    Own<CMS_ContentInfo> cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(derLen)));
    unsigned char* reencoded = nullptr;
    const int n = cms ? i2d_CMS_ContentInfo(cms.get(), &reencoded) : -1;
    Own<unsigned char> owned(reencoded);
    ERR_clear_error();
    if (n <= 0 || !envelope::parse(reencoded, static_cast<size_t>(n), &layout))
        return fail(csp::CRYPT_E_ASN1_BADTAG, 0);
    cms.reset();
    return decryptDer(para, reencoded, layout, out, outLen, xchgCert);
}

}  // namespace

extern "C" {

CryptEncryptMessage_t CryptEncryptMessage;
CryptDecryptMessage_t CryptDecryptMessage;
CertSetCertificateContextProperty_t CertSetCertificateContextProperty;

BOOL CryptEncryptMessage(CRYPT_ENCRYPT_MESSAGE_PARA* para, DWORD recipientCount, PCCERT_CONTEXT* recipients,
                         const BYTE* content, DWORD contentLen, BYTE* encrypted, DWORD* encryptedLen) {
    if (softcsp::faultHit("CryptEncryptMessage")) return 0;
    ERR_clear_error();
    return encrypt(para, recipientCount, recipients, content, contentLen, encrypted, encryptedLen);
}

BOOL CryptDecryptMessage(CRYPT_DECRYPT_MESSAGE_PARA* para, const BYTE* encrypted, DWORD encryptedLen, BYTE* decrypted,
                         DWORD* decryptedLen, PCCERT_CONTEXT* xchgCert) {
    softcsp::leaveFailed(xchgCert);
    if (softcsp::faultHit("CryptDecryptMessage")) return 0;
    ERR_clear_error();
    return decrypt(para, encrypted, encryptedLen, decrypted, decryptedLen, xchgCert);
}

BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT cert, DWORD propId, DWORD flags, const void* data) {
    if (softcsp::faultHit("CertSetCertificateContextProperty")) return 0;
    (void)flags;
    if (!contextValid(cert) || propId != csp::CERT_KEY_CONTEXT_PROP_ID) return fail(csp::E_INVALIDARG, 0);
    KeyContext key;
    if (data != nullptr) {
        const auto* given = static_cast<const CERT_KEY_CONTEXT*>(data);
        if (given->cbSize < sizeof(CERT_KEY_CONTEXT) || !softcsp::providerValid(given->hCryptProv))
            return fail(csp::E_INVALIDARG, 0);
        key = KeyContext{given->hCryptProv, given->dwKeySpec};
    }
    return setKeyContext(cert, key) ? 1 : fail(csp::E_INVALIDARG, 0);
}

}  // extern "C"
