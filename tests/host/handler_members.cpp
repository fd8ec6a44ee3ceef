// Compiled by the tests, never run: a handler whose operation takes a different number of
// members than its row checks must not compile.
#include "request_checks.h"

using namespace kelvra;

json handlerUnderTest(const json& request) {
#ifdef KELVRA_WRONG_MEMBER_COUNT
    return checkThenCall(request, checks::verifySign, [](const std::string& data) { return json(data); });
#else
    return checkThenCall(request, checks::verifySign,
                         [](const std::string& data, const std::string& signature) { return json(data + signature); });
#endif
}
