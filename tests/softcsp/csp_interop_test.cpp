// The soft CSP against an independent implementation: published GOST hash examples, and raw
// signatures checked both ways with the openssl command line and the GOST engine.
#include <fstream>
#include <map>
#include <sstream>

#include "csp_fixture.h"

namespace testsupport {
namespace {

// The build passes the data directory in as a macro; it holds dgst.result next to the message
// files M1 to M6 and carry.
const std::string kData = SOFTCSP_TEST_DATA;

// "md_gost12_256(M1)= hex" lines of dgst.result.
std::map<std::string, std::string> publishedDigests() {
    // Keys keep the whole left side, closing bracket included: the line "md_gost12_256(M1)= ab12"
    // becomes key "md_gost12_256(M1)" with value "ab12". The published example test builds its
    // lookup keys in exactly this form.
    std::map<std::string, std::string> out;
    std::istringstream in(readFile(kData + "/dgst.result"));
    std::string line;
    while (std::getline(in, line)) {
        // The opening bracket only serves to filter out lines of another shape; the split itself
        // is made at ")= ", whose three characters are skipped to reach the hex.
        size_t open = line.find('('), close = line.find(")= ");
        if (open == std::string::npos || close == std::string::npos) continue;
        std::string hex = line.substr(close + 3);
        while (!hex.empty() && (hex.back() == ' ' || hex.back() == '\r')) hex.pop_back();
        out[line.substr(0, close + 1)] = hex;
    }
    return out;
}

using GostHash = CspTest;

TEST_F(GostHash, PublishedStreebogExamples) {
    auto digests = publishedDigests();
    HCRYPTPROV prov = verifyContext();
    // Seven messages under two algorithms must give 14 comparisons, so shortening either list by
    // accident fails the test.
    int checked = 0;
    for (const char* msg : {"M1", "M2", "M3", "M4", "M5", "M6", "carry"}) {
        std::string data = readFile(kData + "/" + msg);
        // The first element spells out the pair type, which lets the second be a bare braced list.
        for (auto [alg, name] : {std::pair<ALG_ID, const char*>{0x8021, "md_gost12_256"}, {0x8022, "md_gost12_512"}}) {
            std::string key = std::string(name) + "(" + msg + ")";
            // This has to stop the test before digests[key], because operator[] on a missing key
            // would insert an empty string and report a misleading mismatch.
            ASSERT_TRUE(digests.count(key)) << key;
            EXPECT_EQ(hexLower(digest(prov, alg, data)), digests[key]) << key;
            ++checked;
        }
    }
    EXPECT_EQ(checked, 14);
    api->CryptReleaseContext(prov, 0);
}

TEST_F(GostHash, Gost94WithTheCryptoProParameterSet) {
    HCRYPTPROV prov = verifyContext();
    // Published GOST R 34.11-94 values under the CryptoPro parameter set.
    struct Case {
        std::string msg;
        const char* hex;
    } cases[] = {
        {"a", "e74c52dd282183bf37af0079c9f78055715a103f17e3133ceff1aacf2f403011"},
        {"abc", "b285056dbf18d7392d7677369524dd14747459ed8143997e163b2986f92fd42c"},
        {"message digest", "bc6041dd2aa401ebfa6e9886734174febdb4729aa972d60f549ac39b29721ba0"},
    };
    // digest() sets the hash OID parameter for 0x801E before it feeds any data, so these values
    // depend on that step as well as on the hash itself.
    for (const auto& c : cases) EXPECT_EQ(hexLower(digest(prov, 0x801E, c.msg)), c.hex) << '"' << c.msg << '"';
    // And others (M3 is empty) as the openssl command line computes them.
    for (const char* msg : {"M1", "M2", "M3", "M6", "carry"}) {
        std::string out;
        ASSERT_EQ(openssl({"dgst", "-md_gost94", "-r", kData + "/" + msg}, &out), 0);
        // With -r the digest comes first on the line and the file name after it; 64 hex characters
        // are the 32 bytes of this hash.
        EXPECT_EQ(hexLower(digest(prov, 0x801E, readFile(kData + "/" + msg))), out.substr(0, 64)) << msg;
    }
    api->CryptReleaseContext(prov, 0);
}

// ---- Raw signatures

// SubjectPublicKeyInfo DER (as openssl writes it) split into the CryptoAPI record. The test's
// own small walker, so that the import is checked against bytes our code did not make.
struct Spki {
    std::string der, oid, params, key;
    // Holds raw pointers into oid, params and key of the same object. After splitSpki those
    // strings must not change, and a copied Spki would still point into its source.
    CERT_PUBLIC_KEY_INFO info{};
};

// Reads one DER header at pos and returns the position just past the element, which is where its
// next sibling starts; passing *content back in as pos descends into it instead. The tag byte is
// skipped without being looked at, so callers must know the layout. A header that runs off the end
// makes at() throw.
size_t tlv(const std::string& d, size_t pos, size_t* content, size_t* len) {
    size_t p = pos + 1;
    unsigned char first = static_cast<unsigned char>(d.at(p++));
    size_t n = first;
    if (first & 0x80) {
        n = 0;
        // Long form: the low seven bits say how many length bytes follow, most significant first.
        // For 82 01 22 the loop gives 1, then 1 * 256 + 34 = 290.
        for (int i = 0; i < (first & 0x7f); ++i) n = n * 256 + static_cast<unsigned char>(d.at(p++));
    }
    *content = p;
    *len = n;
    return p + n;  // end of the element
}

// Needs s.der filled beforehand. It enters the outer sequence, steps over the algorithm sequence
// to find the bit string, and fills the record from the pieces. The OID text comes from the caller
// and is not decoded from the DER.
void splitSpki(Spki& s, const char* oid) {
    size_t c, l, ac, al, oc, ol, bc, bl;
    tlv(s.der, 0, &c, &l);
    size_t algEnd = tlv(s.der, c, &ac, &al);
    size_t oidEnd = tlv(s.der, ac, &oc, &ol);
    // Everything after the OID up to the end of the algorithm sequence, so the parameters keep
    // their own tag and length.
    s.params = s.der.substr(oidEnd, algEnd - oidEnd);
    tlv(s.der, algEnd, &bc, &bl);
    // The first content byte of a BIT STRING counts its unused bits and is not part of the key,
    // hence the offset of one and the length less one.
    s.key = s.der.substr(bc + 1, bl - 1);
    s.oid = oid;
    // The pointers are taken only once all the strings have their final contents, since a later
    // assignment could move the buffers.
    s.info.Algorithm.pszObjId = s.oid.data();
    s.info.Algorithm.Parameters.cbData = static_cast<DWORD>(s.params.size());
    s.info.Algorithm.Parameters.pbData = reinterpret_cast<BYTE*>(s.params.data());
    s.info.PublicKey.cbData = static_cast<DWORD>(s.key.size());
    s.info.PublicKey.pbData = reinterpret_cast<BYTE*>(s.key.data());
}

struct AlgCase {
    const char* alg;
    const char* oid;
    ALG_ID hash;
    const char* md;
    // Bytes of both signature halves together: 64 is two 32-byte numbers, 128 is two 64-byte ones.
    size_t sigSize;
};
const AlgCase kAlgs[] = {
    {"gost2012-256", "1.2.643.7.1.1.1.1", 0x8021, "-md_gost12_256", 64},
    {"gost2012-512", "1.2.643.7.1.1.1.2", 0x8022, "-md_gost12_512", 128},
    {"gost2001", "1.2.643.2.2.19", 0x801E, "-md_gost94", 64},
};

// Runs each test once per row of kAlgs, with a new "signer" container whose private key is also
// available to openssl as PEM and whose public key is available as PEM and as a split record.
class RawSignature : public CspTest, public ::testing::WithParamInterface<AlgCase> {
protected:
    void SetUp() override {
        // This override replaces the base version, which is what loads api, so it has to be called
        // explicitly.
        CspTest::SetUp();
        const AlgCase& c = GetParam();
        home.createContainer("signer", {"--alg", c.alg, "--pin", "12345678"});
        keyPem = home.dir() + "/key.pem";
        home.mustTool({"export-key", "signer", keyPem, "--pin", "12345678"});
        std::string certPath = home.dir() + "/cert.der";
        home.mustTool({"export-cert", "signer", certPath});
        pubPem = home.dir() + "/pub.pem";
        // The public key is taken from the certificate and not from the exported private key, so a
        // successful verification also shows that the certificate belongs to the container's key.
        ASSERT_EQ(openssl({"x509", "-inform", "der", "-in", certPath, "-pubkey", "-noout", "-out", pubPem}), 0);
        ASSERT_EQ(openssl({"pkey", "-pubin", "-in", pubPem, "-outform", "der", "-out", home.dir() + "/pub.der"}), 0);
        spki.der = readFile(home.dir() + "/pub.der");
        splitSpki(spki, c.oid);
    }

