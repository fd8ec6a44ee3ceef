// Sequences of "chunk" and "get-chunk" requests, chunked replies, clock steps and lost or
// damaged session files against a temporary session directory. Whatever the order: every
// reply can be written, no piece message exceeds the threshold, a piece served is the piece
// cut from its reply, and both memory budgets hold.
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../fuzz_temp_dir.h"
#include "budgets.h"
#include "chunking.h"
#include "seams.h"
#include "session_store.h"
#include "sessions.h"
#include "json_text.h"

using namespace kelvra;

namespace {

MonoTime mono{};
timespec wall{};
MonoTime fakeMono() { return mono; }
timespec fakeWall() { return wall; }

constexpr uint64_t kInboundBudget = 4096;
constexpr uint64_t kResponseBudget = 3 * kResponsePieceSize;

class Input {
public:
    Input(const uint8_t* p, size_t n) : p_(p), n_(n) {}
    bool more() const { return n_ > 0; }
    uint8_t byte() {
        if (!n_) return 0;
        --n_;
        return *p_++;
    }
    uint64_t small() {
        uint8_t b = byte();
        return b == 0xFF ? 100001 : b % 9;
    }
    // Text of a few bytes: ASCII, quotes, backslashes and control characters, Cyrillic.
    std::string text(size_t max) {
        static const char* const parts[] = {"a", "Z", "0", "\"", "\\", "\x01", "\n", "\xD0\xAF", "/", "_"};
        std::string s;
        for (size_t k = byte() % (max + 1); k > 0; --k) s += parts[byte() % 10];
        return s;
    }

private:
    const uint8_t* p_;
    size_t n_;
};

struct Made {
    std::string id;
    std::vector<std::string> pieces;
};

void clearDirectory(const std::string& dir) {
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') unlink((dir + "/" + e->d_name).c_str());
        closedir(d);
    }
}

void check(bool condition) {
    if (!condition) abort();
}

// In place of the host's route table: "hash" and "sign" may end a session; the rebuilt
// request must name its type and carry the joined data.
bool finalTypeRuns(const std::string& type) { return type == "hash" || type == "sign"; }
json runFinal(json& request) {
    check(finalTypeRuns(request.at("type").get<std::string>()) && request.at("data").is_string());
    return json{{"success", true}, {"data", request.at("data")}};
}
const FinalRequests kFinalRequests{finalTypeRuns, runFinal};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("TMPDIR", fuzzTempDir("kelvra-fuzz-sessions").c_str(), 1);
    setChunkingClocksForTesting(&fakeMono, &fakeWall);
    setChunkingBudgetsForTesting(kInboundBudget, kResponseBudget);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    activeSessions.clear();
    responseChunkSessions.clear();
    const std::string dir = getSessionDir();
    check(!dir.empty());
    clearDirectory(dir);
    mono = MonoTime(std::chrono::hours(1000));
    clock_gettime(CLOCK_REALTIME, &wall);

    Input in(data, size);
    std::vector<Made> made;
    static const char* const finalTypes[] = {"ping", "hash", "sign", "get-chunk"};
    for (int step = 0; step < 64 && in.more(); ++step) {
        switch (in.byte() % 7) {
            case 0: {  // a chunk
                json request{{"type", "chunk"},           {"session_id", "s" + std::to_string(in.byte() % 4)},
                             {"chunk_index", in.small()}, {"total_chunks", in.small()},
                             {"data", in.text(40)},       {"final_type", finalTypes[in.byte() % 4]}};
                if (in.byte() % 2) request["pin"] = in.text(8);
                if (in.byte() % 3 == 0) request.erase(in.byte() % 2 ? "data" : "total_chunks");
                json reply = handleChunk(request, kFinalRequests);
                check(!toCompactJson(reply).empty());
                check(inboundSessionBytes() <= kInboundBudget);
                break;
            }
            case 1: {  // a piece of a reply made before, or of an identifier made up
                const uint8_t pick = in.byte();
                const uint64_t index = in.small();
                std::string id = made.empty() || pick % 5 == 0 ? in.text(20) : made[pick % made.size()].id;
                json reply =
                    handleGetChunk(json{{"type", "get-chunk"}, {"response_session_id", id}, {"chunk_index", index}});
                check(toCompactJson(reply).size() <= kChunkedReplyThreshold);
                if (reply.value("success", false)) {
                    bool known = false;
                    for (const auto& m : made)
                        if (m.id == id) {
                            known = true;
                            check(index < m.pieces.size() && reply["data"] == m.pieces[index]);
                            check(reply.value("last_chunk", false) == (index + 1 == m.pieces.size()));
                        }
                    check(known);
                }
                check(responseSessionBytes() <= kResponseBudget);
                break;
            }
            case 2: {  // a reply too long for one message, of some repeated pattern
                if (made.size() >= 3) break;
                std::string unit = in.text(6);
                if (unit.empty()) unit = "q";
                std::string block, text = "{\"data\":\"";
                while (block.size() < 4096) block += unit;
                const size_t length = kChunkedReplyThreshold + 1 + in.byte() * 1000u;
                while (text.size() < length) text += block;
                json first = createChunkedResponseFromText(text);
                check(toCompactJson(first).size() <= kChunkedReplyThreshold);
                Made m{first["response_session_id"],
                       splitResponseIntoChunks(text, kResponsePieceSize, kResponsePieceEscapedSize)};
                check(first["data"] == m.pieces[0] && first["total_chunks"] == m.pieces.size());
                made.push_back(std::move(m));
                check(responseSessionBytes() <= kResponseBudget);
                break;
            }
            case 3: {  // time passes
                auto s = std::chrono::seconds(in.byte() * 2);
                mono += s;
                wall.tv_sec += s.count();
                break;
            }
            case 4:  // this process ends; the next one has only the files
                responseChunkSessions.clear();
                break;
            case 5: {  // a session file lost or cut short
                if (made.empty()) break;
                const std::string path = getSessionFilePath(made[in.byte() % made.size()].id);
                if (in.byte() % 2)
                    unlink(path.c_str());
                else
                    (void)truncate(path.c_str(), in.byte() * 4096);
                break;
            }
            default: cleanupExpiredSessions();
        }
    }
    return 0;
}
