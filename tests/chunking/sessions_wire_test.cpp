// Response sessions between several host processes and under memory limits, through the
// built host: identifiers, refused identifiers, budgets, escape-dense replies, file races.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "expected_reply.h"
#include "host_process.h"
#include "temp_dir.h"
#include "json_text.h"
#include "chunk_requests.h"
#include "session_file_text.h"

using namespace kelvra;

using testsupport::errorText;

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr size_t kThreshold = 819200;
using testsupport::ask;

// One piece asked of a fresh host process, as the browser's one-shot messages do.
std::string freshPiece(const std::string& id, uint64_t index, const testsupport::RunOptions& o) {
    auto r = testsupport::run(testsupport::hostPath(), testsupport::frame(getChunk(id, index)), o);
    return r.frames.size() == 1 ? r.frames[0] : std::string("(no reply)");
}

// The identifier of the chunked reply to a ping that a one-shot process leaves behind.
std::string leftBehind(const TempDir& t, const std::string& data) {
    auto made = testsupport::run(testsupport::hostPath(), testsupport::frame(ping(data)), t.options());
    EXPECT_EQ(made.frames.size(), 1u);
    return made.frames.empty() ? std::string() : json::parse(made.frames[0]).value("response_session_id", "");
}

// Fetches every piece from the host holding the session; checks every message's size.
std::string fetchAll(testsupport::HostProcess& host, const std::string& firstBody, size_t* largest) {
    *largest = std::max(*largest, firstBody.size());
    json first = json::parse(firstBody);
    std::string joined = first["data"];
    const uint64_t total = first["total_chunks"];
    for (uint64_t i = 1; i < total; ++i) {
        std::string body = ask(host, getChunk(first["response_session_id"], i));
        *largest = std::max(*largest, body.size());
        json piece = json::parse(body);
        EXPECT_FALSE(piece.contains("chunked_response")) << "a piece chunked again";
        joined += piece.value("data", "");
    }
    return joined;
}

}  // namespace

// Processes started together make their replies in the same millisecond with the same
// counter; their identifiers must still differ and each file must keep its own reply.
TEST(SessionsWire, ProcessesStartedTogetherNeverShareAnIdentifier) {
    TempDir t;
    const int processes = 6, trials = 15;
    std::set<std::string> ids;
    const std::regex form("resp_[0-9]+_1_[0-9a-f]{32}");
    for (int trial = 0; trial < trials; ++trial) {
        std::vector<std::unique_ptr<testsupport::HostProcess>> hosts;
        for (int p = 0; p < processes; ++p)
            hosts.push_back(std::make_unique<testsupport::HostProcess>(testsupport::hostPath(), t.options()));
        std::vector<std::string> data;
        for (int p = 0; p < processes; ++p) {
            data.push_back(std::string(kThreshold, static_cast<char>('a' + p)));
            hosts[p]->send(ping(data.back()));
        }
        for (int p = 0; p < processes; ++p) {
            std::string body;
            ASSERT_TRUE(hosts[p]->readFrame(body));
            const std::string id = json::parse(body)["response_session_id"];
            EXPECT_TRUE(std::regex_match(id, form)) << id;
            EXPECT_TRUE(ids.insert(id).second) << "identifier made twice: " << id;
            const std::string text = pingReply(data[p]);
            json piece = json::parse(freshPiece(id, 1, t.options()));
            EXPECT_EQ(piece.value("data", ""), text.substr(kPiece)) << id;
        }
        for (auto& h : hosts) EXPECT_EQ(h->finish(), 0);
    }
}

