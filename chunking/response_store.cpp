#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "chunking_internal.h"

using namespace chunking_detail;

namespace {

constexpr char kFilePrefix[] = "chunked_session_";
constexpr size_t kReadBlock = 65536;

std::string sanitizeSessionId(const std::string& id) {
    if (id.empty()) return "_";
    std::string out(id.size(), '_');
    for (size_t i = 0; i < id.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(id[i]);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')
            out[i] = static_cast<char>(c);
    }
    return out;
}

// How a text goes into a JSON string, exactly as the strict compact serialiser writes it.
enum PieceForm : uint8_t { kPlain = 1, kEscaped = 2, kInvalid = 3 };

// Length of the valid UTF-8 sequence at p (lead byte >= 0x80), or 0.
size_t utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
    auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        return p + i < end && p[i] >= lo && p[i] <= hi;
    };
    unsigned char c = p[0];
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

// Skips bytes that go into a JSON string as they are (printable ASCII other than '"' and
// '\\'), eight at a time: pieces are mostly Base64.
const char* skipPlain(const char* p, const char* end) {
    constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    auto hasByte = [](uint64_t w, uint64_t b) { uint64_t x = w ^ (ones * b); return (x - ones) & ~x & highs; };
    while (end - p >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        if ((w & highs) || ((w - ones * 0x20) & ~w & highs) || hasByte(w, '"') || hasByte(w, '\\')) break;
        p += 8;
    }
    while (p < end) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p;
    }
    return p;
}

PieceForm classify(const std::string& text) {
    auto p = reinterpret_cast<const unsigned char*>(text.data());
    const auto end = p + text.size();
    PieceForm form = kPlain;
    while (p < end) {
        p = reinterpret_cast<const unsigned char*>(
            skipPlain(reinterpret_cast<const char*>(p), reinterpret_cast<const char*>(end)));
        if (p == end) break;
        unsigned char c = *p;
        if (c < 0x80) {
            if (c < 0x20 || c == '"' || c == '\\') form = kEscaped;
            ++p;
            continue;
        }
        size_t n = utf8SequenceLength(p, end);
        if (n == 0) return kInvalid;
        p += n;
    }
    return form;
}

// Appends `text` (already known valid UTF-8) as the inside of a JSON string.
void appendEscaped(std::string& out, const std::string& text) {
    static const char hex[] = "0123456789abcdef";
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xF];
                } else {
                    out += ch;
                }
        }
    }
}

// Writes every byte of the vectors, resuming after partial writes.
bool writeAll(int fd, std::vector<iovec>& iov) {
    size_t first = 0;
    while (first < iov.size()) {
        if (iov[first].iov_len == 0) {
            ++first;
            continue;
        }
        int count = static_cast<int>(std::min<size_t>(iov.size() - first, IOV_MAX));
        ssize_t n = writev(fd, &iov[first], count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        size_t left = static_cast<size_t>(n);
        while (left > 0) {
            size_t take = std::min(left, iov[first].iov_len);
            iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + take;
            iov[first].iov_len -= take;
            left -= take;
            if (iov[first].iov_len == 0) ++first;
        }
    }
    return true;
}

int64_t saturatingMul(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_mul_overflow(a, b, &r)) return (a < 0) != (b < 0) ? INT64_MIN : INT64_MAX;
    return r;
}


// Reads the exact compact shape that saveResponseSessionToDisk writes, an order of magnitude
// faster than building a JSON document of the whole reply. It accepts only texts that the
// general parser reads to the same record; on anything else it gives up and that parser
// decides.
class OwnFormatReader {
public:
    explicit OwnFormatReader(const std::string& text)
        : p_(text.data()), end_(text.data() + text.size()) {}

