// Hostile bytes as a signed message, a certificate and a name: every parameter the host reads
// and a signer check against the message's own first certificate.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "csp_interface.h"

extern "C" {
CryptMsgOpenToDecode_t CryptMsgOpenToDecode;
CryptMsgUpdate_t CryptMsgUpdate;
CryptMsgGetParam_t CryptMsgGetParam;
CryptMsgControl_t CryptMsgControl;
CryptMsgClose_t CryptMsgClose;
CertCreateCertificateContext_t CertCreateCertificateContext;
CertFreeCertificateContext_t CertFreeCertificateContext;
CertNameToStrA_t CertNameToStrA;
}

namespace {

// Two calls per read: the first, with a null buffer, only asks for the size, the second fills a
// buffer of that size. When the size query fails, out keeps what an earlier read left in it.
bool param(HCRYPTMSG msg, DWORD which, DWORD index, std::vector<unsigned char>* out) {
    DWORD len = 0;
    if (!CryptMsgGetParam(msg, which, index, nullptr, &len)) return false;
    out->assign(len, 0);
    return CryptMsgGetParam(msg, which, index, out->data(), &len) != 0;
}

}  // namespace

// No result is compared with an expected value, so a refusal of the input is a normal outcome and
// only a crash or a sanitizer report ends the run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const DWORD n = static_cast<DWORD>(size);
    for (DWORD flags : {0u, csp::CMSG_DETACHED_FLAG}) {
        HCRYPTMSG msg = CryptMsgOpenToDecode(csp::kEncoding, flags, 0, 0, nullptr, nullptr);
        if (CryptMsgUpdate(msg, data, n, 1)) {
            // A detached message takes its content in a second final update, after the signature
            // itself. The first half of the same input serves as that content: 101 bytes of input
            // give 50.
            if (flags) CryptMsgUpdate(msg, data, n / 2, 1);
            std::vector<unsigned char> buf;
            DWORD count = 0, len = sizeof count;
            PCCERT_CONTEXT first = nullptr;
            if (CryptMsgGetParam(msg, csp::CMSG_CERT_COUNT_PARAM, 0, &count, &len) && count > 0 &&
                param(msg, csp::CMSG_CERT_PARAM, 0, &buf))
                first = CertCreateCertificateContext(csp::kEncoding, buf.data(), static_cast<DWORD>(buf.size()));
            // The size argument is both input and output, so it is set again before count is
            // reused.
            len = sizeof count;
            if (CryptMsgGetParam(msg, csp::CMSG_SIGNER_COUNT_PARAM, 0, &count, &len)) {
                // The signer count comes from the input, so the cap of four bounds the work per
                // run.
                for (DWORD i = 0; i < count && i < 4; ++i) {
                    param(msg, csp::CMSG_SIGNER_CERT_ID_PARAM, i, &buf);
                    if (first != nullptr) {
                        // Signer i is checked against the first certificate, whichever one it
                        // names, so a mismatch is expected.
                        CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA vp{sizeof vp, 0, i, csp::CMSG_VERIFY_SIGNER_CERT,
                                                              const_cast<CERT_CONTEXT*>(first)};
                        CryptMsgControl(msg, 0, csp::CMSG_CTRL_VERIFY_SIGNATURE_EX, &vp);
                    }
                }
            }
            param(msg, csp::CMSG_CONTENT_PARAM, 0, &buf);
            param(msg, csp::CMSG_ENCODED_MESSAGE, 0, &buf);
            CertFreeCertificateContext(first);
        }
        CryptMsgClose(msg);
    }
    if (PCCERT_CONTEXT cert = CertCreateCertificateContext(csp::kEncoding, data, n)) {
        char text[512];
        CertNameToStrA(csp::kEncoding, &cert->pCertInfo->Subject, 3, text, sizeof text);
        CertFreeCertificateContext(cert);
    }
    CERT_NAME_BLOB name{n, const_cast<BYTE*>(data)};
    // Much smaller than the 512 bytes above, so shorter names already reach the size limit.
    char text[64];
    CertNameToStrA(csp::kEncoding, &name, 3 | 0x02000000, text, sizeof text);
    return 0;
}
