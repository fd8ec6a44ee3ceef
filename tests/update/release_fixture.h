// Test helpers for the update path: temporary directories, signing with the test key, and a
// local HTTP server standing in for the update server.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_process.h"

namespace updatetest {

using testsupport::readFile;
void writeFile(const std::string& path, const std::string& bytes, unsigned mode = 0644);
std::string testKeyPath();                                   // PEM private half of the test key
std::string hex(const unsigned char* bytes, size_t length);  // lower case
std::string sha512Hex(const std::string& bytes);
std::string signBase64(const std::string& bytes);  // Ed25519 with the test key
std::string base64(const std::string& bytes);

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A python3 http.server serving `root` on 127.0.0.1 and a free port, for the test's life.
// With a `tlsDir` it serves https with a certificate for 127.0.0.1 made there (tlsDir +
// "/cert.pem" is then the CA file a client needs). serveAs() makes it stream a file without a
// length, trickle it or stall in it.
class HttpServer {
public:
    explicit HttpServer(const std::string& root, const std::string& tlsDir = "");
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;
    bool ready() const { return ready_; }
    std::string url() const;

private:
    pid_t pid_ = -1;
    int port_ = 0;
    bool ready_ = false;
    bool tls_ = false;
};

// How the server sends one file (see the server script in release_fixture.cpp).
struct Streaming {
    size_t chunk = 65536;  // bytes a piece
    int repeat = 1;        // the file this many times over
    double pause = 0;      // seconds between pieces
    bool stall = false;    // then nothing, until the client goes
};
void serveAs(const std::string& path, const Streaming& how);

// A loopback port that takes connections into its backlog and never answers them.
class SilentServer {
public:
    SilentServer();
    ~SilentServer();
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    bool ready() const { return fd_ >= 0; }
    std::string url() const;

private:
    int fd_ = -1;
    int port_ = 0;
};

// Processes (zombies included) whose parent is `parent`, from /proc.
std::vector<pid_t> childrenOf(pid_t parent);
// The test's child that runs an executable named `comm`, or -1.
pid_t childNamed(const std::string& comm);

// A directory holding an executable "curl" made of `script` (a shell body that writes the
// body to standard output, as the host asks curl to); put it first on PATH to stand in for
// the real downloader.
std::string fakeCurlDir(const std::string& parent, const std::string& script);

// Waits until the process has ended (a zombie counts), at most `seconds`; true when it has.
bool waitGone(pid_t pid, int seconds);

// Watches the entries of one directory through inotify for as long as it lives: the largest
// size each name has been seen with, and waits for a condition on them.
class DirWatch {
public:
    explicit DirWatch(const std::string& dir);
    ~DirWatch();
    DirWatch(const DirWatch&) = delete;
    DirWatch& operator=(const DirWatch&) = delete;
    bool ready() const { return fd_ >= 0; }
    // Name -> largest size seen, over the watch's life.
    std::map<std::string, uint64_t> largest() const;
    // Blocks until some name other than `except` has been seen with at least `bytes` bytes,
    // at most `seconds`; true when it has.
    bool waitForFileOf(uint64_t bytes, const std::string& except, int seconds);

private:
    void run();
    void look(const std::string& name);
    std::string dir_;
    int fd_ = -1, stop_ = -1;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, uint64_t> largest_;
    std::thread thread_;
};

}  // namespace updatetest
