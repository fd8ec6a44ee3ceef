// The floor of a "hash" or "sign" request: the soft CSP's own GOST R 34.11-2012 hash of the
// decoded content, in process, through the entry points the host uses. Reads the content
// from a file, hashes it RUNS times and prints the best time in seconds and the digest.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "base64.h"
#include "hex.h"
#include "crypto.h"

using namespace kelvra;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s CONTENT_FILE RUNS\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const int runs = std::atoi(argv[2]);
    CryptoProApi* api = cryptoApi();
    if (content.empty() || runs < 1 || !api->cspAvailable()) return 1;
    HProvGuard provider;
    if (!api->CryptAcquireContextA.load()(provider.out(), nullptr, csp::kProviderName, csp::PROV_GOST_2012_256,
                                          csp::CRYPT_VERIFYCONTEXT | csp::CRYPT_SILENT))
        return 1;
    double best = 1e9;
    std::string digest;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        HHashGuard hash;
        if (!api->CryptCreateHash.load()(provider.get(), csp::CALG_GR3411_2012_256, 0, 0, hash.out())) return 1;
        if (!crypto.HashData(hash.get(), content)) return 1;
        uint8_t* value = nullptr;
        uint32_t length = 0;
        if (!crypto.GetHashValue(hash.get(), &value, &length)) return 1;
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (took.count() < best) best = took.count();
        digest = hex_encode(value, length);
        std::free(value);
    }
    std::printf("%.6f %s\n", best, digest.c_str());
    return 0;
}
