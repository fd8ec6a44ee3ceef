#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <regex>

#include "expected_reply.h"
#include "chunking_fixture.h"
#include "host_process.h"
#include "json_text.h"
#include "chunk_requests.h"
#include "session_file_text.h"

using namespace kelvra;

using testsupport::errorObject;

namespace fs = std::filesystem;

namespace {

bool validUtf8(const std::string& s) {
    try {
        toCompactJson(json(s));
        return true;
    } catch (const json::type_error&) {
        return false;
    }
}

}  // namespace

TEST(SplitResponse, PiecesOfTheGivenSizeWithTheRemainderLast) {
    EXPECT_TRUE(splitResponseIntoChunks("", kResponsePieceSize).empty());
    auto pieces = splitResponseIntoChunks(std::string(819201, 'a'), kResponsePieceSize);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].size(), 716800u);
    EXPECT_EQ(pieces[1].size(), 102401u);
    EXPECT_EQ(splitResponseIntoChunks(std::string(1433600, 'a'), kResponsePieceSize).size(), 2u);
}

// Multi-byte characters at every offset around every cut: no piece splits a sequence, none
// is longer than the size, and the pieces join to the text.
TEST(SplitResponse, NeverCutsInsideAUtf8Sequence) {
    const std::string unit =
        "\xD1\x8F"
        "\xE2\x82\xAC"
        "\xF0\x9F\x98\x80"
        "z";  // 2+3+4+1 bytes
    for (size_t size : {4, 5, 7, 16, 33}) {
        for (size_t shift = 0; shift < unit.size(); ++shift) {
            std::string text(shift, 'a');
            while (text.size() < 10 * size) text += unit;
            auto pieces = splitResponseIntoChunks(text, size);
            std::string joined;
            for (const auto& p : pieces) {
                EXPECT_LE(p.size(), size);
                EXPECT_FALSE(p.empty());
                EXPECT_TRUE(validUtf8(p)) << size << "/" << shift;
                joined += p;
            }
            EXPECT_EQ(joined, text) << size << "/" << shift;
        }
    }
}

using ChunkedReplyTest = ChunkingTest;

TEST_F(ChunkedReplyTest, FirstReplyAndSessionRecord) {
    mono = MonoTime(std::chrono::milliseconds(5123456) + std::chrono::microseconds(700));
    std::string text = "{\"data\":\"" + std::string(819201 - 26, 'x') + "\",\"success\":true}";
    json first = createChunkedResponseFromText(text);
    const std::string id = first["response_session_id"];
    EXPECT_EQ(id.rfind("resp_5123456_", 0), 0u) << id;
    json expected{{"success", true},      {"chunked_response", true}, {"response_session_id", id},
                  {"chunk_index", 0},     {"total_chunks", 2},        {"data", text.substr(0, 716800)},
                  {"chunk_size", 716800}, {"total_size", 819201}};
    EXPECT_EQ(first, expected);
    const ResponseChunkSession& s = responseChunkSessions.at(id);
    EXPECT_EQ(s.totalChunks, 2u);
    EXPECT_EQ(pieceStrings(s.responseChunks), (std::vector<std::string>{text.substr(0, 716800), text.substr(716800)}));
    EXPECT_TRUE(fs::is_regular_file(getSessionFilePath(id)));
}

// Idle limits of a response session, in memory and in its file.
TEST_F(ChunkedReplyTest, IdleLimitOnBothSidesOf300Seconds) {
    const std::string text(3 * kResponsePieceSize, 'y');
    struct Case {
        const char* name;
        int idleSeconds;
        int fileAgeSeconds;
        bool served;
    } cases[] = {
        {"300 s", 300, 300, true},
        {"301 s, file as old", 301, 301, false},
        {"301 s in memory, file fresh: loaded again", 301, 0, true},
    };
    for (const auto& c : cases) {
        responseChunkSessions.clear();
        const std::string id = createChunkedResponseFromText(text)["response_session_id"];
        const std::string path = getSessionFilePath(id);
        advance(std::chrono::seconds(c.idleSeconds));
        age(path, std::chrono::seconds(c.fileAgeSeconds));
        json reply = handleGetChunk(getChunk(id, 1));
        EXPECT_EQ(reply["success"], c.served) << c.name;
        if (c.served) {
            EXPECT_EQ(reply["data"], text.substr(kResponsePieceSize, kResponsePieceSize)) << c.name;
            EXPECT_TRUE(fs::exists(path)) << c.name;
        } else {
            EXPECT_EQ(reply, errorObject("ERR_RESPONSE_SESSION_NOT_FOUND"));
            EXPECT_FALSE(fs::exists(path)) << c.name;
            EXPECT_EQ(responseChunkSessions.count(id), 0u);
        }
    }
}

