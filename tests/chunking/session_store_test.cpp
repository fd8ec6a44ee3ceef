#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "chunk_requests.h"
#include "chunking_fixture.h"
#include "session_file_reference.h"
#include "session_file_text.h"
#include "host_process.h"
#include "json_text.h"

using namespace kelvra;

namespace fs = std::filesystem;

namespace {

using testsupport::readFile;

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << text; }
    chmod(path.c_str(), mode);
}

ResponseChunkSession sampleSession(const std::vector<std::string>& pieces, int64_t ms = 3600000) {
    ResponseChunkSession s;
    s.responseSessionId = "resp_3600000_7";
    s.totalChunks = pieces.size();
    s.responseChunks = ResponsePieces(pieces);
    s.lastActivity = MonoTime(std::chrono::milliseconds(ms) + std::chrono::microseconds(999));
    return s;
}

// The file as the strict compact serialiser writes the record.
std::string expectedFile(const ResponseChunkSession& s) {
    return sessionFileText(
        std::chrono::duration_cast<std::chrono::milliseconds>(s.lastActivity.time_since_epoch()).count(),
        pieceStrings(s.responseChunks), s.responseSessionId, s.totalChunks);
}

}  // namespace

using SessionDirTest = ChunkingTest;

TEST_F(SessionDirTest, PathFromTmpdirWithOneTrailingSlashRemoved) {
    const std::string uid = std::to_string(getuid());
    struct Case {
        std::string tmpdir;
        std::string expected;
    } cases[] = {
        {tmp, tmp + "/kelvra-sessions-" + uid},
        {tmp + "/", tmp + "/kelvra-sessions-" + uid},
        {tmp + "//", tmp + "//kelvra-sessions-" + uid},
        {"", "/tmp/kelvra-sessions-" + uid},
    };
    for (const auto& c : cases) {
        setenv("TMPDIR", c.tmpdir.c_str(), 1);
        EXPECT_EQ(getSessionDir(), c.expected) << c.tmpdir;
        struct stat st {};
        ASSERT_EQ(lstat(c.expected.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
}

TEST_F(SessionDirTest, ExistingOpenDirectoryIsTightened) {
    ASSERT_EQ(mkdir(sessionDir().c_str(), 0755), 0);
    chmod(sessionDir().c_str(), 0755);
    EXPECT_EQ(getSessionDir(), sessionDir());
    struct stat st {};
    stat(sessionDir().c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A link (even to the user's own directory), a file, or another user's directory at the
// path: it is left as it is, nothing is written through it or removed, and the store moves
// to the user's cache directory; when that is taken too, there is no store.
TEST_F(SessionDirTest, TakenDirectoryIsLeftAloneForTheCacheDirectory) {
    const std::string target = tmp + "/elsewhere";
    std::vector<std::pair<const char*, std::function<void(const std::string&)>>> cases = {
        {"symlink", [&](const std::string& at) { ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0); }},
        {"file", [&](const std::string& at) { writeFile(at, "x"); }},
        {"other owner",
         [&](const std::string& at) {
             ASSERT_EQ(mkdir(at.c_str(), 0700), 0);
             ASSERT_EQ(chown(at.c_str(), getuid() + 4242, getgid()), 0);
         }},
    };
    for (bool cacheTaken : {false, true})
        for (auto& [name, make] : cases) {
            SCOPED_TRACE(std::string(name) + (cacheTaken ? ", cache taken too" : ""));
            if (std::string(name) == "other owner" && geteuid() != 0) continue;  // chown needs root
            fs::remove_all(sessionDir());
            fs::remove_all(tmp + "/cache");
            fs::remove_all(target);
            fs::create_directory(target);
            chmod(target.c_str(), 0700);
            const std::string oldFile = target + "/chunked_session_old.json";
            writeFile(oldFile, "{}");
            age(oldFile, std::chrono::seconds(1000));
            make(sessionDir());
            if (cacheTaken) {
                fs::create_directory(tmp + "/cache");
                make(cacheSessionDir());
            }
            const auto before = fs::symlink_status(sessionDir()).type();

            EXPECT_EQ(getSessionDir(), cacheTaken ? "" : cacheSessionDir());
            EXPECT_EQ(chooseSessionDir().tried, (std::vector<std::string>{sessionDir(), cacheSessionDir()}));
            saveResponseSessionToDisk("resp_1_1", sampleSession({"a", "b"}));
            ResponseChunkSession loaded;
            EXPECT_FALSE(loadResponseSessionFromDisk("old", loaded));
            EXPECT_EQ(loadResponseSessionFromDisk("resp_1_1", loaded), !cacheTaken);
            cleanupExpiredSessionFiles();
            EXPECT_TRUE(fs::exists(oldFile));
            EXPECT_FALSE(fs::exists(target + "/chunked_session_resp_1_1.json"));
            EXPECT_EQ(fs::symlink_status(sessionDir()).type(), before);
        }
}

namespace {
// Clears the effective capabilities that let root past file modes, for as long as it lives
// (this thread only), so that a mode the owner closed to itself is felt as by any user.
class WithoutModeBypass {
public:
    WithoutModeBypass() {
        if (syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        active_ = syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~WithoutModeBypass() {
        if (active_) syscall(SYS_capset, &header_, saved_);
    }
    WithoutModeBypass(const WithoutModeBypass&) = delete;
    WithoutModeBypass& operator=(const WithoutModeBypass&) = delete;

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool active_ = false;
};
}  // namespace

// A directory of the user's own that the user closed to itself is opened up to 0700 and used.
TEST_F(SessionDirTest, OwnDirectoryClosedToItsOwnerIsReopened) {
    for (mode_t mode : {0300, 0000, 0500}) {
        SCOPED_TRACE(mode);
        fs::remove_all(sessionDir());
        ASSERT_EQ(mkdir(sessionDir().c_str(), 0700), 0);
        writeFile(sessionDir() + "/chunked_session_resp_1_1.json", expectedFile(sampleSession({"a", "b"})));
        ASSERT_EQ(chmod(sessionDir().c_str(), mode), 0);
        {
            WithoutModeBypass asAnyUser;
            EXPECT_EQ(getSessionDir(), sessionDir());
            ResponseChunkSession loaded;
            EXPECT_TRUE(loadResponseSessionFromDisk("resp_1_1", loaded));
        }
        struct stat st {};
        ASSERT_EQ(lstat(sessionDir().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
}

// A place where the directory cannot be made (a TMPDIR the user may not write) sends the
// store to the cache directory, as a taken name does.
TEST_F(SessionDirTest, DirectoryThatCannotBeMadeFallsBackToTheCache) {
    const std::string locked = tmp + "/locked";
    ASSERT_EQ(mkdir(locked.c_str(), 0500), 0);
    setenv("TMPDIR", locked.c_str(), 1);
    const std::string primary = locked + "/kelvra-sessions-" + std::to_string(getuid());
    {
        WithoutModeBypass asAnyUser;
        const SessionDirChoice choice = chooseSessionDir();
        EXPECT_EQ(choice.dir, cacheSessionDir());
        EXPECT_EQ(choice.tried, (std::vector<std::string>{primary, cacheSessionDir()}));
        saveResponseSessionToDisk("resp_1_1", sampleSession({"a", "b"}));
        ResponseChunkSession loaded;
        EXPECT_TRUE(loadResponseSessionFromDisk("resp_1_1", loaded));
    }
    EXPECT_TRUE(fs::exists(cacheSessionDir() + "/chunked_session_resp_1_1.json"));
    EXPECT_FALSE(fs::exists(primary));
    setenv("TMPDIR", tmp.c_str(), 1);
}

TEST_F(SessionDirTest, FileNamesStayInsideTheDirectory) {
    struct Case {
        std::string id;
        std::string name;
    } cases[] = {
        {"../x", "chunked_session____x.json"},
        {"", "chunked_session__.json"},
        {"resp_5123456_1", "chunked_session_resp_5123456_1.json"},
        {"a-b/c\\d", "chunked_session_a-b_c_d.json"},
        {"\xD1\x8F", "chunked_session___.json"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(getSessionFilePath(c.id), sessionDir() + "/" + c.name) << c.id;
        saveResponseSessionToDisk(c.id, sampleSession({"p"}));
        EXPECT_TRUE(fs::is_regular_file(sessionDir() + "/" + c.name)) << c.id;
    }
    EXPECT_FALSE(fs::exists(tmp + "/x"));
}

using SessionFileTest = ChunkingTest;

TEST_F(SessionFileTest, FileIsTheCompactRecordAndLoadsBack) {
    std::vector<std::vector<std::string>> pieceSets = {
        {"{\"data\":\"MIIB", "AAAA", "\",\"success\":true}"},
        {"back\\slash \x01\x1f\x7f tab\t nl\n \xD0\x9F\xD1\x80\xD0\xB8 \xE2\x82\xAC \xF0\x9F\x98\x80", ""},
        {},
    };
    for (const auto& pieces : pieceSets) {
        ResponseChunkSession s = sampleSession(pieces);
        saveResponseSessionToDisk("resp_3600000_7", s);
        const std::string path = getSessionFilePath("resp_3600000_7");
        EXPECT_EQ(readFile(path), expectedFile(s));
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        saveResponseSessionToDisk("resp_3600000_7", s);  // a second save replaces the file
        ResponseChunkSession loaded;
        ASSERT_TRUE(loadResponseSessionFromDisk("resp_3600000_7", loaded));
        EXPECT_EQ(loaded.responseChunks, s.responseChunks);
        EXPECT_EQ(loaded.totalChunks, s.totalChunks);
        EXPECT_EQ(loaded.responseSessionId, s.responseSessionId);
        EXPECT_EQ(loaded.lastActivity, MonoTime(std::chrono::milliseconds(3600000)));
    }
}

// Random bytes, valid UTF-8 or not: the file is what the strict serialiser writes, or
// there is no file where the serialiser refuses.
TEST_F(SessionFileTest, WrittenTextMatchesTheSerialiserOnRandomBytes) {
    std::mt19937 rng(7);
    const char* alphabet[] = {"a",        "\"",           "\\",
                              "\x00",     "\x1f",         "\x7f",
                              "\xD1\x8F", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                              "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                              "\x80",     "\xE2\x82",     "\xF5"};
    const size_t lengths[] = {1, 1, 1, 1, 1, 1, 2, 3, 4, 2, 3, 4, 1, 2, 1};
    const std::string path = getSessionFilePath("r");
    for (int round = 0; round < 400; ++round) {
        std::vector<std::string> pieces(1 + rng() % 3);
        for (auto& p : pieces)
            for (int k = rng() % 12; k > 0; --k) {
                size_t pick = rng() % (round % 2 ? 15 : 9);  // odd rounds include invalid bytes
                p.append(alphabet[pick], lengths[pick]);
            }
        ResponseChunkSession s = sampleSession(pieces);
        unlink(path.c_str());
        saveResponseSessionToDisk("r", s);
        std::string expected;
        try {
            expected = expectedFile(s);
        } catch (const json::type_error&) {
            EXPECT_FALSE(fs::exists(path)) << round;
            continue;
        }
        EXPECT_EQ(readFile(path), expected) << round;
    }
}

TEST_F(SessionFileTest, RefusedFilesAreNotLoaded) {
    const std::string path = getSessionFilePath("s");
    const std::string good = expectedFile(sampleSession({"a", "b"}));
    std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"mode 0640", [&] { writeFile(path, good, 0640); }},
        {"mode 0604", [&] { writeFile(path, good, 0604); }},
        {"other owner",
         [&] {
             writeFile(path, good);
             ASSERT_EQ(chown(path.c_str(), getuid() + 4242, getgid()), 0);
         }},
        {"symlink to a good file",
         [&] {
             writeFile(tmp + "/good.json", good);
             ASSERT_EQ(symlink((tmp + "/good.json").c_str(), path.c_str()), 0);
         }},
        {"fifo", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
        {"directory", [&] { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); }},
        {"piece is a number",
         [&] {
             writeFile(path, R"({"lastActivity":1,"responseChunks":["a",5],"responseSessionId":"s","totalChunks":2})");
         }},
        {"chunks not an array",
         [&] {
             writeFile(path, R"({"lastActivity":1,"responseChunks":"a","responseSessionId":"s","totalChunks":1})");
         }},
        {"no lastActivity",
         [&] { writeFile(path, R"({"responseChunks":["a"],"responseSessionId":"s","totalChunks":1})"); }},
        {"id not a string",
         [&] {
             writeFile(path, R"({"lastActivity":1,"responseChunks":["a"],"responseSessionId":1,"totalChunks":1})");
         }},
        {"total a string",
         [&] {
             writeFile(path, R"({"lastActivity":1,"responseChunks":["a"],"responseSessionId":"s","totalChunks":"1"})");
         }},
        {"comment", [&] { writeFile(path, "/*x*/" + good); }},
        {"trailing text", [&] { writeFile(path, good + "x"); }},
        {"not an object", [&] { writeFile(path, "[1]"); }},
        {"empty", [&] { writeFile(path, ""); }},
    };
    for (auto& [name, make] : cases) {
        if (std::string(name) == "other owner" && geteuid() != 0) continue;  // chown needs root
        fs::remove_all(path);
        make();
        ResponseChunkSession loaded;
        EXPECT_FALSE(loadResponseSessionFromDisk("s", loaded)) << name;
    }
    fs::remove_all(path);
    writeFile(path, good);
    ResponseChunkSession loaded;
    EXPECT_TRUE(loadResponseSessionFromDisk("s", loaded));
}

TEST_F(SessionFileTest, OutlandishNumbersInAFileLoadWithoutOverflow) {
    const std::string path = getSessionFilePath("n");
    writeFile(path, R"({"lastActivity":-9e18,"responseChunks":["a"],"responseSessionId":"n","totalChunks":-1.5})");
    ResponseChunkSession loaded;
    ASSERT_TRUE(loadResponseSessionFromDisk("n", loaded));
    EXPECT_EQ(loaded.totalChunks, 0u);
    EXPECT_EQ(loaded.lastActivity.time_since_epoch().count(), std::numeric_limits<int64_t>::min());
}

TEST_F(SessionFileTest, CleanupRemovesOnlyOldSessionEntries) {
    ASSERT_FALSE(getSessionDir().empty());
    const std::string d = sessionDir();
    writeFile(tmp + "/outside.json", "x");
    age(tmp + "/outside.json", std::chrono::seconds(1000));
    struct Entry {
        std::string name;
        int ageSeconds;
        bool removed;
    } entries[] = {
        {"chunked_session_a.json", 300, false},    {"chunked_session_b.json", 301, true},
        {"chunked_session_notes.txt", 1000, true}, {"notes.txt", 1000, false},
        {"chunked_sessio.json", 1000, false},      {"chunked_session_fresh.json", 0, false},
    };
    for (const auto& e : entries) {
        writeFile(d + "/" + e.name, "x");
        age(d + "/" + e.name, std::chrono::seconds(e.ageSeconds));
    }
    ASSERT_EQ(mkdir((d + "/chunked_session_dir").c_str(), 0700), 0);
    age(d + "/chunked_session_dir", std::chrono::seconds(1000));
    // A link counts by what it points to; the link goes, its target stays.
    ASSERT_EQ(symlink((tmp + "/outside.json").c_str(), (d + "/chunked_session_link").c_str()), 0);

    cleanupExpiredSessionFiles();
    for (const auto& e : entries) EXPECT_EQ(fs::exists(d + "/" + e.name), !e.removed) << e.name;
    EXPECT_TRUE(fs::is_directory(d + "/chunked_session_dir"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(d + "/chunked_session_link")));
    EXPECT_TRUE(fs::exists(tmp + "/outside.json"));

    // The rule is "more than 300 s" to the nanosecond.
    writeFile(d + "/chunked_session_c.json", "x");
    wall.tv_nsec = 500;
    age(d + "/chunked_session_c.json", std::chrono::seconds(300));
    cleanupExpiredSessionFiles();
    EXPECT_TRUE(fs::exists(d + "/chunked_session_c.json"));
    wall.tv_nsec = 501;
    cleanupExpiredSessionFiles();
    EXPECT_FALSE(fs::exists(d + "/chunked_session_c.json"));
}


// Whatever the bytes of a session file, the loader must give the record the JSON parser
// reads from them, or refuse where the parser does.
TEST_F(SessionFileTest, FileReadingAgreesWithTheJsonParser) {
    const std::string path = getSessionFilePath("d");
    auto check = [&](const std::string& text, const std::string& label) {
        writeFile(path, text);
        ResponseChunkSession got, want;
        bool ok = loadResponseSessionFromDisk("d", got);
        ASSERT_EQ(ok, referenceLoad(text, want)) << label << ": " << text.substr(0, 200);
        if (!ok) return;
        EXPECT_EQ(got.responseSessionId, want.responseSessionId) << label;
        EXPECT_EQ(got.responseChunks, want.responseChunks) << label;
        EXPECT_EQ(got.totalChunks, want.totalChunks) << label;
        EXPECT_EQ(got.lastActivity, want.lastActivity) << label;
    };
    const std::string tail = R"(,"responseSessionId":"d","totalChunks":2})";
    const char* chunkArrays[] = {
        R"(["a\/b\u00e9\u00E9\ud83d\ude00\u0000","\"\\\b\f\n\r\t"])",
        R"(["\ud83d"])",
        R"(["\ude00"])",
        R"(["\ud83d\u0041"])",
        R"(["\x"])",
        R"(["\u00g0"])",
        "[\"\x7f\xD0\xAF\"]",
        "[\"\xC0\x80\"]",
        "[\"\xED\xA0\x80\"]",
        "[\"\t\"]",
        R"([])",
        R"([""])",
        R"(["a",])",
        R"(["a" ,"b"])",
        R"(["a"] )",
    };
    for (const char* chunks : chunkArrays)
        check(std::string(R"({"lastActivity":5,"responseChunks":)") + chunks + tail, chunks);
    const char* numbers[][2] = {
        {"-0", "0"},
        {"007", "1"},
        {"1.5", "2"},
        {"1e3", "2e0"},
        {"-9223372036854775808", "18446744073709551615"},
        {"9223372036854775808", "18446744073709551616"},
        {"99999999999999999999", "-3"},
        {"-", "2"},
        {"5", "02"},
        {"-1.5", "-0.0"},
    };
    for (const auto& n : numbers)
        check(std::string(R"({"lastActivity":)") + n[0] +
                  R"(,"responseChunks":["a"],"responseSessionId":"d","totalChunks":)" + n[1] + "}",
              std::string(n[0]) + "/" + n[1]);
    check(
        "\xEF\xBB\xBF"
        R"({"lastActivity":1,"responseChunks":[],"responseSessionId":"d","totalChunks":0})",
        "bom");
    check(R"({"lastActivity":1,"lastActivity":2,"responseChunks":[],"responseSessionId":"d","totalChunks":0})",
          "twice");
    check(R"({"responseChunks":[],"lastActivity":1,"responseSessionId":"d","totalChunks":0})", "order");
    check(R"({"lastActivity":1,"responseChunks":[],"responseSessionId":"d","totalChunks":0,"x":1})", "extra member");

    // Saved files with random damage.
    std::mt19937 rng(11);
    const char damage[] = {'"', '\\', 'u', '0', 'D', 'd',    '8',    '/',    '-',   '.',
                           'e', ' ',  ',', ']', '}', '\x80', '\xC3', '\xA9', '\x01'};
    for (int round = 0; round < 1500; ++round) {
        std::vector<std::string> pieces = {"{\"data\":\"\xD0\xAF\\\"x", "\x01\x7f\xF0\x9F\x98\x80", "\",\"ok\":1}"};
        pieces.resize(rng() % 4);
        saveResponseSessionToDisk("d", sampleSession(pieces, static_cast<int64_t>(rng() % 2000000) - 1000000));
        std::string text = readFile(path);
        for (int k = 1 + rng() % 3; k > 0; --k) {
            size_t at = rng() % text.size();
            switch (rng() % 3) {
                case 0: text[at] = damage[rng() % sizeof damage]; break;
                case 1: text.insert(at, 1, damage[rng() % sizeof damage]); break;
                default: text.erase(at, 1);
            }
        }
        check(text, "round " + std::to_string(round));
    }
}

// TMPDIR unset or empty: the user's runtime directory when it is private to the user,
// otherwise /tmp as before.
TEST_F(SessionDirTest, RuntimeDirectoryBeforeTheSharedTmp) {
    const std::string uid = std::to_string(getuid());
    const std::string runtime = tmp + "/run";
    const std::string fallback = "/tmp/kelvra-sessions-" + uid;
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string xdg;
        bool used;
    } cases[] = {
        {"private",
         [&] {
             mkdir(runtime.c_str(), 0700);
             chmod(runtime.c_str(), 0700);
         },
         runtime, true},
        {"trailing slash",
         [&] {
             mkdir(runtime.c_str(), 0700);
             chmod(runtime.c_str(), 0700);
         },
         runtime + "/", true},
        {"open to the group",
         [&] {
             mkdir(runtime.c_str(), 0750);
             chmod(runtime.c_str(), 0750);
         },
         runtime, false},
        {"a link to a private directory",
         [&] {
             mkdir((tmp + "/real").c_str(), 0700);
             symlink((tmp + "/real").c_str(), runtime.c_str());
         },
         runtime, false},
        {"relative", [&] {}, "run", false},
        {"missing", [&] {}, runtime, false},
    };
    for (const auto& c : cases) {
        fs::remove_all(runtime);
        fs::remove_all(tmp + "/real");
        c.make();
        unsetenv("TMPDIR");
        setenv("XDG_RUNTIME_DIR", c.xdg.c_str(), 1);
        const std::string expected = c.used ? runtime + "/kelvra-sessions-" + uid : fallback;
        EXPECT_EQ(getSessionDir(), expected) << c.name;
        if (c.used) {
            struct stat st {};
            ASSERT_EQ(lstat(expected.c_str(), &st), 0) << c.name;
            EXPECT_EQ(st.st_mode & 0777, 0700u) << c.name;
        }
        // TMPDIR, when set, still decides.
        setenv("TMPDIR", tmp.c_str(), 1);
        EXPECT_EQ(getSessionDir(), sessionDir()) << c.name;
    }
    unsetenv("XDG_RUNTIME_DIR");
}

// A full rewrite goes through a temporary file renamed over the old one: a reader racing
// the writer always finds a whole file, and no temporary file stays behind.
TEST_F(SessionFileTest, ReaderRacingFullRewritesNeverMissesTheFile) {
    ResponseChunkSession s = sampleSession(std::vector<std::string>(6, std::string(200000, 'k')));
    s.responseSessionId = "resp_1_1_" + std::string(32, 'c');
    const std::string id = s.responseSessionId;
    ASSERT_EQ(createResponseSessionFile(id, s), FileCreation::kWritten);
    std::atomic<bool> stop{false};
    std::atomic<int> loads{0}, misses{0};
    std::thread reader([&] {
        while (!stop) {
            ResponseChunkSession loaded;
            if (!loadResponseSessionFromDisk(id, loaded) || loaded.responseChunks != s.responseChunks) ++misses;
            ++loads;
        }
    });
    for (int i = 0; i < 300 || loads < 50; ++i) {
        s.lastActivity += std::chrono::milliseconds(1);
        saveResponseSessionToDisk(id, s);
    }
    stop = true;
    reader.join();
    EXPECT_EQ(misses, 0) << "of " << loads;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(sessionDir())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"chunked_session_" + id + ".json"});
}

// New sessions' files are made exclusively: an existing file of the name stays as it is.
TEST_F(SessionFileTest, CreatingNeverReplacesAFile) {
    const std::string path = getSessionFilePath("resp_3600000_7");
    writeFile(path, "theirs");
    EXPECT_EQ(createResponseSessionFile("resp_3600000_7", sampleSession({"mine"})), FileCreation::kNameTaken);
    EXPECT_EQ(readFile(path), "theirs");
    fs::remove(path);
    EXPECT_EQ(createResponseSessionFile("resp_3600000_7", sampleSession({"mine"})), FileCreation::kWritten);
    EXPECT_EQ(readFile(path), expectedFile(sampleSession({"mine"})));
}

// Serving a piece changes only "lastActivity": in place while its digits keep their count,
// by a full rewrite otherwise; either way the bytes are those of the whole record, and a
// process that rewrites whole files can take the session over at any step.
TEST_F(SessionFileTest, ActivityIsWrittenInPlaceOrByAFullRewrite) {
    ResponseChunkSession s = sampleSession({"{\"data\":\"ab\\\"", "cd", "\"}"}, 999998);
    const std::string id = s.responseSessionId;
    const std::string path = getSessionFilePath(id);
    ASSERT_EQ(createResponseSessionFile(id, s), FileCreation::kWritten);
    auto inode = [&] {
        struct stat st {};
        stat(path.c_str(), &st);
        return st.st_ino;
    };
    struct Step {
        int64_t ms;
        bool inPlace;
        bool wholeRewriteFirst;  // another process rewrote the whole file before this step
    } steps[] = {
        {999999, true, false}, {1000000, false, false}, {1000001, true, false},
        {1000002, true, true}, {9999999, true, false},  {99999999, false, true},
    };
    for (const auto& step : steps) {
        if (step.wholeRewriteFirst) saveResponseSessionToDisk(id, s);
        const ino_t before = inode();
        s.lastActivity = MonoTime(std::chrono::milliseconds(step.ms));
        const bool inPlace = touchResponseSessionFile(id, s.lastActivity, s.fileBytes);
        EXPECT_EQ(inPlace, step.inPlace) << step.ms;
        if (!inPlace) saveResponseSessionToDisk(id, s);
        EXPECT_EQ(readFile(path), expectedFile(s)) << step.ms;
        EXPECT_EQ(inode() == before, step.inPlace) << step.ms;
        struct stat st {};
        stat(path.c_str(), &st);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // Refused files are not touched: another owner's mode, a link, a missing file.
    chmod(path.c_str(), 0640);
    EXPECT_FALSE(touchResponseSessionFile(id, s.lastActivity, 0));
    fs::rename(path, path + ".moved");
    fs::create_symlink(path + ".moved", path);
    chmod((path + ".moved").c_str(), 0600);
    EXPECT_FALSE(touchResponseSessionFile(id, s.lastActivity, 0));
    fs::remove(path);
    EXPECT_FALSE(touchResponseSessionFile(id, s.lastActivity, 0));
}

namespace {

std::string base64Like(size_t n) {
    std::string s(n, 'A');
    for (size_t i = 0; i < n; ++i)
        s[i] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(i * 13) % 64];
    return s;
}

}  // namespace

// A piece's text in the file is unescaped quickly only in the writer's own form; any other
// text gives what the parser makes of it, or no piece where the parser refuses the file.
TEST_F(SessionFileTest, PieceTextOfAnyFormReadsAsTheParserReadsIt) {
    const std::string id = "resp_1_1_" + std::string(32, 'd');
    const std::string path = getSessionFilePath(id);
    struct Case {
        const char* name;
        std::string inside;  // the middle piece's text between its quotes, as in the file
    } cases[] = {
        {"writer's escapes", "a\\\"\\\\\\b\\t\\n\\f\\r\\u0000\\u001f\\u000b\\u0010z"},
        {"dense quotes", std::string(3000, 'x') +
                             [] {
                                 std::string s;
                                 for (int i = 0; i < 500; ++i) s += "\\\"\\\\";
                                 return s;
                             }()},
        {"raw UTF-8 and DEL", "\xD0\xAF\xE2\x82\xAC\xF0\x9F\x98\x80\x7F\\n"},
        {"escaped slash", "a\\/b\\n"},
        {"escaped letter", "\\u0041\\n"},
        {"upper-case hex", "\\u001F\\n"},
        {"long form of a short escape", "\\u0008\\n"},
        {"escaped non-ASCII", "\\u00e9\\n"},
        {"surrogate pair", "\\ud83d\\ude00\\n"},
        {"lone surrogate", "\\ud83d\\n"},
        {"unknown escape", "\\x41\\n"},
        {"short \\u at the end", "\\n\\u00"},
        {"hex that is not", "\\u00g0\\n"},
        {"raw control byte", "\\n\x01"},
        {"raw tab", "\\n\t"},
        {"bad UTF-8", "\\n\xC3\x28"},
        {"cut UTF-8", "\\n\xE2\x82"},
        {"overlong UTF-8", "\\n\xC0\xAF"},
    };
    for (const auto& c : cases) {
        responseChunkSessions.clear();
        const std::vector<std::string> insides = {std::string(200, 'A'), c.inside, "tail"};
        std::string ends, chunks;
        uint64_t end = 1;
        for (size_t i = 0; i < insides.size(); ++i) {
            end += (i == 0 ? 1 : 3) + insides[i].size();
            ends += (i ? "," : "") + std::to_string(end);
            chunks += (i ? ",\"" : "\"") + insides[i] + "\"";
        }
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(monotonicNow().time_since_epoch());
        writeFile(path, "{\"lastActivity\":" + std::to_string(ms.count()) + ",\"responseChunkEnds\":[" + ends +
                            "],\"responseChunks\":[" + chunks + "],\"responseSessionId\":\"" + id +
                            "\",\"totalChunks\":3}");
        ResponseChunkSession whole;
        const bool loads = loadResponseSessionFromDisk(id, whole);
        FilePiece piece;
        const PieceLookup found = readResponsePieceFromDisk(id, 1, piece);
        if (!loads) {
            EXPECT_EQ(found, PieceLookup::kUnsure) << c.name;
            EXPECT_EQ(handleGetChunk(getChunk(id, 1))["error"], "ERR_RESPONSE_SESSION_NOT_FOUND") << c.name;
            continue;
        }
        ASSERT_EQ(found, PieceLookup::kFound) << c.name;
        EXPECT_EQ(piece.piece, whole.responseChunks[1]) << c.name;
        // The fresh process's reply, byte for byte the holder's.
        const std::string fresh = compactReplyText(handleGetChunk(getChunk(id, 1)));
        ASSERT_TRUE(loadResponseSessionFromDisk(id, whole)) << c.name;
        responseChunkSessions.insert_or_assign(id, std::move(whole));
        EXPECT_EQ(compactReplyText(handleGetChunk(getChunk(id, 1))), fresh) << c.name;
    }
}

// A piece read alone from the file is the piece of the whole record, for the files hosts
// write; files of another shape, damaged or cut short, are left to the full reader.
TEST_F(SessionFileTest, PieceReadAloneIsThePieceOfTheWholeRecord) {
    const std::string id = "resp_1_1_" + std::string(32, 'e');
    const std::string path = getSessionFilePath(id);
    const std::string sig = base64Like(3 * kResponsePieceSize + 5000);
    const std::string escapesInTheMiddle = "{\"data\":\"" + base64Like(kResponsePieceSize) + std::string(1000, '"') +
                                           base64Like(2 * kResponsePieceSize) + "\"}";
    const auto withoutEnds = [](std::string& f) { f = withoutChunkEnds(f); };
    struct Case {
        const char* name;
        std::string reply;
        std::function<void(std::string&)> spoil;  // applied to the written file
        bool readAlone;                           // the piece reader answers itself
    } cases[] = {
        {"signature reply", "{\"data\":\"" + sig + "\",\"success\":true}", nullptr, true},
        {"two pieces",
         "{\"data\":\"" + base64Like(kResponsePieceSize) + "\",\"session_id\":\"\\\"x\",\"success\":true}", nullptr,
         true},
        {"exact pieces", base64Like(4 * kResponsePieceSize), nullptr, true},
        // Escaped backslashes across the reader's blocks, then an escaped quote.
        {"backslashes in the first piece", "{\"data\":\"x" + std::string(40000, '\\') + "\"" + sig + "\"}", nullptr,
         true},
        {"quote after an even run", "{\"data\":\"" + std::string(32763, 'x') + "\\\"" + sig + "\"}", nullptr, true},
        {"escapes in a middle piece", escapesInTheMiddle, nullptr, true},
        {"escape-dense", std::string(3 * kResponsePieceSize, '"'), nullptr, true},
        {"cyrillic inside a piece",
         std::string(3 * kResponsePieceSize / 2, 'a') + "\xD0\xAF" + std::string(kResponsePieceSize, 'b'), nullptr,
         true},
        {"cyrillic across a cut",
         std::string(2 * kResponsePieceSize - 1, 'a') + "\xD0\xAF" + std::string(kResponsePieceSize, 'b'), nullptr,
         true},
        // Files of the previous version, without the ends: plain pieces of the usual size
        // are still read alone, any other shape by the full reader.
        {"previous version", "{\"data\":\"" + sig + "\"}", withoutEnds, true},
        {"previous version, escapes in a middle piece", escapesInTheMiddle, withoutEnds, false},
        {"an end moved", "{\"data\":\"" + sig + "\"}",
         [](std::string& f) {
             const size_t at = f.find(',', f.find('[')) - 1;
             f[at] = static_cast<char>(f[at] == '9' ? '8' : f[at] + 1);
         },
         false},
        {"cut short", "{\"data\":\"" + sig + "\"}", [](std::string& f) { f.resize(f.size() - 30); }, false},
        {"separator lost", "{\"data\":\"" + sig + "\"}",
         [](std::string& f) { f[f.find("\",\"", 20 + kResponsePieceSize)] = 'A'; }, false},
        {"leading zero time", "{\"data\":\"" + sig + "\"}", [](std::string& f) { f.insert(16, "0"); }, false},
        {"spaces", "{\"data\":\"" + sig + "\"}", [](std::string& f) { f.insert(f.size() - 1, " "); }, false},
    };
    for (const auto& c : cases) {
        responseChunkSessions.clear();
        ResponseChunkSession s;
        s.responseSessionId = id;
        s.responseChunks =
            ResponsePieces(splitResponseIntoChunks(c.reply, kResponsePieceSize, kResponsePieceEscapedSize));
        s.totalChunks = s.responseChunks.size();
        s.lastActivity = mono;
        fs::remove(path);
        saveResponseSessionToDisk(id, s);
        if (c.spoil) {
            std::string text = readFile(path);
            c.spoil(text);
            writeFile(path, text);
        }
        ResponseChunkSession whole;
        const bool loads = loadResponseSessionFromDisk(id, whole);
        for (uint64_t index = 0; index <= s.totalChunks; ++index) {
            FilePiece piece;
            PieceLookup found = readResponsePieceFromDisk(id, index, piece);
            if (!c.readAlone) {
                EXPECT_EQ(found, PieceLookup::kUnsure) << c.name << " " << index;
            } else if (index == s.totalChunks) {
                EXPECT_EQ(found, PieceLookup::kBadIndex) << c.name;
            } else {
                ASSERT_EQ(found, PieceLookup::kFound) << c.name << " " << index;
                ASSERT_TRUE(loads) << c.name;
                EXPECT_EQ(piece.piece, whole.responseChunks[index]) << c.name << " " << index;
                EXPECT_EQ(piece.totalPieces, whole.totalChunks) << c.name;
                EXPECT_EQ(piece.fileBytes, fs::file_size(path)) << c.name;
            }
        }
        // Through the handler the answer is the same either way.
        for (uint64_t index = 0; loads && index + 1 < s.totalChunks; ++index) {
            json reply =
                handleGetChunk(json{{"type", "get-chunk"}, {"response_session_id", id}, {"chunk_index", index}});
            EXPECT_EQ(reply.value("data", ""), s.responseChunks[index]) << c.name << " " << index;
        }
    }
    // Refused files are missing to the piece reader as to the full one.
    writeFile(path, readFile(path), 0640);
    FilePiece piece;
    EXPECT_EQ(readResponsePieceFromDisk(id, 0, piece), PieceLookup::kMissing);
    fs::remove(path);
    EXPECT_EQ(readResponsePieceFromDisk(id, 0, piece), PieceLookup::kMissing);
}
