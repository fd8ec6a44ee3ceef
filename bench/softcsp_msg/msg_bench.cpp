// A 47 MiB content through the soft CSP's message functions, against hashing it alone: the
// ratio shows what signing and verifying add beyond the digest (copies, encoding).
#include <sys/resource.h>

#include <string>

#include <benchmark/benchmark.h>

#include "msg_support.h"

using namespace msgtest;

namespace {

// Times hashing, signing and verifying of the same 47 MiB string through the CSP's functions. The
// string is built once, on first use, and shared by the benchmarks. They prepare their signer
// before the loop and report throughput per byte of content, so the rates can be compared
// directly. Peak memory is recorded after the loop.
const std::string& content() {
    static const std::string c(47u << 20, 'k');
    return c;
}

// ru_maxrss is in KiB on Linux and is the high-water mark of the whole process. It never falls, so
// a benchmark's figure includes the peaks of those run before it.
void peakCounter(benchmark::State& state) {
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void BM_DigestOnly(benchmark::State& state) {
    const Csp& c = api();
    Signer s("bob", "");  // a provider context for the hash object
    for (auto _ : state) {
        // A new hash object per pass, because one whose value has been read takes no more data.
        HCRYPTHASH h = 0;
        c.CryptCreateHash(s.prov, csp::CALG_GR3411_2012_512, 0, 0, &h);
        c.CryptHashData(h, reinterpret_cast<const BYTE*>(content().data()), static_cast<DWORD>(content().size()), 0);
        // 512 bits are 64 bytes.
        BYTE v[64];
        DWORD len = sizeof v;
        c.CryptGetHashParam(h, csp::HP_HASHVAL, v, &len, 0);
        c.CryptDestroyHash(h);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * content().size()));
    peakCounter(state);
}

void BM_Sign(benchmark::State& state) {
    Signer s("bob", "");
    const bool detached = state.range(0) != 0;
    for (auto _ : state) benchmark::DoNotOptimize(sign(s, content(), detached));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * content().size()));
    peakCounter(state);
}

void BM_VerifyAttached(benchmark::State& state) {
    const Csp& c = api();
    Signer s("bob", "");
    // Signed once, outside the timing. The message is attached, so it carries the content it is
    // checked against.
    const std::string message = sign(s, content(), false);
    for (auto _ : state) {
        HCRYPTMSG msg = c.CryptMsgOpenToDecode(csp::kEncoding, 0, 0, 0, nullptr, nullptr);
        // The final 1 marks this as the last piece: the whole message goes in at once.
        c.CryptMsgUpdate(msg, reinterpret_cast<const BYTE*>(message.data()), static_cast<DWORD>(message.size()), 1);
        // The certificate is borrowed from s, which must outlive the loop.
        CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA vp{sizeof vp, 0, 0, csp::CMSG_VERIFY_SIGNER_CERT,
                                              const_cast<CERT_CONTEXT*>(s.cert)};
        if (!c.CryptMsgControl(msg, 0, csp::CMSG_CTRL_VERIFY_SIGNATURE_EX, &vp)) state.SkipWithError("does not verify");
        c.CryptMsgClose(msg);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * content().size()));
    peakCounter(state);
}

}  // namespace

// The order matters for the memory figures, which can only grow from one benchmark to the next.
BENCHMARK(BM_DigestOnly)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Sign)->Arg(1)->ArgName("detached")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Sign)->Arg(0)->ArgName("detached")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_VerifyAttached)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
