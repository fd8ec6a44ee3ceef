// Cutting a reply into pieces, and the one text that holds them.
#include <algorithm>

#include "json_text.h"
#include "sessions.h"

namespace kelvra {

ResponsePieces::ResponsePieces(std::string text, std::vector<size_t> ends)
    : text_(std::move(text)), ends_(std::move(ends)) {}

ResponsePieces::ResponsePieces(const std::vector<std::string>& pieces) {
    size_t bytes = 0;
    for (const auto& p : pieces) bytes += p.size();
    reserve(bytes, pieces.size());
    for (const auto& p : pieces) append(p);
}

void ResponsePieces::reserve(size_t bytes, size_t pieces) {
    text_.reserve(bytes);
    ends_.reserve(pieces);
}

void ResponsePieces::append(std::string_view piece) {
    text_.append(piece);
    ends_.push_back(text_.size());
}

std::string ResponsePieces::release(size_t i) {
    const size_t begin = i == 0 ? 0 : ends_[i - 1], end = ends_[i];
    std::string out = std::move(text_);
    text_.clear();
    std::vector<size_t>().swap(ends_);
    out.resize(end);
    out.erase(0, begin);
    return out;
}

std::vector<size_t> responsePieceEnds(std::string_view text, size_t pieceSize, size_t escapedLimit,
                                      std::vector<uint8_t>* forms) {
    std::vector<size_t> ends;
    if (pieceSize == 0) pieceSize = 1;
    if (escapedLimit < 6) escapedLimit = 6;  // room for the widest escape
    ends.reserve(text.size() / pieceSize + 1);
    if (forms) {
        forms->clear();
        forms->reserve(text.size() / pieceSize + 1);
    }
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    const char* pos = begin;
    while (pos < end) {
        // Whole characters while both the bytes and their escaped form fit.
        const char* p = pos;
        size_t raw = 0, escaped = 0;
        bool escapes = false, invalid = false;
        while (p < end) {
            size_t room = std::min(pieceSize - raw, escapedLimit - escaped);
            const char* plainEnd = skipPlain(p, p + std::min<size_t>(room, static_cast<size_t>(end - p)));
            const size_t run = static_cast<size_t>(plainEnd - p);
            p = plainEnd;
            raw += run;
            escaped += run;
            if (p == end || run == room) break;
            const auto c = static_cast<unsigned char>(*p);
            size_t length = 1, width = 1;
            bool escape = false, bad = false;
            if (c < 0x80) {
                width = escapedWidth(c);
                escape = true;  // past skipPlain, an ASCII byte is one the serialiser escapes
            } else {
                // Bytes that are no valid UTF-8 go one by one; the serialiser refuses them anyway.
                size_t n = utf8SequenceLength(reinterpret_cast<const unsigned char*>(p),
                                              reinterpret_cast<const unsigned char*>(end));
                length = width = n ? n : 1;
                bad = n == 0;
            }
            if (raw + length > pieceSize || escaped + width > escapedLimit) break;
            p += length;
            raw += length;
            escaped += width;
            escapes |= escape;
            invalid |= bad;
        }
        const bool forced = p == pos;
        if (forced) ++p;  // a character wider than a piece: only with absurd sizes
        if (forms) {
            const std::string_view piece(pos, static_cast<size_t>(p - pos));
            forms->push_back(forced    ? jsonStringForm(piece)
                             : invalid ? kJsonInvalid
                             : escapes ? kJsonEscaped
                                       : kJsonPlain);
        }
        ends.push_back(static_cast<size_t>(p - begin));
        pos = p;
    }
    return ends;
}

std::vector<std::string> splitResponseIntoChunks(const std::string& text, size_t pieceSize, size_t escapedLimit) {
    std::vector<std::string> pieces;
    size_t begin = 0;
    for (size_t end : responsePieceEnds(text, pieceSize, escapedLimit)) {
        pieces.emplace_back(text, begin, end - begin);
        begin = end;
    }
    return pieces;
}

ResponsePieces cutResponse(std::string text, size_t pieceSize, size_t escapedLimit, std::vector<uint8_t>* forms) {
    std::vector<size_t> ends = responsePieceEnds(text, pieceSize, escapedLimit, forms);
    return ResponsePieces(std::move(text), std::move(ends));
}

}  // namespace kelvra
