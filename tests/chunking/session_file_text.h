// A session file's text as the host writes it, made with the general serialiser: the compact
// record with its members by name, "responseChunkEnds" counting each piece's end from the '['
// of "responseChunks".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json_text.h"

using namespace kelvra;

inline std::string sessionFileText(int64_t lastActivity, const std::vector<std::string>& pieces, const std::string& id,
                                   uint64_t totalChunks) {
    std::vector<uint64_t> ends;
    uint64_t end = 1;
    for (size_t i = 0; i < pieces.size(); ++i) {
        end += (i == 0 ? 1 : 3) + toCompactJson(nlohmann::json(pieces[i])).size() - 2;
        ends.push_back(end);
    }
    return toCompactJson(nlohmann::json{{"lastActivity", lastActivity},
                                        {"responseChunkEnds", ends},
                                        {"responseChunks", pieces},
                                        {"responseSessionId", id},
                                        {"totalChunks", totalChunks}});
}

// The same file as the previous version wrote it, without "responseChunkEnds".
inline std::string withoutChunkEnds(std::string fileText) {
    const size_t from = fileText.find(",\"responseChunkEnds\":[");
    if (from != std::string::npos) fileText.erase(from, fileText.find(']', from) + 1 - from);
    return fileText;
}
