// "chunk" and "get-chunk" through the built host: real frames in, exact reply bytes out.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "expected_reply.h"
#include "base64.h"
#include "host_process.h"
#include "temp_dir.h"
#include "softcsp_home.h"
#include "json_text.h"
#include "chunk_requests.h"

using namespace kelvra;

using testsupport::errorText;

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

using testsupport::ask;

std::string progress(const std::string& id, uint64_t received, uint64_t total) {
    return toCompactJson(json{{"success", true},
                              {"session_id", id},
                              {"chunks_received", received},
                              {"chunks_total", total},
                              {"chunks_remaining", total - received}});
}


// The exact "get-chunk" reply for a piece.
std::string pieceReply(const std::string& id, uint64_t index, uint64_t total, const std::string& piece) {
    json r{{"success", true}, {"response_session_id", id}, {"chunk_index", index}, {"total_chunks", total},
           {"data", piece},   {"chunk_size", piece.size()}};
    if (index == total - 1) r["last_chunk"] = true;
    return toCompactJson(r);
}

testsupport::RunResult runAll(const std::string& exe, const std::vector<json>& requests,
                              const testsupport::RunOptions& o) {
    std::string input;
    for (const auto& r : requests) input += testsupport::frame(r);
    return testsupport::run(exe, input, o);
}

}  // namespace

TEST(ChunkWire, EveryRefusalLeavesTheSessionAsItWas) {
    TempDir t;
    auto without = [](const char* name) {
        json j = chunk("s", 1, 3, "b");
        j.erase(name);
        return j;
    };
    struct Case {
        json request;
        const char* error;
    } cases[] = {
        {without("session_id"), "ERR_MISSING_SESSION_ID"},
        {without("chunk_index"), "ERR_MISSING_CHUNK_INDEX"},
        {without("total_chunks"), "ERR_MISSING_TOTAL_CHUNKS"},
        {without("data"), "ERR_MISSING_CHUNK_DATA"},
        {without("final_type"), "ERR_MISSING_FINAL_TYPE"},
        {chunk("s", 3, 3, "b"), "ERR_INVALID_CHUNK_PARAMS"},
        {chunk("s", 0, 0, "b"), "ERR_INVALID_CHUNK_PARAMS"},
        {chunk("s", 5, 3, "b"), "ERR_INVALID_CHUNK_PARAMS"},
        {chunk("s", -1, 3, "b"), "ERR_INVALID_CHUNK_PARAMS"},
        {chunk("s", 1e300, 3, "b"), "ERR_INVALID_CHUNK_PARAMS"},
        {chunk("s", 0, 100001, "b"), "ERR_TOO_MANY_CHUNKS"},
        {chunk("s", 5, 100001, "b"), "ERR_TOO_MANY_CHUNKS"},
        {chunk("s", 1, 4, "b"), "ERR_CHUNK_COUNT_MISMATCH"},
        {chunk("s", 1, 3, "b", "PING"), "ERR_FINAL_TYPE_MISMATCH"},
        {chunk("s", 1, 3.0, "b", "PING"), "ERR_FINAL_TYPE_MISMATCH"},
        {chunk("s", 0, 3, "other"), "ERR_CHUNK_ALREADY_RECEIVED"},
        {chunk("s", -0.5, 3, "other"), "ERR_CHUNK_ALREADY_RECEIVED"},
    };
    for (const auto& c : cases) {
        auto r =
            runAll(testsupport::hostPath(), {chunk("s", 0, 3, "a"), c.request, chunk("s", 1, 3, "b")}, t.options());
        ASSERT_TRUE(r.framesOk);
        ASSERT_EQ(r.frames.size(), 3u) << c.request;
        EXPECT_EQ(r.frames[0], progress("s", 1, 3));
        EXPECT_EQ(r.frames[1], errorText(c.error)) << c.request;
        EXPECT_EQ(r.frames[2], progress("s", 2, 3)) << c.request;
        EXPECT_EQ(r.exitStatus, 0);
    }
}