// Identifiers that sanitise to the same file name as a real one are not the host's and
// find nothing; the real one still works afterwards.
TEST(SessionsWire, AliasIdentifiersFindNothing) {
    TempDir t;
    const std::string data(kThreshold + 10, 'w');
    const std::string id = leftBehind(t, data);
    auto replaced = [&](char c) {
        std::string alias = id;
        for (auto& ch : alias)
            if (ch == '_') ch = c;
        return alias;
    };
    std::string upper = id;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    std::vector<json> requests;
    for (const std::string& alias : {replaced('.'), replaced('/'), replaced(' '), upper, id + ".", "x" + id.substr(1)})
        requests.push_back(getChunk(alias, 0));
    requests.push_back(getChunk(id, 0));
    auto r = testsupport::run(
        testsupport::hostPath(),
        [&] {
            std::string in;
            for (const auto& q : requests) in += testsupport::frame(q);
            return in;
        }(),
        t.options());
    ASSERT_EQ(r.frames.size(), requests.size());
    for (size_t i = 0; i + 1 < requests.size(); ++i)
        EXPECT_EQ(r.frames[i], errorText("ERR_RESPONSE_SESSION_NOT_FOUND")) << requests[i];
    EXPECT_EQ(json::parse(r.frames.back()).value("data", ""), pingReply(data).substr(0, kPiece));
}

// Replies dense in escapes arrive whole, and no message the host writes exceeds the
// threshold; a Base64 reply keeps its plain cuts.
TEST(SessionsWire, EscapeDenseRepliesArriveWholeInSmallMessages) {
    TempDir t;
    std::string base64;
    for (size_t i = 0; i < 2 * kPiece; ++i)
        base64 += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[i * 31 % 64];
    std::string cyrillic;
    while (cyrillic.size() < 1200000) cyrillic += "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 ";
    std::string mixed;
    while (mixed.size() < 900000) mixed += "\"\\\x01\n\xD0\xAF\x1f\t";
    struct Case {
        const char* name;
        std::string data;
    } cases[] = {
        {"600000 quotes", std::string(600000, '"')},
        {"backslashes", std::string(500000, '\\')},
        {"control characters", std::string(300000, '\x01')},
        {"cyrillic", cyrillic},
        {"mixed", mixed},
        {"base64", base64},
    };
    testsupport::HostProcess host(testsupport::hostPath(), t.options());
    for (const auto& c : cases) {
        const std::string text = pingReply(c.data);
        std::string first = ask(host, ping(c.data));
        size_t largest = 0;
        const std::string joined = fetchAll(host, first, &largest);
        EXPECT_EQ(joined, text) << c.name;
        EXPECT_LE(largest, kThreshold) << c.name;
        if (std::string(c.name) == "base64") {
            json j = json::parse(first);
            EXPECT_EQ(j["chunk_size"], kPiece);
            EXPECT_EQ(j["total_chunks"], (text.size() + kPiece - 1) / kPiece);
        }
    }
    EXPECT_EQ(host.finish(), 0);
}

// Fresh processes load a session while the process holding it serves pieces, each of which
// updates the file: not one load may miss it.
TEST(SessionsWire, LoaderRacingAWriterNeverMissesTheFile) {
    TempDir t;
    const std::string data(12 * kPiece, 'r');
    const std::string text = pingReply(data);
    testsupport::HostProcess holder(testsupport::hostPath(), t.options());
    json first = json::parse(ask(holder, ping(data)));
    const std::string id = first["response_session_id"];
    std::atomic<bool> stop{false};
    std::atomic<int> served{0};
    std::thread writer([&] {
        while (!stop) {
            holder.send(getChunk(id, 3));
            std::string body;
            if (!holder.readFrame(body)) break;
            ++served;
        }
    });
    int misses = 0;
    for (int i = 0; i < 60; ++i) {
        json piece = json::parse(freshPiece(id, 1 + i % 2, t.options()));
        if (piece.value("data", "") != text.substr((1 + i % 2) * kPiece, kPiece)) ++misses;
    }
    stop = true;
    writer.join();
    EXPECT_EQ(misses, 0) << "while the holder served " << served << " pieces";
    EXPECT_GT(served, 0);
    EXPECT_EQ(holder.finish(), 0);
}