    // pkeyutl works on the digest, not on the message, so callers pass the hash value. Both a zero
    // exit status and the success text are required. The signature must already be in openssl's
    // byte order.
    bool opensslVerifies(const std::string& digestBytes, const std::string& sigCms) {
        std::string d = home.writeFile("digest.bin", digestBytes);
        std::string s = home.writeFile("sig.bin", sigCms);
        std::string out;
        return openssl({"pkeyutl", "-verify", "-pubin", "-inkey", pubPem, "-in", d, "-sigfile", s}, &out) == 0 &&
               out.find("Signature Verified Successfully") != std::string::npos;
    }

    // CryptVerifySignatureA over `data` with the certificate's key imported from openssl's SPKI.
    bool cspVerifies(const std::string& data, const std::string& sig, DWORD* error) {
        // A context without a container: verification has only the imported public key to work
        // with.
        HCRYPTPROV verify = verifyContext();
        HCRYPTKEY pub = 0;
        HCRYPTHASH h = 0;
        bool imported = api->CryptImportPublicKeyInfo(verify, 0x00010001, &spki.info, &pub);
        // Non-fatal checks are used because the fatal ASSERT macros return without a value and do
        // not compile in a function returning bool.
        EXPECT_TRUE(imported);
        EXPECT_TRUE(api->CryptCreateHash(verify, GetParam().hash, 0, 0, &h));
        if (GetParam().hash == 0x801E)
            api->CryptSetHashParam(h, 10, reinterpret_cast<const BYTE*>("1.2.643.2.2.30.1"), 0);
        api->CryptHashData(h, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0);
        bool ok = api->CryptVerifySignatureA(h, reinterpret_cast<const BYTE*>(sig.data()),
                                             static_cast<DWORD>(sig.size()), pub, nullptr, 0);
        *error = ok ? 0 : api->GetLastError();
        // Cleanup waits until the error code has been read, as further API calls could replace it.
        api->CryptDestroyHash(h);
        api->CryptDestroyKey(pub);
        api->CryptReleaseContext(verify, 0);
        return ok;
    }

