// Arbitrary bytes as the browser's side of the pipe: the loop must answer with well-formed
// frames only, each a reply object, and return.
#include <sys/mman.h>
#include <unistd.h>

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "../fuzz_temp_dir.h"
#include "host.h"

using namespace kelvra;

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

bool writeAll(int fd, const uint8_t* p, size_t n) {
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

std::string readAll(int fd) {
    std::string out;
    char buf[65536];
    ssize_t n;
    lseek(fd, 0, SEEK_SET);
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Session files go to a private directory; the update check can only fail locally.
    setenv("TMPDIR", fuzzTempDir("kelvra-fuzz").c_str(), 1);
    setenv("KELVRA_UPDATE_URL", "file:///nonexistent/kelvra-fuzz/", 1);
    std::setlocale(LC_ALL, "ru_RU.UTF-8");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // "update" starts the downloader, far too slow for fuzzing.
    if (memmem(data, size, "update", 6)) return 0;
    int in = memfd_create("kelvra-in", MFD_CLOEXEC);
    int out = memfd_create("kelvra-out", MFD_CLOEXEC);
    check(in >= 0 && out >= 0);
    check(writeAll(in, data, size));
    lseek(in, 0, SEEK_SET);
    runMessagingLoop(in, out);
    std::string replies = readAll(out);
    close(in);
    close(out);

    size_t pos = 0, count = 0;
    while (pos < replies.size()) {
        check(replies.size() - pos >= 4);
        uint32_t n;
        std::memcpy(&n, replies.data() + pos, 4);
        pos += 4;
        check(replies.size() - pos >= n);
        auto reply = nlohmann::json::parse(replies.data() + pos, replies.data() + pos + n, nullptr, false);
        check(reply.is_object() && reply.contains("success") && reply["success"].is_boolean());
        pos += n;
        ++count;
    }
    // At most one reply per frame of input (a length word starts each).
    check(count <= size / 4 + 1);
    return 0;
}
