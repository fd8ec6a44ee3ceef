// Hostile bytes through the soft CSP's own DER readers: the splice that appends a certificate a
// message already holds, a decoded message given its own certificate again, the public-key
// record built from and turned back into a SubjectPublicKeyInfo, and CAdES verification of
// the bytes as a signature over a hash. Invariants of our own code end the run with a trap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "capi20_internal.h"
#include "csp_interface.h"

extern "C" {
CryptMsgOpenToDecode_t CryptMsgOpenToDecode;
CryptMsgUpdate_t CryptMsgUpdate;
CryptMsgGetParam_t CryptMsgGetParam;
CryptMsgControl_t CryptMsgControl;
CryptMsgClose_t CryptMsgClose;
CadesVerifyHash_t CadesVerifyHash;
CadesFreeVerificationInfo_t CadesFreeVerificationInfo;
}

namespace {

using softcsp::capi20::Bytes;

void check(bool invariant) {
    if (!invariant) __builtin_trap();
}

bool param(HCRYPTMSG msg, DWORD which, DWORD index, std::vector<unsigned char>* out) {
    DWORD len = 0;
    if (!CryptMsgGetParam(msg, which, index, nullptr, &len)) return false;
    out->assign(len, 0);
    return CryptMsgGetParam(msg, which, index, out->data(), &len) != 0;
}

DWORD count(HCRYPTMSG msg, DWORD which) {
    DWORD n = 0, len = sizeof n;
    return CryptMsgGetParam(msg, which, 0, &n, &len) ? n : 0xFFFFFFFF;
}

// The splice alone: whatever it accepts, it accepts again after the certificate went in.
void splice(const uint8_t* data, size_t size) {
    static const unsigned char cert[] = {0x30, 0x03, 0x02, 0x01, 0x07};
    const Bytes message(data, data + size);
    Bytes once, twice;
    if (!softcsp::capi20::appendCertificateDer(message, cert, sizeof cert, &once)) return;
    check(softcsp::capi20::appendCertificateDer(once, cert, sizeof cert, &twice));
    check(twice.size() >= once.size() + sizeof cert);
}

// A decoded message given its first certificate again holds one more.
void addOwnCertificate(const uint8_t* data, size_t size) {
    HCRYPTMSG msg = CryptMsgOpenToDecode(csp::kEncoding, 0, 0, 0, nullptr, nullptr);
    std::vector<unsigned char> cert, encoded;
    const DWORD before =
        CryptMsgUpdate(msg, data, static_cast<DWORD>(size), 1) ? count(msg, csp::CMSG_CERT_COUNT_PARAM) : 0xFFFFFFFF;
    if (before != 0xFFFFFFFF && before > 0 && param(msg, csp::CMSG_CERT_PARAM, 0, &cert)) {
        CERT_BLOB blob{static_cast<DWORD>(cert.size()), cert.data()};
        if (CryptMsgControl(msg, 0, csp::CMSG_CTRL_ADD_CERT, &blob)) {
            check(count(msg, csp::CMSG_CERT_COUNT_PARAM) == before + 1);
            param(msg, csp::CMSG_ENCODED_MESSAGE, 0, &encoded);
        }
    }
    CryptMsgClose(msg);
}

// SubjectPublicKeyInfo -> record -> SubjectPublicKeyInfo settles after one round.
void publicKeyInfo(const uint8_t* data, size_t size) {
    const std::string spki(reinterpret_cast<const char*>(data), size);
    DWORD need = 0;
    if (!softcsp::publicKeyInfoSize(spki, &need)) return;
    check(need >= sizeof(CERT_PUBLIC_KEY_INFO));
    std::vector<uint64_t> buf(need / sizeof(uint64_t) + 1);
    auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(buf.data());
    check(softcsp::writePublicKeyInfo(spki, info, need));
    const std::string first = softcsp::publicKeyInfoToSpki(info);
    if (first.empty()) return;  // parameters that are not one element
    DWORD again = 0;
    check(softcsp::publicKeyInfoSize(first, &again));
    std::vector<uint64_t> buf2(again / sizeof(uint64_t) + 1);
    auto* info2 = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(buf2.data());
    check(softcsp::writePublicKeyInfo(first, info2, again));
    check(softcsp::publicKeyInfoToSpki(info2) == first);
}

// The bytes as a CAdES signature over a hash taken from their own head.
void cadesVerify(const uint8_t* data, size_t size) {
    CRYPT_VERIFY_MESSAGE_PARA verify{sizeof verify, csp::kEncoding, 0, nullptr, nullptr};
    CADES_VERIFICATION_PARA cades{};
    cades.dwSize = sizeof cades;
    cades.dwCadesType = csp::CADES_BES;
    CADES_VERIFY_MESSAGE_PARA para{sizeof para, &verify, &cades};
    char oid[] = "1.2.643.7.1.1.2.2";
    CRYPT_ALGORITHM_IDENTIFIER alg{oid, {0, nullptr}};
    const DWORD hashLen = static_cast<DWORD>(size < 32 ? size : 32);
    for (DWORD signer = 0; signer < 3; ++signer) {
        CADES_VERIFICATION_INFO* info = nullptr;
        const BOOL ok = CadesVerifyHash(&para, signer, data, static_cast<DWORD>(size), data, hashLen, &alg, &info);
        check(ok ? info != nullptr : info == nullptr);
        if (info == nullptr) break;
        check(CadesFreeVerificationInfo(info) != 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // No home: no stores, no revocation lists, nothing read from the machine.
    setenv("SOFTCSP_HOME", "/nonexistent/softcsp-fuzz", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0x100000) return 0;
    splice(data, size);
    addOwnCertificate(data, size);
    publicKeyInfo(data, size);
    cadesVerify(data, size);
    return 0;
}
