// Any bytes as a session file: the store's reader must agree with the general JSON parser
// (same acceptance, same record), saving a loaded record then loading it again must give
// the same record, and a piece read alone from the file must be the parser's piece.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "../fuzz_temp_dir.h"
#include "chunking.h"
#include "seams.h"
#include "session_store.h"
#include "json_text.h"
#include "session_file_reference.h"

using namespace kelvra;

namespace {

const std::string kId = "resp_1_1_0123456789abcdef0123456789abcdef";

int64_t millis(MonoTime t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

bool same(const ResponseChunkSession& a, const ResponseChunkSession& b, bool toTheMillisecond) {
    return a.responseSessionId == b.responseSessionId && a.responseChunks == b.responseChunks &&
           a.totalChunks == b.totalChunks &&
           (toTheMillisecond ? millis(a.lastActivity) == millis(b.lastActivity) : a.lastActivity == b.lastActivity);
}

void writeFile(const std::string& path, const uint8_t* data, size_t size) {
    unlink(path.c_str());
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) abort();
    if (size && fwrite(data, 1, size, f) != size) abort();
    fclose(f);
    chmod(path.c_str(), 0600);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("TMPDIR", fuzzTempDir("kelvra-fuzz-file").c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = getSessionFilePath(kId);
    if (path.empty()) abort();
    writeFile(path, data, size);
    const std::string text(reinterpret_cast<const char*>(data), size);

    ResponseChunkSession got, want;
    const bool ok = loadResponseSessionFromDisk(kId, got);
    if (ok != referenceLoad(text, want)) abort();

    // The piece reader checks the shape around every piece but reads only the one asked
    // for; for any file whose piece count is the one it states, it gives the parser's piece.
    for (uint64_t index = 0; index < 3; ++index) {
        FilePiece piece;
        const PieceLookup found = readResponsePieceFromDisk(kId, index, piece);
        const bool counted = ok && want.totalChunks == want.responseChunks.size();
        if (found == PieceLookup::kMissing) abort();  // the file is there and ours
        if (found == PieceLookup::kFound && counted &&
            (piece.totalPieces != want.totalChunks || piece.piece != want.responseChunks[index]))
            abort();
        if (found == PieceLookup::kBadIndex && counted && index < want.totalChunks) abort();
    }
    if (!ok) return 0;
    if (!same(got, want, false)) abort();

    // Save then load: the same record, the file the serialiser would write.
    unlink(path.c_str());
    saveResponseSessionToDisk(kId, got);
    ResponseChunkSession again;
    if (!loadResponseSessionFromDisk(kId, again) || !same(got, again, true)) abort();
    return 0;
}
