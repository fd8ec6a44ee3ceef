#include "budgets.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <string>

namespace kelvra {

namespace {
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

}  // namespace kelvra
