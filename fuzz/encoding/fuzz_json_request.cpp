// The request parser both ways on one input: the shortcut for the common shape must
// accept and refuse exactly what the plain parse does, and give the same document.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "json_parse.h"
#include "fuzz_check.h"

using namespace kelvra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    bool plainOk = true;
    nlohmann::json plain;
    try {
        plain = jsonparse::parse(text.data(), text.data() + text.size());
    } catch (const std::invalid_argument&) {
        plainOk = false;
    }

    std::string body = text;
    bool requestOk = true;
    nlohmann::json request;
    try {
        request = jsonparse::parseRequest(body);
    } catch (const std::invalid_argument&) {
        requestOk = false;
    }
    check(requestOk == plainOk);
    check(body.empty());
    if (plainOk) {
        check(request == plain);
        check(request.dump() == plain.dump());
    }

    // The shortcut alone: it declines with the body untouched, or answers as the parser.
    std::string again = text;
    nlohmann::json flat;
    try {
        if (jsonparse::parseFlatRequest(again, flat)) {
            check(plainOk && flat == plain && flat.dump() == plain.dump());
            check(again.empty());
        } else {
            check(again == text);
        }
    } catch (const std::invalid_argument&) {
        check(!plainOk);
    }
    return 0;
}
