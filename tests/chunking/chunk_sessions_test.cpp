#include <limits>
#include <new>

#include "expected_reply.h"
#include "chunking_fixture.h"
#include "chunk_requests.h"

using testsupport::errorObject;

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

json progress(const std::string& id, uint64_t received, uint64_t total) {
    return json{{"success", true},
                {"session_id", id},
                {"chunks_received", received},
                {"chunks_total", total},
                {"chunks_remaining", total - received}};
}


}  // namespace

// Floating and negative numbers must convert without undefined behaviour (the sanitizer
// build runs this too).
TEST(ReadUnsigned64, ConvertsEveryKindOfNumber) {
    struct Case {
        const char* text;
        uint64_t expected;
    } cases[] = {
        {"0", 0},
        {"5", 5},
        {"-1", kMax},
        {"-9223372036854775808", 9223372036854775808ULL},
        {"18446744073709551615", kMax},
        {"1.5", 1},
        {"100000.9", 100000},
        {"-1.5", 0},
        {"-0.0", 0},
        {"-2.0", 0},
        {"1e300", kMax},
        {"-1e300", 0},
        {"18446744073709551616", kMax},                       // parsed as floating, exactly 2^64
        {"18446744073709549568.0", 18446744073709549568ULL},  // largest double below 2^64
    };
    for (const auto& c : cases) EXPECT_EQ(readUnsigned64(json::parse(c.text)), c.expected) << c.text;
}