    bool read(ResponseChunkSession& s) {
        int64_t ms = 0;
        if (!literal("{\"lastActivity\":") || !signedNumber(ms) || !literal(",\"responseChunks\":[")) return false;
        s.responseChunks.clear();
        s.pieceForms.clear();
        if (!literal("]")) {
            do {
                s.responseChunks.emplace_back();
                escapes_ = false;
                if (!string(s.responseChunks.back())) return false;
                // Decoded from valid JSON, so valid UTF-8; plain unless it held an escape.
                s.pieceForms.push_back(escapes_ ? kEscaped : kPlain);
            } while (literal(","));
            if (!literal("]")) return false;
        }
        if (!literal(",\"responseSessionId\":") || !string(s.responseSessionId) || !literal(",\"totalChunks\":") ||
            !unsignedNumber(s.totalChunks) || !literal("}") || p_ != end_)
            return false;
        s.lastActivity = MonoTime(std::chrono::nanoseconds(saturatingMul(ms, 1000000)));
        return true;
    }

private:
    bool literal(const char* text) {
        size_t n = std::strlen(text);
        if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, text, n) != 0) return false;
        p_ += n;
        return true;
    }

    // Plain decimal digits only; leading zeros, fractions, exponents and values out of range
    // go to the general parser.
    bool digits(uint64_t& v) {
        const char* start = p_;
        v = 0;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
            if (v > (UINT64_MAX - 9) / 10) return false;
            v = v * 10 + static_cast<uint64_t>(*p_++ - '0');
        }
        if (p_ == start || (*start == '0' && p_ - start > 1)) return false;
        return p_ == end_ || (*p_ != '.' && *p_ != 'e' && *p_ != 'E');
    }
    bool unsignedNumber(uint64_t& v) { return digits(v); }
    bool signedNumber(int64_t& v) {
        bool negative = literal("-");
        uint64_t magnitude = 0;
        if (!digits(magnitude) || magnitude > static_cast<uint64_t>(INT64_MAX)) return false;
        v = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
        return true;
    }

    bool hex4(uint32_t& v) {
        if (end_ - p_ < 4) return false;
        v = 0;
        for (int i = 0; i < 4; ++i) {
            char c = *p_++;
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
            else return false;
        }
        return true;
    }

    static void appendUtf8(std::string& out, uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    bool escape(std::string& out) {
        if (p_ == end_) return false;
        switch (*p_++) {
            case '"': out += '"'; return true;
            case '\\': out += '\\'; return true;
            case '/': out += '/'; return true;
            case 'b': out += '\b'; return true;
            case 'f': out += '\f'; return true;
            case 'n': out += '\n'; return true;
            case 'r': out += '\r'; return true;
            case 't': out += '\t'; return true;
            case 'u': break;
            default: return false;
        }
        uint32_t cp = 0;
        if (!hex4(cp) || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low = 0;
            if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        appendUtf8(out, cp);
        return true;
    }

    bool string(std::string& out) {
        if (!literal("\"")) return false;
        out.clear();
        for (;;) {
            const char* run = p_;
            p_ = skipPlain(p_, end_);
            out.append(run, static_cast<size_t>(p_ - run));
            if (p_ == end_) return false;
            unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c < 0x20) return false;
            if (c == '\\') {
                ++p_;
                escapes_ = true;
                if (!escape(out)) return false;
                continue;
            }
            size_t n = utf8SequenceLength(reinterpret_cast<const unsigned char*>(p_),
                                          reinterpret_cast<const unsigned char*>(end_));
            if (n == 0) return false;
            out.append(p_, n);
            p_ += n;
        }
    }

    const char* p_;
    const char* end_;
    bool escapes_ = false;
};

}  // namespace

std::string getSessionDir() {
    const char* tmp = getenv("TMPDIR");
    std::string dir = (tmp && *tmp) ? tmp : "/tmp";
    if (dir.back() == '/') dir.pop_back();
    dir += "/kelvra-sessions-" + std::to_string(getuid());

    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0) return mkdir(dir.c_str(), 0700) == 0 ? dir : std::string();
    if (S_ISDIR(st.st_mode) && st.st_uid == getuid()) {
        (void)chmod(dir.c_str(), 0700);
        return dir;
    }
    return std::string();
}

std::string getSessionFilePath(const std::string& sessionId) {
    std::string dir = getSessionDir();
    if (dir.empty()) return dir;
    return dir + "/" + kFilePrefix + sanitizeSessionId(sessionId) + ".json";
}

