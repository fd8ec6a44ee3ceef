// The least a native-messaging host can do: read one frame, write a fixed reply.
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace {
bool readExact(char* p, size_t n) {
    while (n) {
        ssize_t r = read(0, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}
}  // namespace

int main() {
    uint32_t length;
    if (!readExact(reinterpret_cast<char*>(&length), 4)) return 0;
    static char body[1 << 16];
    while (length) {
        uint32_t piece = length < sizeof body ? length : sizeof body;
        if (!readExact(body, piece)) return 0;
        length -= piece;
    }
    static const char reply[] = "\x1c\x00\x00\x00{\"data\":null,\"success\":true}";
    if (write(1, reply, sizeof reply - 1) < 0) return 1;
    return 0;
}
