// The hand-written JSON string text against the JSON library, on one input:
// - taken as a text: its form is "invalid" exactly when the serialiser refuses it; otherwise
//   the escaper writes what the serialiser writes and the reader gives the text back;
// - taken as a text that starts with a string token: the reader accepts exactly what the
//   parser accepts as one string, and gives the same value; the inside-only reader agrees.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "json_text.h"

using namespace kelvra;

namespace {

void asText(const std::string& text) {
    bool refused = false;
    std::string reference;
    try {
        reference = toCompactJson(nlohmann::json(text));
    } catch (const nlohmann::json::type_error&) {
        refused = true;
    }
    const JsonStringForm form = jsonStringForm(text);
    check(refused == (form == kJsonInvalid));
    if (refused) return;
    check((form == kJsonPlain) == (reference.size() == text.size() + 2));

    std::string written = "\"";
    appendJsonEscaped(written, text);
    written += '"';
    check(written == reference);

    const char* p = written.data();
    std::string back;
    bool escapes = false;
    check(readJsonString(p, written.data() + written.size(), back, &escapes));
    check(p == written.data() + written.size());
    check(back == text);
    check(escapes == (form == kJsonEscaped));

    // The long-string path of the reply writer gives the serialiser's bytes too.
    const nlohmann::json reply{{"data", text + std::string(65536, 'A')}, {"success", true}};
    check(compactReplyText(reply) == toCompactJson(reply));
}

// What the parser takes as the end of the text after a value: blanks, then the end or a NUL
// byte (its lexer reads a NUL as the end of input).
bool endsForParser(const char* p, const char* end) {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
    return p == end || *p == '\0';
}

void asToken(const std::string& token) {
    // A string token at the very start: no blank may stand before it.
    bool parsed = false;
    std::string reference;
    if (!token.empty() && token.front() == '"') {
        nlohmann::json value = nlohmann::json::parse(token, nullptr, false, false);
        if (!value.is_discarded() && value.is_string()) {
            parsed = true;
            reference = value.get<std::string>();
        }
    }

    const char* p = token.data();
    const char* const end = p + token.size();
    std::string value;
    const bool read = readJsonString(p, end, value);
    check((read && endsForParser(p, end)) == parsed);
    if (parsed) check(value == reference);

    // The inside reader takes the text between the first and the last byte exactly when the
    // token reader ends at the last byte, and reads the same value.
    if (token.size() >= 2 && token.front() == '"' && token.back() == '"') {
        std::string inside;
        const bool insideRead = readJsonStringInside(token.data() + 1, end - 1, inside);
        check(insideRead == (read && p == end));
        if (insideRead) check(inside == value);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    asText(input);
    asToken(input);
    asToken("\"" + input + "\"");
    return 0;
}
