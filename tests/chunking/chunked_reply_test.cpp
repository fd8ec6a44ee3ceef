#include <fcntl.h>
#include <unistd.h>

#include <random>

#include "chunking_fixture.h"
#include "json_text.h"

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

json getChunk(const std::string& id, json index) {
    return json{{"type", "get-chunk"}, {"response_session_id", id}, {"chunk_index", std::move(index)}};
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
    const std::string unit = "\xD1\x8F" "\xE2\x82\xAC" "\xF0\x9F\x98\x80" "z";  // 2+3+4+1 bytes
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
    json expected{{"success", true},       {"chunked_response", true}, {"response_session_id", id},
                  {"chunk_index", 0},      {"total_chunks", 2},        {"data", text.substr(0, 716800)},
                  {"chunk_size", 716800},  {"total_size", 819201}};
    EXPECT_EQ(first, expected);
    const ResponseChunkSession& s = responseChunkSessions.at(id);
    EXPECT_EQ(s.totalChunks, 2u);
    EXPECT_EQ(s.responseChunks[0] + s.responseChunks[1], text);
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
            EXPECT_EQ(reply, (json{{"error", "ERR_RESPONSE_SESSION_NOT_FOUND"}, {"success", false}}));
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