TEST_F(ChunkedReplyTest, UnusableStoreServesFromMemoryOnly) {
    ASSERT_EQ(symlink(tmp.c_str(), sessionDir().c_str()), 0);
    const std::string text(2 * kResponsePieceSize, 'w');
    const std::string id = createChunkedResponseFromText(text)["response_session_id"];
    EXPECT_EQ(handleGetChunk(getChunk(id, 0))["data"], text.substr(0, kResponsePieceSize));
    advance(std::chrono::seconds(301));
    EXPECT_EQ(handleGetChunk(getChunk(id, 1))["error"], "ERR_RESPONSE_SESSION_NOT_FOUND");
    EXPECT_TRUE(fs::is_symlink(sessionDir()));
}

// The file is rewritten after each piece but the last with the fresh time; the last removes it.
TEST_F(ChunkedReplyTest, ServingRewritesThenRemovesTheFile) {
    const std::string text(3 * kResponsePieceSize - 5, 'v');
    const std::string id = createChunkedResponseFromText(text)["response_session_id"];
    const std::string path = getSessionFilePath(id);
    advance(std::chrono::seconds(200));
    handleGetChunk(getChunk(id, 1));
    ResponseChunkSession onDisk;
    ASSERT_TRUE(loadResponseSessionFromDisk(id, onDisk));
    EXPECT_EQ(onDisk.lastActivity, std::chrono::time_point_cast<std::chrono::milliseconds>(mono));
    EXPECT_EQ(onDisk.responseChunks, responseChunkSessions.at(id).responseChunks);
    json last = handleGetChunk(getChunk(id, 2));
    EXPECT_EQ(last["last_chunk"], true);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(responseChunkSessions.count(id), 0u);
}

namespace {

std::string escapedForm(const std::string& piece) {
    std::string s = toCompactJson(json(piece));
    return s.substr(1, s.size() - 2);
}

}  // namespace

// Pieces are cut by their escaped length too, so that a reply full of escapes never gives a
// message above the threshold; text without escapes keeps the plain cuts.
TEST(SplitResponse, EscapedPiecesStayWithinTheirLimit) {
    const std::string b64chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string base64;
    for (size_t i = 0; i < 2000; ++i) base64 += b64chars[(i * 7) % 64];
    struct Case {
        const char* name;
        std::string text;
        size_t pieceSize, escapedLimit;
    } cases[] = {
        {"quotes", std::string(1000, '"'), 100, 120},
        {"backslashes", std::string(999, '\\'), 100, 121},
        {"control characters", std::string(700, '\x01'), 100, 119},
        {"tabs and quotes", std::string(333, '\t') + std::string(333, '"') + "x", 64, 70},
        {"cyrillic", std::string(400, 'a').replace(0, 0, "\xD0\xAF\xD0\xAF\xD0\xAF"), 7, 9},
        {"mixed", "{\"data\":\"\xD0\xAF\\\x01\xF0\x9F\x98\x80\",\"x\":\"\x1f\"}", 5, 8},
        {"base64 reply", "{\"data\":\"" + base64 + "\",\"success\":true}", 100, 118},
    };
    for (const auto& c : cases) {
        auto pieces = splitResponseIntoChunks(c.text, c.pieceSize, c.escapedLimit);
        std::string joined;
        for (const auto& p : pieces) {
            EXPECT_FALSE(p.empty()) << c.name;
            EXPECT_LE(p.size(), c.pieceSize) << c.name;
            EXPECT_LE(escapedForm(p).size(), c.escapedLimit) << c.name;
            joined += p;
        }
        EXPECT_EQ(joined, c.text) << c.name;
        // As long as the next character would still fit, a piece is not cut short.
        for (size_t i = 0; i + 1 < pieces.size(); ++i) {
            std::string longer = pieces[i];
            size_t next = 1;
            while (next < 4 && (static_cast<unsigned char>(pieces[i + 1][next]) & 0xC0) == 0x80) ++next;
            longer += pieces[i + 1].substr(0, next);
            EXPECT_TRUE(longer.size() > c.pieceSize || escapedForm(longer).size() > c.escapedLimit)
                << c.name << " " << i;
        }
    }
    // Base64 text keeps exactly the cuts of plain pieces.
    const std::string reply = "{\"data\":\"" + std::string(3 * kResponsePieceSize, 'Q') + "\",\"success\":true}";
    auto pieces = splitResponseIntoChunks(reply, kResponsePieceSize, kResponsePieceEscapedSize);
    auto plain = splitResponseIntoChunks(reply, kResponsePieceSize);
    EXPECT_EQ(pieces, plain);
    EXPECT_EQ(pieces[0].size(), kResponsePieceSize);
}

