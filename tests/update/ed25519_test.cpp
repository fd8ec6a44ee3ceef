#include <openssl/bn.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sc.h"
#include "verify.h"

using namespace kelvra;

namespace {

using Bytes = std::vector<unsigned char>;

Bytes unhex(const std::string& h) {
    Bytes out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

int verify(const Bytes& sig, const Bytes& msg, const Bytes& key) {
    return ed25519_verify(sig.data(), msg.data(), msg.size(), key.data());
}

// The group order L, little-endian.
const Bytes L = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");

// S + n*L on the scalar half of a signature (little-endian, wrapping at 2^256).
Bytes addMultipleOfL(Bytes sig, int n) {
    for (int round = 0; round < n; ++round) {
        unsigned carry = 0;
        for (int i = 0; i < 32; ++i) {
            const unsigned v = sig[32 + i] + L[i] + carry;
            sig[32 + i] = static_cast<unsigned char>(v);
            carry = v >> 8;
        }
    }
    return sig;
}

nlohmann::json wycheproof() {
    std::ifstream in(std::string(KELVRA_UPDATE_TEST_DIR) + "/data/ed25519_test.json");
    return nlohmann::json::parse(in);
}

struct Vector {
    std::string name;
    Bytes key, msg, sig;
};

// RFC 8032 section 7.1; TEST 1024's 1023-byte message is taken from the Wycheproof copy.
std::vector<Vector> rfcVectors() {
    std::vector<Vector> v = {
        {"TEST 1",
         unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"),
         {},
         unhex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd2"
               "5bf5f0595bbe24655141438e7a100b")},
        {"TEST 2", unhex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"), unhex("72"),
         unhex("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c38"
               "7b2eaeb4302aeeb00d291612bb0c00")},
        {"TEST 3", unhex("fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025"), unhex("af82"),
         unhex("6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc659"
               "4a7c15e9716ed28dc027beceea1ec40a")},
        {"TEST SHA(abc)", unhex("ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf"),
         unhex("ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
               "454d4423643ce80e2a9ac94fa54ca49f"),
         unhex("dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e030"
               "3dca179c138ac17ad9bef1177331a704")},
    };
    const nlohmann::json all = wycheproof();
    for (const auto& group : all["testGroups"])
        for (const auto& t : group["tests"])
            if (t["comment"].get<std::string>().find("Test 1024") != std::string::npos)
                v.push_back({"TEST 1024", unhex(group["publicKey"]["pk"]), unhex(t["msg"]), unhex(t["sig"])});
    return v;
}

}  // namespace

TEST(Ed25519, Rfc8032VectorsVerifyAndAnyChangedByteFails) {
    const std::vector<Vector> vectors = rfcVectors();
    ASSERT_EQ(vectors.size(), 5u);
    EXPECT_EQ(vectors.back().msg.size(), 1023u);
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.name);
        EXPECT_EQ(verify(v.sig, v.msg, v.key), 1);
        for (size_t i = 0; i < 64; ++i) {
            Bytes sig = v.sig;
            sig[i] ^= 0x01;
            EXPECT_EQ(verify(sig, v.msg, v.key), 0) << "signature byte " << i;
        }
        for (size_t i = 0; i < 32; ++i) {
            Bytes key = v.key;
            key[i] ^= 0x01;
            EXPECT_EQ(verify(v.sig, v.msg, key), 0) << "key byte " << i;
        }
        for (size_t i = 0; i < v.msg.size(); i += 1 + v.msg.size() / 16) {
            Bytes msg = v.msg;
            msg[i] ^= 0x80;
            EXPECT_EQ(verify(v.sig, msg, v.key), 0) << "message byte " << i;
        }
        Bytes longer = v.msg;
        longer.push_back(0);
        EXPECT_EQ(verify(v.sig, longer, v.key), 0);
    }
}

TEST(Ed25519, OnlyTheTopThreeBitsOfSAreChecked) {
    for (const Vector& v : rfcVectors()) {
        SCOPED_TRACE(v.name);
        // S + L still fits in 253 bits and is the same scalar: accepted.
        const Bytes plusL = addMultipleOfL(v.sig, 1);
        ASSERT_EQ(plusL[63] & 0xE0, 0);
        EXPECT_EQ(verify(plusL, v.msg, v.key), 1);
        // S + 2L, S + 4L and S + 8L are the same scalar too, but set bit 253, 254 or 255.
        for (int n : {2, 4, 8}) {
            const Bytes big = addMultipleOfL(v.sig, n);
            ASSERT_NE(big[63] & 0xE0, 0) << n;
            EXPECT_EQ(verify(big, v.msg, v.key), 0) << "S + " << n << "L";
        }
    }
}

