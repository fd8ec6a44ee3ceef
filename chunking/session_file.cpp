// The session file: its writer, the reader of one piece, and the reader of the whole file.
#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "byte_cursor.h"
#include "chunking_internal.h"
#include "fd_io.h"
#include "json_text.h"

namespace kelvra {

using namespace chunking_detail;

namespace {

constexpr size_t kReadBlock = 65536;
// Room behind a piece for the members of its reply (as the holder's copies have).
constexpr size_t kPieceReplyRoom = 256;
// The file's text around its pieces, as the writer makes it and the readers look for it:
// {"lastActivity":<ms>,"responseChunkEnds":[<end>,...],"responseChunks":["<piece>",...,"<piece>"],
//  "responseSessionId":"<id>","totalChunks":<n>}
// Each end is where a piece's text (as written, escapes included) ends, counted in bytes from
// the '[' of "responseChunks": a reader finds any piece from the head alone. Files of the
// previous version lack "responseChunkEnds".
constexpr std::string_view kLastActivityHead = "{\"lastActivity\":";
constexpr std::string_view kEndsHead = ",\"responseChunkEnds\":[";
constexpr std::string_view kChunksAfterEnds = "],\"responseChunks\":[";
constexpr std::string_view kChunksHead = ",\"responseChunks\":[";
constexpr std::string_view kIdHead = "],\"responseSessionId\":\"";
constexpr std::string_view kTotalHead = "\",\"totalChunks\":";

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

// The file's text as pieces to write: head, the pieces (clean ones straight from memory,
// escaped copies of the others) and tail. False when some text is not valid UTF-8.
class FileText {
public:
    bool build(const ResponseChunkSession& session) {
        const auto& pieces = session.responseChunks;
        if (session.pieceForms.size() != pieces.size()) {
            session.pieceForms.clear();
            session.pieceForms.reserve(pieces.size());
            for (size_t i = 0; i < pieces.size(); ++i) session.pieceForms.push_back(jsonStringForm(pieces.piece(i)));
        }
        if (jsonStringForm(session.responseSessionId) == kJsonInvalid) return false;
        for (uint8_t form : session.pieceForms)
            if (form == kJsonInvalid) return false;

        const int64_t ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(session.lastActivity.time_since_epoch()).count();
        tail_.append(kIdHead);
        appendJsonEscaped(tail_, session.responseSessionId);
        tail_.append(kTotalHead).append(std::to_string(session.totalChunks)).append("}");

        // Escaped copies first: the ends in the head need every piece's written length.
        size_t toEscape = 0;
        for (uint8_t form : session.pieceForms) toEscape += form == kJsonEscaped;
        escaped_.reserve(toEscape);  // no reallocation: the vectors below point into it
        std::vector<std::string_view> written;
        written.reserve(pieces.size());
        for (size_t i = 0; i < pieces.size(); ++i) {
            const std::string_view piece = pieces.piece(i);
            if (session.pieceForms[i] == kJsonPlain) {
                written.push_back(piece);
            } else {
                escaped_.emplace_back();
                escaped_.back().reserve(piece.size() + piece.size() / 8 + 16);
                appendJsonEscaped(escaped_.back(), piece);
                written.push_back(escaped_.back());
            }
        }
        head_.append(kLastActivityHead).append(std::to_string(ms)).append(kEndsHead);
        uint64_t end = 1;  // the first piece's opening quote follows the '['
        for (size_t i = 0; i < written.size(); ++i) {
            end += (i == 0 ? 1 : 3) + written[i].size();  // its opening quote, or "," before it
            if (i) head_.push_back(',');
            head_.append(std::to_string(end));
        }
        head_.append(kChunksAfterEnds);

        static const char quoteOpen[] = "\"", between[] = "\",\"", quoteClose[] = "\"";
        iov_.reserve(pieces.size() * 2 + 3);
        add(head_);
        for (size_t i = 0; i < written.size(); ++i) {
            addLiteral(i == 0 ? quoteOpen : between);
            add(written[i]);
        }
        if (!pieces.empty()) addLiteral(quoteClose);
        add(tail_);
        return true;
    }

    uint64_t size() const {
        uint64_t n = 0;
        for (const auto& v : iov_) n += v.iov_len;
        return n;
    }

    // Writes it all into a descriptor; the vectors are used up.
    bool writeTo(int fd) { return writeAll(fd, iov_); }

private:
    void add(std::string_view s) { iov_.push_back({const_cast<char*>(s.data()), s.size()}); }
    void addLiteral(const char* s) { iov_.push_back({const_cast<char*>(s), std::strlen(s)}); }