// Identifiers: the host's form, a random part that differs between two identifiers made in
// the same millisecond, and no other form accepted.
TEST_F(ChunkedReplyTest, IdentifiersHaveTheHostFormAndNoOther) {
    mono = MonoTime(std::chrono::milliseconds(5123456));
    const std::string a = generateResponseSessionId(), b = generateResponseSessionId();
    const std::regex form("resp_5123456_[0-9]+_[0-9a-f]{32}");
    EXPECT_TRUE(std::regex_match(a, form)) << a;
    EXPECT_TRUE(std::regex_match(b, form)) << b;
    EXPECT_NE(a.substr(a.rfind('_')), b.substr(b.rfind('_')));
    EXPECT_TRUE(isResponseSessionId(a));

    const std::string random(32, 'a');
    struct Case {
        std::string id;
        bool valid;
    } cases[] = {
        {"resp_1_1_" + random, true},
        {"resp_18446744073709551615_2147483647_0123456789abcdef0123456789abcdef", true},
        {"resp_1_1", true},  // the form earlier versions made
        {"resp_5123456_17", true},
        {"resp_1_", false},
        {"resp_1", false},
        {"resp__1", false},
        {"resp_1_1_", false},
        {"resp_1_1x", false},
        {"resp_1_1.", false},
        {"resp_1_1\n", false},
        {"resp_-1_1", false},
        {"resp.1.1." + random, false},  // aliases of one file name
        {"resp/1/1/" + random, false},
        {"resp_1_1_" + std::string(32, 'A'), false},
        {"resp_1_1_" + random + "0", false},
        {"resp_1_1_" + random.substr(1), false},
        {"resp__1_" + random, false},
        {"resp_1__" + random, false},
        {"resp_1_x_" + random, false},
        {"Resp_1_1_" + random, false},
        {"resp_1_1_" + random.substr(1) + "g", false},
        {"../resp_1_1_" + random, false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isResponseSessionId(c.id), c.valid) << c.id;
}

namespace {
void fixedRandom(void* p, size_t n) { std::memset(p, 0x5a, n); }
}  // namespace

// The next identifier is predicted (fixed clock and random part) and its file planted first,
// as another process of the same instant would: it is neither replaced nor served.
TEST_F(ChunkedReplyTest, NewSessionNeverReplacesAnotherSessionsFile) {
    setChunkingRandomForTesting(&fixedRandom);
    const std::string seen = generateResponseSessionId();
    const size_t counterAt = seen.find('_', 5) + 1;
    const size_t counterEnd = seen.find('_', counterAt);
    const int next = std::stoi(seen.substr(counterAt, counterEnd - counterAt)) + 1;
    const std::string predicted = seen.substr(0, counterAt) + std::to_string(next) + seen.substr(counterEnd);
    ASSERT_FALSE(getSessionDir().empty());
    const std::string planted = getSessionFilePath(predicted);
    const std::string foreign =
        "{\"lastActivity\":1,\"responseChunks\":[\"other\",\"reply\"],\"responseSessionId\":\"" + predicted +
        "\",\"totalChunks\":2}";
    { std::ofstream(planted, std::ios::binary) << foreign; }
    chmod(planted.c_str(), 0600);

    const std::string text(2 * kResponsePieceSize, 'n');
    const std::string id = createChunkedResponseFromText(text)["response_session_id"];
    setChunkingRandomForTesting(nullptr);
    EXPECT_NE(id, predicted);
    EXPECT_EQ(testsupport::readFile(planted), foreign);
    ResponseChunkSession mine;
    ASSERT_TRUE(loadResponseSessionFromDisk(id, mine));
    EXPECT_EQ(pieceStrings(mine.responseChunks), splitResponseIntoChunks(text, kResponsePieceSize));
}

// Beyond the memory budget the least recently served sessions leave memory and are served
// from their files.
TEST_F(ChunkedReplyTest, MemoryBudgetKeepsTheOldestOnDiskOnly) {
    const size_t replyBytes = 2 * kResponsePieceSize;
    setChunkingBudgetsForTesting(0, 2 * replyBytes + 10);
    std::vector<std::pair<std::string, std::string>> made;
    for (char c : {'a', 'b', 'c'}) {
        std::string text(replyBytes, c);
        made.emplace_back(createChunkedResponseFromText(text)["response_session_id"], text);
        advance(std::chrono::seconds(1));
        EXPECT_LE(responseSessionBytes(), 2 * replyBytes + 10);
    }
    EXPECT_EQ(responseChunkSessions.count(made[0].first), 0u);
    EXPECT_EQ(responseChunkSessions.count(made[2].first), 1u);
    // "a" is served from its file, piece by piece, without coming back into memory.
    EXPECT_EQ(handleGetChunk(getChunk(made[0].first, 0))["data"], made[0].second.substr(0, kResponsePieceSize));
    EXPECT_EQ(responseChunkSessions.count(made[0].first), 0u);
    EXPECT_EQ(responseChunkSessions.count(made[1].first), 1u);
    EXPECT_LE(responseSessionBytes(), 2 * replyBytes + 10);
    for (const auto& [id, text] : made)
        EXPECT_EQ(handleGetChunk(getChunk(id, 1))["data"], text.substr(kResponsePieceSize)) << id;
    setChunkingBudgetsForTesting(0, 0);
}

// The pieces of a session are views into one text: on the wire, in the file and after the
// file is read back they must be exactly the cuts splitResponseIntoChunks makes, with the
// same JSON form the file writer would find, whatever the text holds around the cuts.
TEST_F(ChunkedReplyTest, PiecesAreTheSameCutsInMemoryInTheFileAndFromIt) {
    std::string dense;
    while (dense.size() < 2 * kResponsePieceSize) dense += "\"\\\x01\n\xD0\xAF\x1f\t/";
    std::string utf8 = "x";
    while (utf8.size() < 2 * kResponsePieceSize) utf8 += "\xD0\xAF\xE2\x82\xAC\xF0\x9F\x98\x80";
    std::string base64;
    for (size_t i = 0; i < 3 * kResponsePieceSize; ++i)
        base64 += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[i * 7 % 64];
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"escape-dense reply", toCompactJson(json{{"data", dense}, {"success", true}})},
        {"escape-dense text", dense},
        {"multi-byte text", utf8},
        {"multi-byte reply", toCompactJson(json{{"data", utf8}, {"success", true}})},
        {"base64 reply", toCompactJson(json{{"data", base64}, {"success", true}})},
    };
    for (const auto& c : cases) {
        responseChunkSessions.clear();
        const auto want = splitResponseIntoChunks(c.text, kResponsePieceSize, kResponsePieceEscapedSize);
        ASSERT_GE(want.size(), 2u) << c.name;
        json first = createChunkedResponseFromText(c.text);
        const std::string id = first["response_session_id"];
        EXPECT_EQ(first["data"], want[0]) << c.name;
        EXPECT_EQ(first["total_chunks"], want.size()) << c.name;
        const ResponseChunkSession& s = responseChunkSessions.at(id);
        EXPECT_EQ(pieceStrings(s.responseChunks), want) << c.name;
        ASSERT_EQ(s.pieceForms.size(), want.size()) << c.name;
        for (size_t i = 0; i < want.size(); ++i)
            EXPECT_EQ(s.pieceForms[i], jsonStringForm(want[i])) << c.name << " " << i;

        // The file is the compact record of those pieces, byte for byte.
        const std::string file = testsupport::readFile(getSessionFilePath(id));
        const int64_t ms = json::parse(file)["lastActivity"];
        EXPECT_EQ(file, sessionFileText(ms, want, id, want.size())) << c.name;
        ResponseChunkSession loaded;
        ASSERT_TRUE(loadResponseSessionFromDisk(id, loaded)) << c.name;
        EXPECT_EQ(pieceStrings(loaded.responseChunks), want) << c.name;

        // Served from memory, then (another process) from the file: the same bytes.
        for (size_t i = 0; i + 1 < want.size(); ++i)
            EXPECT_EQ(handleGetChunk(getChunk(id, i))["data"], want[i]) << c.name << " " << i;
        responseChunkSessions.clear();
        for (size_t i = 0; i < want.size(); ++i) {
            json reply = handleGetChunk(getChunk(id, i));
            EXPECT_EQ(reply["data"], want[i]) << c.name << " " << i;
            EXPECT_EQ(reply.contains("last_chunk"), i + 1 == want.size()) << c.name << " " << i;
        }
        EXPECT_EQ(handleGetChunk(getChunk(id, 0))["error"], "ERR_RESPONSE_SESSION_NOT_FOUND") << c.name;
    }
}

