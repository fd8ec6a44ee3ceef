// The GOST engine's ciphers as the soft CSP's EnvelopedData uses them, against published
// examples: Kuznyechik (RFC 7801), CTR-ACPKM (RFC 8645, A.1 and A.2) in both directions and in
// pieces, OMAC (GOST R 34.13-2015, A.1.6 and A.2.6); then the section sizes that CMS gives
// CTR-ACPKM, in the order OpenSSL's CMS code sets key and parameters for each direction.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes hex(const std::string& text) {
    Bytes out;
    std::string digits;
    for (char c : text)
        if (c != ' ') digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

const EVP_CIPHER* cipher(const char* name) {
    EXPECT_NE(softcsp::gostEngine(), nullptr);
    const EVP_CIPHER* c = EVP_get_cipherbyname(name);
    EXPECT_NE(c, nullptr) << name;
    return c;
}

// The key first, then the section: the order in which the engine keeps the section.
Bytes ctrAcpkm(const char* name, const Bytes& key, const Bytes& iv, int section, const Bytes& in, bool encrypt,
               size_t piece) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size());
    int n = 0;
    EXPECT_EQ(EVP_CipherInit_ex(ctx, cipher(name), nullptr, key.data(), iv.data(), encrypt), 1);
    EXPECT_GT(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_KEY_MESH, section, nullptr), 0);
    size_t done = 0;
    for (size_t at = 0; at < in.size(); at += piece) {
        const int len = static_cast<int>(std::min(piece, in.size() - at));
        EXPECT_EQ(EVP_CipherUpdate(ctx, out.data() + done, &n, in.data() + at, len), 1);
        done += static_cast<size_t>(n);
    }
    EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + done, &n), 1);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

const Bytes kKey = hex("8899AABBCCDDEEFF0011223344556677FEDCBA98765432100123456789ABCDEF");
const Bytes kPlain =
    hex("1122334455667700FFEEDDCCBBAA9988 00112233445566778899AABBCCEEFF0A 112233445566778899AABBCCEEFF0A00"
        "2233445566778899AABBCCEEFF0A0011 33445566778899AABBCCEEFF0A001122 445566778899AABBCCEEFF0A00112233"
        "5566778899AABBCCEEFF0A0011223344");

TEST(GostCiphers, KuznyechikBlockAsRfc7801) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(16);
    int n = 0;
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, cipher("kuznyechik-ecb"), nullptr, kKey.data(), nullptr), 1);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    ASSERT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, kPlain.data(), 16), 1);
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(out, hex("7F679D90BEBC24305A468D42B9D4EDCD"));
}

TEST(GostCiphers, CtrAcpkmAsRfc8645BothWaysInAnyPieces) {
    struct Case {
        const char* name;
        Bytes iv;
        int section;
        Bytes plain, encrypted;
    };
    const Case cases[] = {
        {"kuznyechik-ctr-acpkm", hex("1234567890ABCEF0"), 32, kPlain,
         hex("F195D8BEC10ED1DBD57B5FA240BDA1B8 85EEE733F6A13E5DF33CE4B33C45DEE4 4BCEEB8F646F4C55001706275E85E800"
             "587C4DF568D094393E4834AFD0805046 CF30F57686AEECE11CFC6C316B8A896E DFFD07EC813636460C4F3B743423163E"
             "6409A9C282FAC8D469D221E7FBD6DE5D")},
        {"magma-ctr-acpkm", hex("12345678"), 16, Bytes(kPlain.begin(), kPlain.begin() + 56),
         hex("2AB81DEEEB1E4CAB68E104C4BD6B94EA C72C67AF6C2E5B6B0EAFB61770F1B32E A1AE71149EED1382ABD467180672EC6F"
             "84A2F15B3FCA72C1")},
    };
    for (const Case& c : cases)
        for (size_t piece : {size_t{1}, size_t{7}, size_t{16}, size_t{1000}}) {
            SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(piece));
            EXPECT_EQ(ctrAcpkm(c.name, kKey, c.iv, c.section, c.plain, true, piece), c.encrypted);
            EXPECT_EQ(ctrAcpkm(c.name, kKey, c.iv, c.section, c.encrypted, false, piece), c.plain);
        }
}