    std::string head_, tail_;
    std::vector<std::string> escaped_;
    std::vector<iovec> iov_;
};

// Writes the text into a file created here (exclusive, no link followed, mode 0600) and
// removes the file again when the write fails.
bool writeNewFile(const std::string& path, FileText& text, bool& exists) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        exists = errno == EEXIST;
        return false;
    }
    bool ok = text.writeTo(fd);
    if (close(fd) != 0) ok = false;
    if (!ok) (void)unlink(path.c_str());
    return ok;
}

// A session file that passed the checks of openSessionFile, read by ranges. Reads,
// not a mapping: a file cut short meanwhile gives a short read, never a fault.
class SessionFile {
public:
    explicit SessionFile(const std::string& path) { fd_ = openSessionFile(path, O_RDONLY, size_); }
    ~SessionFile() {
        if (fd_ >= 0) close(fd_);
    }
    SessionFile(const SessionFile&) = delete;
    SessionFile& operator=(const SessionFile&) = delete;

    bool refused() const { return fd_ < 0; }  // missing, or failing the owner and mode checks
    uint64_t size() const { return size_; }

    // Exactly the n bytes at `at`; false when the file ends first.
    bool read(uint64_t at, size_t n, std::string& out) const {
        out.resize(n);
        size_t got = 0;
        while (got < n) {
            const ssize_t r = fdio::preadSome(fd_, &out[got], n - got, static_cast<off_t>(at + got));
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
        }
        return true;
    }

private:
    int fd_ = -1;
    uint64_t size_ = 0;
};

// The head through the "lastActivity" number, which starts right after kLastActivityHead;
// `digits` is its length. False when the bytes do not begin so.
bool readActivity(ByteCursor& cursor, size_t& digits) {
    uint64_t ms = 0;
    if (!cursor.skipPrefix(kLastActivityHead)) return false;
    const size_t before = cursor.size();
    if (!cursor.readDecimalPrefix(ms)) return false;
    digits = before - cursor.size();
    return true;
}

// The numbers of "responseChunkEnds" up to its ']' (not taken): false unless they are
// decimal, ascending by at least one piece's frame each, and end before the array closes.
bool readEnds(ByteCursor& cursor, std::vector<uint64_t>& ends) {
    if (cursor.rest().substr(0, 1) == "]") return true;
    for (;;) {
        uint64_t end = 0;
        if (!cursor.readDecimalPrefix(end)) return false;
        const uint64_t least = ends.empty() ? 2 : ends.back() + 3;
        if (end < least) return false;
        ends.push_back(end);
        if (!cursor.skipPrefix(",")) return cursor.rest().substr(0, 1) == "]";
    }
}

bool isIdByte(unsigned char c) { return std::isalnum(c) || c == '_' || c == '-'; }

// True when the window ends in `closing`, whose first byte is a '"' that closes a string:
// an even number of '\\' before it, which do not reach the start of the window (then the
// bytes before it would decide).
bool closesString(std::string_view window, std::string_view closing) {
    ByteCursor cursor(window);
    if (!cursor.skipSuffix(closing)) return false;
    const size_t backslashes = cursor.countSuffix('\\');
    return backslashes < cursor.size() && backslashes % 2 == 0;
}

}  // namespace

FileCreation createResponseSessionFile(const std::string& sessionId, const ResponseChunkSession& session) {
    try {
        FileText text;
        if (!text.build(session)) return FileCreation::kFailed;
        const std::string dir = getSessionDir();
        if (dir.empty()) return FileCreation::kFailed;
        const uint64_t size = text.size();
        // The bound is checked and the file written under one lock: files that other hosts
        // are writing are counted at their full size.
        SessionDirLock lock(dir);
        if (!lock.held()) return FileCreation::kFailed;
        if (!roomForSessionFile(dir, size, std::string())) return FileCreation::kNoRoom;
        bool exists = false;
        if (!writeNewFile(dir + "/" + sessionFileName(sessionId), text, exists))
            return exists ? FileCreation::kNameTaken : FileCreation::kFailed;
        session.fileBytes = size;
        return FileCreation::kWritten;
    } catch (const std::exception&) {
        return FileCreation::kFailed;  // a session that cannot be saved lives in memory only
    }
}