// The budget counts what a session holds: the one text's allocation, whether the text came
// from the writer (with room to spare) or was rebuilt from a file; nothing once it is served.
TEST_F(ChunkedReplyTest, BudgetCountsTheTextTheSessionHolds) {
    std::string text;
    text.reserve(3 * kResponsePieceSize);
    text.assign(2 * kResponsePieceSize + 9, 'k');
    const size_t held = text.capacity();
    const std::string id = createChunkedResponseFromText(std::move(text))["response_session_id"];
    EXPECT_EQ(responseSessionBytes(), held);
    EXPECT_EQ(handleGetChunk(getChunk(id, 1))["success"], true);
    EXPECT_EQ(responseSessionBytes(), held);

    // Another process, with a file that only the full reader takes (escape-dense, written by
    // the previous version): held whole once loaded.
    responseChunkSessions.clear();
    std::string dense;
    while (dense.size() < 2 * kResponsePieceSize) dense += "\"\xD0\xAF\\";
    const std::string other = createChunkedResponseFromText(dense)["response_session_id"];
    responseChunkSessions.clear();
    {
        const std::string path = getSessionFilePath(other);
        const std::string previous = withoutChunkEnds(testsupport::readFile(path));
        std::ofstream(path, std::ios::binary | std::ios::trunc) << previous;
    }
    EXPECT_EQ(handleGetChunk(getChunk(other, 1))["success"], true);
    ASSERT_EQ(responseChunkSessions.count(other), 1u);
    EXPECT_GE(responseSessionBytes(), dense.size());
    EXPECT_LE(responseSessionBytes(), dense.size() + dense.size() / 8);

    // The last piece takes the storage with it.
    const uint64_t total = responseChunkSessions.at(other).totalChunks;
    json last = handleGetChunk(getChunk(other, total - 1));
    EXPECT_EQ(last["last_chunk"], true);
    EXPECT_EQ(last["data"], splitResponseIntoChunks(dense, kResponsePieceSize, kResponsePieceEscapedSize).back());
    EXPECT_EQ(responseSessionBytes(), 0u);
}