TEST(Ed25519, KeyDecoding) {
    // With the identity as key, R = S*B verifies for any message; B's encoding is R for S = 1.
    const Bytes rIsB = unhex(
        "5866666666666666666666666666666666666666666666666666666666666666"
        "0100000000000000000000000000000000000000000000000000000000000000");
    const Bytes msg = {'x'};
    struct Case {
        const char* what;
        std::string key;
        int expected;
    } cases[] = {
        {"identity", "0100000000000000000000000000000000000000000000000000000000000000", 1},
        {"identity, zero x with the sign bit set", "0100000000000000000000000000000000000000000000000000000000000080",
         1},
        {"identity, y = p + 1 (not reduced)", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", 1},
        {"y = 2, not on the curve", "0200000000000000000000000000000000000000000000000000000000000000", 0},
        {"y = 2 with the sign bit, not on the curve",
         "0200000000000000000000000000000000000000000000000000000000000080", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(verify(rIsB, msg, unhex(c.key)), c.expected) << c.what;
}

TEST(Ed25519, EmptyMessageIsReadOnlyForItsLength) {
    const Vector v = rfcVectors()[0];
    EXPECT_EQ(ed25519_verify(v.sig.data(), nullptr, 0, v.key.data()), 1);
}

TEST(Ed25519, AgreesWithWycheproof) {
    int checked = 0, malleable = 0;
    const nlohmann::json all = wycheproof();
    for (const auto& group : all["testGroups"]) {
        const Bytes key = unhex(group["publicKey"]["pk"]);
        for (const auto& t : group["tests"]) {
            const Bytes sig = unhex(t["sig"]);
            if (sig.size() != 64) continue;
            const Bytes msg = unhex(t["msg"]);
            const int tcId = t["tcId"];
            int vsL = 0;  // S against L, most significant byte first
            for (int i = 31; i >= 0 && vsL == 0; --i) vsL = (sig[32 + i] > L[i]) - (sig[32 + i] < L[i]);
            int expected = t["result"] == "valid" ? 1 : 0;
            if (vsL >= 0 && (sig[63] & 0xE0) == 0) {
                // S is taken as it is: the verdict is that of the same signature with S - L.
                Bytes reduced = sig;
                int borrow = 0;
                for (int i = 0; i < 32; ++i) {
                    const int d = sig[32 + i] - L[i] - borrow;
                    reduced[32 + i] = static_cast<unsigned char>(d);
                    borrow = d < 0 ? 1 : 0;
                }
                expected = verify(reduced, msg, key);
                ++malleable;
            }
            EXPECT_EQ(verify(sig, msg, key), expected) << "tcId " << tcId << ": " << t["comment"];
            ++checked;
        }
    }
    EXPECT_GT(checked, 100);  // the data file was read
    EXPECT_GT(malleable, 0);
}

TEST(Ed25519, ScalarReductionMatchesBignumModL) {
    std::vector<Bytes> inputs = {Bytes(64, 0x00), Bytes(64, 0xFF)};
    Bytes justL(64, 0);
    std::copy(L.begin(), L.end(), justL.begin());
    inputs.push_back(justL);
    justL[0] -= 1;  // L - 1
    inputs.push_back(justL);
    std::mt19937_64 rng(8032);
    for (int i = 0; i < 2000; ++i) {
        Bytes b(64);
        for (auto& x : b) x = static_cast<unsigned char>(rng());
        inputs.push_back(b);
    }
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM *x = BN_new(), *l = BN_new(), *r = BN_new();
    BN_lebin2bn(L.data(), 32, l);
    for (const Bytes& in : inputs) {
        Bytes s = in;
        sc_reduce(s.data());
        BN_lebin2bn(in.data(), 64, x);
        BN_mod(r, x, l, ctx);
        Bytes want(32);
        BN_bn2lebinpad(r, want.data(), 32);
        ASSERT_EQ(Bytes(s.begin(), s.begin() + 32), want);
    }
    BN_free(x);
    BN_free(l);
    BN_free(r);
    BN_CTX_free(ctx);
}