void saveResponseSessionToDisk(const std::string& sessionId, const ResponseChunkSession& session) {
    try {
        FileText text;
        if (!text.build(session)) return;
        const std::string dir = getSessionDir();
        if (dir.empty()) return;
        const std::string name = sessionFileName(sessionId);
        const uint64_t size = text.size();
        SessionDirLock lock(dir);
        if (!lock.held() || !roomForSessionFile(dir, size, name)) return;
        // The temporary name begins like a session file's, so cleanup takes one left behind.
        const std::string path = dir + "/" + name;
        const std::string temporary = path + ".tmp-" + randomHex(8);
        bool exists = false;
        if (!writeNewFile(temporary, text, exists)) return;
        if (rename(temporary.c_str(), path.c_str()) != 0) {
            (void)unlink(temporary.c_str());
            return;
        }
        session.fileBytes = size;
    } catch (const std::exception&) {
        // A session that cannot be saved lives in memory only.
    }
}

bool touchResponseSessionFile(const std::string& sessionId, MonoTime lastActivity, uint64_t expectedBytes) {
    uint64_t size = 0;
    int fd = openSessionFile(getSessionFilePath(sessionId), O_RDWR, size);
    if (fd < 0) return false;
    bool done = false;
    const std::string digits =
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(lastActivity.time_since_epoch()).count());
    if ((expectedBytes == 0 || size == expectedBytes) && digits[0] != '-') {
        char head[64];
        const ssize_t n = pread(fd, head, sizeof head, 0);
        ByteCursor cursor(std::string_view(head, n > 0 ? static_cast<size_t>(n) : 0));
        // The old value has as many digits: nothing after it moves.
        size_t oldDigits = 0;
        if (readActivity(cursor, oldDigits) && cursor.skipPrefix(",") && oldDigits == digits.size())
            done = pwrite(fd, digits.data(), digits.size(), static_cast<off_t>(kLastActivityHead.size())) ==
                   static_cast<ssize_t>(digits.size());
    }
    close(fd);
    return done;
}