// Without TMPDIR the store lives in the user's runtime directory, out of reach of other
// users of /tmp; a second process finds the session there.
TEST(SessionsWire, RuntimeDirectoryHoldsTheStoreWithoutTmpdir) {
    TempDir t;
    const std::string runtime = t.path + "/run";
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    testsupport::RunOptions o;
    o.env["TMPDIR"] = std::nullopt;
    o.env["XDG_RUNTIME_DIR"] = runtime;
    const std::string data(kThreshold, 'x');
    auto made = testsupport::run(testsupport::hostPath(), testsupport::frame(ping(data)), o);
    ASSERT_EQ(made.frames.size(), 1u);
    const std::string id = json::parse(made.frames[0])["response_session_id"];
    const std::string file =
        runtime + "/kelvra-sessions-" + std::to_string(getuid()) + "/chunked_session_" + id + ".json";
    EXPECT_TRUE(fs::is_regular_file(file));
    EXPECT_EQ(json::parse(freshPiece(id, 1, o)).value("data", ""), pingReply(data).substr(kPiece));
    EXPECT_FALSE(fs::exists(file));
}

namespace {
// Runs the host with `readOnly` mounted read-only in a mount namespace of its own; false when
// the system allows no such namespace here.
bool runOnReadOnly(const std::string& readOnly, const std::string& input, const testsupport::RunOptions& base,
                   testsupport::RunResult& r) {
    testsupport::RunOptions o = base;
    o.args = {"-m",     "sh",
              "-c",     "mount --bind -o ro \"$0\" \"$0\" || exit 99; exec \"$1\"",
              readOnly, testsupport::hostPath()};
    r = testsupport::run("/usr/bin/unshare", input, o);
    return r.exitStatus != 99 && !(r.frames.empty() && r.exitStatus != 0);
}
}  // namespace

// A session directory on a read-only file system, or a TMPDIR there in which it cannot be
// made, sends the store to the cache directory: the reply gets its file there, and a fresh
// process that meets the same file system serves its pieces from it.
TEST(SessionsWire, ReadOnlyStoreFallsBackToTheCache) {
    for (bool dirItself : {true, false}) {
        SCOPED_TRACE(dirItself ? "the directory read-only" : "TMPDIR read-only");
        TempDir t;
        testsupport::RunOptions o = t.options();
        std::string readOnly = t.sessionDir();
        if (!dirItself) {
            readOnly = t.path + "/ro";
            o.env["TMPDIR"] = readOnly;
        }
        ASSERT_EQ(mkdir(readOnly.c_str(), 0700), 0);
        const std::string data(kThreshold + 10, 'w');
        testsupport::RunResult made;
        if (!runOnReadOnly(readOnly, testsupport::frame(ping(data)), o, made))
            GTEST_SKIP() << "no mount namespace here: " << made.err;
        ASSERT_EQ(made.frames.size(), 1u) << made.err;
        const std::string id = json::parse(made.frames[0]).value("response_session_id", "");
        EXPECT_TRUE(fs::is_regular_file(t.cacheSessionDir() + "/chunked_session_" + id + ".json"));
        testsupport::RunResult piece;
        ASSERT_TRUE(runOnReadOnly(readOnly, testsupport::frame(getChunk(id, 1)), o, piece));
        ASSERT_EQ(piece.frames.size(), 1u) << piece.err;
        EXPECT_TRUE(json::parse(piece.frames[0]).value("data", "") == pingReply(data).substr(kPiece));
        EXPECT_TRUE(fs::is_empty(t.cacheSessionDir()));
    }
}

// Sessions that the previous version chunked, under identifiers resp_<ms>_<n>, are served
// by this one from their files; other forms, and aliases of such a file name, find nothing.
TEST(SessionsWire, IdentifiersOfThePreviousVersionAreServed) {
    TempDir t;
    const std::string data(kThreshold + 10, 'v');
    const std::string id = leftBehind(t, data);
    const std::string old = "resp_5123456_1";
    fs::rename(t.file(id), t.file(old));
    for (const char* other : {"resp_5123456_1x", "resp_5123456_", "resp_5123456"})
        fs::copy_file(t.file(old), t.file(other));
    std::string in;
    for (const char* asked : {"resp_5123456_1x", "resp_5123456_", "resp_5123456", "resp.5123456.1", "resp_5123456_1"})
        in += testsupport::frame(getChunk(asked, 1));
    auto r = testsupport::run(testsupport::hostPath(), in, t.options());
    ASSERT_EQ(r.frames.size(), 5u);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(r.frames[i], errorText("ERR_RESPONSE_SESSION_NOT_FOUND")) << i;
    json piece = json::parse(r.frames[4]);
    EXPECT_EQ(piece.value("data", ""), pingReply(data).substr(kPiece));
    EXPECT_EQ(piece["response_session_id"], old);
    EXPECT_EQ(piece.value("last_chunk", false), true);
    EXPECT_FALSE(fs::exists(t.file(old)));
}

