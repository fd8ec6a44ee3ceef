#include "fd_io.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace kelvra {

namespace fdio {

bool waitFor(int fd, short events) {
    pollfd p{fd, events, 0};
    for (;;) {
        const int r = poll(&p, 1, -1);
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}

namespace {

bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

}  // namespace

ssize_t readSome(int fd, void* buffer, size_t size) {
    for (;;) {
        const ssize_t n = read(fd, buffer, size);
        if (n >= 0 || errno != EINTR) return n;
    }
}

ssize_t preadSome(int fd, void* buffer, size_t size, off_t at) {
    for (;;) {
        const ssize_t n = pread(fd, buffer, size, at);
        if (n >= 0 || errno != EINTR) return n;
    }
}

size_t readFull(int fd, void* buffer, size_t size) {
    auto* p = static_cast<char*>(buffer);
    size_t got = 0;
    while (got < size) {
        const ssize_t n = readSome(fd, p + got, size - got);
        if (n > 0)
            got += static_cast<size_t>(n);
        else if (n == 0 || !wouldBlock() || !waitFor(fd, POLLIN))
            break;
    }
    return got;
}

bool writeFull(int fd, const void* data, size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n > 0) {
            p += n;
            size -= static_cast<size_t>(n);
        } else if (n == 0 || (errno != EINTR && (!wouldBlock() || !waitFor(fd, POLLOUT)))) {
            return false;
        }
    }
    return true;
}

}  // namespace fdio

}  // namespace kelvra
