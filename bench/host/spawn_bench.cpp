// Starts each PROGRAM afresh RUNS times, sends one ping frame, reads the reply and waits
// for the exit. The programs take turns, so that load on the machine falls on all alike.
// Prints per program: mean, median and 90th percentile of the round trip in microseconds.
// Usage: spawn_bench RUNS PROGRAM...
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool roundTrip(const char* program, const std::string& request) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) return false;
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        execl(program, program, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    bool ok = write(in[1], request.data(), request.size()) == static_cast<ssize_t>(request.size());
    close(in[1]);
    char buf[256];
    size_t got = 0;
    ssize_t r;
    while ((r = read(out[0], buf + got, sizeof buf - got)) > 0) got += static_cast<size_t>(r);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    const char expected[] = "{\"data\":null,\"success\":true}";
    return ok && got == 4 + sizeof expected - 1 && std::memcmp(buf + 4, expected, sizeof expected - 1) == 0 &&
           WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: spawn_bench RUNS PROGRAM...\n");
        return 2;
    }
    const int runs = std::atoi(argv[1]);
    const int programs = argc - 2;
    const std::string body = "{\"type\":\"ping\"}";
    uint32_t n = static_cast<uint32_t>(body.size());
    std::string request(reinterpret_cast<const char*>(&n), 4);
    request += body;

    std::vector<std::vector<double>> us(static_cast<size_t>(programs));
    for (int i = 0; i < runs + 5; ++i) {
        for (int p = 0; p < programs; ++p) {
            auto t0 = std::chrono::steady_clock::now();
            if (!roundTrip(argv[p + 2], request)) {
                std::fprintf(stderr, "%s: wrong reply\n", argv[p + 2]);
                return 1;
            }
            double t = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
            if (i >= 5) us[static_cast<size_t>(p)].push_back(t);  // the first turns warm the caches
        }
    }
    for (auto& v : us) {
        double mean = 0;
        for (double t : v) mean += t;
        mean /= static_cast<double>(v.size());
        std::sort(v.begin(), v.end());
        std::printf("%.1f %.1f %.1f\n", mean, v[v.size() / 2], v[v.size() * 9 / 10]);
    }
    return 0;
}