// Making a chunked reply also clears expired files, whatever they hold: an attached
// signature's reply left for days does not outlive a later host's "ping".
TEST(SessionsWire, ChunkedReplyClearsExpiredFiles) {
    TempDir t;
    const std::string data(kThreshold + 10, 'e');
    const std::string old = leftBehind(t, data);
    timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 30 * 24 * 3600;
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, t.file(old).c_str(), times, 0), 0);
    auto small = testsupport::run(testsupport::hostPath(), testsupport::frame(ping("short")), t.options());
    ASSERT_EQ(small.frames.size(), 1u);
    EXPECT_TRUE(fs::exists(t.file(old))) << "only chunked replies look at the directory";
    const std::string next = leftBehind(t, data);
    EXPECT_FALSE(fs::exists(t.file(old)));
    EXPECT_TRUE(fs::exists(t.file(next)));
}

#ifndef KELVRA_SANITIZE  // the sanitizers need more address space than these limits allow

namespace {
json chunk(const std::string& id, uint64_t index, uint64_t total, std::string data) {
    return json{{"type", "chunk"},       {"session_id", id},        {"chunk_index", index},
                {"total_chunks", total}, {"data", std::move(data)}, {"final_type", "ping"}};
}
// Under this address-space limit the budgets are a quarter (inbound sessions) and an
// eighth (replies in memory) of it.
constexpr uint64_t kLimit = 512ull << 20;
constexpr size_t kMiB = 1u << 20;
}  // namespace

TEST(SessionsWire, InboundBudgetRefusesTheChunkThatPassesIt) {
    TempDir t;
    testsupport::RunOptions o = t.options();
    o.addressSpaceLimit = kLimit;
    testsupport::HostProcess host(testsupport::hostPath(), o);
    const std::string big(8 * kMiB, 'A');
    // 120 MiB of one session and a small one of another fit in the 128 MiB budget.
    for (uint64_t i = 0; i < 15; ++i) ASSERT_EQ(json::parse(ask(host, chunk("a", i, 17, big)))["success"], true) << i;
    EXPECT_EQ(json::parse(ask(host, chunk("b", 0, 2, "x")))["chunks_received"], 1);
    // 8 MiB more would pass it.
    EXPECT_EQ(ask(host, chunk("b", 1, 2, big)), errorText("ERR_SESSION_TOO_LARGE"));
    EXPECT_EQ(ask(host, ping("still here")), pingReply("still here"));
    // "b" is gone: its chunk 1 now starts a new session.
    EXPECT_EQ(json::parse(ask(host, chunk("b", 1, 2, "y")))["chunks_received"], 1);
    EXPECT_EQ(json::parse(ask(host, chunk("a", 15, 17, std::string(7 * kMiB, 'B'))))["chunks_received"], 16);
    EXPECT_EQ(host.finish(), 0);
}

// 64 sessions announcing 100000 chunks each hold one chunk each, not 100000 slots.
TEST(SessionsWire, AnnouncedChunksTakeNoRoomUntilTheyCome) {
    TempDir t;
    testsupport::RunOptions o = t.options();
    o.addressSpaceLimit = 160ull << 20;
    std::string input;
    for (int i = 0; i < 64; ++i) input += testsupport::frame(chunk(std::to_string(i), 0, 100000, "a"));
    input += testsupport::frame(ping("ok"));
    auto r = testsupport::run(testsupport::hostPath(), input, o);
    ASSERT_EQ(r.frames.size(), 65u);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(r.replies[i].value("chunks_received", 0), 1) << r.frames[i];
    EXPECT_EQ(r.frames[64], pingReply("ok"));
}