bool readSessionFileSecure(const std::string& path, std::string& content) {
    uint64_t size = 0;
    int fd = openSessionFile(path, O_RDONLY, size);
    if (fd < 0) return false;
    bool ok = false;
    try {
        content.clear();
        content.reserve(static_cast<size_t>(size) + kReadBlock);  // the last block never regrows it
        for (;;) {
            size_t used = content.size();
            content.resize(used + kReadBlock);
            const ssize_t n = fdio::readSome(fd, &content[used], kReadBlock);
            content.resize(used + static_cast<size_t>(n > 0 ? n : 0));
            if (n > 0) continue;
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
            session.fileBytes = text.size();
            file = json::parse(text, nullptr, false, false);
        }
        if (file.is_discarded() || !file.is_object()) return false;

        auto id = file.find("responseSessionId");
        if (id == file.end() || !id->is_string()) return false;
        session.responseSessionId = std::move(id->get_ref<std::string&>());

        auto total = file.find("totalChunks");
        if (total == file.end() || !total->is_number()) return false;
        session.totalChunks = readUnsigned64(*total);

        auto stored = file.find("responseChunks");
        if (stored == file.end() || !stored->is_array()) return false;
        size_t bytes = 0;
        for (const auto& piece : *stored) {
            if (!piece.is_string()) return false;
            bytes += piece.get_ref<const std::string&>().size();
        }
        // Into one text, each piece released as soon as it is copied.
        ResponsePieces pieces;
        pieces.reserve(bytes, stored->size());
        for (auto& piece : *stored) {
            auto& text = piece.get_ref<std::string&>();
            pieces.append(text);
            std::string().swap(text);
        }
        session.responseChunks = std::move(pieces);
        session.pieceForms.clear();

        auto last = file.find("lastActivity");
        if (last == file.end() || !last->is_number()) return false;
        session.lastActivity = MonoTime(std::chrono::nanoseconds(saturatingMul(readSigned64(*last), 1000000)));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

namespace {

// The tail, read from the file's end: the number of pieces and where the last piece's
// closing quote lies, for an identifier that needs no escape.
bool readTail(const SessionFile& file, uint64_t& total, uint64_t& lastClose) {
    const uint64_t size = file.size();
    const size_t tailRead = 128;
    std::string buf;
    if (size < tailRead || !file.read(size - tailRead, tailRead, buf)) return false;
    ByteCursor tail(buf);
    if (!tail.skipSuffix("}") || !tail.readDecimalSuffix(total) || !tail.skipSuffix(kTotalHead)) return false;
    tail.takeSuffixWhile(isIdByte);
    if (!tail.skipSuffix(kIdHead) || !tail.skipSuffix("\"")) return false;
    lastClose = size - tailRead + tail.size();
    return file.read(lastClose - 16, 17, buf) && closesString(buf, "\"");
}

// Maps in the fresh pages of a large buffer in one call rather than one fault at a time: in
// a process started for one piece, that is much of the piece's cost. A kernel without it
// leaves the pages to be faulted in as they are written.
void populate(char* buffer, size_t bytes) {
#ifdef MADV_POPULATE_WRITE
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(buffer) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(buffer) + bytes) & ~(page - 1);
    if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
    (void)buffer;
    (void)bytes;
#endif
}

// The inside of a string exactly as appendJsonEscaped writes it, unescaped in one pass over
// a buffer of its size, without the general reader's work per character. False at any
// other text (another escape, raw control bytes, bad UTF-8), which the full reader decides.
bool readWriterEscaped(const char* p, const char* end, std::string& out) {
    out.resize(static_cast<size_t>(end - p));  // never longer than its text
    char* o = &out[0];
    while (p < end) {
        const char* run = p;
        p = skipPlain(p, end);
        o = copyRun(o, run, p);
        if (p == end) break;
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 0x80) {
            const size_t n = utf8SequenceLength(reinterpret_cast<const unsigned char*>(p),
                                                reinterpret_cast<const unsigned char*>(end));
            if (n == 0) return false;
            std::memcpy(o, p, n);
            o += n;
            p += n;
            continue;
        }
        if (c != '\\' || end - p < 2) return false;
        switch (p[1]) {
            case '"': *o++ = '"'; break;
            case '\\': *o++ = '\\'; break;
            case 'b': *o++ = '\b'; break;
            case 't': *o++ = '\t'; break;
            case 'n': *o++ = '\n'; break;
            case 'f': *o++ = '\f'; break;
            case 'r': *o++ = '\r'; break;
            case 'u': {
                if (end - p < 6 || p[2] != '0' || p[3] != '0' || (p[4] != '0' && p[4] != '1')) return false;
                const char h = p[5];
                const int low = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : -1;
                if (low < 0) return false;
                const char v = static_cast<char>((p[4] - '0') << 4 | low);
                if (escapedWidth(static_cast<unsigned char>(v)) != 6) return false;  // has a short escape
                *o++ = v;
                p += 6;
                continue;
            }
            default: return false;
        }
        p += 2;
    }
    out.resize(static_cast<size_t>(o - out.data()));
    return true;
}

// The piece between two quotes, as read from the file: unescaped when it holds escapes. A
// plain one is read with room behind it for the reply's other members, so that the writer
// frames it where it lies.
PieceLookup readPiece(const SessionFile& file, uint64_t open, uint64_t close, FilePiece& out) {
    const size_t length = static_cast<size_t>(close - open - 1);
    out.piece.reserve(length + kPieceReplyRoom);
    populate(out.piece.data(), length);
    if (!file.read(open + 1, length, out.piece)) return PieceLookup::kUnsure;
    const char* const inside = out.piece.data();
    if (skipPlain(inside, inside + out.piece.size()) != inside + out.piece.size()) {
        std::string escaped;
        escaped.swap(out.piece);
        const char* const from = escaped.data();
        if (!readWriterEscaped(from, from + escaped.size(), out.piece) &&
            !readJsonStringInside(from, from + escaped.size(), out.piece))
            return PieceLookup::kUnsure;
    }
    return PieceLookup::kFound;
}

// A file that records where its pieces end. Every recorded boundary is checked to be
// '","' with a quote that no '\\' escapes; in a file the parser accepts, with as many
// pieces as "totalChunks" says, that can only be the real boundary between two strings.
PieceLookup readRecordedPiece(const SessionFile& file, uint64_t arrayOpen, const std::vector<uint64_t>& ends,
                              uint64_t index, FilePiece& out) {
    uint64_t total = 0, lastClose = 0;
    if (ends.empty() || !readTail(file, total, lastClose)) return PieceLookup::kUnsure;
    if (total != ends.size() || arrayOpen + ends.back() != lastClose) return PieceLookup::kUnsure;
    std::string buf;
    for (size_t k = 0; k + 1 < ends.size(); ++k)
        if (!file.read(arrayOpen + ends[k] - 16, 19, buf) || !closesString(buf, "\",\"")) return PieceLookup::kUnsure;
    if (index >= total) return PieceLookup::kBadIndex;
    out.totalPieces = total;
    const uint64_t open = arrayOpen + (index == 0 ? 1 : ends[index - 1] + 2);
    return readPiece(file, open, arrayOpen + ends[index], out);
}

// A file of the previous version, without the ends: the files it wrote for replies that are
// not tiny have one shape, the first piece (any escapes), then pieces of exactly
// kResponsePieceSize plain bytes, then the last. That shape is checked at every boundary (a
// '"' that no '\\' escapes can only end or begin a string); the first piece is searched for
// its end, and only the piece asked for is read.
PieceLookup readStridedPiece(const SessionFile& file, uint64_t firstOpen, uint64_t index, FilePiece& out) {
    uint64_t total = 0, lastClose = 0;
    if (!readTail(file, total, lastClose)) return PieceLookup::kUnsure;
    if (total < 2 || lastClose <= firstOpen + 1) return PieceLookup::kUnsure;
    std::string buf;

    // The first piece: up to the first '"' that no '\\' escapes, read in blocks.
    uint64_t firstClose = 0;
    {
        const uint64_t limit = std::min<uint64_t>(lastClose, firstOpen + 2 * kChunkedReplyThreshold);
        size_t backslashes = 0;  // ending the bytes before the block
        for (uint64_t at = firstOpen + 1; at < limit && !firstClose; at += kReadBlock) {
            if (!file.read(at, static_cast<size_t>(std::min<uint64_t>(kReadBlock, limit - at)), buf))
                return PieceLookup::kUnsure;
            for (size_t i = 0; i < buf.size(); ++i) {
                const char* q = static_cast<const char*>(std::memchr(buf.data() + i, '"', buf.size() - i));
                const size_t end = q ? static_cast<size_t>(q - buf.data()) : buf.size();
                size_t run = 0;
                while (run < end - i && buf[end - 1 - run] == '\\') ++run;
                backslashes = run == end - i ? backslashes + run : run;
                if (!q) break;
                if (backslashes % 2 == 0) {
                    firstClose = at + end;
                    break;
                }
                backslashes = 0;
                i = end;
            }
        }
        if (!firstClose) return PieceLookup::kUnsure;
    }

    // Pieces 1 .. total-2 of the plain size, the last one up to the tail.
    const uint64_t stride = kResponsePieceSize + 3;
    const uint64_t middle = total - 2;
    const uint64_t room = lastClose - firstClose;
    if (middle > room / stride || 2 + middle * stride >= room) return PieceLookup::kUnsure;
    auto openOf = [&](uint64_t k) { return firstClose + 2 + (k - 1) * stride; };  // k >= 1
    for (uint64_t k = 1; k < total; ++k) {
        const uint64_t open = openOf(k);
        if (!file.read(open - 16, 17, buf) || !closesString(buf, "\",\"")) return PieceLookup::kUnsure;
    }
    if (index >= total) return PieceLookup::kBadIndex;

    const uint64_t open = index == 0 ? firstOpen : openOf(index);
    const uint64_t close = index == 0 ? firstClose : index + 1 == total ? lastClose : openOf(index + 1) - 2;
    out.totalPieces = total;
    return readPiece(file, open, close, out);
}

}  // namespace

