// Every block this process frees is searched for the PIN of a chunked request: however the
// session ends, no freed block may still hold it. The allocator is replaced for this
// executable only.
#include <gtest/gtest.h>
#include <malloc.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <cstdlib>
#include <new>

#include "chunking_fixture.h"

namespace {

constexpr char kPin[] = "PIN-7395028461-PIN";
std::atomic<bool> watching{false};
std::atomic<int> blocksWithPin{0};

void inspect(void* p) {
    if (p && watching && memmem(p, malloc_usable_size(p), kPin, sizeof kPin - 1)) ++blocksWithPin;
}

}  // namespace

void* operator new(size_t n) {
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    inspect(p);
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    inspect(p);
    std::free(p);
}

namespace {

json chunk(const std::string& id, uint64_t index, uint64_t total, const std::string& finalType, bool withPin) {
    json j{{"type", "chunk"},       {"session_id", id},   {"chunk_index", index},
           {"total_chunks", total}, {"data", "QUFBQQ=="}, {"final_type", finalType}};
    if (withPin) {
        j["container"] = "c";
        j["pin"] = kPin;
    }
    return j;
}

// A final request that reads what "hash" reads, and keeps nothing.
bool anyType(const std::string& type) { return type != "bogus"; }
json runHash(json& request) { return json{{"success", true}, {"data", request.at("data")}}; }

json handleChunk(const json& request) { return ::handleChunk(request, FinalRequests{anyType, runHash}); }

}  // namespace

using PinWipeTest = ChunkingTest;

TEST_F(PinWipeTest, NoFreedBlockHoldsThePinHoweverTheSessionEnds) {
    struct Case {
        const char* name;
        std::string finalType;
        std::function<void()> end;  // ends the session opened by a first chunk with the PIN
    } cases[] = {
        // A handler that does not read the PIN: what is left is the request built for it.
        {"completed, hashing", "hash", [] { handleChunk(chunk("s", 1, 2, "hash", false)); }},
        {"completed, unsupported type", "bogus", [] { handleChunk(chunk("s", 1, 2, "bogus", false)); }},
        {"too large", "sign",
         [] {
             activeSessions.at("s").totalSize = kMaxChunkSessionBytes;
             handleChunk(chunk("s", 1, 2, "sign", false));
         }},
        {"expired", "sign",
         [this] {
             advance(std::chrono::seconds(301));
             handleChunk(chunk("t", 0, 2, "sign", false));
         }},
        {"process end", "sign", [] { activeSessions.clear(); }},
    };
    for (const auto& c : cases) {
        activeSessions.clear();
        const json first = chunk("s", 0, 2, c.finalType, true);
        blocksWithPin = 0;
        watching = true;
        handleChunk(first);
        c.end();
        watching = false;
        EXPECT_EQ(activeSessions.count("s"), 0u) << c.name;
        EXPECT_EQ(blocksWithPin, 0) << c.name;
    }
}