// Replies beyond the memory budget (64 MiB here) stay on disk only: with their files
// gone, the oldest is gone too while the newest is still served from memory.
TEST(SessionsWire, RepliesBeyondTheMemoryBudgetLiveOnDiskOnly) {
    TempDir t;
    testsupport::RunOptions o = t.options();
    o.addressSpaceLimit = kLimit;
    testsupport::HostProcess host(testsupport::hostPath(), o);
    std::vector<std::string> ids;
    for (char c : {'p', 'q', 'r'}) {
        json first = json::parse(ask(host, ping(std::string(25 * kMiB, c))));
        ASSERT_EQ(first["chunked_response"], true);
        ids.push_back(first["response_session_id"]);
    }
    // All three are served while their files exist.
    for (const auto& id : ids) EXPECT_EQ(json::parse(ask(host, getChunk(id, 2)))["success"], true) << id;
    for (const auto& id : ids) fs::remove(t.file(id));
    EXPECT_EQ(ask(host, getChunk(ids[0], 3)), errorText("ERR_RESPONSE_SESSION_NOT_FOUND"));
    EXPECT_EQ(json::parse(ask(host, getChunk(ids[2], 3))).value("data", ""),
              pingReply(std::string(25 * kMiB, 'r')).substr(3 * kPiece, kPiece));
    EXPECT_EQ(host.finish(), 0);
}

namespace {
// A store that can take no file: the directory's path and its fallback are taken.
TempDir withoutStore() {
    TempDir t;
    std::ofstream(t.sessionDir()) << "x";
    fs::create_directory(t.path + "/cache");
    std::ofstream(t.cacheSessionDir()) << "x";
    return t;
}
}  // namespace

// Without a file, a reply kept in memory is never dropped for a newer one before all its
// pieces are served: the newer one that does not fit beside it is refused instead.
TEST(SessionsWire, ReplyWithoutAFileIsServedWholeBeforeAnotherTakesItsRoom) {
    TempDir t = withoutStore();
    testsupport::RunOptions o = t.options();
    o.addressSpaceLimit = kLimit;
    testsupport::HostProcess host(testsupport::hostPath(), o);
    const std::string a(36 * kMiB, 'a');
    json first = json::parse(ask(host, ping(a)));
    ASSERT_EQ(first.value("chunked_response", false), true);
    // 36 MiB more would pass the 64 MiB budget, and there is no file to hold either.
    EXPECT_EQ(ask(host, ping(std::string(36 * kMiB, 'b'))), errorText("ERR_OUT_OF_MEMORY"));
    size_t largest = 0;
    EXPECT_EQ(fetchAll(host, first.dump(), &largest), pingReply(a));
    // Served in full, it has made room again.
    json third = json::parse(ask(host, ping(std::string(36 * kMiB, 'c'))));
    EXPECT_EQ(third.value("chunked_response", false), true);
    EXPECT_EQ(host.finish(), 0);
}

// Asking a piece beyond the end of sessions known only from their files, in a shape that
// must be read whole (escape-dense pieces), keeps none of them in memory: under a 512 MiB
// limit, twelve such 40 MiB sessions are each refused and the host serves on.
TEST(SessionsWire, OutOfRangePiecesOfWholeFilesKeepNothing) {
    TempDir t;
    std::string made;
    {
        testsupport::HostProcess maker(testsupport::hostPath(), t.options());
        made = json::parse(ask(maker, ping(std::string(20 * kMiB, '"'))))["response_session_id"];
        EXPECT_EQ(maker.finish(), 0);
    }
    std::vector<std::string> ids;
    for (int i = 0; i < 12; ++i) {
        ids.push_back("resp_1_" + std::to_string(i) + "_" + std::string(32, 'c'));
        fs::create_hard_link(t.file(made), t.file(ids.back()));
    }
    testsupport::RunOptions o = t.options();
    o.addressSpaceLimit = kLimit;
    std::string in;
    for (const auto& id : ids) in += testsupport::frame(getChunk(id, 1000));
    in += testsupport::frame(getChunk(ids[0], 1)) + testsupport::frame(ping("alive"));
    auto r = testsupport::run(testsupport::hostPath(), in, o);
    ASSERT_EQ(r.frames.size(), ids.size() + 2) << r.err;
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(r.frames[i], errorText("ERR_INVALID_RESPONSE_CHUNK_INDEX")) << i;
    EXPECT_EQ(json::parse(r.frames[ids.size()]).value("chunk_index", 0), 1);
    EXPECT_EQ(r.frames.back(), pingReply("alive"));
}