    std::string keyPem, pubPem;
    Spki spki;
};

TEST_P(RawSignature, CspSignatureReversedVerifiesWithOpenssl) {
    const AlgCase& c = GetParam();
    HCRYPTPROV prov = acquire("signer");
    // The PIN is handed over as a provider parameter before the private key is first used.
    ASSERT_TRUE(setPin(prov, "12345678"));
    std::string data = "The data to be signed, " + std::string(c.alg);
    std::string sig, hash;
    ASSERT_TRUE(signData(prov, c.hash, data, &sig, &hash)) << std::hex << lastError;
    EXPECT_EQ(sig.size(), c.sigSize);
    // The hash value is the digest as openssl prints it.
    std::string dgst;
    ASSERT_EQ(openssl({"dgst", c.md, "-r", home.writeFile("data.bin", data)}, &dgst), 0);
    // Two hex characters per byte: a 32-byte hash compares 64 characters, a 64-byte one 128. The
    // file name that follows is cut off.
    EXPECT_EQ(hexLower(hash), dgst.substr(0, hash.size() * 2));
    EXPECT_TRUE(opensslVerifies(hash, reversed(sig)));
    EXPECT_FALSE(opensslVerifies(hash, sig));  // not without the reversal
    api->CryptReleaseContext(prov, 0);
}

TEST_P(RawSignature, OpensslSignatureReversedVerifiesWithTheCsp) {
    const AlgCase& c = GetParam();
    std::string data = "Signed by openssl";
    std::string digestPath = home.dir() + "/d.bin", sigPath = home.dir() + "/s.bin";
    // The raw digest goes to a file because pkeyutl signs that, while cspVerifies hashes the same
    // data itself; the two sides meet only if their digests agree.
    ASSERT_EQ(openssl({"dgst", c.md, "-binary", "-out", digestPath, home.writeFile("data.bin", data)}), 0);
    ASSERT_EQ(openssl({"pkeyutl", "-sign", "-inkey", keyPem, "-in", digestPath, "-out", sigPath}), 0);
    std::string cms = readFile(sigPath);
    // Fatal, because the tampered and shortened variants below index into this string.
    ASSERT_EQ(cms.size(), c.sigSize);
    DWORD err = 0;
    EXPECT_TRUE(cspVerifies(data, reversed(cms), &err)) << std::hex << err;
    // As CMS carries it (not reversed), tampered, cut short, or over other data: a bad signature.
    std::string tampered = reversed(cms);
    // Flips one bit and keeps the length, so the refusal must come from the signature's value and
    // not from its size.
    tampered[5] ^= 1;
    for (const auto& [what, d, s] : {std::tuple<const char*, std::string, std::string>{"unreversed", data, cms},
                                     {"tampered", data, tampered},
                                     {"short", data, reversed(cms).substr(1)},
                                     {"other data", data + "!", reversed(cms)}}) {
        EXPECT_FALSE(cspVerifies(d, s, &err)) << what;
        // cspVerifies writes err on every call and sets 0 on success, so no code is carried over
        // from the previous case.
        EXPECT_EQ(err, 0x80090006u) << what;
    }
}

INSTANTIATE_TEST_SUITE_P(Algorithms, RawSignature, ::testing::ValuesIn(kAlgs),
                         [](const ::testing::TestParamInfo<AlgCase>& i) {
                             // Test names may hold only letters, digits and underscores, so
                             // "gost2012-256" becomes "gost2012_256".
                             std::string n = i.param.alg;
                             for (char& ch : n)
                                 if (ch == '-') ch = '_';
                             return n;
                         });

TEST_F(GostHash, HashOfTheWrongAlgorithmForTheKeyIsRefused) {
    home.createContainer("k256");
    HCRYPTPROV prov = acquire("k256");
    std::string sig;
    EXPECT_FALSE(signData(prov, 0x8022, "x", &sig));
    // signData records lastError only when the hash was created and a later step failed. The code
    // seen here therefore shows that the hash algorithm itself is available and is refused in
    // combination with this key.
    EXPECT_EQ(lastError, 0x80090008u);
    EXPECT_FALSE(signData(prov, 0x801E, "x", &sig));
    EXPECT_EQ(lastError, 0x80090008u);
    api->CryptReleaseContext(prov, 0);
}

TEST_F(GostHash, NonGostKeyImportsButGetsNoHashAlgorithm) {
    std::string keyPath = home.dir() + "/rsa.pem", der = home.dir() + "/rsa.der";
    // A 1024-bit modulus makes the encoded key longer than 127 bytes, so splitting it also goes
    // through the long length form in tlv.
    ASSERT_EQ(openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", keyPath}), 0);
    ASSERT_EQ(openssl({"pkey", "-in", keyPath, "-pubout", "-outform", "der", "-out", der}), 0);
    Spki rsa;
    rsa.der = readFile(der);
    splitSpki(rsa, "1.2.840.113549.1.1.1");
    HCRYPTPROV verify = verifyContext();
    HCRYPTKEY pub = 0;
    ASSERT_TRUE(api->CryptImportPublicKeyInfo(verify, 0x00010001, &rsa.info, &pub));
    HCRYPTHASH h = 0;
    // Algorithm identifier 0 must be refused with the bad algorithm code, even though the RSA key
    // itself was imported.
    EXPECT_FALSE(api->CryptCreateHash(verify, 0, 0, 0, &h));
    EXPECT_EQ(api->GetLastError(), 0x80090008u);
    // A GOST hash does not verify with it either.
    ASSERT_TRUE(api->CryptCreateHash(verify, 0x8021, 0, 0, &h));
    // 64 bytes is the size of a signature that goes with hash 0x8021, so the length alone does not
    // explain the refusal.
    BYTE sig[64] = {};
    EXPECT_FALSE(api->CryptVerifySignatureA(h, sig, sizeof sig, pub, nullptr, 0));
    api->CryptDestroyHash(h);
    api->CryptDestroyKey(pub);
    api->CryptReleaseContext(verify, 0);
}

}  // namespace
}  // namespace testsupport

namespace testsupport {
namespace {

// The signature example of GOST R 34.10-2012 (appendix A.1, the 256-bit test curve of
// parameter set 1.2.643.2.2.35.0): its public key, digest and (r, s) through the CSP's form.
TEST_F(GostHash, StandardSignatureExampleVerifies) {
    // The numbers are written most significant byte first, as in the standard; each is 32 bytes
    // and is reversed wherever the CSP's form needs it.
    const std::string e = unhex("2dfbc1b372d89a1188c09c52e0eec61fce52032ab1022e8e67ece6672b043ee5");
    const std::string r = unhex("41aa28d2f1ab148280cd9ed56feda41974053554a42767b83ad043fd39dc0493");
    const std::string s = unhex("01456c64ba4642a1653c235a98a60249bcd6d3f746b631df928014f6c5bf9c40");
    const std::string xq = unhex("7f2b49e270db6d90d8595bec458b50c58585ba1d4e9b788f6689dbd8e56fd80b");
    const std::string yq = unhex("26f1b489d6701dd185c8413a977b3cbbaf64d1c593d26627dffb101a87ff77da");
    // Parameters: SEQUENCE { test parameter set, GOST R 34.11-2012 256 }.
    std::string params = unhex("301306072a85030202230006082a85030701010202");
    // The key: an OCTET STRING of x then y, each little-endian.
    std::string key = unhex("0440") + reversed(xq) + reversed(yq);
    // A writable array, because pszObjId is a pointer to non-const char.
    char oid[] = "1.2.643.7.1.1.1.1";
    CERT_PUBLIC_KEY_INFO info{};
    info.Algorithm.pszObjId = oid;
    info.Algorithm.Parameters.cbData = static_cast<DWORD>(params.size());
    info.Algorithm.Parameters.pbData = reinterpret_cast<BYTE*>(params.data());
    // 66 bytes: the two-byte header 04 40, then 32 bytes each for x and y.
    info.PublicKey.cbData = static_cast<DWORD>(key.size());
    info.PublicKey.pbData = reinterpret_cast<BYTE*>(key.data());

    HCRYPTPROV verify = verifyContext();
    HCRYPTKEY pub = 0;
    ASSERT_TRUE(api->CryptImportPublicKeyInfo(verify, 0x00010001, &info, &pub)) << std::hex << api->GetLastError();
    // Each call builds a new hash object, so one signature check cannot affect the next.
    auto check = [&](const std::string& sig) {
        HCRYPTHASH h = 0;
        EXPECT_TRUE(api->CryptCreateHash(verify, 0x8021, 0, 0, &h));
        // The digest bytes read as a little-endian number are the example's e.
        std::string digestBytes = reversed(e);
        // The example gives a digest and no message, so the value is set directly in place of
        // hashing data.
        EXPECT_TRUE(api->CryptSetHashParam(h, 2, reinterpret_cast<const BYTE*>(digestBytes.data()), 0));
        bool ok = api->CryptVerifySignatureA(h, reinterpret_cast<const BYTE*>(sig.data()),
                                             static_cast<DWORD>(sig.size()), pub, nullptr, 0);
        api->CryptDestroyHash(h);
        return ok;
    };
    // Reversing s followed by r gives little-endian r and then little-endian s: the first byte is
    // 93, the end of r, and byte 32 is 40, the end of s.
    EXPECT_TRUE(check(reversed(s + r)));
    // Here each number is little-endian but the halves are swapped; the next check has the
    // big-endian s and r without any reversal. Both must fail, which pins down the order of the
    // halves and of the bytes.
    EXPECT_FALSE(check(reversed(r + s)));
    EXPECT_FALSE(check(s + r));
    api->CryptDestroyKey(pub);
    api->CryptReleaseContext(verify, 0);
}

}  // namespace
}  // namespace testsupport
