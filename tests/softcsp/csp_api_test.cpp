// The soft CSP's entry points as the host calls them: names, enumeration, PINs, two-call
// buffers, handles, faults, message texts and time conversion.
#include <unistd.h>

#include <cstring>
#include <set>
#include <thread>

#include "csp_fixture.h"

namespace testsupport {
namespace {

// One code covers two situations in these tests: a container name that finds nothing, and a
// question about the container put to a context that has none.
constexpr DWORD kBadKeyset = 0x80090016;
constexpr DWORD kWrongPin = 0x8010006B;
// A buffer that is too short gives this code, and the needed length is written back through the
// length argument, so a caller can allocate and repeat the call.
constexpr DWORD kMoreData = 234;
constexpr DWORD kNoMoreItems = 0x103;

// Walks the container list until the call fails and stores the error of that last call in
// endError. The caller must compare it with kNoMoreItems, because a real failure part way through
// would otherwise look like a short list.
std::vector<std::string> enumerate(const SoftCspApi* api, HCRYPTPROV prov, DWORD* endError) {
    std::vector<std::string> names;
    char buf[5120];
    DWORD flags = 0x11;
    for (;;) {
        DWORD len = sizeof buf;
        // Clearing the buffer before the call keeps the tail of a longer previous name from
        // showing through if the terminator were not written.
        std::memset(buf, 0, sizeof buf);
        if (!api->CryptGetProvParam(prov, 2, reinterpret_cast<BYTE*>(buf), &len, flags)) break;
        names.emplace_back(buf);
        // 0x11 starts the list and 0x12 continues it. Leaving the flag at 0x11 would fetch the
        // first name again and again.
        flags = 0x12;
        // Stops a list that does not end: the loop gives up at the 101st name instead of hanging
        // the test run. The error stored afterwards is then not kNoMoreItems, so the caller's
        // check fails.
        if (names.size() > 100) break;
    }
    *endError = api->GetLastError();
    return names;
}

using ContainerNames = CspTest;

// The source literals are UTF-8 while the CSP speaks Windows-1251, so the expected Cyrillic name
// goes through cp1251 and the Latin ones, which have the same bytes in both, do not.
TEST_F(ContainerNames, EnumerationGivesFullyQualifiedWindows1251NamesAndEndsWithNoMoreItems) {
    home.createContainer("beta", {"--no-cert"});
    home.createContainer("Иван Петров", {"--no-cert"});
    home.createContainer("alpha", {"--no-cert"});
    HCRYPTPROV prov = verifyContext();
    ASSERT_NE(prov, 0u);
    DWORD end = 0;
    auto names = enumerate(api, prov, &end);
    std::vector<std::string> want{"\\\\.\\HDIMAGE\\alpha", "\\\\.\\HDIMAGE\\beta",
                                  "\\\\.\\HDIMAGE\\" + cp1251("Иван Петров")};
    // The sets make the comparison independent of the order of the names. They would also hide a
    // name given twice, which is why the size of the vector is checked as well.
    std::set<std::string> got(names.begin(), names.end());
    EXPECT_EQ(got, std::set<std::string>(want.begin(), want.end()));
    EXPECT_EQ(names.size(), 3u);
    EXPECT_EQ(end, kNoMoreItems);
    // Without CRYPT_FQCN the plain name comes back.
    char buf[256];
    DWORD len = sizeof buf;
    // Dropping the 0x10 bit gives the plain form, and 0x01 starts the list over, so this works
    // although the walk above has already reached the end.
    ASSERT_TRUE(api->CryptGetProvParam(prov, 2, reinterpret_cast<BYTE*>(buf), &len, 0x01));
    EXPECT_EQ(std::string(buf).find('\\'), std::string::npos);
    api->CryptReleaseContext(prov, 0);
}

// A home with no containers and a home that does not exist must look the same to the host: an
// empty list that ends normally, and kBadKeyset for a container opened by name.
TEST_F(ContainerNames, EmptyOrMissingHomeEnumeratesNothingAndIsNotCreated) {
    for (const std::string& dir : {home.dir(), home.dir() + "/absent"}) {
        // The variable is changed inside the running process, so the context must be opened after
        // it for the new directory to count.
        setenv("SOFTCSP_HOME", dir.c_str(), 1);
        HCRYPTPROV prov = verifyContext();
        ASSERT_NE(prov, 0u);
        DWORD end = 0;
        EXPECT_TRUE(enumerate(api, prov, &end).empty());
        EXPECT_EQ(end, kNoMoreItems);
        DWORD err = 0;
        EXPECT_EQ(acquire("any", 0x40, &err), 0u);
        EXPECT_EQ(err, kBadKeyset);
        api->CryptReleaseContext(prov, 0);
    }
    EXPECT_EQ(readFile(home.dir() + "/absent"), "");
    // The access check asks about existence alone, which the empty string from readFile cannot
    // settle. Listing and opening must both leave the missing directory uncreated.
    EXPECT_NE(access((home.dir() + "/absent").c_str(), F_OK), 0);
}

// The position in the list may move on only when a name has really been delivered. A size query or
// a short buffer must leave it where it is, or a host that asks for the length first would lose
// containers.
TEST_F(ContainerNames, TwoCallPatternOnEnumerationDoesNotSkipEntries) {
    home.createContainer("one", {"--no-cert"});
    home.createContainer("two", {"--no-cert"});
    HCRYPTPROV prov = verifyContext();
    ASSERT_NE(prov, 0u);
    std::string first = "\\\\.\\HDIMAGE\\one";
    DWORD len = 0;
    ASSERT_TRUE(api->CryptGetProvParam(prov, 2, nullptr, &len, 0x11));
    EXPECT_EQ(len, first.size() + 1);
    char small[4];
    DWORD smallLen = sizeof small;
    // This already uses the continuing flag, yet it must still refer to "one": the size query
    // before it did not use that entry up. The four bytes cannot hold the name, so the needed 16
    // comes back in smallLen.
    EXPECT_FALSE(api->CryptGetProvParam(prov, 2, reinterpret_cast<BYTE*>(small), &smallLen, 0x12));
    EXPECT_EQ(api->GetLastError(), kMoreData);
    EXPECT_EQ(smallLen, first.size() + 1);
    std::string buf(len, '\0');
    // The third request for the same entry, now with the 16 bytes from the first query, is the one
    // that delivers it. The next call then has to give "two", so this test, unlike the set
    // comparison above, depends on the order of the list.
    ASSERT_TRUE(api->CryptGetProvParam(prov, 2, reinterpret_cast<BYTE*>(buf.data()), &len, 0x12));
    EXPECT_STREQ(buf.c_str(), first.c_str());
    char next[64];
    DWORD nextLen = sizeof next;
    ASSERT_TRUE(api->CryptGetProvParam(prov, 2, reinterpret_cast<BYTE*>(next), &nextLen, 0x12));
    EXPECT_STREQ(next, "\\\\.\\HDIMAGE\\two");
    api->CryptReleaseContext(prov, 0);
}

// A container can be named in three ways. Asking the opened context for its unique name shows that
// the forms lead to the same container and not merely to some container that opens.
TEST_F(ContainerNames, PlainFullyQualifiedAndUniqueFormsOpenTheSameContainer) {
    std::string uniqueUtf8 = home.createContainer("Тест контейнер", {"--no-cert"});
    std::string plain = cp1251("Тест контейнер");
    HCRYPTPROV byPlain = acquire(plain);
    ASSERT_NE(byPlain, 0u);
    std::string unique = uniqueName(byPlain);
    // The helper that creates the container returns the unique name in UTF-8, the CSP returns it
    // in Windows-1251, so one side has to be converted before they can be equal.
    EXPECT_EQ(unique, cp1251(uniqueUtf8));
    EXPECT_NE(unique, plain);
    for (const std::string& form : {"\\\\.\\HDIMAGE\\" + plain, unique}) {
        HCRYPTPROV prov = acquire(form);
        ASSERT_NE(prov, 0u) << form;
        EXPECT_EQ(uniqueName(prov), unique);
        api->CryptReleaseContext(prov, 0);
    }
    api->CryptReleaseContext(byPlain, 0);
}

TEST_F(ContainerNames, MissingContainersAndUtf8BytesAreBadKeyset) {
    home.createContainer("Ключ", {"--no-cert"});
    // This string contains the name of a container that does exist, so its refusal shows that a
    // container is not found by a name merely embedded in a longer one.
    std::string uniqueOfOther = "HDIMAGE\\\\" + cp1251("Ключ") + ".000\\0000";
    // The UTF-8 spelling matters most here: the container exists, but its name is compared as
    // Windows-1251 bytes, so a host that forgets the conversion gets kBadKeyset. The empty name is
    // refused too, so there is no default container to fall back on.
    for (const std::string& name : {std::string("nothing"), std::string("Ключ") /* UTF-8 bytes */,
                                    std::string("\\\\.\\HDIMAGE\\nothing"), std::string(""), uniqueOfOther}) {
        DWORD err = 0;
        EXPECT_EQ(acquire(name, 0x40, &err), 0u) << name;
        EXPECT_EQ(err, kBadKeyset) << name;
    }
}

// The entry point is called directly because provider and type vary here. A null provider name is
// accepted and a foreign one is not; a wrong type has its own code; and the flags for creating or
// deleting a container are refused, even though the container "c" exists.
TEST_F(ContainerNames, ProviderNameTypeAndFlagsAreChecked) {
    home.createContainer("c", {"--no-cert"});
    struct Case {
        const char* provider;
        DWORD type;
        DWORD flags;
        bool ok;
        DWORD error;
    } cases[] = {
        {kProv, 80, 0x40, true, 0},
        {kProv, 80, 0xF0000040, true, 0},
        {nullptr, 80, 0x40, true, 0},
        {"Microsoft Base Cryptographic Provider v1.0", 80, 0x40, false, 0x80090019},
        {kProv, 1, 0x40, false, 0x80090017},
        {kProv, 80, 0x08 /* CRYPT_NEWKEYSET */, false, 0x80090009},
        {kProv, 80, 0x10 /* CRYPT_DELETEKEYSET */, false, 0x80090009},
    };
    for (const auto& c : cases) {
        HCRYPTPROV prov = 0;
        BOOL ok = api->CryptAcquireContextA(&prov, "c", c.provider, c.type, c.flags);
        EXPECT_EQ(ok != 0, c.ok) << std::hex << c.flags << " " << c.type;
        if (ok) {
            api->CryptReleaseContext(prov, 0);
        } else {
            // The error is read before another API call is made, since a later call could replace
            // it. On success there is a handle to release and no error to compare.
            EXPECT_EQ(api->GetLastError(), c.error) << std::hex << c.flags << " " << c.type;
        }
    }
}

TEST_F(ContainerNames, VersionParametersFollowTheTwoCallPattern) {
    HCRYPTPROV prov = verifyContext();
    ASSERT_NE(prov, 0u);
    DWORD version = 0, len = sizeof version;
    ASSERT_TRUE(api->CryptGetProvParam(prov, 5, reinterpret_cast<BYTE*>(&version), &len, 0));
    // The mask drops the low byte, so a value from 0x500 to 0x5FF passes: 0x502, for example,
    // becomes 0x500. The test fixes the major version and leaves the minor one free.
    EXPECT_EQ(version & 0xFFFFFF00u, 0x00000500u);
    DWORD rec[5] = {};
    len = 0;
    ASSERT_TRUE(api->CryptGetProvParam(prov, 138, nullptr, &len, 0));
    EXPECT_EQ(len, 20u);
    // Eight bytes hold two of the five 4-byte fields. The call must fail and raise len to 20, and
    // the call after it relies on that value, because len is not set again in between.
    len = 8;
    EXPECT_FALSE(api->CryptGetProvParam(prov, 138, reinterpret_cast<BYTE*>(rec), &len, 0));
    EXPECT_EQ(api->GetLastError(), kMoreData);
    EXPECT_EQ(len, 20u);
    ASSERT_TRUE(api->CryptGetProvParam(prov, 138, reinterpret_cast<BYTE*>(rec), &len, 0));
    EXPECT_NE(rec[0], 0u);
    EXPECT_NE(rec[1], 0u);
    // A verification context has no container, hence no unique name.
    EXPECT_EQ(uniqueName(prov), "");
    // This reads the error left by the query inside uniqueName, so no other API call may come
    // between the two lines.
    EXPECT_EQ(api->GetLastError(), kBadKeyset);
    api->CryptReleaseContext(prov, 0);
}

// ---- PINs

using Pins = CspTest;

TEST_F(Pins, PinIsCheckedAsWindows1251Bytes) {
    home.createContainer("pinned", {"--pin", "пароль1"});
    // The accepted PIN comes first on purpose of coverage: the wrong ones after it must still be
    // refused, although the container has by then been unlocked in this process.
    struct Case {
        std::string pin;
        bool ok;
    } cases[] = {
        {cp1251("пароль1"), true},
        {std::string("пароль1"), false},  // the UTF-8 bytes are a different PIN
        {cp1251("пароль2"), false},
        {"", false},
    };
    for (const auto& c : cases) {
        HCRYPTPROV prov = acquire("pinned");
        ASSERT_NE(prov, 0u);
        EXPECT_EQ(setPin(prov, c.pin), c.ok) << hexLower(c.pin);
        if (!c.ok) {
            EXPECT_EQ(api->GetLastError(), kWrongPin);
        }
        api->CryptReleaseContext(prov, 0);
    }
}

// A container created without a PIN has nothing to compare with, so an empty, a Latin and a
// Cyrillic PIN are equally accepted. The last context gets no PIN at all and must still sign.
TEST_F(Pins, ContainerWithoutPinAcceptsAnyPinAndSignsWithoutOne) {
    home.createContainer("open");
    for (const std::string& pin : {std::string(""), std::string("1234"), cp1251("что угодно")}) {
        HCRYPTPROV prov = acquire("open");
        ASSERT_NE(prov, 0u);
        EXPECT_TRUE(setPin(prov, pin));
        api->CryptReleaseContext(prov, 0);
    }
    HCRYPTPROV prov = acquire("open");
    std::string sig;
    EXPECT_TRUE(signData(prov, 0x8021, "data", &sig));
    // A GOST signature made with a 256-bit key is two 32-byte numbers, hence 64 bytes.
    EXPECT_EQ(sig.size(), 64u);
    api->CryptReleaseContext(prov, 0);
}

// The order of the steps is the test. Signing is tried before a PIN, after a wrong one and after
// the right one, and only the last may succeed. A wrong PIN must therefore not unlock the key as a
// side effect.
TEST_F(Pins, SigningNeedsTheAcceptedPinWhichThenStaysUnlockedInTheProcess) {
    home.createContainer("locked", {"--pin", "1111"});
    HCRYPTPROV first = acquire("locked");
    ASSERT_NE(first, 0u);
    std::string sig;
    EXPECT_FALSE(signData(first, 0x8021, "data", &sig));
    EXPECT_EQ(lastError, kWrongPin);
    EXPECT_FALSE(setPin(first, "2222"));
    EXPECT_FALSE(signData(first, 0x8021, "data", &sig));
    ASSERT_TRUE(setPin(first, "1111"));
    EXPECT_TRUE(signData(first, 0x8021, "data", &sig));
    // Releasing the context does not lock the key again: the unlocked state belongs to the
    // container within the process, not to the handle through which the PIN was given.
    api->CryptReleaseContext(first, 0);
    // A later context (as CAdES signing opens one through the certificate) signs without a PIN.
    HCRYPTPROV second = acquire("locked");
    EXPECT_TRUE(signData(second, 0x8021, "data", &sig));
    // A wrong PIN is still refused.
    EXPECT_FALSE(setPin(second, "0000"));
    EXPECT_EQ(api->GetLastError(), kWrongPin);
    api->CryptReleaseContext(second, 0);
}

// ---- Keys and certificates

using Keys = CspTest;

TEST_F(Keys, CertificateOfTheKeyComesByTheTwoCallPattern) {
    home.createContainer("with");
    home.createContainer("without", {"--no-cert"});
    std::string want = home.certificate("with");
    ASSERT_FALSE(want.empty());
    HCRYPTPROV prov = acquire("with");
    HCRYPTKEY key = 0;
    ASSERT_TRUE(api->CryptGetUserKey(prov, 1, &key));
    DWORD len = 0;
    ASSERT_TRUE(api->CryptGetKeyParam(key, 26, nullptr, &len, 0));
    EXPECT_EQ(len, want.size());
    std::string buf(len, '\0');
    // One byte less than needed is the tightest failing case and catches an off-by-one in the
    // length check. The failed call puts the full size back into shortLen.
    DWORD shortLen = len - 1;
    EXPECT_FALSE(api->CryptGetKeyParam(key, 26, reinterpret_cast<BYTE*>(buf.data()), &shortLen, 0));
    EXPECT_EQ(api->GetLastError(), kMoreData);
    EXPECT_EQ(shortLen, want.size());
    ASSERT_TRUE(api->CryptGetKeyParam(key, 26, reinterpret_cast<BYTE*>(buf.data()), &len, 0));
    EXPECT_EQ(buf, want);
    api->CryptDestroyKey(key);
    api->CryptReleaseContext(prov, 0);

    // This key exists but has no certificate, so the failure comes as early as the size query. A
    // host can tell "no certificate" from "no key" by the code.
    prov = acquire("without");
    ASSERT_TRUE(api->CryptGetUserKey(prov, 1, &key));
    len = 0;
    EXPECT_FALSE(api->CryptGetKeyParam(key, 26, nullptr, &len, 0));
    EXPECT_EQ(api->GetLastError(), 0x8010002Cu);  // SCARD_E_NO_SUCH_CERTIFICATE
    // The container holds its key under specification 1. Asking for 2 must fail instead of quietly
    // returning the other key.
    HCRYPTKEY sigKey = 0;
    EXPECT_FALSE(api->CryptGetUserKey(prov, 2, &sigKey));
    EXPECT_EQ(api->GetLastError(), 0x8009000Du);  // NTE_NO_KEY
    api->CryptDestroyKey(key);
    api->CryptReleaseContext(prov, 0);
}

// The export writes a structure followed by the data it points to, all into one block supplied by
// the caller. The caller frees nothing inside it, but the block must outlive the structure and
// must not be moved or copied elsewhere.
TEST_F(Keys, PublicKeyInfoPointsIntoTheCallersBufferAndImportsAgain) {
    struct Case {
        const char* alg;
        const char* oid;
        ALG_ID hash;
    } cases[] = {{"gost2012-256", "1.2.643.7.1.1.1.1", 0x8021},
                 {"gost2012-512", "1.2.643.7.1.1.1.2", 0x8022},
                 {"gost2001", "1.2.643.2.2.19", 0x801E}};
    for (const auto& c : cases) {
        home.createContainer(c.alg, {"--alg", c.alg, "--no-cert"});
        HCRYPTPROV prov = acquire(c.alg);
        ASSERT_NE(prov, 0u);
        DWORD len = 0;
        // The reported size covers the structure and also the OID, the parameters and the key
        // behind it, so sizeof the structure would not be enough.
        ASSERT_TRUE(api->CryptExportPublicKeyInfo(prov, 1, 0x00010001, nullptr, &len));
        std::vector<unsigned char> buf(len);
        auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(buf.data());
        DWORD shortLen = len - 1;
        EXPECT_FALSE(api->CryptExportPublicKeyInfo(prov, 1, 0x00010001, info, &shortLen));
        EXPECT_EQ(api->GetLastError(), kMoreData);
        ASSERT_TRUE(api->CryptExportPublicKeyInfo(prov, 1, 0x00010001, info, &len));
        // Checks that the n bytes at p lie wholly within the buffer. An end equal to the buffer's
        // end is allowed, since the range excludes its last position.
        auto inside = [&](const void* p, size_t n) {
            auto* b = static_cast<const unsigned char*>(p);
            return b >= buf.data() && b + n <= buf.data() + buf.size();
        };
        EXPECT_STREQ(info->Algorithm.pszObjId, c.oid);
        EXPECT_TRUE(inside(info->Algorithm.pszObjId, std::strlen(c.oid) + 1));
        EXPECT_TRUE(inside(info->Algorithm.Parameters.pbData, info->Algorithm.Parameters.cbData));
        EXPECT_TRUE(inside(info->PublicKey.pbData, info->PublicKey.cbData));
        EXPECT_EQ(info->PublicKey.pbData[0], 0x04);  // the key as a DER OCTET STRING
        // The exported record imports into a verification context and checks this key's signature.
        std::string sig;
        // The hash must suit the key, which is why the table pairs them: 0x8021 with the 256-bit
        // key, 0x8022 with the 512-bit one and 0x801E with the 2001 key.
        ASSERT_TRUE(signData(prov, c.hash, "payload", &sig)) << c.alg;
        HCRYPTPROV verify = verifyContext();
        HCRYPTKEY pub = 0;
        ASSERT_TRUE(api->CryptImportPublicKeyInfo(verify, 0x00010001, info, &pub));
        HCRYPTHASH h = 0;
        ASSERT_TRUE(api->CryptCreateHash(verify, c.hash, 0, 0, &h));
        api->CryptHashData(h, reinterpret_cast<const BYTE*>("payload"), 7, 0);
        // The verifying context has no container, so success here depends on the exported record
        // alone. The hash is handed over while still open; its value has not been fetched
        // beforehand.
        EXPECT_TRUE(api->CryptVerifySignatureA(h, reinterpret_cast<const BYTE*>(sig.data()),
                                               static_cast<DWORD>(sig.size()), pub, nullptr, 0))
            << c.alg;
        api->CryptDestroyHash(h);
        api->CryptDestroyKey(pub);
        api->CryptReleaseContext(verify, 0);
        api->CryptReleaseContext(prov, 0);
    }
}

TEST_F(Keys, MalformedPublicKeyInfoIsRefusedCleanly) {
    HCRYPTPROV verify = verifyContext();
    // The bytes are a well-formed DER OCTET STRING: tag 04, length 02, then two bytes. As a key it
    // fails on its content, which is far too short. Cut to three bytes for the parameters case, it
    // announces two bytes and carries one, so it is no longer a complete element.
    BYTE junk[] = {0x04, 0x02, 0x01, 0x02};
    char oidGost[] = "1.2.643.7.1.1.1.1";
    char oidOther[] = "1.2.3.4.5";
    char oidBad[] = "not an oid";
    // The codes separate two kinds of failure: 0x80090008 for an OID that is well formed but
    // unknown, and 0x80090005 for data that cannot be decoded, including text that is no OID and a
    // null OID.
    struct Case {
        char* oid;
        DWORD params;
        BYTE* paramBytes;
        DWORD keyLen;
        DWORD error;
    } cases[] = {
        {oidGost, 0, nullptr, sizeof junk, 0x80090005},   // GOST OID, key does not decode
        {oidOther, 0, nullptr, sizeof junk, 0x80090008},  // unknown algorithm
        {oidBad, 0, nullptr, sizeof junk, 0x80090005},
        {oidGost, 3, junk, sizeof junk, 0x80090005},  // parameters not one DER element
        {nullptr, 0, nullptr, 0, 0x80090005},
    };
    for (const auto& c : cases) {
        CERT_PUBLIC_KEY_INFO info{};
        info.Algorithm.pszObjId = c.oid;
        info.Algorithm.Parameters.cbData = c.params;
        info.Algorithm.Parameters.pbData = c.paramBytes;
        info.PublicKey.cbData = c.keyLen;
        info.PublicKey.pbData = junk;
        // A nonzero start value makes a stray write visible; with 0 a call that cleared the handle
        // would go unnoticed.
        HCRYPTKEY key = 1;
        EXPECT_FALSE(api->CryptImportPublicKeyInfo(verify, 0x00010001, &info, &key)) << (c.oid ? c.oid : "null");
        EXPECT_EQ(api->GetLastError(), c.error) << (c.oid ? c.oid : "null");
        EXPECT_EQ(key, 1u);  // a failed call leaves the caller's value
    }
    EXPECT_FALSE(api->CryptImportPublicKeyInfo(verify, 0x00010001, nullptr, nullptr));
    api->CryptReleaseContext(verify, 0);
}

// ---- Hashes

using Hashes = CspTest;

TEST_F(Hashes, HashValueByTwoCallsAndStateRules) {
    HCRYPTPROV prov = verifyContext();
    HCRYPTHASH h = 0;
    ASSERT_TRUE(api->CryptCreateHash(prov, 0x8022, 0, 0, &h));
    ASSERT_TRUE(api->CryptHashData(h, reinterpret_cast<const BYTE*>("abc"), 3, 0));
    DWORD len = 0;
    ASSERT_TRUE(api->CryptGetHashParam(h, 2, nullptr, &len, 0));
    EXPECT_EQ(len, 64u);
    // The size query leaves the hash open.
    ASSERT_TRUE(api->CryptHashData(h, reinterpret_cast<const BYTE*>("def"), 3, 0));
    std::string value(64, '\0');
    // Half of the 64 bytes this hash needs. The refusal must not spoil the hash, because the full
    // value is fetched from the same handle right after it.
    DWORD shortLen = 32;
    EXPECT_FALSE(api->CryptGetHashParam(h, 2, reinterpret_cast<BYTE*>(value.data()), &shortLen, 0));
    EXPECT_EQ(api->GetLastError(), kMoreData);
    EXPECT_EQ(shortLen, 64u);
    ASSERT_TRUE(api->CryptGetHashParam(h, 2, reinterpret_cast<BYTE*>(value.data()), &len, 0));
    // The reference is computed in one piece over "abcdef", which proves that "def", added after
    // the size query, was really taken in.
    EXPECT_EQ(value, digest(prov, 0x8022, "abcdef"));
    // Finished: no more data, and the parameter set can no longer change.
    EXPECT_FALSE(api->CryptHashData(h, reinterpret_cast<const BYTE*>("x"), 1, 0));
    EXPECT_EQ(api->GetLastError(), 0x80090002u);
    EXPECT_TRUE(api->CryptDestroyHash(h));

    // An algorithm the CSP does not offer is refused when the hash is created, and the 7 in the
    // handle must survive the failure.
    for (ALG_ID bad : {0u, 0x8004u /* SHA-1 */, 0x800Cu /* SHA-256 */}) {
        HCRYPTHASH none = 7;
        EXPECT_FALSE(api->CryptCreateHash(prov, bad, 0, 0, &none));
        EXPECT_EQ(api->GetLastError(), 0x80090008u);
        EXPECT_EQ(none, 7u);
    }
    api->CryptReleaseContext(prov, 0);
}

TEST_F(Hashes, Gost94ParameterSetOnlyBeforeData) {
    HCRYPTPROV prov = verifyContext();
    const BYTE* cp = reinterpret_cast<const BYTE*>("1.2.643.2.2.30.1");
    HCRYPTHASH h = 0;
    ASSERT_TRUE(api->CryptCreateHash(prov, 0x801E, 0, 0, &h));
    EXPECT_TRUE(api->CryptSetHashParam(h, 10, cp, 0));
    // The hash is still open and without data here, so this refusal is due to the unknown OID. The
    // later refusal of cp, accepted a moment ago, is due to the byte fed in between.
    EXPECT_FALSE(api->CryptSetHashParam(h, 10, reinterpret_cast<const BYTE*>("1.2.643.2.2.30.0"), 0));
    api->CryptHashData(h, reinterpret_cast<const BYTE*>("a"), 1, 0);
    EXPECT_FALSE(api->CryptSetHashParam(h, 10, cp, 0));
    api->CryptDestroyHash(h);
    ASSERT_TRUE(api->CryptCreateHash(prov, 0x8021, 0, 0, &h));
    EXPECT_FALSE(api->CryptSetHashParam(h, 10, cp, 0));  // no parameter sets for Streebog
    api->CryptDestroyHash(h);
    api->CryptReleaseContext(prov, 0);
}

TEST_F(Hashes, IncrementalFeedingEqualsOneShotAtEverySplit) {
    HCRYPTPROV prov = verifyContext();
    std::string msg = readFile(std::string(SOFTCSP_TEST_DATA) + "/M6");
    // With an empty message the loop below would run once on nothing and pass without testing
    // anything.
    ASSERT_FALSE(msg.empty());
    for (ALG_ID alg : {0x8021u, 0x8022u, 0x801Eu}) {
        std::string whole = digest(prov, alg, msg);
        // The cuts fall at 0, 7, 14 and so on. As 7 shares no factor with the 32 and 64-byte
        // blocks of these hashes, they land at varying places inside a block. The cut at 0 also
        // makes the first of the two calls an empty one.
        for (size_t split = 0; split <= msg.size(); split += 7) {
            HCRYPTHASH h = 0;
            ASSERT_TRUE(api->CryptCreateHash(prov, alg, 0, 0, &h));
            auto* p = reinterpret_cast<const BYTE*>(msg.data());
            api->CryptHashData(h, p, static_cast<DWORD>(split), 0);
            api->CryptHashData(h, p + split, static_cast<DWORD>(msg.size() - split), 0);
            EXPECT_EQ(hashValue(h), whole) << std::hex << alg << " split " << split;
            api->CryptDestroyHash(h);
        }
    }
    api->CryptReleaseContext(prov, 0);
}

// ---- Handles

using Handles = CspTest;

// Handles are checked for being alive and for being of the right kind. The hash and the key are
// destroyed before their context, and a second destruction must report the code for its own kind:
// 0x80090002 for a hash, 0x80090003 for a key, 0x80090001 for a context.
TEST_F(Handles, ReleasedForeignAndConfusedHandlesAreRefused) {
    home.createContainer("k");
    HCRYPTPROV prov = acquire("k");
    HCRYPTKEY key = 0;
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(api->CryptGetUserKey(prov, 1, &key));
    ASSERT_TRUE(api->CryptCreateHash(prov, 0x8021, 0, 0, &hash));
    // A hash handle is no key and a key handle no hash.
    DWORD len = 0;
    EXPECT_FALSE(api->CryptGetKeyParam(hash, 26, nullptr, &len, 0));
    EXPECT_FALSE(api->CryptHashData(key, reinterpret_cast<const BYTE*>("a"), 1, 0));
    EXPECT_FALSE(api->CryptGetProvParam(hash, 5, nullptr, &len, 0));

    EXPECT_TRUE(api->CryptDestroyHash(hash));
    EXPECT_FALSE(api->CryptDestroyHash(hash));
    EXPECT_EQ(api->GetLastError(), 0x80090002u);
    EXPECT_FALSE(api->CryptHashData(hash, reinterpret_cast<const BYTE*>("a"), 1, 0));
    EXPECT_FALSE(api->CryptGetHashParam(hash, 2, nullptr, &len, 0));
    EXPECT_TRUE(api->CryptDestroyKey(key));
    EXPECT_FALSE(api->CryptDestroyKey(key));
    EXPECT_EQ(api->GetLastError(), 0x80090003u);
    EXPECT_TRUE(api->CryptReleaseContext(prov, 0));
    EXPECT_FALSE(api->CryptReleaseContext(prov, 0));
    EXPECT_EQ(api->GetLastError(), 0x80090001u);
    // The three values are a handle that was valid until just now, zero, and one with all bits
    // set. None may be followed as if it were a pointer.
    for (HCRYPTPROV bad : {prov, HCRYPTPROV(0), HCRYPTPROV(~0ull)}) {
        HCRYPTHASH h = 0;
        EXPECT_FALSE(api->CryptCreateHash(bad, 0x8021, 0, 0, &h));
        EXPECT_FALSE(api->CryptSetProvParam(bad, 32, reinterpret_cast<const BYTE*>(""), 0));
        EXPECT_FALSE(api->CryptGetUserKey(bad, 1, &key));
        EXPECT_FALSE(api->CryptGetProvParam(bad, 2, nullptr, &len, 0x11));
    }
    // Null out-parameters are refused, not written through.
    EXPECT_FALSE(api->CryptAcquireContextA(nullptr, "k", kProv, 80, 0x40));
    // The context is valid here, so the missing length pointer is what causes the refusal.
    EXPECT_FALSE(api->CryptGetProvParam(verifyContext(), 5, nullptr, nullptr, 0));
}

TEST_F(Handles, LastErrorIsPerThread) {
    DWORD err = 0;
    EXPECT_EQ(acquire("absent", 0x40, &err), 0u);
    // The value starts at 1 so that the expected 0 can only come from the new thread, which has
    // made no failing call of its own. The join makes the value complete before it is read.
    DWORD other = 1;
    std::thread([&] { other = api->GetLastError(); }).join();
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(api->GetLastError(), kBadKeyset);
}

TEST_F(Handles, ThreadsShareContextsWithoutInterference) {
    home.createContainer("shared", {"--pin", "7"});
    HCRYPTPROV prov = acquire("shared");
    ASSERT_TRUE(setPin(prov, "7"));
    HCRYPTKEY pub = 0;
    ASSERT_TRUE(api->CryptGetUserKey(prov, 1, &pub));
    // One counter for each thread, so the threads write to different elements and need no lock.
    // The vector keeps its size meanwhile, and the counters are read after the joins.
    std::vector<int> good(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i) {
                // The text differs for each thread and round. If two threads mixed up their hash
                // states, a signature would be checked against the wrong data and fail.
                std::string data = "thread " + std::to_string(t) + " round " + std::to_string(i), sig;
                HCRYPTHASH h = 0;
                // A failure skips the count instead of stopping the thread, and so shows up at the
                // end as a counter below 15.
                if (!signData(prov, 0x8021, data, &sig) || !api->CryptCreateHash(prov, 0x8021, 0, 0, &h)) continue;
                api->CryptHashData(h, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0);
                if (api->CryptVerifySignatureA(h, reinterpret_cast<const BYTE*>(sig.data()),
                                               static_cast<DWORD>(sig.size()), pub, nullptr, 0))
                    ++good[t];
                api->CryptDestroyHash(h);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(good, std::vector<int>(4, 15));
    api->CryptDestroyKey(pub);
    api->CryptReleaseContext(prov, 0);
}

// ---- Fault injection

using Faults = CspTest;

TEST_F(Faults, NthCallOfAnEntryPointFailsWithTheGivenCode) {
    HCRYPTPROV prov = verifyContext();
    HCRYPTHASH h = 0;
    ASSERT_TRUE(api->CryptCreateHash(prov, 0x8021, 0, 0, &h));
    // A rule is entry point, code and optionally the number of the call that fails; commas
    // separate the rules. The first one strikes the second CryptHashData call alone, so the feeds
    // below go through, fail and go through again. Without a number the rule applies to each call.
    setenv("SOFTCSP_FAULT", "CryptHashData:0x80090005:2,FormatMessageA:5", 1);
    auto feed = [&] { return api->CryptHashData(h, reinterpret_cast<const BYTE*>("a"), 1, 0) != 0; };
    EXPECT_TRUE(feed());
    EXPECT_FALSE(feed());
    EXPECT_EQ(api->GetLastError(), 0x80090005u);
    EXPECT_TRUE(feed());
    char* text = nullptr;
    EXPECT_EQ(api->FormatMessageA(0x1100, nullptr, 0x80090016, 0, reinterpret_cast<char*>(&text), 0, nullptr), 0u);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(api->GetLastError(), 5u);
    // Every call, in decimal, and the rules are read afresh when the variable changes.
    setenv("SOFTCSP_FAULT", "CryptAcquireContextA:2148073494", 1);
    DWORD err = 0;
    // 2148073494 is 0x80090016, that is kBadKeyset. The error comes from the rule and not from the
    // arguments, since the same call succeeds once the variable is gone.
    EXPECT_EQ(acquire("", 0xF0000040, &err), 0u);
    EXPECT_EQ(err, kBadKeyset);
    EXPECT_EQ(acquire("", 0xF0000040, &err), 0u);
    unsetenv("SOFTCSP_FAULT");
    HCRYPTPROV again = acquire("", 0xF0000040, &err);
    EXPECT_NE(again, 0u);
    api->CryptReleaseContext(again, 0);
    api->CryptDestroyHash(h);
    api->CryptReleaseContext(prov, 0);
}

// ---- Support library

using Support = CspTest;

TEST_F(Support, EveryListedCodeHasAWindows1251TextEndingInALineBreak) {
    const DWORD codes[] = {0x80090016, 0x8009000D, 0x80090006, 0x80090008, 0x80090009, 0x80090005,
                           0x80090002, 0x8010006B, 0x80092004, 0x8009200B, 0x80091007, 0x8009100E,
                           0x8009310B, 0x80093102, 0x80070057, 0x000000EA, 0x00000103, 0x8010002C};
    for (DWORD code : codes) {
        char* text = nullptr;
        // The function allocates the text itself and stores its address, so the argument is really
        // a pointer to a pointer, cast to the declared type. The caller gives the text back with
        // LocalFree.
        DWORD n = api->FormatMessageA(0x1100, nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
        ASSERT_NE(text, nullptr) << std::hex << code;
        std::string s(text);
        // The returned count leaves out the terminating zero.
        EXPECT_EQ(n, s.size());
        EXPECT_GE(s.size(), 2u);
        EXPECT_EQ(s.back(), '\n') << std::hex << code;
        // In UTF-8 many Cyrillic letters begin with the byte D0. In Windows-1251 the same byte is
        // the capital letter Р, so a message containing that letter would fail this check although
        // its encoding is right.
        EXPECT_EQ(s.find('\xD0'), std::string::npos) << "UTF-8 lead byte in " << std::hex << code;
        EXPECT_EQ(api->LocalFree(text), nullptr);
    }
    // "Набор ключей не существует" in Windows-1251.
    char* text = nullptr;
    api->FormatMessageA(0x1100, nullptr, 0x80090016, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    ASSERT_NE(text, nullptr);
    // Searching backwards from position 0 can match at the start alone, which makes this a prefix
    // test; the line break follows the compared words.
    EXPECT_EQ(std::string(text).rfind(cp1251("Набор ключей не существует"), 0), 0u);
    api->LocalFree(text);
}

TEST_F(Support, UnknownCodesHaveNoText) {
    for (DWORD code : {0x12345678u, 0x80090099u, 0xFFFFFFFFu}) {
        // The pointer value 1 is a marker that is compared but not dereferenced or freed.
        char* text = reinterpret_cast<char*>(1);
        EXPECT_EQ(api->FormatMessageA(0x1100, nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr), 0u);
        EXPECT_EQ(text, reinterpret_cast<char*>(1));  // a failed call leaves the caller's pointer
    }
}

// In the strict test mode a failure leaves a poison that LocalFree will not take quietly.
TEST_F(Support, UnknownCodesLeaveThePoisonInStrictMode) {
    setenv("SOFTCSP_STRICT", "1", 1);
    char* text = nullptr;
    EXPECT_EQ(api->FormatMessageA(0x1100, nullptr, 0x12345678u, 0, reinterpret_cast<char*>(&text), 0, nullptr), 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(text), 0x0BADC0DEDEADBEEFu);
    // The death test runs the call in a child process, so the parent lives on and still holds the
    // same pointer for the last check.
    EXPECT_DEATH(api->LocalFree(text), "LocalFree was given the value that a failed call left");
    unsetenv("SOFTCSP_STRICT");
    // LocalFree returns null when it has freed the block and the pointer itself when it refuses.
    // Strict mode is looked up as the calls are made, so removing the variable is enough to leave
    // it.
    EXPECT_EQ(api->LocalFree(text), text);  // outside the mode, refused like any foreign pointer
}

TEST_F(Support, LocalFreeRefusesWhatItDidNotHandOut) {
    char* text = nullptr;
    api->FormatMessageA(0x1100, nullptr, 0, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(api->LocalFree(text), nullptr);
    // The freed address is refused by looking it up, not by reading the memory behind it. The
    // address of a local variable goes the same way.
    EXPECT_EQ(api->LocalFree(text), text);  // already freed
    int local = 0;
    EXPECT_EQ(api->LocalFree(&local), &local);
    EXPECT_EQ(api->LocalFree(nullptr), nullptr);
}

TEST_F(Support, FileTimeToSystemTimeConvertsUtcFields) {
    // A FILETIME holds a 64-bit count of 100-nanosecond steps since 1601 as two 32-bit halves. The
    // first cast keeps the low half, the shift brings down the high one.
    auto ft = [](uint64_t v) {
        FILETIME f;
        f.dwLowDateTime = static_cast<DWORD>(v);
        f.dwHighDateTime = static_cast<DWORD>(v >> 32);
        return f;
    };
    // The 11644473600 seconds between the start of 1601 and the start of 1970, times 10000000
    // steps a second. Adding Unix seconds times the same factor gives a FILETIME.
    const uint64_t unixEpoch = 116444736000000000ull;
    // The fields follow the order of SYSTEMTIME, where the day of the week (Sunday is 0) stands
    // before the day of the month. The remainder of 1239999 steps is 123.9999 ms and must give
    // 123, so fractions are cut off, not rounded. The 2000 row checks the leap day of a year
    // divisible by 400.
    struct Case {
        uint64_t value;
        WORD y, mo, dow, d, h, mi, s, ms;
    } cases[] = {
        {0, 1601, 1, 1, 1, 0, 0, 0, 0},
        {unixEpoch, 1970, 1, 4, 1, 0, 0, 0, 0},
        {unixEpoch + 1230865445ull * 10000000, 2009, 1, 5, 2, 3, 4, 5, 0},
        {unixEpoch + 1709622489ull * 10000000 + 1239999, 2024, 3, 2, 5, 7, 8, 9, 123},
        {unixEpoch + 951782400ull * 10000000, 2000, 2, 2, 29, 0, 0, 0, 0},
        {0x7FFFFFFFFFFFFFFFull, 30828, 9, 4, 14, 2, 48, 5, 477},
    };
    for (const auto& c : cases) {
        FILETIME f = ft(c.value);
        SYSTEMTIME st{};
        ASSERT_TRUE(api->FileTimeToSystemTime(&f, &st)) << c.value;
        EXPECT_EQ(st.wYear, c.y);
        EXPECT_EQ(st.wMonth, c.mo);
        EXPECT_EQ(st.wDayOfWeek, c.dow) << c.value;
        EXPECT_EQ(st.wDay, c.d);
        EXPECT_EQ(st.wHour, c.h);
        EXPECT_EQ(st.wMinute, c.mi);
        EXPECT_EQ(st.wSecond, c.s);
        EXPECT_EQ(st.wMilliseconds, c.ms);
    }
    // One step above the largest value in the table. It sets the top bit, and the conversion
    // refuses it.
    FILETIME tooLarge = ft(0x8000000000000000ull);
    SYSTEMTIME st{};
    EXPECT_FALSE(api->FileTimeToSystemTime(&tooLarge, &st));
    EXPECT_FALSE(api->FileTimeToSystemTime(nullptr, &st));
    // The lookup gives null even for an OID whose keys the CSP can handle, so a caller must be
    // ready to do without this information.
    EXPECT_EQ(api->CryptFindOIDInfo(1, const_cast<char*>("1.2.643.7.1.1.1.1"), 0), nullptr);
}

}  // namespace
}  // namespace testsupport
