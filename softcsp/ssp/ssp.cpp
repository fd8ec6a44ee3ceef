// libssp: the support entry points (last error, message texts, LocalFree, time conversion).
#include <cstring>

#include "core.h"

extern "C" {
// The definitions further down match these declarations and take C linkage from them. A definition
// whose parameters differ would become a separate C++ overload and leave the C name undefined.
GetLastError_t GetLastError;
FormatMessageA_t FormatMessageA;
LocalFree_t LocalFree;
FileTimeToSystemTime_t FileTimeToSystemTime;
}

namespace {

constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;
// Accepted but without effect: the texts are copied as they stand, with or without this flag.
constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x200;

struct Message {
    DWORD code;
    const char* text;  // UTF-8 here; handed out in Windows-1251
};

// The system's texts, as the CSP reports them: some Russian, some English, each ending in a
// line break.
const Message kMessages[] = {
    {0x00000000, "Операция успешно завершена.\r\n"},
    {0x00000006, "Неверный дескриптор.\r\n"},
    {0x00000057, "Параметр задан неверно.\r\n"},
    {0x0000007A, "Область данных, переданная системному вызову, слишком мала.\r\n"},
    {0x000000EA, "Имеются дополнительные данные.\r\n"},
    {0x00000103, "Дополнительные данные отсутствуют.\r\n"},
    {0x80070057, "Параметр задан неверно.\r\n"},
    {0x80090001, "Bad UID.\r\n"},
    {0x80090002, "Неправильный хеш.\r\n"},
    {0x80090003, "Неправильный ключ.\r\n"},
    {0x80090004, "Неправильная длина.\r\n"},
    {0x80090005, "Неправильные данные.\r\n"},
    {0x80090006, "Неправильная подпись.\r\n"},
    {0x80090008, "Указан неправильный алгоритм.\r\n"},
    {0x80090009, "Неправильный флаг.\r\n"},
    {0x8009000A, "Неправильный тип.\r\n"},
    {0x8009000C, "Хеш не подходит для использования в указанном состоянии.\r\n"},
    {0x8009000D, "Ключ не существует.\r\n"},
    {0x8009000E, "Недостаточно памяти для выполнения этой операции.\r\n"},
    {0x80090016, "Набор ключей не существует\r\n"},
    {0x80090017, "Тип поставщика не определен.\r\n"},
    {0x80090019, "Набор ключей не определен.\r\n"},
    {0x80090020, "Внутренняя ошибка.\r\n"},
    {0x8010002C, "The requested certificate does not exist.\n"},
    {0x8010006B, "The card cannot be accessed because the wrong PIN was presented.\n"},
    {0x80091001, "An error occurred while performing an operation on a cryptographic message.\r\n"},
    {0x80091002, "Unknown cryptographic algorithm.\r\n"},
    {0x80091004, "Invalid cryptographic message type.\r\n"},
    {0x80091007, "The hash value is not correct.\r\n"},
    {0x8009100E, "Cannot find the original signer.\r\n"},
    {0x80092004, "Не удается найти объект или свойство.\r\n"},
    {0x8009200B, "Cannot find the certificate and private key for decryption.\r\n"},
    {0x80092010, "The certificate is revoked.\r\n"},
    {0x80093102, "ASN1 unexpected end of data.\r\n"},
    {0x8009310B, "ASN1 bad tag value met.\r\n"},
    {0x80096004, "The signature of the certificate cannot be verified.\r\n"},
    {0x800B0101, "A required certificate is not within its validity period.\r\n"},
    {0x800B0109,
     "A certificate chain processed, but terminated in a root certificate which is not trusted by the trust "
     "provider.\r\n"},
    {0x800B010A, "A certificate chain could not be built to a trusted root authority.\r\n"},
};

// Linear search. The result points into the static table, so callers must not free it; null means
// the code is unknown. Code 0 has its own entry and is not a miss.
const char* messageText(DWORD code) {
    for (const auto& m : kMessages)
        if (m.code == code) return m.text;
    return nullptr;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civilFromDays(long long z, long long* y, unsigned* m, unsigned* d) {
    // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last, so month
    // lengths need no leap-year case.
    z += 719468;
    // Rounds down for negative z as well: -1 gives era -1, not 0. An era is 400 years, or 146097
    // days.
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Year within the era, 0 to 399; the divisions take out the leap days. For 1970-01-01, doe is
    // 135080 and yoe is 369.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    // Day of the March-based year, counted from 0; 306 for 1970-01-01.
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Month counted from March = 0. Day 306 gives mp 10, hence day 1 and month 1. January and
    // February belong to the next civil year, so the last line adds 1: 369 + 4 * 400 + 1 = 1970.
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<long long>(yoe) + era * 400 + (*m <= 2);
}

}  // namespace

// The result of the fault hook is dropped, since this call has no failure value to return.
DWORD GetLastError(void) {
    softcsp::faultHit("GetLastError");
    return softcsp::getLastError();
}

namespace {

// Returns the length without the terminating zero, or 0 on failure. In allocate mode `buffer` is
// really a char** and receives the new block.
DWORD formatMessage(DWORD flags, DWORD messageId, char* buffer, DWORD size) {
    if (softcsp::faultHit("FormatMessageA")) return 0;
    DWORD known = csp::FORMAT_MESSAGE_ALLOCATE_BUFFER | csp::FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    // A request must name the system table and carry no flag outside `known`.
    // FORMAT_MESSAGE_IGNORE_INSERTS alone, for example, is refused.
    if (!buffer || (flags & ~known) != 0 || !(flags & csp::FORMAT_MESSAGE_FROM_SYSTEM)) {
        softcsp::setLastError(softcsp::ERROR_INVALID_PARAMETER);
        return 0;
    }
    const char* utf8 = messageText(messageId);
    std::string text;
    // An unknown code and a text that does not convert give the caller the same error.
    if (!utf8 || !softcsp::utf8ToCp1251(utf8, &text)) {
        softcsp::setLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    if (flags & csp::FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        // Comes from the core's allocator because the caller releases it with LocalFree, which
        // hands it to localFreeChecked. `size` is not consulted on this path.
        char* out = static_cast<char*>(softcsp::localAlloc(text.size() + 1));
        if (!out) {
            softcsp::setLastError(softcsp::NTE_NO_MEMORY);
            return 0;
        }
        std::memcpy(out, text.c_str(), text.size() + 1);
        *reinterpret_cast<char**>(buffer) = out;
    } else {
        // The terminator must fit too: "Bad UID.\r\n" needs a size of 11 and returns 10. A buffer
        // that is too small is left unwritten.
        if (size < text.size() + 1) {
            softcsp::setLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        std::memcpy(buffer, text.c_str(), text.size() + 1);
    }
    // Success overwrites an earlier error, so GetLastError then reports 0.
    softcsp::setLastError(0);
    return static_cast<DWORD>(text.size());
}

}  // namespace

DWORD FormatMessageA(DWORD flags, const void* source, DWORD messageId, DWORD languageId, char* buffer, DWORD size,
                     void* arguments) {
    (void)source;
    (void)languageId;
    (void)arguments;
    // All the early returns of formatMessage come back through here, so the cleanup of the
    // out-pointer is written once.
    const DWORD n = formatMessage(flags, messageId, buffer, size);
    // With an allocated buffer, a failure leaves the caller's pointer as a failed call leaves
    // any out-parameter for something to release.
    if (n == 0 && (flags & csp::FORMAT_MESSAGE_ALLOCATE_BUFFER) && buffer)
        softcsp::leaveFailed(reinterpret_cast<char**>(buffer));
    return n;
}

// Returns null on success and the handle itself on failure, so a non-null result is the error
// sign.
HLOCAL LocalFree(HLOCAL mem) {
    // Runs ahead of the fault hook, so the pointer is examined even on a call that the hook then
    // fails.
    softcsp::refusePoison(mem, "LocalFree");
    if (softcsp::faultHit("LocalFree")) return mem;
    if (!softcsp::localFreeChecked(mem)) {
        softcsp::setLastError(ERROR_INVALID_HANDLE);
        return mem;
    }
    return nullptr;
}

BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st) {
    if (softcsp::faultHit("FileTimeToSystemTime")) return 0;
    if (!ft || !st) {
        softcsp::setLastError(softcsp::ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The high half is widened before the shift; a 32-bit value cannot be shifted by 32.
    uint64_t v = (static_cast<uint64_t>(ft->dwHighDateTime) << 32) | ft->dwLowDateTime;
    // Times with the top bit set are refused. The largest accepted value falls in the year 30828,
    // so the year fits a WORD.
    if (v & 0x8000000000000000ull) {
        softcsp::setLastError(softcsp::ERROR_INVALID_PARAMETER);
        return 0;
    }
    // One tick is 100 ns, so a day has 86400 * 10^7 of them.
    const uint64_t ticksPerDay = 864000000000ull;
    uint64_t days = v / ticksPerDay;
    uint64_t rest = v % ticksPerDay;
    long long year;
    unsigned month, day;
    civilFromDays(static_cast<long long>(days) - 134774, &year, &month, &day);  // 1601-01-01 .. 1970-01-01
    SYSTEMTIME out{};
    out.wYear = static_cast<WORD>(year);
    out.wMonth = static_cast<WORD>(month);
    out.wDay = static_cast<WORD>(day);
    // Sunday is 0, so day 0, a Monday, gives 1.
    out.wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
    // `rest` is less than a day, so the hour needs no modulo. 450610000000 ticks are 45061
    // seconds, which gives 12:31:01.
    out.wHour = static_cast<WORD>(rest / 36000000000ull);
    out.wMinute = static_cast<WORD>(rest / 600000000ull % 60);
    out.wSecond = static_cast<WORD>(rest / 10000000ull % 60);
    // Ticks below a millisecond are cut off, not rounded.
    out.wMilliseconds = static_cast<WORD>(rest / 10000ull % 1000);
    *st = out;
    return 1;
}