// Session files together stay within a quarter of the memory limit (128 MiB here), and no
// file of an unexpired reply is given up for another: one-shot processes whose replies do
// not fit beside the unfetched ones refuse them; an expired file makes room.
TEST(SessionsWire, SessionFilesStayWithinTheirBoundAndKeepEveryPromise) {
    TempDir t;
    testsupport::RunOptions o = t.options();
    o.addressSpaceLimit = kLimit;
    auto oneShot = [&](char c) {
        auto r = testsupport::run(testsupport::hostPath(), testsupport::frame(ping(std::string(40 * kMiB, c))), o);
        return r.frames.size() == 1 ? r.frames[0] : "(no reply) " + r.err;
    };
    std::vector<std::string> ids;
    for (char c : {'p', 'q', 'r'}) ids.push_back(json::parse(oneShot(c)).value("response_session_id", ""));
    // Three 40 MiB files fit; a fourth and a fifth would pass the bound.
    for (char c : {'s', 't'}) EXPECT_EQ(oneShot(c), errorText("ERR_OUT_OF_MEMORY")) << c;
    uint64_t total = 0;
    for (const auto& e : fs::directory_iterator(t.sessionDir())) total += e.file_size();
    EXPECT_LE(total, kLimit / 4);
    for (size_t i = 0; i < ids.size(); ++i)
        EXPECT_TRUE(json::parse(freshPiece(ids[i], 1, o)).value("data", "") ==
                    pingReply(std::string(40 * kMiB, "pqr"[i])).substr(kPiece, kPiece))
            << i;

    // The first one expires: the next reply takes its room.
    timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 301;
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, t.file(ids[0]).c_str(), times, 0), 0);
    const std::string fourth = json::parse(oneShot('u')).value("response_session_id", "");
    EXPECT_FALSE(fs::exists(t.file(ids[0])));
    for (const auto& id : {ids[1], ids[2], fourth}) EXPECT_TRUE(fs::exists(t.file(id))) << id;
}

// Hosts started together, some of them under a low memory limit, each make a reply while the
// others do: every reply promised is served whole, piece by piece from fresh processes; every
// other reply is ERR_OUT_OF_MEMORY; the files never pass the bound of the host that wrote
// last, and a low-limit host removes no other host's file.
TEST(SessionsWire, HostsMakingRepliesTogetherLoseNoPromisedPiece) {
    TempDir t;
    constexpr size_t kHosts = 16;
    constexpr size_t kReply = 20 * kMiB;
    std::vector<std::unique_ptr<testsupport::HostProcess>> hosts;
    for (size_t i = 0; i < kHosts; ++i) {
        testsupport::RunOptions o = t.options();
        // Every fourth host has a quarter of the limit: a bound of 32 MiB.
        o.addressSpaceLimit = i % 4 == 3 ? kLimit / 4 : kLimit;
        hosts.push_back(std::make_unique<testsupport::HostProcess>(testsupport::hostPath(), o));
    }
    auto content = [](size_t i) { return std::string(kReply, static_cast<char>('A' + i)); };
    for (size_t i = 0; i < kHosts; ++i) hosts[i]->send(ping(content(i)));
    std::vector<std::string> firsts(kHosts);
    for (size_t i = 0; i < kHosts; ++i) ASSERT_TRUE(hosts[i]->readFrame(firsts[i])) << i;
    for (auto& host : hosts) EXPECT_EQ(host->finish(), 0);
    uint64_t stored = 0;
    for (const auto& e : fs::directory_iterator(t.sessionDir())) stored += e.file_size();
    EXPECT_LE(stored, kLimit / 4);

    size_t promised = 0;
    for (size_t i = 0; i < kHosts; ++i) {
        if (firsts[i] == errorText("ERR_OUT_OF_MEMORY")) continue;
        json first = json::parse(firsts[i]);
        ASSERT_EQ(first.value("chunked_response", false), true) << i << ": " << firsts[i].substr(0, 200);
        ++promised;
        const std::string id = first["response_session_id"];
        std::string joined = first["data"];
        for (uint64_t k = 1; k < first["total_chunks"]; ++k) {
            const std::string body = freshPiece(id, k, t.options());
            ASSERT_TRUE(json::parse(body).value("success", false)) << i << " piece " << k << ": " << body;
            joined += json::parse(body).value("data", "");
        }
        EXPECT_TRUE(joined == pingReply(content(i))) << i;
    }
    // 128 MiB holds six such files.
    EXPECT_GE(promised, 1u);
    EXPECT_LE(promised, 6u);
    EXPECT_TRUE(fs::is_empty(t.sessionDir()));
}