// The final reply is the reply the operation gives to the rebuilt request, plus two members.
TEST(ChunkWire, CompletedSessionRunsItsOperationOnTheJoinedData) {
    TempDir t;
    const std::string data = "R09TVCBSIDM0LjExLTIwMTIgY2h1bmtlZCByZXF1ZXN0IGRhdGE=";
    struct Case {
        const char* name;
        std::string finalType;
        std::vector<size_t> order;      // chunk indices in arrival order
        std::map<size_t, json> extras;  // members added to a chunk
        json rebuilt;                   // the request the operation must see
    } cases[] = {
        {"out of order",
         "hash",
         {2, 0, 3, 1},
         {{2, {{"container", "c"}}}},
         {{"type", "hash"}, {"data", data}, {"container", "c"}}},
        {"single chunk", "hash", {0}, {}, {{"type", "hash"}, {"data", data}}},
        {"container only on a later chunk",
         "sign",
         {1, 0},
         {{0, {{"container", "c"}, {"pin", "1"}}}},
         {{"type", "sign"}, {"data", data}}},
    };
    for (const auto& c : cases) {
        const size_t n = c.order.size();
        const size_t step = (data.size() + n - 1) / n;
        std::vector<json> requests{c.rebuilt};
        for (size_t index : c.order) {
            json j = chunk(c.name, index, n, data.substr(index * step, step), c.finalType);
            if (c.extras.count(index)) j.update(c.extras.at(index));
            requests.push_back(j);
        }
        auto r = runAll(testsupport::softcspHostPath(), requests, t.options());
        ASSERT_EQ(r.frames.size(), n + 1) << c.name;
        for (size_t i = 1; i < n; ++i) EXPECT_EQ(r.frames[i], progress(c.name, i, n)) << c.name;
        json expected = json::parse(r.frames[0]);
        expected["chunks_processed"] = true;
        expected["session_id"] = c.name;
        EXPECT_EQ(r.frames[n], toCompactJson(expected)) << c.name;
    }
}

TEST(ChunkWire, UnsupportedFinalTypeIsRefusedOnlyAtTheEnd) {
    TempDir t;
    auto r = runAll(
        testsupport::hostPath(),
        {chunk("", 1, 2, "a", "get-chunk"), chunk("", 0, 2, "b", "get-chunk"), chunk("", 0, 1, "c", "get-chunk")},
        t.options());
    ASSERT_EQ(r.frames.size(), 3u);
    EXPECT_EQ(r.frames[0], progress("", 1, 2));
    const std::string done =
        R"({"chunks_processed":true,"error":"ERR_UNSUPPORTED_FINAL_TYPE","session_id":"","success":false})";
    EXPECT_EQ(r.frames[1], done);
    EXPECT_EQ(r.frames[2], done);  // the identifier was free again
}

TEST(ChunkWire, SixtyFourSessionsAndTheSixtyFifth) {
    TempDir t;
    std::vector<json> requests;
    for (int i = 0; i < 64; ++i) requests.push_back(chunk(std::to_string(i), 0, 2, "a"));
    requests.push_back(chunk("64", 0, 2, "a"));
    requests.push_back(chunk("7", 1, 2, "b"));
    requests.push_back(chunk("64", 0, 2, "a"));
    auto r = runAll(testsupport::hostPath(), requests, t.options());
    ASSERT_EQ(r.frames.size(), 67u);
    EXPECT_EQ(r.frames[63], progress("63", 1, 2));
    EXPECT_EQ(r.frames[64], errorText("ERR_TOO_MANY_SESSIONS"));
    EXPECT_EQ(json::parse(r.frames[65])["chunks_processed"], true);
    EXPECT_EQ(r.frames[66], progress("64", 1, 2));
}

