// Base64 and hex on 48 MiB. Throughput is counted in bytes of text (the encoders' output,
// the decoders' input). KELVRA_BENCH_INPUT names a file whose bytes are used instead of
// generated ones, so that run.sh can give coreutils the very same bytes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "base64.h"
#include "hex.h"

using namespace kelvra;

namespace {

const std::string& input() {
    static const std::string bytes = [] {
        if (const char* path = std::getenv("KELVRA_BENCH_INPUT")) {
            std::ifstream f(path, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        }
        std::string s(48u << 20, '\0');
        std::mt19937_64 rng(1);
        for (size_t i = 0; i + 8 <= s.size(); i += 8) {
            uint64_t v = rng();
            s.replace(i, 8, reinterpret_cast<const char*>(&v), 8);
        }
        return s;
    }();
    return bytes;
}

const unsigned char* raw(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

void BM_Base64Encode(benchmark::State& state) {
    const std::string& in = input();
    size_t text = 0;
    for (auto _ : state) {
        std::string out = base64_encode(raw(in), in.size());
        text = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text));
}

void BM_Base64Decode(benchmark::State& state) {
    const std::string text = base64_encode(raw(input()), input().size());
    for (auto _ : state) {
        std::string out = base64_decode(text);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Base64DecodeStrict(benchmark::State& state) {
    const std::string text = base64_encode(raw(input()), input().size());
    for (auto _ : state) {
        std::string out;
        benchmark::DoNotOptimize(base64_decode_strict(text, out));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_HexEncode(benchmark::State& state) {
    const std::string& in = input();
    for (auto _ : state) {
        std::string out = hex_encode(raw(in), in.size());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size() * 2));
}

void BM_HexDecode(benchmark::State& state) {
    const std::string text = hex_encode(raw(input()), input().size());
    for (auto _ : state) {
        std::string out = hex_decode(text);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(BM_Base64Encode)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Base64Decode)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Base64DecodeStrict)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_HexEncode)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_HexDecode)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK_MAIN();