// Under a file-size limit the write of a session file fails (EFBIG) instead of ending the
// host: no file is left, and the reply is served whole from the process's memory.
TEST(SessionsWire, FileSizeLimitLeavesTheReplyInMemory) {
    TempDir t;
    testsupport::RunOptions o = t.options();
    o.addressSpaceLimit = kLimit;
    o.fileSizeLimit = 1u << 20;
    testsupport::HostProcess host(testsupport::hostPath(), o);
    const std::string data(3 * kMiB, 'f');
    const std::string first = ask(host, ping(data));
    EXPECT_TRUE(fs::is_empty(t.sessionDir()));
    size_t largest = 0;
    EXPECT_TRUE(fetchAll(host, first, &largest) == pingReply(data));
    EXPECT_LE(largest, kThreshold);
    EXPECT_EQ(ask(host, ping("alive")), pingReply("alive"));
    EXPECT_EQ(host.finish(), 0);
}

#endif

// The process holding a session and fresh processes reading single pieces from its file
// take turns; after every step the file is exactly the compact record with the latest time.
TEST(SessionsWire, FileStaysTheWholeRecordWhoeverServes) {
    TempDir t;
    std::string data;
    for (size_t i = 0; i < 3 * kPiece; ++i)
        data += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[i * 7 % 64];
    const std::string text = pingReply(data);
    std::vector<std::string> pieces;
    for (size_t at = 0; at < text.size(); at += kPiece) pieces.push_back(text.substr(at, kPiece));
    testsupport::HostProcess holder(testsupport::hostPath(), t.options());
    const std::string id = json::parse(ask(holder, ping(data)))["response_session_id"];
    int64_t previous = 0;
    auto fileIsTheRecord = [&](const char* step) {
        const std::string file = testsupport::readFile(t.file(id));
        const int64_t last = json::parse(file)["lastActivity"];
        EXPECT_GE(last, previous) << step;
        previous = last;
        EXPECT_EQ(file, sessionFileText(last, pieces, id, pieces.size())) << step;
    };
    fileIsTheRecord("made");
    struct Step {
        bool fresh;
        uint64_t index;
    } steps[] = {{false, 1}, {true, 2}, {false, 0}, {true, 1}, {true, 0}, {false, 2}};
    for (const auto& s : steps) {
        const std::string body = s.fresh ? freshPiece(id, s.index, t.options()) : ask(holder, getChunk(id, s.index));
        EXPECT_EQ(json::parse(body).value("data", ""), pieces[s.index]) << s.fresh << s.index;
        fileIsTheRecord(s.fresh ? "fresh" : "holder");
    }
    EXPECT_EQ(json::parse(freshPiece(id, 3, t.options())).value("last_chunk", false), true);
    EXPECT_FALSE(fs::exists(t.file(id)));
    EXPECT_EQ(holder.finish(), 0);
}