// The file is the compact serialisation of {"lastActivity","responseChunks",
// "responseSessionId","totalChunks"}, written in one writev: clean pieces go out straight
// from memory, only pieces that need escaping are copied.
void saveResponseSessionToDisk(const std::string& sessionId, const ResponseChunkSession& session) {
    try {
        const auto& pieces = session.responseChunks;
        if (session.pieceForms.size() != pieces.size()) {
            session.pieceForms.clear();
            session.pieceForms.reserve(pieces.size());
            for (const auto& piece : pieces) session.pieceForms.push_back(classify(piece));
        }
        if (classify(session.responseSessionId) == kInvalid) return;
        for (uint8_t form : session.pieceForms)
            if (form == kInvalid) return;

        const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               session.lastActivity.time_since_epoch()).count();
        std::string head = "{\"lastActivity\":" + std::to_string(ms) + ",\"responseChunks\":[";
        std::string tail = "],\"responseSessionId\":\"";
        appendEscaped(tail, session.responseSessionId);
        tail += "\",\"totalChunks\":" + std::to_string(session.totalChunks) + "}";

        static const char quoteOpen[] = "\"", between[] = "\",\"", quoteClose[] = "\"";
        size_t toEscape = 0;
        for (uint8_t form : session.pieceForms) toEscape += form == kEscaped;
        std::vector<std::string> escaped;
        escaped.reserve(toEscape);  // no reallocation: the vectors below point into it
        std::vector<iovec> iov;
        iov.reserve(pieces.size() * 2 + 3);
        auto add = [&](const std::string& s) { iov.push_back({const_cast<char*>(s.data()), s.size()}); };
        auto addLiteral = [&](const char* s) { iov.push_back({const_cast<char*>(s), std::strlen(s)}); };
        add(head);
        for (size_t i = 0; i < pieces.size(); ++i) {
            addLiteral(i == 0 ? quoteOpen : between);
            if (session.pieceForms[i] == kPlain) {
                add(pieces[i]);
            } else {
                escaped.emplace_back();
                escaped.back().reserve(pieces[i].size() + pieces[i].size() / 8 + 16);
                appendEscaped(escaped.back(), pieces[i]);
                add(escaped.back());
            }
        }
        if (!pieces.empty()) addLiteral(quoteClose);
        add(tail);

        std::string path = getSessionFilePath(sessionId);
        if (path.empty()) return;
        (void)unlink(path.c_str());
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return;
        bool ok = writeAll(fd, iov);
        close(fd);
        if (!ok) (void)unlink(path.c_str());
    } catch (const std::exception&) {
        // A session that cannot be saved lives in memory only.
    }
}

bool readSessionFileSecure(const std::string& path, std::string& content) {
    if (path.empty()) return false;
    // O_NONBLOCK: a FIFO planted under the name must not hang the host; fstat refuses it.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0) {
        close(fd);
        return false;
    }
    bool ok = false;
    try {
        content.clear();
        content.reserve(static_cast<size_t>(st.st_size) + kReadBlock);  // the last block never regrows it
        for (;;) {
            size_t used = content.size();
            content.resize(used + kReadBlock);
            ssize_t n = read(fd, &content[used], kReadBlock);
            content.resize(used + static_cast<size_t>(n > 0 ? n : 0));
            if (n > 0 || (n < 0 && errno == EINTR)) continue;
            ok = n == 0;
            break;
        }
    } catch (const std::exception&) {
        ok = false;
    }
    close(fd);
    return ok;
}

bool loadResponseSessionFromDisk(const std::string& sessionId, ResponseChunkSession& session) {
    try {
        json file;
        {
            std::string text;
            if (!readSessionFileSecure(getSessionFilePath(sessionId), text)) return false;
            if (OwnFormatReader(text).read(session)) return true;
            session.pieceForms.clear();
            file = json::parse(text, nullptr, false, false);
        }
        if (file.is_discarded() || !file.is_object()) return false;

        auto id = file.find("responseSessionId");
        if (id == file.end() || !id->is_string()) return false;
        session.responseSessionId = std::move(id->get_ref<std::string&>());

        auto total = file.find("totalChunks");
        if (total == file.end() || !total->is_number()) return false;
        session.totalChunks = readUnsigned64(*total);

        auto chunks = file.find("responseChunks");
        if (chunks == file.end() || !chunks->is_array()) return false;
        session.responseChunks.clear();
        session.responseChunks.reserve(chunks->size());
        for (auto& piece : *chunks) {
            if (!piece.is_string()) return false;
            session.responseChunks.push_back(std::move(piece.get_ref<std::string&>()));
        }
        session.pieceForms.clear();

        auto last = file.find("lastActivity");
        if (last == file.end() || !last->is_number()) return false;
        session.lastActivity = MonoTime(std::chrono::nanoseconds(saturatingMul(readSigned64(*last), 1000000)));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void removeResponseSessionFromDisk(const std::string& sessionId) {
    std::string path = getSessionFilePath(sessionId);
    if (!path.empty()) (void)std::remove(path.c_str());
}

void cleanupExpiredSessionFiles() {
    const std::string dir = getSessionDir();
    if (dir.empty()) return;
    const timespec now = wallNow();
    const time_t limit = static_cast<time_t>(kSessionIdleLimit.count());
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    const size_t prefixLength = sizeof kFilePrefix - 1;
    while (dirent* entry = readdir(d)) {
        if (std::strncmp(entry->d_name, kFilePrefix, prefixLength) != 0) continue;
        std::string path = dir + "/" + entry->d_name;
        struct stat st {};
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // More than the limit before now: mtime < now - limit, compared without arithmetic
        // on the file's own (arbitrary) time.
        const time_t edge = now.tv_sec - limit;
        if (st.st_mtim.tv_sec < edge || (st.st_mtim.tv_sec == edge && st.st_mtim.tv_nsec < now.tv_nsec))
            (void)unlink(path.c_str());
    }
    closedir(d);
}
