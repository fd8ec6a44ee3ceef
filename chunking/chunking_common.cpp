#include <sys/random.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <limits>
#include <system_error>

#include "chunking.h"

namespace {
MonotonicClockFn monotonicOverride = nullptr;
WallClockFn wallOverride = nullptr;
RandomFn randomOverride = nullptr;
uint64_t inboundBudgetOverride = 0;
uint64_t responseBudgetOverride = 0;
uint64_t directoryBudgetOverride = 0;

// The tightest limit in `file` of the cgroup `path` under `mount` and its ancestors.
uint64_t cgroupLimit(const std::string& mount, std::string path, const char* file) {
    uint64_t limit = std::numeric_limits<uint64_t>::max();
    if (path.empty() || path[0] != '/') return limit;
    for (;;) {
        std::ifstream in(mount + (path == "/" ? std::string() : path) + "/" + file);
        unsigned long long value = 0;
        if (in >> value) limit = std::min<uint64_t>(limit, value);  // "max" reads as no number
        if (path == "/") break;
        size_t slash = path.rfind('/');
        path = slash == 0 ? "/" : path.substr(0, slash);
    }
    return limit;
}

// Memory limits of the process's control groups, version 2 or version 1.
uint64_t cgroupMemoryLimit() {
    uint64_t limit = std::numeric_limits<uint64_t>::max();
    std::ifstream self("/proc/self/cgroup");
    std::string line;
    while (std::getline(self, line)) {
        if (line.rfind("0::", 0) == 0)
            limit = std::min(limit, cgroupLimit("/sys/fs/cgroup", line.substr(3), "memory.max"));
        size_t colon = line.find(':'), second = line.find(':', colon + 1);
        if (colon == std::string::npos || second == std::string::npos) continue;
        std::string controllers = "," + line.substr(colon + 1, second - colon - 1) + ",";
        if (controllers.find(",memory,") != std::string::npos)
            limit =
                std::min(limit, cgroupLimit("/sys/fs/cgroup/memory", line.substr(second + 1), "memory.limit_in_bytes"));
    }
    return limit;
}

uint64_t computeMemoryLimit() {
    uint64_t limit = std::numeric_limits<uint64_t>::max();
    long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
    if (pages > 0 && pageSize > 0) limit = static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
    rlimit rl{};
    if (getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) limit = std::min<uint64_t>(limit, rl.rlim_cur);
    return std::min(limit, cgroupMemoryLimit());
}
}  // namespace

uint64_t processMemoryLimit() {
    static const uint64_t limit = computeMemoryLimit();
    return limit;
}

uint64_t inboundSessionBudget() { return inboundBudgetOverride ? inboundBudgetOverride : processMemoryLimit() / 4; }
uint64_t responseMemoryBudget() { return responseBudgetOverride ? responseBudgetOverride : processMemoryLimit() / 8; }

uint64_t sessionDirectoryBudget() {
    return directoryBudgetOverride ? directoryBudgetOverride : processMemoryLimit() / 4;
}

void setChunkingBudgetsForTesting(uint64_t inbound, uint64_t response, uint64_t directory) {
    inboundBudgetOverride = inbound;
    responseBudgetOverride = response;
    directoryBudgetOverride = directory;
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
    static const char hex[] = "0123456789abcdef";
    std::vector<unsigned char> random(bytes);
    randomBytes(random.data(), random.size());
    std::string out;
    out.reserve(2 * bytes);
    for (unsigned char b : random) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// nlohmann's own unsigned conversion casts a double straight to an integer, which is
// undefined for negative and out-of-range values; convert by hand.
uint64_t readUnsigned64(const json& number) {
    if (number.is_number_unsigned()) return number.get<uint64_t>();
    if (number.is_number_integer()) return static_cast<uint64_t>(number.get<int64_t>());
    if (number.is_number_float()) {
        double d = number.get<double>();
        if (!(d > 0)) return 0;  // negatives, -0.0 and NaN
        if (d >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
        return static_cast<uint64_t>(d);
    }
    return 0;
}

int64_t readSigned64(const json& number) {
    if (number.is_number_unsigned()) return static_cast<int64_t>(number.get<uint64_t>());
    if (number.is_number_integer()) return number.get<int64_t>();
    if (number.is_number_float()) {
        double d = number.get<double>();
        if (std::isnan(d)) return 0;
        if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
        if (d < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
        return static_cast<int64_t>(d);
    }
    return 0;
}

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
