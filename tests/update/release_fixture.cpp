#include "release_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace updatetest {

void writeFile(const std::string& path, const std::string& bytes, unsigned mode) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path);
    chmod(path.c_str(), mode);
}

std::string testKeyPath() { return std::string(KELVRA_UPDATE_TEST_DIR) + "/keys/test-release-key.pem"; }

std::string hex(const unsigned char* bytes, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < length; ++i) {
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

std::string sha512Hex(const std::string& bytes) {
    unsigned char md[64];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha512(), nullptr);
    return hex(md, n);
}

std::string base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string signBase64(const std::string& bytes) {
    std::FILE* f = std::fopen(testKeyPath().c_str(), "rb");
    if (f == nullptr) throw std::runtime_error("no test key");
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char sig[64];
    size_t len = sizeof sig;
    const bool ok =
        key != nullptr && ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
        EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    if (!ok) throw std::runtime_error("signing failed");
    return base64(std::string(reinterpret_cast<char*>(sig), len));
}

TempDir::TempDir() {
    char tmpl[] = "/tmp/kelvra-update-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// http.server, its socket wrapped in TLS when a certificate is given. A file F served with a
// file F.serve beside it is sent as that JSON object says: without a length (chunked) in
// pieces of "chunk" bytes, "repeat" times over, "pause" seconds between pieces (a trickle),
// and then, with "stall", nothing more until the client goes away.
const char* const TEST_SERVER = R"(
import functools, http.server, json, ssl, sys, time
root, cert, key = sys.argv[1:4]

class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        path = self.translate_path(self.path)
        try:
            with open(path + ".serve") as f:
                how = json.load(f)
            with open(path, "rb") as f:
                body = f.read()
        except OSError:
            return super().do_GET()
        self.protocol_version = "HTTP/1.1"
        self.close_connection = True
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        size = how.get("chunk", 65536)
        try:
            for _ in range(how.get("repeat", 1)):
                for at in range(0, len(body), size):
                    piece = body[at:at + size]
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                    self.wfile.flush()
                    if how.get("pause"):
                        time.sleep(how["pause"])
            if how.get("stall"):
                self.connection.recv(1)
                return
            self.wfile.write(b"0\r\n\r\n")
        except (OSError, ssl.SSLError):
            pass

handler = functools.partial(Handler, directory=root)
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
if cert:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
# Listening from here on: the port tells the test so.
print(server.server_address[1], flush=True)
server.serve_forever()
)";

HttpServer::HttpServer(const std::string& root, const std::string& tlsDir) : tls_(!tlsDir.empty()) {
    const std::string cert = tlsDir + "/cert.pem", key = tlsDir + "/key.pem";
    if (tls_) {
        std::filesystem::create_directories(tlsDir);
        const std::string make =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
            " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
            key + "' -out '" + cert + "' >/dev/null 2>&1";
        if (std::system(make.c_str()) != 0) return;
    }
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
        const int devnull = ::open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(report[1], 1);
        dup2(devnull, 2);
        const std::string noTls;
        execlp("python3", "python3", "-c", TEST_SERVER, root.c_str(), (tls_ ? cert : noTls).c_str(),
               (tls_ ? key : noTls).c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(report[1]);
    // One line with the port once it listens, or nothing when it could not start.
    std::string line;
    char c;
    while (line.size() < 16 && read(report[0], &c, 1) == 1 && c != '\n') line += c;
    close(report[0]);
    port_ = std::atoi(line.c_str());
    ready_ = pid_ > 0 && port_ > 0;
}

HttpServer::~HttpServer() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status;
        waitpid(pid_, &status, 0);
    }
}

std::string HttpServer::url() const {
    return (tls_ ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port_);
}

SilentServer::SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 64) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        return;
    }
    port_ = ntohs(addr.sin_port);
}

SilentServer::~SilentServer() {
    if (fd_ >= 0) close(fd_);
}

std::string SilentServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

namespace {

// (pid, parent pid, command name) of every process in /proc.
struct ProcEntry {
    pid_t pid, parent;
    std::string comm;
};

// /proc/PID/stat of a process that may end at any moment (other tests run beside this one): an
// empty text when it is gone, where a stream would throw in the middle of the read.
std::string procStat(const char* pid) {
    const int fd = open(("/proc/" + std::string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) < 0 && errno == EINTR) {
    }
    close(fd);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

std::vector<ProcEntry> processes() {
    std::vector<ProcEntry> all;
    DIR* d = opendir("/proc");
    if (d == nullptr) return all;
    while (const dirent* e = readdir(d)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0) continue;
        const std::string stat = procStat(e->d_name);
        // pid (comm) state ppid ...: the name may hold spaces and parentheses.
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
        const pid_t parent = static_cast<pid_t>(std::atoi(stat.c_str() + close + 4));
        all.push_back({pid, parent, stat.substr(open + 1, close - open - 1)});
    }
    closedir(d);
    return all;
}

}  // namespace

std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> found;
    for (const ProcEntry& p : processes())
        if (p.parent == parent) found.push_back(p.pid);
    return found;
}

pid_t childNamed(const std::string& comm) {
    for (const ProcEntry& p : processes())
        if (p.parent == getpid() && p.comm == comm.substr(0, 15)) return p.pid;
    return -1;
}

std::string fakeCurlDir(const std::string& parent, const std::string& script) {
    const std::string dir = parent + "/fake-curl";
    writeFile(dir + "/curl", "#!/bin/sh\n" + script + "\n", 0755);
    return dir;
}

void serveAs(const std::string& path, const Streaming& how) {
    writeFile(path + ".serve", "{\"chunk\":" + std::to_string(how.chunk) + ",\"repeat\":" + std::to_string(how.repeat) +
                                   ",\"pause\":" + std::to_string(how.pause) +
                                   ",\"stall\":" + (how.stall ? "true" : "false") + "}");
}

bool waitGone(pid_t pid, int seconds) {
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH;
    pollfd p{fd, POLLIN, 0};
    int r;
    while ((r = poll(&p, 1, seconds * 1000)) < 0 && errno == EINTR) {
    }
    close(fd);
    return r > 0;
}

DirWatch::DirWatch(const std::string& dir) : dir_(dir) {
    fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    stop_ = eventfd(0, EFD_CLOEXEC);
    if (fd_ < 0 || stop_ < 0 || inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE) < 0) {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        return;
    }
    thread_ = std::thread([this] { run(); });
}

DirWatch::~DirWatch() {
    if (thread_.joinable()) {
        const uint64_t one = 1;
        (void)!write(stop_, &one, sizeof one);
        thread_.join();
    }
    if (fd_ >= 0) close(fd_);
    if (stop_ >= 0) close(stop_);
}

void DirWatch::look(const std::string& name) {
    struct stat st {};
    if (lstat((dir_ + "/" + name).c_str(), &st) != 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t& size = largest_[name];
    size = std::max(size, static_cast<uint64_t>(st.st_size));
    changed_.notify_all();
}

void DirWatch::run() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR) return;
        if (p[1].revents != 0) return;
        const ssize_t n = read(fd_, buffer, sizeof buffer);
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            if (e->len > 0) look(e->name);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
}

std::map<std::string, uint64_t> DirWatch::largest() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return largest_;
}

bool DirWatch::waitForFileOf(uint64_t bytes, const std::string& except, int seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(seconds), [&] {
        for (const auto& [name, size] : largest_)
            if (name != except && size >= bytes) return true;
        return false;
    });
}

}  // namespace updatetest
