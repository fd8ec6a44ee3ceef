// Drives kelvra-host-softcsp through pipes and prints wall times, ratios and the host's
// peak resident memory. One run, no repetitions: these are large transfers. The host runs
// under /usr/bin/time: a child forked straight from this (large) process would report our
// own pages as its peak.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base64.h"
#include "json_text.h"

using namespace kelvra;

using json = nlohmann::json;

extern char** environ;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

std::string frame(const std::string& body) {
    uint32_t n = static_cast<uint32_t>(body.size());
    return std::string(reinterpret_cast<const char*>(&n), 4) + body;
}

// A host child with pipes; requests go in from a writer thread so large frames never
// deadlock against replies.
class Host {
public:
    // Under /usr/bin/time for the peak RSS, or started directly where start-up time counts.
    explicit Host(const std::string& exe, bool underTime = true)
        : rssFile_(std::string(std::getenv("TMPDIR")) + "/host.rss"), underTime_(underTime) {
        // posix_spawn, not fork: copying this process's large page tables would be timed
        // as the host's start-up.
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> args;
        if (underTime) args = {"/usr/bin/time", "-f", "%M", "-o", rssFile_};
        args.push_back(exe);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("spawn");
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    // Bytes the host wrote to files so far: all its writes less the frames it sent us.
    uint64_t fileBytesWritten() {
        pid_t host = pid_;
        if (underTime_) {
            std::ifstream children("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children");
            children >> host;
        }
        std::ifstream io("/proc/" + std::to_string(host) + "/io");
        std::string key;
        uint64_t value = 0;
        while (io >> key >> value)
            if (key == "wchar:") return value - received_;
        throw std::runtime_error("no /proc/PID/io");
    }
    void send(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = write(in_, bytes.data() + done, bytes.size() - done);
            if (n <= 0) throw std::runtime_error("write");
            done += static_cast<size_t>(n);
        }
    }
    std::string read() {
        uint32_t n = 0;
        readAll(reinterpret_cast<char*>(&n), 4);
        std::string body(n, '\0');
        readAll(body.data(), n);
        received_ += 4 + n;
        return body;
    }
    std::string request(const std::string& framed) {
        send(framed);
        return read();
    }
    // Closes stdin and returns the child's peak RSS in bytes.
    long finish() {
        close(in_);
        close(out_);
        int status = 0;
        waitpid(pid_, &status, 0);
        long kib = 0;
        if (underTime_) std::ifstream(rssFile_) >> kib;
        return kib * 1024L;
    }

private:
    void readAll(char* p, size_t n) {
        while (n) {
            ssize_t got = ::read(out_, p, n);
            if (got <= 0) throw std::runtime_error("host closed its output");
            p += got;
            n -= static_cast<size_t>(got);
        }
    }
    std::string rssFile_;
    bool underTime_;
    uint64_t received_ = 0;
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
};

std::string randomBytes(size_t n, unsigned seed) {
    std::string s(n, '\0');
    std::mt19937_64 rng(seed);
    for (size_t i = 0; i + 8 <= n; i += 8) {
        uint64_t v = rng();
        std::memcpy(&s[i], &v, 8);
    }
    return s;
}

double mib(double bytes) { return bytes / (1024.0 * 1024.0); }

