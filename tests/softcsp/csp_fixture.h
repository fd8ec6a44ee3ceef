// A fresh soft CSP home per test and thin calls over the loaded entry points.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "softcsp_api.h"

namespace testsupport {

inline constexpr const char* kProv = "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider";

class CspTest : public ::testing::Test {
protected:
    void SetUp() override {
        api = softCspApi();
        ASSERT_NE(api, nullptr);
    }

    // Opens a context; 0 on failure with the last error in *error.
    HCRYPTPROV acquire(const std::string& container, DWORD flags = 0x40, DWORD* error = nullptr) {
        HCRYPTPROV prov = 0;
        BOOL ok = api->CryptAcquireContextA(&prov, container.empty() ? nullptr : container.c_str(), kProv, 80, flags);
        if (error) *error = ok ? 0 : api->GetLastError();
        return ok ? prov : 0;
    }
    HCRYPTPROV verifyContext() { return acquire("", 0xF0000040); }

    bool setPin(HCRYPTPROV prov, const std::string& pinCp1251) {
        return api->CryptSetProvParam(prov, 32, reinterpret_cast<const BYTE*>(pinCp1251.c_str()), 0) != 0;
    }

    std::string uniqueName(HCRYPTPROV prov) {
        char buf[5120] = {};
        DWORD len = sizeof buf;
        if (!api->CryptGetProvParam(prov, 36, reinterpret_cast<BYTE*>(buf), &len, 0)) return {};
        return buf;
    }

    // The hash value of `data` under `alg` (with HP_OID for GOST R 34.11-94).
    std::string digest(HCRYPTPROV prov, ALG_ID alg, const std::string& data) {
        HCRYPTHASH h = 0;
        if (!api->CryptCreateHash(prov, alg, 0, 0, &h)) return "create failed";
        if (alg == 0x801E) api->CryptSetHashParam(h, 10, reinterpret_cast<const BYTE*>("1.2.643.2.2.30.1"), 0);
        api->CryptHashData(h, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0);
        std::string value = hashValue(h);
        api->CryptDestroyHash(h);
        return value;
    }

    std::string hashValue(HCRYPTHASH h) {
        DWORD len = 0;
        if (!api->CryptGetHashParam(h, 2, nullptr, &len, 0)) return "size failed";
        std::string value(len, '\0');
        if (!api->CryptGetHashParam(h, 2, reinterpret_cast<BYTE*>(value.data()), &len, 0)) return "value failed";
        value.resize(len);
        return value;
    }

    // Raw signature of `data` by the container's exchange key, in the CSP's byte order.
    bool signData(HCRYPTPROV prov, ALG_ID alg, const std::string& data, std::string* sig, std::string* hash = nullptr) {
        HCRYPTHASH h = 0;
        if (!api->CryptCreateHash(prov, alg, 0, 0, &h)) return false;
        if (alg == 0x801E) api->CryptSetHashParam(h, 10, reinterpret_cast<const BYTE*>("1.2.643.2.2.30.1"), 0);
        bool ok = api->CryptHashData(h, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0);
        if (ok && hash) *hash = hashValue(h);
        DWORD len = 0;
        ok = ok && api->CryptSignHashA(h, 1, nullptr, 0, nullptr, &len);
        std::string out(len, '\0');
        ok = ok && api->CryptSignHashA(h, 1, nullptr, 0, reinterpret_cast<BYTE*>(out.data()), &len);
        DWORD err = ok ? 0 : api->GetLastError();
        api->CryptDestroyHash(h);
        if (!ok) lastError = err;
        if (ok) *sig = out.substr(0, len);
        return ok;
    }

    // CryptExportPublicKeyInfo by the two-call pattern; the record sits at the buffer's start.
    std::vector<unsigned char> exportPublicKey(HCRYPTPROV prov) {
        DWORD len = 0;
        if (!api->CryptExportPublicKeyInfo(prov, 1, 0x00010001, nullptr, &len)) return {};
        std::vector<unsigned char> buf(len);
        if (!api->CryptExportPublicKeyInfo(prov, 1, 0x00010001, reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(buf.data()),
                                           &len))
            return {};
        return buf;
    }

    const SoftCspApi* api = nullptr;
    DWORD lastError = 0;  // of the last failed signData
    SoftCspHome home;
    HomeScope scope{home};
};

}  // namespace testsupport