TEST(GostCiphers, OmacAsGostR3413) {
    struct Case {
        const char* name;
        Bytes key, data, mac;
    };
    const Case cases[] = {
        {"kuznyechik-mac", kKey, Bytes(kPlain.begin(), kPlain.begin() + 64), hex("336F4D296059FBE34DDEB35B37749C67")},
        {"magma-mac", hex("FFEEDDCCBBAA99887766554433221100F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF"),
         hex("92DEF06B3C130A59 DB54C704F8189D20 4A98FB2E67A8024C 8912409B17B57E41"), hex("154E72102030C5BB")},
    };
    // The engine's control that sets a MAC's key.
    constexpr int kSetKey = EVP_MD_CTRL_ALG_CTRL + 4;
    for (const Case& c : cases) {
        ASSERT_NE(softcsp::gostEngine(), nullptr);
        const EVP_MD* md = EVP_get_digestbyname(c.name);
        ASSERT_NE(md, nullptr) << c.name;
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        Bytes out(EVP_MAX_MD_SIZE);
        unsigned n = 0;
        ASSERT_EQ(EVP_DigestInit_ex(ctx, md, nullptr), 1);
        ASSERT_GT(
            EVP_MD_CTX_ctrl(ctx, kSetKey, static_cast<int>(c.key.size()), const_cast<unsigned char*>(c.key.data())), 0);
        ASSERT_EQ(EVP_DigestUpdate(ctx, c.data.data(), c.data.size()), 1);
        ASSERT_EQ(EVP_DigestFinal_ex(ctx, out.data(), &n), 1);
        EVP_MD_CTX_free(ctx);
        out.resize(n);
        EXPECT_EQ(out, c.mac) << c.name;
    }
}

// CMS gives CTR-ACPKM sections of 256 KiB (Kuznyechik) and 8 KiB (Magma) through the content
// algorithm's parameters. Encryption sets the key and then the parameters, and gets them;
// decryption sets the parameters first and the key after, which takes the engine back to
// its default section, so the soft CSP applies the parameters once more after the key.
TEST(GostCiphers, CmsSectionsInBothDirections) {
    struct Case {
        const char* name;
        int cmsSection;
    };
    Bytes plain(600 * 1024);
    ASSERT_EQ(RAND_bytes(plain.data(), static_cast<int>(plain.size())), 1);
    for (const Case& c : {Case{"kuznyechik-ctr-acpkm", 256 * 1024}, Case{"kuznyechik-ctr-acpkm-omac", 256 * 1024},
                          Case{"magma-ctr-acpkm", 8 * 1024}, Case{"magma-ctr-acpkm-omac", 8 * 1024}}) {
        SCOPED_TRACE(c.name);
        Bytes key(32);
        ASSERT_EQ(RAND_bytes(key.data(), 32), 1);
        int n = 0;
        EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
        ASSERT_EQ(EVP_CipherInit_ex(enc, cipher(c.name), nullptr, nullptr, nullptr, 1), 1);
        Bytes iv(static_cast<size_t>(EVP_CIPHER_CTX_get_iv_length(enc)));
        ASSERT_EQ(RAND_bytes(iv.data(), static_cast<int>(iv.size())), 1);
        ASSERT_EQ(EVP_CipherInit_ex(enc, nullptr, nullptr, key.data(), iv.data(), 1), 1);
        ASSERT_TRUE(EVP_CIPHER_CTX_get_mode(enc) == EVP_CIPH_CTR_MODE);
        ASN1_TYPE* params = ASN1_TYPE_new();
        ASSERT_GT(EVP_CIPHER_param_to_asn1(enc, params), 0);
        Bytes encrypted(plain.size());
        ASSERT_EQ(EVP_CipherUpdate(enc, encrypted.data(), &n, plain.data(), static_cast<int>(plain.size())), 1);
        EVP_CIPHER_CTX_free(enc);

        // The OMAC forms encrypt under a key derived from the content key; the plain forms
        // under the content key itself, section by section.
        if (std::string(c.name).find("omac") == std::string::npos) {
            EXPECT_TRUE(encrypted == ctrAcpkm(c.name, key, iv, c.cmsSection, plain, true, plain.size()));
        }

        EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
        ASSERT_EQ(EVP_CipherInit_ex(dec, cipher(c.name), nullptr, nullptr, nullptr, 0), 1);
        ASSERT_GT(EVP_CIPHER_asn1_to_param(dec, params), 0);
        ASSERT_EQ(EVP_CipherInit_ex(dec, nullptr, nullptr, key.data(), nullptr, 0), 1);
        ASSERT_GT(EVP_CIPHER_asn1_to_param(dec, params), 0);
        Bytes decrypted(plain.size());
        ASSERT_EQ(EVP_CipherUpdate(dec, decrypted.data(), &n, encrypted.data(), static_cast<int>(encrypted.size())), 1);
        EVP_CIPHER_CTX_free(dec);
        ASN1_TYPE_free(params);
        EXPECT_TRUE(decrypted == plain);
    }
}

}  // namespace