std::string getChunkFrame(const std::string& id, uint64_t index) {
    return frame(toCompactJson(json{{"type", "get-chunk"}, {"response_session_id", id}, {"chunk_index", index}}));
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Fresh host processes, each answering one request: the time of each, and the bytes it
// wrote to files. Every piece is timed next to a ping, so that the load of the machine
// weighs on both sides of the ratio alike.
struct OneShots {
    std::vector<double> pieces, pings;
    std::vector<std::string> bodies;
    uint64_t written = 0;

    void piece(const std::string& exe, const std::string& id, uint64_t index) {
        static const std::string ping = frame(toCompactJson(json{{"type", "ping"}, {"data", "x"}}));
        auto t0 = Clock::now();
        {
            Host once(exe, false);
            once.request(ping);
            once.finish();
        }
        auto t1 = Clock::now();
        Host once(exe, false);
        bodies.push_back(once.request(getChunkFrame(id, index)));
        written += once.fileBytesWritten();
        once.finish();
        pieces.push_back(seconds(t1, Clock::now()));
        pings.push_back(seconds(t0, t1));
    }
    double piecesTotal() const {
        double sum = 0;
        for (double t : pieces) sum += t;
        return sum;
    }
};

void chunkedReplies(const std::string& exe) {
    const std::string content = randomBytes(47u << 20, 1);
    const std::string data = base64_encode(reinterpret_cast<const unsigned char*>(content.data()), content.size());
    json sign{{"type", "sign"}, {"container", "bench"}, {"pin", "1234"}, {"data", data}};
    const std::string signFrame = frame(toCompactJson(sign));
    sign["type"] = "attached-sign";
    const std::string attachedFrame = frame(toCompactJson(sign));

    // Detached signature: the same key work, a small reply.
    Host detached(exe);
    auto t0 = Clock::now();
    json d = json::parse(detached.request(signFrame));
    auto t1 = Clock::now();
    detached.finish();
    if (d.value("success", false) != true) throw std::runtime_error("sign failed: " + d.dump().substr(0, 200));
    const double signTime = seconds(t0, t1);

    // (a) One process signs and serves every piece.
    Host same(exe);
    t0 = Clock::now();
    json first = json::parse(same.request(attachedFrame));
    auto tFirst = Clock::now();
    if (first.value("chunked_response", false) != true)
        throw std::runtime_error("attached-sign not chunked: " + first.dump().substr(0, 200));
    const std::string id = first["response_session_id"];
    const uint64_t total = first["total_chunks"];
    const uint64_t totalSize = first["total_size"];
    // Replies are parsed after the clock stops: the time is the host's.
    std::vector<std::string> bodies;
    for (uint64_t i = 1; i < total; ++i) bodies.push_back(same.request(getChunkFrame(id, i)));
    auto t2 = Clock::now();
    std::string joined = first["data"];
    for (const auto& body : bodies) joined += json::parse(body)["data"].get<std::string>();
    const uint64_t writtenSame = same.fileBytesWritten();
    const long rssSame = same.finish();
    json whole = json::parse(joined);
    if (whole.value("success", false) != true || joined.size() != totalSize) throw std::runtime_error("bad reply");

    // (b) One process signs; a fresh process serves each piece from the session file.
    Host maker(exe);
    auto t3 = Clock::now();
    json first2 = json::parse(maker.request(attachedFrame));
    auto t4 = Clock::now();
    const uint64_t writtenMaker = maker.fileBytesWritten();
    maker.finish();
    const std::string id2 = first2["response_session_id"];
    OneShots fresh;
    for (uint64_t i = 1; i < total; ++i) fresh.piece(exe, id2, i);
    std::string joined2 = first2["data"];
    for (const auto& body : fresh.bodies) joined2 += json::parse(body)["data"].get<std::string>();
    if (joined2.size() != totalSize) throw std::runtime_error("bad reply from fresh processes");

    const double attached = seconds(t3, t4), freshPieces = fresh.piecesTotal(), pingTime = median(fresh.pings);
    const uint64_t writtenFresh = writtenMaker + fresh.written;
    std::printf("== chunked reply: attached-sign of %.0f MiB content (reply %.1f MiB, %llu pieces)\n",
                mib(content.size()), mib(totalSize), static_cast<unsigned long long>(total));
    std::printf("  detached sign (baseline)              %8.3f s\n", signTime);
    std::printf("  attached-sign, first reply            %8.3f s   ratio %.2f\n", seconds(t0, tFirst),
                seconds(t0, tFirst) / signTime);
    std::printf("  (a) same process, all pieces          %8.3f s   ratio %.2f   pieces only %.3f s (%.2f ms/piece)\n",
                seconds(t0, t2), seconds(t0, t2) / signTime, seconds(tFirst, t2),
                1000 * seconds(tFirst, t2) / (total - 1));
    std::printf("  (b) fresh process per piece           %8.3f s   ratio %.2f   pieces only %.3f s (%.2f ms/piece)\n",
                attached + freshPieces, (attached + freshPieces) / signTime, freshPieces,
                1000 * freshPieces / (total - 1));
    std::printf(
        "  (b) attached-sign and every piece over one-shot messages / attached-sign alone: %.2f (target <= 1.5)\n",
        (attached + freshPieces) / attached);
    std::printf(
        "  (b) a piece from a fresh process (median %.2f ms) / fresh-process ping (median %.2f ms): %.2f (target <= "
        "3)\n",
        1000 * median(fresh.pieces), 1000 * pingTime, median(fresh.pieces) / pingTime);
    std::printf("  bytes written to session files / reply: (a) %.2f, (b) %.2f (target <= 2)\n",
                writtenSame / double(totalSize), writtenFresh / double(totalSize));
    std::printf("  peak RSS: (a) %.0f MiB\n", mib(rssSame));
}

// Replies of 10, 50 and 200 MiB (chunked attached-sign requests, so that the reply may
// exceed the largest message): a piece served by the process holding the session, and by
// fresh processes, against a fresh-process ping.
void piecesBySize(const std::string& exe) {
    std::printf("== a piece by reply size (medians for fresh processes)\n");
    std::printf("  reply MiB  pieces  same process ms/piece  fresh process ms/piece  fresh ping ms  fresh / ping\n");
    for (size_t replyMiB : {10, 50, 200}) {
        const std::string content = randomBytes((replyMiB << 20) / 4 * 3, 3);
        const std::string data = base64_encode(reinterpret_cast<const unsigned char*>(content.data()), content.size());
        const size_t step = 16u << 20, n = (data.size() + step - 1) / step;
        Host holder(exe);
        json first;
        for (size_t i = 0; i < n; ++i) {
            json c{{"type", "chunk"},   {"session_id", "size"},          {"chunk_index", i},
                   {"total_chunks", n}, {"final_type", "attached-sign"}, {"data", data.substr(i * step, step)}};
            if (i == 0) c.update(json{{"container", "bench"}, {"pin", "1234"}});
            first = json::parse(holder.request(frame(toCompactJson(c))));
        }
        if (first.value("chunked_response", false) != true)
            throw std::runtime_error("no chunked reply: " + first.dump().substr(0, 200));
        const std::string id = first["response_session_id"];
        const uint64_t total = first["total_chunks"];
        // Every piece but the last (which ends the session), from the holder.
        auto t0 = Clock::now();
        for (uint64_t i = 1; i + 1 < total; ++i) holder.request(getChunkFrame(id, i));
        const double same = seconds(t0, Clock::now()) / double(total - 2);
        // Up to 21 pieces spread over the reply, each from a fresh process.
        const uint64_t samples = std::min<uint64_t>(21, total - 2);
        OneShots fresh;
        for (uint64_t k = 0; k < samples; ++k) fresh.piece(exe, id, 1 + k * (total - 2) / samples);
        holder.finish();
        const double piece = median(fresh.pieces), ping = median(fresh.pings);
        std::printf("  %9zu  %6llu  %21.3f  %22.3f  %13.3f  %12.2f\n", replyMiB, static_cast<unsigned long long>(total),
                    1000 * same, 1000 * piece, 1000 * ping, piece / ping);
    }
}

double runTool(const std::vector<std::string>& args, std::string* out) {
    int p[2];
    if (pipe(p)) throw std::runtime_error("pipe");
    auto t0 = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        close(p[0]);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(p[1]);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return seconds(t0, Clock::now());
}

void chunkedRequest(const std::string& exe, const std::string& work) {
    const size_t dataSize = 200u << 20, pieceSize = 2u << 20;
    const std::string content = randomBytes(dataSize / 4 * 3, 2);
    const std::string data = base64_encode(reinterpret_cast<const unsigned char*>(content.data()), content.size());
    const size_t n = (data.size() + pieceSize - 1) / pieceSize;
    std::vector<std::string> frames;
    for (size_t i = 0; i < n; ++i)
        frames.push_back(frame(toCompactJson(json{{"type", "chunk"},
                                                  {"session_id", "bench"},
                                                  {"chunk_index", i},
                                                  {"total_chunks", n},
                                                  {"final_type", "hash"},
                                                  {"data", data.substr(i * pieceSize, pieceSize)}})));

    // Floor: one parse of every chunk frame, and the digest of the content by OpenSSL.
    auto p0 = Clock::now();
    size_t parsedBytes = 0;
    for (const auto& f : frames)
        parsedBytes += json::parse(f.begin() + 4, f.end())["data"].get_ref<const std::string&>().size();
    const double parseTime = seconds(p0, Clock::now());
    const std::string file = work + "/content.bin";
    { std::ofstream(file, std::ios::binary) << content; }
    std::string digest;
    const double dgstTime = runTool({"openssl", "dgst", "-engine", "gost", "-md_gost12_256", file}, &digest);

    Host host(exe);
    std::thread writer([&] {
        for (const auto& f : frames) host.send(f);
    });
    auto t0 = Clock::now();
    std::string last;
    for (size_t i = 0; i < n; ++i) last = host.read();
    auto t1 = Clock::now();
    writer.join();
    const long rss = host.finish();
    json reply = json::parse(last);

    std::printf("== chunked request: %.0f MiB of data in %zu chunks of 2 MiB, final \"hash\"\n", mib(data.size()), n);
    std::printf("  host, first chunk to final reply      %8.3f s\n", seconds(t0, t1));
    std::printf("  floor: openssl dgst %.3f s + parse of every frame %.3f s = %.3f s\n", dgstTime, parseTime,
                dgstTime + parseTime);
    std::printf("  ratio host / floor                    %8.2f\n", seconds(t0, t1) / (dgstTime + parseTime));
    std::printf("  peak RSS %.0f MiB = %.2f x data size (target <= 3)\n", mib(rss), rss / double(data.size()));
    std::printf("  host hash: %s\n  openssl:   %s", reply.dump().substr(0, 160).c_str(), digest.c_str());
    (void)parsedBytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: chunking_bench BUILD_DIR WORK_DIR\n");
        return 2;
    }
    const std::string exe = std::string(argv[1]) + "/bin/kelvra-host-softcsp";
    try {
        chunkedRequest(exe, argv[2]);
        chunkedReplies(exe);
        piecesBySize(exe);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
