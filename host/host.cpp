// The message loop and the reply writer: frames in on one descriptor, frames out on another.
#include "host.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>

#include "chunking.h"
#include "fd_io.h"
#include "json_parse.h"
#include "json_text.h"
#include "pin_wipe.h"
#include "reply_envelope.h"
#include "wipe.h"

namespace kelvra {

namespace {

// Replies that must go out even when nothing can be allocated: written from constants.
constexpr std::string_view kReadLength = KELVRA_ERROR_REPLY_TEXT("ERR_READ_LENGTH");
constexpr std::string_view kTooLarge = KELVRA_ERROR_REPLY_TEXT("ERR_MESSAGE_TOO_LARGE");
constexpr std::string_view kOutOfMemory = KELVRA_ERROR_REPLY_TEXT("ERR_OUT_OF_MEMORY");
constexpr std::string_view kReadMessage = KELVRA_ERROR_REPLY_TEXT("ERR_READ_MESSAGE");
constexpr std::string_view kParseError = KELVRA_ERROR_REPLY_TEXT("ERR_PARSE_ERROR");
constexpr std::string_view kInvalidUtf8 = KELVRA_ERROR_REPLY_TEXT("ERR_INVALID_UTF8");
constexpr std::string_view kInternal = KELVRA_ERROR_REPLY_TEXT("ERR_INTERNAL");

// The reply to a request abandoned by the exception being handled: memory running out is
// named as such wherever it happens; a body the parser refuses, or a JSON value of the wrong
// kind met later, is a parse error; anything else is the host's own fault.
std::string_view abandonedRequestReply(bool parsed) {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return kOutOfMemory;
    } catch (const json::exception&) {
        return kParseError;
    } catch (...) {
        return parsed ? kInternal : kParseError;
    }
}

using fdio::readFull;
using fdio::waitFor;

// Widens the pipe on fd to 1 MiB, or as far as the system lets this user: Firefox writes a
// large message to a narrow pipe at a fraction of the speed, and a wide output pipe takes a
// reply in one write. Not a pipe, or already as wide: nothing changes.
void widenPipe(int fd) {
    constexpr int kWanted = 1 << 20;
    int current = fcntl(fd, F_GETPIPE_SZ);
    if (current < 0 || current >= kWanted) return;
    if (fcntl(fd, F_SETPIPE_SZ, kWanted) >= 0) return;
    // Above the system's limit for unprivileged users: try that limit, then halve.
    int size = kWanted;
    if (FILE* f = std::fopen("/proc/sys/fs/pipe-max-size", "r")) {
        long max = 0;
        if (std::fscanf(f, "%ld", &max) == 1 && max > current && max < size) size = static_cast<int>(max);
        std::fclose(f);
        if (size < kWanted && fcntl(fd, F_SETPIPE_SZ, size) >= 0) return;
    }
    for (size /= 2; size > current; size /= 2)
        if (fcntl(fd, F_SETPIPE_SZ, size) >= 0) return;
}

// Length prefix and text in native order, partial writes continued. A failed write is
// not reported: the browser has gone and there is no one to tell.
void writeFrame(int fd, std::string_view text) {
    auto length = static_cast<uint32_t>(text.size());
    char prefix[4];
    std::memcpy(prefix, &length, 4);
    iovec parts[2] = {{prefix, 4}, {const_cast<char*>(text.data()), text.size()}};
    iovec* iov = parts;
    int count = 2;
    while (count > 0) {
        ssize_t w = writev(fd, iov, count);
        if (w < 0) {
            if (errno == EINTR) continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd, POLLOUT)) continue;
            return;
        }
        auto done = static_cast<size_t>(w);
        while (count > 0 && done >= iov->iov_len) {
            done -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + done;
            iov->iov_len -= done;
        }
    }
}

// The writer behind both entry points; `owned` is the reply when the caller gives it up, so
// that its long text can become the frame's without another copy.
void sendReply(const json& reply, json* owned, int outFd) {
    std::string_view fallback;
    try {
        std::string text = owned ? compactReplyText(std::move(*owned)) : compactReplyText(reply);
        if (text.size() > kChunkedReplyThreshold)
            text = compactReplyText(createChunkedResponseFromText(std::move(text)));
        // A pipe that holds a whole message: the reply goes out in one write instead of
        // waiting on the reader for every 64 KiB.
        static bool widened = false;
        if (!widened && text.size() > 65536) {
            widened = true;
            widenPipe(outFd);
        }
        writeFrame(outFd, text);
        return;
    } catch (const json::type_error& e) {
        fallback = e.id == 316 ? kInvalidUtf8 : kParseError;
    } catch (const std::bad_alloc&) {
        fallback = kOutOfMemory;
    } catch (...) {
        fallback = kInternal;
    }
    // Every request gets exactly one reply, also when its own could not be made.
    writeFrame(outFd, fallback);
}

}  // namespace

void sendJsonResponse(const json& reply, int outFd) { sendReply(reply, nullptr, outFd); }

void sendJsonResponse(json&& reply, int outFd) { sendReply(reply, &reply, outFd); }

void sendJsonResponse(const json& reply) { sendJsonResponse(reply, STDOUT_FILENO); }

void runMessagingLoop(int inFd, int outFd) {
    // Under a file-size limit a session file's write fails with EFBIG instead of ending the
    // host; the reply then lives in memory, as on a full disk.
    signal(SIGXFSZ, SIG_IGN);
    widenPipe(inFd);
    for (;;) {
        char prefix[4];
        size_t n = readFull(inFd, prefix, sizeof prefix);
        if (n == 0) return;
        if (n < sizeof prefix) {
            writeFrame(outFd, kReadLength);
            return;
        }
        uint32_t length = 0;
        std::memcpy(&length, prefix, sizeof length);
        if (length > kMaxRequestLength) {
            writeFrame(outFd, kTooLarge);
            return;
        }
        std::string body;
        try {
            // A large body's "data" may become the reply's.
            body.reserve(requestTextCapacity(length));
            body.resize(length);
        } catch (const std::bad_alloc&) {
            writeFrame(outFd, kOutOfMemory);
            return;
        }
        if (readFull(inFd, body.data(), length) != length) {
            secure_wipe(body);
            writeFrame(outFd, kReadMessage);
            return;
        }

        // Until the reply is sent and dropped, when it may hold decrypted content.
        std::optional<FreedMemoryWipe> wipeFreed;
        json reply;
        bool parsed = false;
        try {
            // The body is consumed here: wiped, or become the request's "data".
            json request = jsonparse::parseRequest(body);
            parsed = true;
            RequestPinWipe wipePin(request);
            if (mayCarryPlaintext(request)) wipeFreed.emplace();
            reply = processRequest(request);
        } catch (...) {
            // Whatever the handler had built is dropped with it.
            secure_wipe(body);
            writeFrame(outFd, abandonedRequestReply(parsed));
            continue;
        }
        sendJsonResponse(std::move(reply), outFd);
    }
}

void runMessagingLoop() { runMessagingLoop(STDIN_FILENO, STDOUT_FILENO); }

}  // namespace kelvra