// Only the piece asked for is read, with the few bytes that show where it lies; anything
// not of the shapes the host writes goes to the full reader.
PieceLookup readResponsePieceFromDisk(const std::string& sessionId, uint64_t index, FilePiece& out) {
    SessionFile file(getSessionFilePath(sessionId));
    if (file.refused()) return PieceLookup::kMissing;
    const uint64_t size = file.size();
    out.fileBytes = size;

    // The head, with the ends of a file that records them (a few bytes per piece): a small
    // read first, a block when the ends go on past it.
    if (size < 128) return PieceLookup::kUnsure;
    std::string buf;
    for (const uint64_t want : {uint64_t{4096}, uint64_t{kReadBlock}}) {
        const size_t n = static_cast<size_t>(std::min(size, want));
        if (!file.read(0, n, buf)) return PieceLookup::kUnsure;
        ByteCursor head(buf);
        size_t digits = 0;
        if (!readActivity(head, digits)) return PieceLookup::kUnsure;
        if (head.skipPrefix(kChunksHead)) {
            if (!head.skipPrefix("\"")) return PieceLookup::kUnsure;
            return readStridedPiece(file, buf.size() - head.size() - 1, index, out);
        }
        std::vector<uint64_t> ends;
        if (head.skipPrefix(kEndsHead) && readEnds(head, ends) && head.skipPrefix(kChunksAfterEnds) &&
            head.skipPrefix("\""))
            return readRecordedPiece(file, buf.size() - head.size() - 2, ends, index, out);
        if (n == size) break;  // the whole file was read
    }
    return PieceLookup::kUnsure;
}

}  // namespace kelvra