TEST(ReadSigned64, SaturatesFloatingValues) {
    EXPECT_EQ(readSigned64(json::parse("-1e300")), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(readSigned64(json::parse("1e300")), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(readSigned64(json::parse("-7.9")), -7);
    EXPECT_EQ(readSigned64(json::parse("18446744073709551615")), -1);
}

using ChunkSessionTest = ChunkingTest;

TEST_F(ChunkSessionTest, FractionalAndNegativeIndicesThroughTheHandler) {
    // -1.5 counts as 0, 1.5 as 1: both slots of the session.
    EXPECT_EQ(sendChunk(chunk("f", -1.5, 2.9, "a")), progress("f", 1, 2));
    EXPECT_EQ(sendChunk(chunk("f", -0.0, 2, "b")), errorObject("ERR_CHUNK_ALREADY_RECEIVED"));
    EXPECT_EQ(sendChunk(chunk("f", 1e300, 2, "b")), errorObject("ERR_INVALID_CHUNK_PARAMS"));
    EXPECT_EQ(sendChunk(chunk("f", 1, 1e300, "b")), errorObject("ERR_TOO_MANY_CHUNKS"));
    json done = sendChunk(chunk("f", 1.5, 2, "b"));
    EXPECT_EQ(done["error"], "ERR_UNSUPPORTED_FINAL_TYPE");
    EXPECT_TRUE(activeSessions.empty());
}

TEST_F(ChunkSessionTest, EmptyChunksCountOnceAndTheirRepeatIsRefused) {
    EXPECT_EQ(sendChunk(chunk("e", 0, 3, "")), progress("e", 1, 3));
    EXPECT_EQ(sendChunk(chunk("e", 0, 3, "")), errorObject("ERR_CHUNK_ALREADY_RECEIVED"));
    EXPECT_EQ(sendChunk(chunk("e", 2, 3, "")), progress("e", 2, 3));
    EXPECT_EQ(sendChunk(chunk("e", 2, 3, "x")), errorObject("ERR_CHUNK_ALREADY_RECEIVED"));
    EXPECT_EQ(activeSessions.at("e").receivedChunks(), 2u);
    EXPECT_EQ(activeSessions.at("e").totalSize, 0u);
}

// Announcing 100000 chunks costs nothing up front: only received chunks take room.
TEST_F(ChunkSessionTest, SlotsExistOnlyForReceivedChunks) {
    EXPECT_EQ(sendChunk(chunk("big", 99999, 100000, "z")), progress("big", 1, 100000));
    const ChunkSession& s = activeSessions.at("big");
    ASSERT_EQ(s.chunks.size(), 1u);
    EXPECT_EQ(s.chunks.at(99999), "z");
    EXPECT_LT(inboundSessionBytes(), 1024u);
}

// The byte limit is counted over accepted data; the session's counter is set close to the
// limit instead of holding 5 GiB in the test.
TEST_F(ChunkSessionTest, ByteLimitOnBothSidesOfFiveGiB) {
    struct Case {
        uint64_t alreadyAccepted;
        size_t chunkBytes;
        bool accepted;
    } cases[] = {
        {kMaxChunkSessionBytes - 10, 10, true},
        {kMaxChunkSessionBytes - 10, 11, false},
        {kMaxChunkSessionBytes, 0, true},
        {kMaxChunkSessionBytes, 1, false},
    };
    for (const auto& c : cases) {
        activeSessions.clear();
        ASSERT_EQ(sendChunk(chunk("L", 0, 3, "")), progress("L", 1, 3));
        activeSessions.at("L").totalSize = c.alreadyAccepted;
        json reply = sendChunk(chunk("L", 1, 3, std::string(c.chunkBytes, 'q')));
        if (c.accepted) {
            EXPECT_EQ(reply, progress("L", 2, 3)) << c.chunkBytes;
            EXPECT_EQ(activeSessions.at("L").totalSize, kMaxChunkSessionBytes);
        } else {
            EXPECT_EQ(reply, errorObject("ERR_SESSION_TOO_LARGE")) << c.chunkBytes;
            EXPECT_EQ(activeSessions.count("L"), 0u);
            // The identifier is free again.
            EXPECT_EQ(sendChunk(chunk("L", 1, 2, "x")), progress("L", 1, 2));
        }
    }
}

// One budget for all sessions together, counted with each chunk's bookkeeping: the chunk
// that would pass it is refused and its session removed; the others stay.
TEST_F(ChunkSessionTest, BudgetOfAllSessionsOnBothSidesOfItsValue) {
    for (int64_t slack : {0, -1}) {
        activeSessions.clear();
        setChunkingBudgetsForTesting(0, 0);
        ASSERT_EQ(sendChunk(chunk("other", 0, 2, std::string(1000, 'o'))), progress("other", 1, 2));
        ASSERT_EQ(sendChunk(chunk("s", 0, 4, "x")), progress("s", 1, 4));
        const uint64_t before = inboundSessionBytes();
        ASSERT_EQ(sendChunk(chunk("s", 1, 4, "xx")), progress("s", 2, 4));
        const uint64_t perChunk = inboundSessionBytes() - before - 2;  // bookkeeping of one chunk
        EXPECT_GT(perChunk, 0u);
        setChunkingBudgetsForTesting(inboundSessionBytes() + 100 + perChunk + slack, 0);
        json reply = sendChunk(chunk("s", 2, 4, std::string(100, 'y')));
        if (slack == 0) {
            EXPECT_EQ(reply, progress("s", 3, 4));
            EXPECT_EQ(inboundSessionBytes(), inboundSessionBudget());
            EXPECT_EQ(sendChunk(chunk("s", 3, 4, "z")), errorObject("ERR_SESSION_TOO_LARGE"));
        } else {
            EXPECT_EQ(reply, errorObject("ERR_SESSION_TOO_LARGE"));
        }
        EXPECT_EQ(activeSessions.count("s"), 0u);
        EXPECT_EQ(sendChunk(chunk("other", 1, 2, ""))["chunks_processed"], true);
        EXPECT_EQ(sendChunk(chunk("s", 0, 4, "x")), progress("s", 1, 4));  // the identifier is free again
    }
}

TEST_F(ChunkSessionTest, IdleLimitOnBothSidesOf300Seconds) {
    ASSERT_EQ(sendChunk(chunk("old", 0, 3, "a")), progress("old", 1, 3));
    advance(std::chrono::seconds(300));
    EXPECT_EQ(sendChunk(chunk("old", 1, 3, "b")), progress("old", 2, 3));  // exactly 300: kept
    advance(std::chrono::seconds(300));
    // A refused chunk does not refresh the session.
    EXPECT_EQ(sendChunk(chunk("old", 1, 3, "b")), errorObject("ERR_CHUNK_ALREADY_RECEIVED"));
    advance(std::chrono::seconds(1));
    EXPECT_EQ(sendChunk(chunk("old", 2, 3, "c")), progress("old", 1, 3));  // 301: a new session
}

TEST_F(ChunkSessionTest, SixtyFifthSessionWaitsForAnIdleOne) {
    ASSERT_EQ(sendChunk(chunk("idle", 0, 2, "a")), progress("idle", 1, 2));
    advance(std::chrono::seconds(2));
    for (int i = 1; i < 64; ++i) ASSERT_EQ(sendChunk(chunk(std::to_string(i), 0, 2, "a"))["success"], true);
    EXPECT_EQ(sendChunk(chunk("new", 0, 2, "a")), errorObject("ERR_TOO_MANY_SESSIONS"));
    EXPECT_EQ(activeSessions.count("new"), 0u);
    EXPECT_EQ(sendChunk(chunk("1", 1, 2, "b"))["chunks_processed"], true);  // existing still served
    EXPECT_EQ(sendChunk(chunk("new", 0, 2, "a")), progress("new", 1, 2));   // a free place again
    EXPECT_EQ(sendChunk(chunk("new2", 0, 2, "a")), errorObject("ERR_TOO_MANY_SESSIONS"));
    advance(std::chrono::seconds(299));  // "idle" now 301 s old, the rest 299 s
    EXPECT_EQ(sendChunk(chunk("new2", 0, 2, "a")), progress("new2", 1, 2));
    EXPECT_EQ(activeSessions.count("idle"), 0u);
}

// However a session ends (completion, size, expiry), its destructor wipes the PIN. A PIN
// short enough to live inside the object shows the bytes after destruction.
TEST(ChunkSessionPin, DestructionWipesThePin) {
    alignas(ChunkSession) unsigned char storage[sizeof(ChunkSession)];
    auto* s = new (storage) ChunkSession();
    s->pin.assign("31415926");
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(s->pin.data());
    ASSERT_GE(bytes, storage);
    ASSERT_LT(bytes, storage + sizeof storage);
    s->~ChunkSession();
    for (int i = 0; i < 8; ++i) EXPECT_EQ(bytes[i], 0) << i;
}

// A completed session hands its rebuilt request to what the host gave it, and only for the
// types that may end a session; what that returns is the reply, marked as the session's.
TEST_F(ChunkSessionTest, CompletedSessionRunsTheRebuiltRequestThroughTheHostsRoutes) {
    struct Case {
        const char* name;
        std::string finalType;
        std::vector<uint64_t> order;
        json firstExtras;      // members of the first chunk sent
        json expectedRequest;  // null: nothing may run
    } cases[] = {
        {"pieces joined by index", "hash", {2, 0, 1}, json::object(), {{"type", "hash"}, {"data", "c0c1c2"}}},
        {"members of the first chunk",
         "sign",
         {0, 1, 2},
         {{"container", "k"}, {"pin", "1"}, {"certificate", "C"}},
         {{"type", "sign"}, {"data", "c0c1c2"}, {"container", "k"}, {"pin", "1"}, {"certificate", "C"}}},
        {"empty members left out",
         "verify-sign",
         {1, 2, 0},
         {{"container", ""}, {"signature", "S"}, {"pin", ""}},
         {{"type", "verify-sign"}, {"data", "c0c1c2"}, {"signature", "S"}}},
        {"ping may not end a session", "ping", {0, 1, 2}, json::object(), nullptr},
        {"nor may chunk", "chunk", {0, 1, 2}, json::object(), nullptr},
        {"nor get-chunk", "get-chunk", {0, 1, 2}, json::object(), nullptr},
        {"nor an unknown type", "Hash", {0, 1, 2}, json::object(), nullptr},
    };
    for (const auto& c : cases) {
        FakeFinalRequests::seen.clear();
        json reply;
        for (size_t k = 0; k < c.order.size(); ++k) {
            json request = chunk("s", c.order[k], 3, "c" + std::to_string(c.order[k]), c.finalType);
            if (k == 0) request.update(c.firstExtras);
            reply = sendChunk(request);
        }
        EXPECT_TRUE(activeSessions.empty()) << c.name;
        if (c.expectedRequest.is_null()) {
            EXPECT_TRUE(FakeFinalRequests::seen.empty()) << c.name;
            EXPECT_EQ(reply, json({{"error", "ERR_UNSUPPORTED_FINAL_TYPE"},
                                   {"success", false},
                                   {"chunks_processed", true},
                                   {"session_id", "s"}}))
                << c.name;
            continue;
        }
        ASSERT_EQ(FakeFinalRequests::seen.size(), 1u) << c.name;
        EXPECT_EQ(FakeFinalRequests::seen[0], c.expectedRequest) << c.name;
        EXPECT_EQ(
            reply,
            json({{"success", true}, {"data", "ran " + c.finalType}, {"chunks_processed", true}, {"session_id", "s"}}))
            << c.name;
    }
}

// What the final request throws reaches the loop; the session is gone all the same.
TEST_F(ChunkSessionTest, AFinalRequestThatThrowsLeavesNoSession) {
    const FinalRequests throwing{[](const std::string&) { return true; },
                                 [](json&) -> json { throw std::bad_alloc(); }};
    ASSERT_EQ(handleChunk(chunk("t", 0, 2, "a", "hash"), throwing), progress("t", 1, 2));
    EXPECT_THROW(handleChunk(chunk("t", 1, 2, "b", "hash"), throwing), std::bad_alloc);
    EXPECT_TRUE(activeSessions.empty());
}