// 100,000 chunks is the most a session may have; all of them, sent in reverse, join in order.
TEST(ChunkWire, HundredThousandChunksAndOneMore) {
    TempDir t;
    const size_t n = 100000;
    std::string data(4 * n, 'A');
    for (size_t i = 0; i < n; ++i) data[4 * i + i % 3] = static_cast<char>('B' + i % 20);
    std::string input = testsupport::frame(chunk("x", 0, n + 1, "AAAA", "hash")) +
                        testsupport::frame(json{{"type", "hash"}, {"data", data}});
    for (size_t i = n; i-- > 0;) input += testsupport::frame(chunk("big", i, n, data.substr(4 * i, 4), "hash"));
    auto r = testsupport::run(testsupport::softcspHostPath(), input, t.options());
    ASSERT_EQ(r.frames.size(), n + 2);
    EXPECT_EQ(r.frames[0], errorText("ERR_TOO_MANY_CHUNKS"));
    EXPECT_EQ(r.frames[2], progress("big", 1, n));
    EXPECT_EQ(r.frames[n], progress("big", n - 1, n));
    json expected = json::parse(r.frames[1]);
    expected["chunks_processed"] = true;
    expected["session_id"] = "big";
    EXPECT_EQ(r.frames[n + 1], toCompactJson(expected));
}

TEST(ChunkedReplyWire, ThresholdIs819200Bytes) {
    TempDir t;
    testsupport::HostProcess host(testsupport::hostPath(), t.options());
    const std::string whole(819200 - 26, 'x');
    EXPECT_EQ(ask(host, ping(whole)), pingReply(whole));

    const std::string over(819201 - 26, 'x');
    const std::string text = pingReply(over);
    json first = json::parse(ask(host, ping(over)));
    const std::string id = first.value("response_session_id", "");
    EXPECT_TRUE(std::regex_match(id, std::regex("resp_[0-9]+_1_[0-9a-f]{32}"))) << id;
    EXPECT_EQ(first, (json{{"success", true},
                           {"chunked_response", true},
                           {"response_session_id", id},
                           {"chunk_index", 0},
                           {"total_chunks", 2},
                           {"data", text.substr(0, kPiece)},
                           {"chunk_size", kPiece},
                           {"total_size", 819201}}));
    EXPECT_EQ(ask(host, getChunk(id, 1)), pieceReply(id, 1, 2, text.substr(kPiece)));
    EXPECT_EQ(ask(host, getChunk(id, 0)), errorText("ERR_RESPONSE_SESSION_NOT_FOUND"));
    EXPECT_EQ(ask(host, getChunk(id, 1)), errorText("ERR_RESPONSE_SESSION_NOT_FOUND"));

    json second = json::parse(ask(host, ping(over)));
    EXPECT_TRUE(std::regex_match(second.value("response_session_id", ""), std::regex("resp_[0-9]+_2_[0-9a-f]{32}")));
    EXPECT_EQ(host.finish(), 0);
}

TEST(ChunkedReplyWire, PiecesInAnyOrderAndTwiceUntilTheLast) {
    TempDir t;
    testsupport::HostProcess host(testsupport::hostPath(), t.options());
    const std::string data(2 * kPiece + 1000, 'q');
    const std::string text = pingReply(data);
    json first = json::parse(ask(host, ping(data)));
    const std::string id = first["response_session_id"];
    ASSERT_EQ(first["total_chunks"], 3);

    struct Case {
        json request;
        const char* error;
    } refusals[] = {
        {json{{"type", "get-chunk"}, {"chunk_index", 0}}, "ERR_MISSING_RESPONSE_SESSION_ID"},
        {json{{"type", "get-chunk"}, {"response_session_id", id}}, "ERR_MISSING_RESPONSE_CHUNK_INDEX"},
        {getChunk(id + "x", 0), "ERR_RESPONSE_SESSION_NOT_FOUND"},
        {getChunk("", 0), "ERR_RESPONSE_SESSION_NOT_FOUND"},
        {getChunk(id, 3), "ERR_INVALID_RESPONSE_CHUNK_INDEX"},
        {getChunk(id, -1), "ERR_INVALID_RESPONSE_CHUNK_INDEX"},
        {getChunk(id, 1e300), "ERR_INVALID_RESPONSE_CHUNK_INDEX"},
    };
    for (const auto& c : refusals) EXPECT_EQ(ask(host, c.request), errorText(c.error)) << c.request;

    for (json index : {json(1), json(0), json(1.9), json(-0.5)}) {
        uint64_t i = index.is_number_float() ? (index.get<double>() > 1 ? 1 : 0) : index.get<uint64_t>();
        EXPECT_EQ(ask(host, getChunk(id, index)), pieceReply(id, i, 3, text.substr(i * kPiece, kPiece))) << index;
    }
    EXPECT_TRUE(fs::exists(t.sessionDir() + "/chunked_session_" + id + ".json"));
    EXPECT_EQ(ask(host, getChunk(id, 2)), pieceReply(id, 2, 3, text.substr(2 * kPiece)));
    EXPECT_FALSE(fs::exists(t.sessionDir() + "/chunked_session_" + id + ".json"));
    EXPECT_EQ(ask(host, getChunk(id, 0)), errorText("ERR_RESPONSE_SESSION_NOT_FOUND"));
    EXPECT_EQ(host.finish(), 0);
}

