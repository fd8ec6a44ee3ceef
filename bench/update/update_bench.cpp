// SHA-512 of a file through the host's own file digest, and Ed25519 verification.
// run.sh compares both with OpenSSL's command line on the same machine.
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "update_verify.h"
#include "verify.h"

using namespace kelvra;

namespace {

std::vector<unsigned char> unhex(const char* h) {
    std::vector<unsigned char> out;
    for (; h[0] && h[1]; h += 2) out.push_back(static_cast<unsigned char>(std::stoi(std::string(h, 2), nullptr, 16)));
    return out;
}

void BM_Sha512File(benchmark::State& state) {
    const char* path = std::getenv("KELVRA_BENCH_FILE");
    if (path == nullptr) {
        state.SkipWithError("KELVRA_BENCH_FILE is not set");
        return;
    }
    int64_t bytes = 0;
    for (auto _ : state) {
        const std::string digest = computeSHA512File(path);
        benchmark::DoNotOptimize(digest);
        bytes += static_cast<int64_t>(state.range(0));
    }
    state.SetBytesProcessed(bytes);
}

// RFC 8032 TEST 2: a one-byte message, as short as the messages OpenSSL's speed test signs.
void BM_Ed25519Verify(benchmark::State& state) {
    const auto key = unhex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
    const auto sig = unhex(
        "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c38"
        "7b2eaeb4302aeeb00d291612bb0c00");
    const unsigned char msg[] = {0x72};
    for (auto _ : state) {
        if (ed25519_verify(sig.data(), msg, sizeof msg, key.data()) != 1) {
            state.SkipWithError("verification failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
    // The file's size is passed in so that throughput is per byte of the file.
    const char* size = std::getenv("KELVRA_BENCH_FILE_SIZE");
    benchmark::RegisterBenchmark("sha512_file", BM_Sha512File)
        ->Arg(size ? std::atoll(size) : 0)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ed25519_verify", BM_Ed25519Verify)->Unit(benchmark::kMicrosecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