// The cutting pass tells each piece's JSON form, which the file writer then trusts: it must
// be the form the writer would find itself, for every mix of plain, escaped, multi-byte and
// broken bytes at every cut.
TEST(SplitResponse, FormsFoundWhileCuttingAreThoseOfThePieces) {
    const std::string texts[] = {
        std::string("abc\"def\\g\x01"
                    "h\xD0\xAF"
                    "i\xF0\x9F\x98\x80"
                    "j") +
            std::string(40, 'k'),
        "plain\xFF\xFE"
        "broken\xC0\x80\x80"
        "cont\xE2\x82"
        "tail\"",
        std::string(30, '\x1f') + "\xD1\x8F" + std::string(30, 'z'),
    };
    for (const auto& text : texts) {
        for (size_t size = 1; size < 24; ++size) {
            for (size_t limit : {size_t(6), size + 3, SIZE_MAX}) {
                std::vector<uint8_t> forms;
                const auto ends = responsePieceEnds(text, size, limit, &forms);
                const auto pieces = splitResponseIntoChunks(text, size, limit);
                ASSERT_EQ(forms.size(), pieces.size()) << size << "/" << limit;
                ASSERT_EQ(ends.size(), pieces.size()) << size << "/" << limit;
                size_t at = 0;
                for (size_t i = 0; i < pieces.size(); ++i) {
                    at += pieces[i].size();
                    EXPECT_EQ(ends[i], at);
                    EXPECT_EQ(forms[i], jsonStringForm(pieces[i])) << size << "/" << limit << " piece " << i;
                }
            }
        }
    }
}

// Handing the storage to the last piece leaves that piece alone, wherever it lies, and
// pieces given one by one (as from a file, empty ones too) keep their bounds.
TEST(ResponsePieces, ReleaseGivesThatPieceAlone) {
    const std::vector<std::string> given = {"ab", "", "cde", "f"};
    for (size_t i = 0; i < given.size(); ++i) {
        ResponsePieces pieces(given);
        ASSERT_EQ(pieceStrings(pieces), given);
        EXPECT_EQ(pieces.text(), "abcdef");
        EXPECT_EQ(pieces.release(i), given[i]) << i;
        EXPECT_TRUE(pieces.empty());
    }
    ResponsePieces cut = cutResponse(std::string(10, 'z'), 4, SIZE_MAX);
    EXPECT_EQ(pieceStrings(cut), (std::vector<std::string>{"zzzz", "zzzz", "zz"}));
    EXPECT_NE(cut, ResponsePieces(std::vector<std::string>{"zzzz", "zzz", "zzz"}));
}