// Two-, three- and four-byte characters placed so that the cuts fall on every byte of them.
TEST(ChunkedReplyWire, MultiByteTextAroundEveryCutArrivesWhole) {
    TempDir t;
    testsupport::HostProcess host(testsupport::hostPath(), t.options());
    const std::string unit = "\xD0\xAF\xE2\x82\xAC\xF0\x9F\x98\x80";  // Я € 😀
    for (size_t shift = 0; shift < unit.size(); ++shift) {
        std::string data(shift, 'a');
        while (data.size() < 2 * kPiece) data += unit;
        json first = json::parse(ask(host, ping(data)));
        ASSERT_EQ(first["success"], true) << shift;
        const std::string id = first["response_session_id"];
        std::string joined = first["data"];
        EXPECT_LE(joined.size(), kPiece);
        const uint64_t total = first["total_chunks"];
        for (uint64_t i = 1; i < total; ++i) {
            json piece = json::parse(ask(host, getChunk(id, i)));
            std::string d = piece["data"];
            EXPECT_LE(d.size(), kPiece);
            EXPECT_EQ(piece["chunk_size"], d.size());
            joined += d;
        }
        EXPECT_EQ(joined, pingReply(data)) << shift;
        EXPECT_EQ(first["total_size"], joined.size());
    }
    EXPECT_EQ(host.finish(), 0);
}

namespace {

// A first process makes a 3-piece reply and exits; returns its identifier and the text.
std::pair<std::string, std::string> leaveSession(const TempDir& t) {
    const std::string data(2 * kPiece + 77, 'z');
    auto r = testsupport::run(testsupport::hostPath(), testsupport::frame(ping(data)), t.options());
    EXPECT_EQ(r.frames.size(), 1u);
    json first = json::parse(r.frames.at(0));
    return {first["response_session_id"], pingReply(data)};
}

void setAge(const std::string& path, int seconds) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    now.tv_sec -= seconds;
    timespec times[2] = {now, now};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

}  // namespace

