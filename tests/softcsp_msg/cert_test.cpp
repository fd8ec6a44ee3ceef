// Certificate contexts, stores, names and properties, compared with what OpenSSL reads.
#include <algorithm>
#include <cstring>
#include <ctime>

#include <gtest/gtest.h>

#include "msg_support.h"

using namespace msgtest;

namespace {

// Runs openssl x509 on the container's PEM certificate and returns the text after the first '=',
// without trailing line ends: "serial=4BE1\n" becomes "4BE1". A failed command is recorded as a
// test failure, but the function still returns what was printed.
std::string opensslField(const std::string& container, const char* option) {
    std::string out;
    EXPECT_EQ(sh("openssl x509 -noout " + std::string(option) + " -in " + certPem(container), &out), 0);
    // With no '=' in the output, find gives npos, npos + 1 wraps to 0 and the text stays whole.
    out = out.substr(out.find('=') + 1);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Two uppercase digits per byte, high half first, so the result compares directly with openssl's
// text: 0x4B gives "4B".
std::string hexUpper(const BYTE* p, size_t n) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// Returns null when the bytes are refused; otherwise the caller must free the context. The buffer
// der is gone on return, so the callers rely on the context holding its own copy.
PCCERT_CONTEXT fromFile(const std::string& path) {
    std::string der = readFile(path);
    return api().CertCreateCertificateContext(csp::kEncoding, reinterpret_cast<const BYTE*>(der.data()),
                                              static_cast<DWORD>(der.size()));
}

// FILETIME counts 100-nanosecond ticks from 1601. Dividing by 10000000 gives whole seconds, and
// 11644473600 is the number of seconds from 1601 to 1970, so 116444736000000000 ticks give 0.
time_t fileTimeToUnix(const FILETIME& ft) {
    uint64_t t = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return static_cast<time_t>(t / 10000000ULL - 11644473600ULL);
}

// The first call, with no buffer, returns the size including the terminating zero; the second
// fills a string of that size and must return the same count. "CN=Alice, O=Kelvra, C=RU" has 24
// characters, so n is 25.
std::string nameText(CERT_NAME_BLOB* name, DWORD type) {
    const Csp& c = api();
    DWORD n = c.CertNameToStrA(csp::kEncoding, name, type, nullptr, 0);
    std::string s(n, '\0');
    EXPECT_EQ(c.CertNameToStrA(csp::kEncoding, name, type, &s[0], n), n);
    // Drops the terminating zero; the test for n keeps 0 - 1 from wrapping to a huge size.
    s.resize(n ? n - 1 : 0);
    return s;
}

// A certificate made by OpenSSL alone, with a Cyrillic subject that needs quoting; no key link.
std::string strangerCert() {
    const std::string key = scratch("cyr.key"), pem = scratch("cyr.pem"), der = scratch("cyr.der");
    // Being static, the commands run once per process. A later call only checks the saved exit
    // code, so each test that uses the certificate fails if making it failed.
    static const int made =
        sh("openssl req -engine gost -x509 -newkey gost2012_256 -pkeyopt paramset:A -nodes -utf8 -subj "
           "'/CN=Тест, \"кавычки\"/O=Kelvra' -keyout " +
           key + " -out " + pem + " && openssl x509 -in " + pem + " -outform DER -out " + der);
    EXPECT_EQ(made, 0);
    return der;
}

// The container name selects the .der file and also ends the test name, so it has to be letters,
// digits or underscores.
struct InfoCase {
    const char* container;
    const char* keyOid;
};

class CertInfo : public ::testing::TestWithParam<InfoCase> {};

TEST_P(CertInfo, FieldsMatchOpenSsl) {
    const std::string name = GetParam().container;
    PCCERT_CONTEXT cert = fromFile(home().dir() + "/" + name + ".der");
    ASSERT_NE(cert, nullptr);
    const CERT_INFO* ci = cert->pCertInfo;
    // The X.509 version field counts from zero: 2 means version 3.
    EXPECT_EQ(ci->dwVersion, 2u);
    // Serial little-endian: reversed, it is the DER value OpenSSL prints.
    std::vector<BYTE> serial(ci->SerialNumber.pbData, ci->SerialNumber.pbData + ci->SerialNumber.cbData);
    std::reverse(serial.begin(), serial.end());
    std::string printed = opensslField(name, "-serial");
    // DER puts a zero byte before a serial whose top bit is set, and openssl leaves it out.
    // Leading "00" pairs are removed while our text is the longer one: "008F12" against "8F12"
    // becomes "8F12".
    std::string ours = hexUpper(serial.data(), serial.size());
    while (ours.size() > printed.size() && ours.compare(0, 2, "00") == 0) ours.erase(0, 2);
    EXPECT_EQ(ours, printed);
    EXPECT_STREQ(ci->SubjectPublicKeyInfo.Algorithm.pszObjId, GetParam().keyOid);
    EXPECT_GT(ci->SubjectPublicKeyInfo.PublicKey.cbData, 0u);
    EXPECT_GT(ci->SubjectPublicKeyInfo.Algorithm.Parameters.cbData, 0u);

    // Zeroed first because strptime sets just the fields named in the format. timegm then reads
    // them as UTC, so the machine's time zone has no effect.
    struct tm tm {};
    ASSERT_NE(strptime(opensslField(name, "-enddate").c_str(), "%b %d %H:%M:%S %Y GMT", &tm), nullptr);
    EXPECT_EQ(fileTimeToUnix(ci->NotAfter), timegm(&tm));
    EXPECT_LT(fileTimeToUnix(ci->NotBefore), fileTimeToUnix(ci->NotAfter));

    bool ski = false;
    for (DWORD i = 0; i < ci->cExtension; ++i) ski = ski || std::strcmp(ci->rgExtension[i].pszObjId, "2.5.29.14") == 0;
    EXPECT_TRUE(ski);
    // Self-issued: issuer and subject blobs hold the same DER name.
    ASSERT_EQ(ci->Issuer.cbData, ci->Subject.cbData);
    EXPECT_EQ(std::memcmp(ci->Issuer.pbData, ci->Subject.pbData, ci->Issuer.cbData), 0);
    // 0x30 is the DER SEQUENCE tag: the blob is the whole encoded name, header included.
    EXPECT_EQ(ci->Issuer.pbData[0], 0x30);

    // SHA-1 property is OpenSSL's fingerprint.
    BYTE sha1[20];
    // On input the size of the buffer, on output the number of bytes written, which hexUpper uses
    // below.
    DWORD len = sizeof sha1;
    ASSERT_TRUE(api().CertGetCertificateContextProperty(cert, 3, sha1, &len));
    std::string fp = opensslField(name, "-fingerprint -sha1");
    // openssl separates the bytes with colons, "AB:CD", while hexUpper gives "ABCD".
    fp.erase(std::remove(fp.begin(), fp.end(), ':'), fp.end());
    EXPECT_EQ(hexUpper(sha1, len), fp);
    api().CertFreeCertificateContext(cert);
}

INSTANTIATE_TEST_SUITE_P(Keys, CertInfo,
                         ::testing::Values(InfoCase{"alice", csp::szOID_GR3410_2012_256},
                                           InfoCase{"bob", csp::szOID_GR3410_2012_512},
                                           InfoCase{"carol", csp::szOID_GR3410_2001}),
                         [](const ::testing::TestParamInfo<InfoCase>& i) { return std::string(i.param.container); });

TEST(CertContext, BadBytesAreRefused) {
    const Csp& c = api();
    std::string der = readFile(home().dir() + "/alice.der");
    // The outer length still promises the ten bytes cut off, so the decoder runs out of data.
    EXPECT_EQ(c.CertCreateCertificateContext(csp::kEncoding, reinterpret_cast<const BYTE*>(der.data()),
                                             static_cast<DWORD>(der.size() - 10)),
              nullptr);
    EXPECT_EQ(c.GetLastError(), csp::CRYPT_E_ASN1_EOD);
    // A complete DER INTEGER of value 5: nothing is truncated, but a certificate must start with a
    // SEQUENCE, hence a different error.
    EXPECT_EQ(c.CertCreateCertificateContext(csp::kEncoding, reinterpret_cast<const BYTE*>("\x02\x01\x05"), 3),
              nullptr);
    EXPECT_EQ(c.GetLastError(), csp::CRYPT_E_ASN1_BADTAG);
}

TEST(CertNames, OrderFlagsAndWindows1251) {
    PCCERT_CONTEXT alice = fromFile(home().dir() + "/alice.der");
    // Type 3 prints short attribute names, 1 the values alone and 2 the OIDs. The flag 0x02000000
    // reverses the order of the parts.
    EXPECT_EQ(nameText(&alice->pCertInfo->Subject, 3), "CN=Alice, O=Kelvra, C=RU");
    EXPECT_EQ(nameText(&alice->pCertInfo->Subject, 3 | 0x02000000), "C=RU, O=Kelvra, CN=Alice");
    EXPECT_EQ(nameText(&alice->pCertInfo->Subject, 1), "Alice, Kelvra, RU");
    EXPECT_EQ(nameText(&alice->pCertInfo->Subject, 2), "2.5.4.3=Alice, 2.5.4.10=Kelvra, 2.5.4.6=RU");
    api().CertFreeCertificateContext(alice);

    PCCERT_CONTEXT cyr = fromFile(strangerCert());
    ASSERT_NE(cyr, nullptr);
    // One Windows-1251 byte per Cyrillic letter, though the subject was given in UTF-8. The comma
    // and quotes in the value force outer quotes, and each inner quote is doubled.
    EXPECT_EQ(nameText(&cyr->pCertInfo->Subject, 3),
              "CN=\"\xD2\xE5\xF1\xF2, \"\"\xEA\xE0\xE2\xFB\xF7\xEA\xE8\"\"\", O=Kelvra");
    api().CertFreeCertificateContext(cyr);
}

TEST(Stores, FindByIdentifierInMemoryAndPersonalStore) {
    const Csp& c = api();
    PCCERT_CONTEXT alice = fromFile(home().dir() + "/alice.der");
    PCCERT_CONTEXT bob = fromFile(home().dir() + "/bob.der");
    HCERTSTORE mem = c.CertOpenStore(reinterpret_cast<const char*>(csp::CERT_STORE_PROV_MEMORY), 0, 0, 0, nullptr);
    ASSERT_TRUE(c.CertAddCertificateContextToStore(mem, alice, csp::CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    // Adding the same certificate again must succeed, because the disposition replaces an existing
    // entry.
    ASSERT_TRUE(c.CertAddCertificateContextToStore(mem, alice, csp::CERT_STORE_ADD_REPLACE_EXISTING, nullptr));

    CERT_ID id{};
    id.dwIdChoice = csp::CERT_ID_ISSUER_SERIAL_NUMBER;
    // These blobs point into bob's context, so it must stay alive while id is used.
    id.IssuerSerialNumber.Issuer = bob->pCertInfo->Issuer;
    id.IssuerSerialNumber.SerialNumber = bob->pCertInfo->SerialNumber;
    // The store holds alice alone so far, so bob's issuer and serial number match nothing.
    EXPECT_EQ(c.CertFindCertificateInStore(mem, csp::kEncoding, 0, csp::CERT_FIND_CERT_ID, &id, nullptr), nullptr);
    EXPECT_EQ(c.GetLastError(), csp::CRYPT_E_NOT_FOUND);
    ASSERT_TRUE(c.CertAddCertificateContextToStore(mem, bob, csp::CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    PCCERT_CONTEXT found = c.CertFindCertificateInStore(mem, csp::kEncoding, 0, csp::CERT_FIND_CERT_ID, &id, nullptr);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->cbCertEncoded, bob->cbCertEncoded);
    EXPECT_EQ(std::memcmp(found->pbCertEncoded, bob->pbCertEncoded, bob->cbCertEncoded), 0);
    // The next match after the only one: none, and the previous context is taken over.
    EXPECT_EQ(c.CertFindCertificateInStore(mem, csp::kEncoding, 0, csp::CERT_FIND_CERT_ID, &id, found), nullptr);
    // The search above already released this context, so freeing it again is refused.
    EXPECT_FALSE(c.CertFreeCertificateContext(found));
    EXPECT_TRUE(c.CertCloseStore(mem, 0));

    // The personal store links alice's certificate to her key.
    HCERTSTORE my = c.CertOpenSystemStoreA(0, "MY");
    ASSERT_NE(my, nullptr);
    // The identifier choice stays as set; just the pointers move to alice's fields.
    id.IssuerSerialNumber.Issuer = alice->pCertInfo->Issuer;
    id.IssuerSerialNumber.SerialNumber = alice->pCertInfo->SerialNumber;
    found = c.CertFindCertificateInStore(my, csp::kEncoding, 0, csp::CERT_FIND_CERT_ID, &id, nullptr);
    ASSERT_NE(found, nullptr);
    HCRYPTPROV prov = 0;
    DWORD kind = 0;
    BOOL mustFree = 0;
    ASSERT_TRUE(c.CryptAcquireCertificatePrivateKey(found, 0, nullptr, &prov, &kind, &mustFree));
    EXPECT_EQ(kind, csp::AT_KEYEXCHANGE);
    // True means the caller owns the provider handle and must release it, as the next line does.
    EXPECT_TRUE(mustFree);
    c.CryptReleaseContext(prov, 0);
    c.CertFreeCertificateContext(found);

    PCCERT_CONTEXT stranger = fromFile(strangerCert());
    ASSERT_NE(stranger, nullptr);
    // This certificate came straight from a file and has no key property, so there is no container
    // to open.
    EXPECT_FALSE(c.CryptAcquireCertificatePrivateKey(stranger, 0, nullptr, &prov, &kind, &mustFree));
    EXPECT_EQ(c.GetLastError(), csp::CRYPT_E_NO_KEY_PROPERTY);
    c.CertFreeCertificateContext(stranger);
    c.CertCloseStore(my, 0);
    // Freed last, since id points into both contexts.
    c.CertFreeCertificateContext(alice);
    c.CertFreeCertificateContext(bob);
}

}  // namespace
