#include "seams.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "hex.h"

namespace kelvra {

namespace {
MonotonicClockFn monotonicOverride = nullptr;
WallClockFn wallOverride = nullptr;
RandomFn randomOverride = nullptr;
}  // namespace

MonoTime monotonicNow() { return monotonicOverride ? monotonicOverride() : std::chrono::steady_clock::now(); }

timespec wallNow() {
    if (wallOverride) return wallOverride();
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
}

void setChunkingClocksForTesting(MonotonicClockFn monotonic, WallClockFn wall) {
    monotonicOverride = monotonic;
    wallOverride = wall;
}

void randomBytes(void* buffer, size_t size) {
    if (randomOverride) return randomOverride(buffer, size);
    auto* p = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        ssize_t n = getrandom(p, size, 0);
        if (n < 0 && errno == EINTR) continue;
        // No random source: rather no chunked reply than an identifier anyone could guess.
        if (n <= 0) throw std::system_error(errno, std::generic_category(), "getrandom");
        p += n;
        size -= static_cast<size_t>(n);
    }
}

void setChunkingRandomForTesting(RandomFn random) { randomOverride = random; }

std::string randomHex(size_t bytes) {
    std::vector<unsigned char> random(bytes);
    randomBytes(random.data(), random.size());
    return hex_encode_lower(random.data(), random.size());
}

}  // namespace kelvra