TEST(ResponseStoreWire, SecondProcessServesThePiecesFromTheFile) {
    TempDir t;
    auto [id, text] = leaveSession(t);
    const std::string file = t.sessionDir() + "/chunked_session_" + id + ".json";
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(stat(t.sessionDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    testsupport::RunOptions slash = t.options();
    slash.env["TMPDIR"] = t.path + "/";
    auto r =
        runAll(testsupport::hostPath(), {getChunk(id, 1), getChunk(id, 0), getChunk(id, 2), getChunk(id, 1)}, slash);
    ASSERT_EQ(r.frames.size(), 4u);
    EXPECT_EQ(r.frames[0], pieceReply(id, 1, 3, text.substr(kPiece, kPiece)));
    EXPECT_EQ(r.frames[1], pieceReply(id, 0, 3, text.substr(0, kPiece)));
    EXPECT_EQ(r.frames[2], pieceReply(id, 2, 3, text.substr(2 * kPiece)));
    EXPECT_EQ(r.frames[3], errorText("ERR_RESPONSE_SESSION_NOT_FOUND"));
    EXPECT_FALSE(fs::exists(file));
}

TEST(ResponseStoreWire, FileIdleLimitAcrossProcesses) {
    for (int age : {299, 301}) {
        TempDir t;
        auto [id, text] = leaveSession(t);
        const std::string file = t.sessionDir() + "/chunked_session_" + id + ".json";
        setAge(file, age);
        // Any "chunk" request of another process clears old files too.
        auto r = runAll(testsupport::hostPath(), {chunk("c", 0, 2, "a"), getChunk(id, 1)}, t.options());
        ASSERT_EQ(r.frames.size(), 2u);
        if (age == 299) {
            EXPECT_EQ(r.frames[1], pieceReply(id, 1, 3, text.substr(kPiece, kPiece)));
            EXPECT_TRUE(fs::exists(file));
        } else {
            EXPECT_EQ(r.frames[1], errorText("ERR_RESPONSE_SESSION_NOT_FOUND"));
            EXPECT_FALSE(fs::exists(file));
        }
    }
}

TEST(ResponseStoreWire, RefusedFilesLookLikeMissingSessions) {
    std::vector<std::pair<const char*, std::function<void(const std::string&)>>> cases = {
        {"mode 0640", [](const std::string& f) { chmod(f.c_str(), 0640); }},
        {"other owner", [](const std::string& f) { ASSERT_EQ(chown(f.c_str(), getuid() + 4242, getgid()), 0); }},
        {"replaced by a link",
         [](const std::string& f) {
             fs::rename(f, f + ".moved");
             fs::create_symlink(f + ".moved", f);
         }},
        {"piece is a number",
         [](const std::string& f) {
             std::string text =
                 R"({"lastActivity":1,"responseChunks":["a",2],"responseSessionId":"x","totalChunks":2})";
             FILE* out = fopen(f.c_str(), "w");
             fwrite(text.data(), 1, text.size(), out);
             fclose(out);
         }},
    };
    for (auto& [name, spoil] : cases) {
        if (std::string(name) == "other owner" && geteuid() != 0) continue;  // chown needs root
        TempDir t;
        auto [id, text] = leaveSession(t);
        spoil(t.sessionDir() + "/chunked_session_" + id + ".json");
        auto r = runAll(testsupport::hostPath(), {getChunk(id, 0)}, t.options());
        ASSERT_EQ(r.frames.size(), 1u);
        EXPECT_EQ(r.frames[0], errorText("ERR_RESPONSE_SESSION_NOT_FOUND")) << name;
    }
}

// Something other than a directory of the user at the directory's path (a link, even to
// the user's own directory, or a file) is left in place and nothing is written through it:
// the store moves to the user's cache directory, where another process of the user finds
// the session, and kelvra-check names that directory. With the cache taken too, the process
// still serves from memory and another one finds nothing.
TEST(ResponseStoreWire, TakenDirectoryPathMovesTheStoreToTheCache) {
    for (bool link : {true, false})
        for (bool cacheTaken : {false, true}) {
            SCOPED_TRACE(std::string(link ? "link" : "file") + (cacheTaken ? ", cache taken too" : ""));
            TempDir t;
            const std::string target = t.path + "/mine";
            fs::create_directory(target);
            chmod(target.c_str(), 0700);
            if (link)
                fs::create_directory_symlink(target, t.sessionDir());
            else
                std::ofstream(t.sessionDir()) << "x";
            if (cacheTaken) {
                fs::create_directory(t.path + "/cache");
                std::ofstream(t.cacheSessionDir()) << "x";
            }
            const std::string data(900000, 'm');
            testsupport::HostProcess host(testsupport::hostPath(), t.options());
            json first = json::parse(ask(host, ping(data)));
            const std::string id = first["response_session_id"];
            EXPECT_TRUE(fs::is_empty(target));
            EXPECT_EQ(fs::is_regular_file(t.cacheSessionDir() + "/chunked_session_" + id + ".json"), !cacheTaken);
            auto other = runAll(testsupport::hostPath(), {getChunk(id, 0)}, t.options());
            ASSERT_EQ(other.frames.size(), 1u);
            EXPECT_EQ(other.frames[0], cacheTaken ? errorText("ERR_RESPONSE_SESSION_NOT_FOUND")
                                                  : pieceReply(id, 0, 2, pingReply(data).substr(0, kPiece)));
            EXPECT_EQ(ask(host, getChunk(id, 1)), pieceReply(id, 1, 2, pingReply(data).substr(kPiece)));
            EXPECT_EQ(fs::symlink_status(t.sessionDir()).type(),
                      link ? fs::file_type::symlink : fs::file_type::regular);
            EXPECT_EQ(host.finish(), 0);

            testsupport::RunOptions o = t.options();
            o.env["HOME"] = t.path;
            const std::string report = testsupport::run(testsupport::binPath("kelvra-check"), "", o).out;
            const std::string expected =
                cacheTaken ? "[FAILURE] Session directory " + t.sessionDir() + ", " + t.cacheSessionDir()
                           : "[OK] Session directory " + t.cacheSessionDir() + " is usable";
            EXPECT_NE(report.find(expected), std::string::npos) << report;
        }
}

namespace {

std::string pseudoRandom(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 2463534242u;
    for (auto& c : s) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

testsupport::RunResult openssl(const std::vector<std::string>& args) {
    testsupport::RunOptions o;
    o.args = args;
    return testsupport::run("/usr/bin/openssl", "", o);
}

std::string b64(const std::string& bytes) {
    return base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Sends `data` in `n` chunks ending in `finalType`; returns the last reply.
json sendChunked(testsupport::HostProcess& host, const std::string& id, const std::string& data, size_t n,
                 const std::string& finalType, const json& extra) {
    const size_t step = (data.size() + n - 1) / n;
    json reply;
    for (size_t i = 0; i < n; ++i) {
        json j = chunk(id, i, n, data.substr(i * step, step), finalType);
        if (i == 0) j.update(extra);
        reply = json::parse(ask(host, j));
    }
    return reply;
}

}  // namespace

// Through the soft CSP: a chunked "hash" equals OpenSSL's digest of the bytes, and a chunked
// "attached-sign" whose reply is itself chunked verifies once its pieces are joined.
TEST(ChunkedSoftCsp, HashAndAttachedSignRoundTrips) {
    TempDir t;
    testsupport::SoftCspHome home;
    const std::string container = home.createContainer("chunky", {"--pin", "1234"});
    testsupport::RunOptions o = home.options();
    o.env["TMPDIR"] = t.path;
    testsupport::HostProcess host(testsupport::softcspHostPath(), o);

    const std::string content = pseudoRandom(700000);
    const std::string contentFile = home.writeFile("content.bin", content);
    json hashed = sendChunked(host, "h", b64(content), 5, "hash", json::object());
    auto dgst = openssl({"dgst", "-engine", "gost", "-md_gost12_256", "-r", contentFile});
    ASSERT_EQ(dgst.exitStatus, 0) << dgst.err;
    std::string hex = hashed.value("data", "");
    for (auto& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(hex, dgst.out.substr(0, 64)) << hashed;
    EXPECT_EQ(hashed["chunks_processed"], true);

    json first = sendChunked(host, "a", b64(content), 3, "attached-sign", {{"container", container}, {"pin", "1234"}});
    ASSERT_EQ(first.value("chunked_response", false), true) << first.dump().substr(0, 300);
    const std::string id = first["response_session_id"];
    std::string joined = first["data"];
    for (uint64_t i = 1; i < first["total_chunks"].get<uint64_t>(); ++i)
        joined += json::parse(ask(host, getChunk(id, i)))["data"].get<std::string>();
    json whole = json::parse(joined);
    EXPECT_EQ(whole["success"], true);
    EXPECT_EQ(whole["chunks_processed"], true);
    EXPECT_EQ(whole["session_id"], "a");
    const std::string sig = home.writeFile("sig.der", base64_decode(whole["data"].get<std::string>()));
    const std::string out = home.dir() + "/verified.bin";
    auto verify = openssl(
        {"cms", "-verify", "-binary", "-engine", "gost", "-noverify", "-inform", "DER", "-in", sig, "-out", out});
    EXPECT_EQ(verify.exitStatus, 0) << verify.err;
    EXPECT_EQ(testsupport::readFile(out), content);
    EXPECT_EQ(host.finish(), 0);
}
