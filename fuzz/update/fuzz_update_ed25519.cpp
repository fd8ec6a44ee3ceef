// Ed25519 verification and SHA-512 against OpenSSL. Input: a mode byte, two bytes of bit
// position, a 32-byte private seed and the message. OpenSSL signs; our verifier must accept
// that signature, refuse it after one flipped bit (of signature, key or message), and accept
// it with S + L as well (the only leniency: S is not compared with L). The whole input, read
// as signature, key and message, must never be accepted where OpenSSL refuses it (unless S
// is not reduced or the key's y is not), nor refused where OpenSSL accepts it. SHA-512 fed in two pieces must match.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <openssl/evp.h>

#include "sha512.h"
#include "verify.h"

using namespace kelvra;

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// The group order L, little-endian.
const unsigned char L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                             0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                             0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

bool belowL(const unsigned char* s) {
    for (int i = 31; i >= 0; --i)
        if (s[i] != L[i]) return s[i] < L[i];
    return false;
}

// A key whose y (the low 255 bits) is not below 2^255 - 19: decoded as it is, where OpenSSL
// may refuse it.
bool nonCanonicalKey(const unsigned char* pub) {
    if ((pub[31] & 0x7f) != 0x7f || pub[0] < 0xed) return false;
    for (int i = 1; i < 31; ++i)
        if (pub[i] != 0xff) return false;
    return true;
}

// OpenSSL's verdict; false also when it cannot take the key.
bool opensslVerifies(const unsigned char* sig, const unsigned char* pub, const unsigned char* msg, size_t len) {
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub, 32);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = key != nullptr && ctx != nullptr &&
                    EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, sig, 64, msg, len) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

bool opensslSigns(const unsigned char* seed, const unsigned char* msg, size_t len, unsigned char* sig,
                  unsigned char* pub) {
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t sigLen = 64, pubLen = 32;
    const bool ok = key != nullptr && ctx != nullptr && EVP_PKEY_get_raw_public_key(key, pub, &pubLen) == 1 &&
                    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                    EVP_DigestSign(ctx, sig, &sigLen, msg, len) == 1 && sigLen == 64;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

void checkSha512(const unsigned char* msg, size_t len, size_t split) {
    unsigned char expected[64], ours[64];
    unsigned int n = 0;
    check(EVP_Digest(msg, len, expected, &n, EVP_sha512(), nullptr) == 1 && n == 64);
    sha512_state state;
    check(sha512_init(&state) == 0);
    check(sha512_update(&state, msg, split) == 0);
    check(sha512_update(&state, msg + split, len - split) == 0);
    check(sha512_final(&state, ours) == 0);
    check(std::memcmp(ours, expected, 64) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Arbitrary signature, key and message.
    if (size >= 96) {
        const int ours = ed25519_verify(data, data + 96, size - 96, data + 64);
        check(ours == 0 || ours == 1);
        const bool theirs = opensslVerifies(data, data + 64, data + 96, size - 96);
        if (theirs) check(ours == 1);
        if (ours == 1 && !theirs) check(!belowL(data + 32) || nonCanonicalKey(data + 64));
    }
    if (size < 35) return 0;
    const unsigned mode = data[0] % 4;
    const size_t bit = data[1] | (size_t{data[2]} << 8);
    const unsigned char* seed = data + 3;
    std::string message(reinterpret_cast<const char*>(data + 35), size - 35);
    auto* msg = reinterpret_cast<unsigned char*>(message.data());
    checkSha512(msg, message.size(), bit % (message.size() + 1));

    unsigned char sig[64], pub[32];
    check(opensslSigns(seed, msg, message.size(), sig, pub));
    check(ed25519_verify(sig, msg, message.size(), pub) == 1);
    switch (mode) {
        case 0: {  // S + L, still below 2^253: the same point, accepted
            unsigned carry = 0;
            for (int i = 0; i < 32; ++i) {
                const unsigned sum = sig[32 + i] + L[i] + carry;
                sig[32 + i] = static_cast<unsigned char>(sum);
                carry = sum >> 8;
            }
            if ((sig[63] & 0xE0) == 0) check(ed25519_verify(sig, msg, message.size(), pub) == 1);
            break;
        }
        case 1:
            sig[bit % 512 / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
            check(ed25519_verify(sig, msg, message.size(), pub) == 0);
            break;
        case 2:
            pub[bit % 256 / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
            check(ed25519_verify(sig, msg, message.size(), pub) == 0);
            break;
        default:
            if (message.empty()) break;
            msg[bit % (8 * message.size()) / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
            check(ed25519_verify(sig, msg, message.size(), pub) == 0);
            break;
    }
    return 0;
}
