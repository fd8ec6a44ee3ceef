// Base64 members of requests through kelvra-host-softcsp, in a plain request and in a chunked
// one: every form a caller may send (wrapped in lines, spaced, unpadded) signs exactly the
// bytes meant, read back with the openssl command line; every malformed form is refused
// with the member's own error before anything is signed.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "expected_reply.h"
#include "sign_support.h"

using testsupport::errorObject;

namespace {

using nlohmann::json;

std::string wrap(const std::string& text, size_t width, const char* eol) {
    std::string out;
    for (size_t at = 0; at < text.size(); at += width) out += text.substr(at, width) + eol;
    return out;
}

std::string unpadded(std::string text) {
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}

std::string insert(const std::string& text, size_t at, const std::string& what) {
    return text.substr(0, at) + what + text.substr(at);
}

struct Form {
    const char* name;
    std::string (*make)(const std::string& canonical);
    bool wellFormed;
    // Says something only of a canonical text that ends in padding.
    bool padded = false;
};

const Form kForms[] = {
    {"canonical", [](const std::string& t) { return t; }, true},
    {"lf_every_76", [](const std::string& t) { return wrap(t, 76, "\n"); }, true},
    {"crlf_every_64", [](const std::string& t) { return wrap(t, 64, "\r\n"); }, true},
    {"spaces_and_tabs_inside_groups",
     [](const std::string& t) { return insert(insert(insert(t, 203, "  "), 6, "\t"), 1, " "); }, true},
    {"white_space_around", [](const std::string& t) { return "\r\n \t" + t + " \n\t\r"; }, true},
    {"white_space_in_the_padding",
     [](const std::string& t) { return insert(t, std::min(t.find('='), t.size()), " \r\n"); }, true},
    {"unpadded", [](const std::string& t) { return unpadded(t); }, true},
    {"unpadded_in_lines", [](const std::string& t) { return wrap(unpadded(t), 76, "\r\n"); }, true},
    {"pad_inside", [](const std::string& t) { return insert(t, 100, "="); }, false},
    {"pad_inside_a_group", [](const std::string& t) { return insert(t, 102, "=="); }, false},
    {"text_after_the_padding", [](const std::string& t) { return t + "garbage"; }, false, true},
    {"group_after_the_padding", [](const std::string& t) { return t + "\nZg=="; }, false, true},
    {"padding_that_misses_the_group",
     [](const std::string& t) {
         const std::string u = unpadded(t);
         return u + (u.size() % 4 == 3 ? "==" : "=");
     },
     false},
    {"one_dangling_character",
     [](const std::string& t) {
         const std::string u = unpadded(t);
         return u.substr(0, u.size() - (u.size() - 1) % 4);
     },
     false},
    {"non_ascii", [](const std::string& t) { return insert(t, 10, "\xC3\xA9"); }, false},
    {"data_url", [](const std::string& t) { return "data:application/octet-stream;base64," + t; }, false},
    {"vertical_tab", [](const std::string& t) { return insert(t, 76, "\v"); }, false},
    {"form_feed", [](const std::string& t) { return insert(t, 76, "\f"); }, false},
    {"nul", [](const std::string& t) { return insert(t, 5, std::string(1, '\0')); }, false},
    {"url_safe_alphabet", [](const std::string& t) { return insert(t, 40, "-_"); }, false},
    {"only_strays", [](const std::string&) { return std::string("@@@@"); }, false},
};

// One request as the host takes it: whole, or its "data" in three chunks of uneven size.
std::vector<json> asSent(const json& request, bool chunked, const std::string& sessionId) {
    if (!chunked) return {request};
    const std::string data = request["data"];
    const size_t cuts[] = {0, data.size() / 3 + 1, data.size() * 2 / 3 + 2, data.size()};
    std::vector<json> chunks;
    for (size_t i = 0; i < 3; ++i) {
        json c{{"type", "chunk"},
               {"session_id", sessionId},
               {"chunk_index", i},
               {"total_chunks", 3},
               {"data", data.substr(cuts[i], cuts[i + 1] - cuts[i])},
               {"final_type", request["type"]}};
        if (i == 0)
            for (const char* member : {"container", "pin", "signature", "certificate"})
                if (request.contains(member)) c[member] = request[member];
        chunks.push_back(std::move(c));
    }
    return chunks;
}

class Base64Wire : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        home.createContainer("alice", {"--pin", "1234"});
        home.createContainer("bob");
        // 3k + 1 bytes, so that the canonical text ends in "==".
        for (int i = 0; i < 301; ++i) content += static_cast<char>(i * 37 % 256);
        content.replace(0, 16, "Счёт № 42\n");
        ASSERT_EQ(content.size() % 3, 1u);
    }

    // Every request in one host process; the reply that ends each.
    std::vector<json> askAll(const std::vector<json>& requests) {
        std::string input;
        std::vector<size_t> ends;
        size_t frames = 0;
        for (size_t i = 0; i < requests.size(); ++i)
            for (const json& part : asSent(requests[i], GetParam(), "s" + std::to_string(i))) {
                input += testsupport::frame(part);
                ++frames;
            }
        testsupport::RunResult r = testsupport::run(testsupport::softcspHostPath(), input, home.options());
        EXPECT_TRUE(r.framesOk);
        EXPECT_EQ(r.replies.size(), frames) << r.err;
        std::vector<json> last;
        const size_t per = GetParam() ? 3 : 1;
        for (size_t i = 0; i < requests.size(); ++i) {
            json reply = i * per + per - 1 < r.replies.size() ? r.replies[i * per + per - 1] : json();
            if (GetParam() && reply.is_object()) {
                EXPECT_EQ(reply["session_id"], "s" + std::to_string(i));
                reply.erase("chunks_processed");
                reply.erase("session_id");
            }
            last.push_back(std::move(reply));
        }
        return last;
    }


    testsupport::SoftCspHome home;
    std::string content;
};

TEST_P(Base64Wire, DataSignsExactlyTheBytesMeant) {
    const std::string canonical = signtest::b64(content);
    std::vector<json> requests;
    for (const Form& f : kForms)
        requests.push_back(
            {{"type", "attached-sign"}, {"container", "alice"}, {"pin", "1234"}, {"data", f.make(canonical)}});
    const std::vector<json> replies = askAll(requests);
    for (size_t i = 0; i < std::size(kForms); ++i) {
        SCOPED_TRACE(kForms[i].name);
        if (!kForms[i].wellFormed) {
            EXPECT_EQ(replies[i], errorObject("ERR_INVALID_DATA_FORMAT"));
            continue;
        }
        ASSERT_EQ(replies[i].value("success", false), true) << replies[i];
        std::string signedContent;
        EXPECT_TRUE(signtest::cmsVerify(home, signtest::unb64(replies[i]["data"]), nullptr, &signedContent));
        EXPECT_EQ(signedContent, content);
    }
}

TEST_P(Base64Wire, SignatureIsTakenWhole) {
    const json made = signtest::ask(
        home, {{"type", "sign"}, {"container", "alice"}, {"pin", "1234"}, {"data", signtest::b64(content)}});
    ASSERT_EQ(made.value("success", false), true) << made;
    const std::string canonical = made["data"];
    std::vector<json> requests;
    for (const Form& f : kForms)
        requests.push_back({{"type", "add-sign"},
                            {"container", "bob"},
                            {"data", signtest::b64(content)},
                            {"signature", f.make(canonical)}});
    const std::vector<json> replies = askAll(requests);
    for (size_t i = 0; i < std::size(kForms); ++i) {
        SCOPED_TRACE(kForms[i].name);
        if (kForms[i].padded && canonical.back() != '=') continue;
        if (!kForms[i].wellFormed) {
            EXPECT_EQ(replies[i], errorObject("ERR_INVALID_SIGNATURE_FORMAT"));
            continue;
        }
        ASSERT_EQ(replies[i].value("success", false), true) << replies[i];
        // Both signers verify over the content: the former signature came through intact.
        const std::string both = signtest::unb64(replies[i]["data"]);
        EXPECT_TRUE(signtest::cmsVerify(home, both, &content));
        EXPECT_EQ(signtest::countOf(signtest::cmsPrint(home, both), "d.issuerAndSerialNumber"), 2u);
    }
}

TEST_P(Base64Wire, CertificateIsTakenWhole) {
    const json made = signtest::ask(
        home, {{"type", "simple-sign"}, {"container", "alice"}, {"pin", "1234"}, {"data", signtest::b64(content)}});
    ASSERT_EQ(made.value("success", false), true) << made;
    const std::string canonical = signtest::b64(home.certificate("alice"));
    auto request = [&](const std::string& certificate) {
        return json{{"type", "verify-simple-sign"},
                    {"certificate", certificate},
                    {"data", signtest::b64(content)},
                    {"signature", made["data"]["sign"]}};
    };
    std::vector<json> requests{request(canonical)};
    for (const Form& f : kForms) requests.push_back(request(f.make(canonical)));
    const std::vector<json> replies = askAll(requests);
    ASSERT_EQ(replies[0].value("success", false), true) << replies[0];
    for (size_t i = 0; i < std::size(kForms); ++i) {
        SCOPED_TRACE(kForms[i].name);
        if (kForms[i].padded && canonical.back() != '=') continue;
        EXPECT_EQ(replies[i + 1], kForms[i].wellFormed ? replies[0] : errorObject("ERR_INVALID_CERTIFICATE_FORMAT"));
    }
}

INSTANTIATE_TEST_SUITE_P(Requests, Base64Wire, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "chunked" : "plain"; });

// Each operation that takes Base64 refuses it malformed with the error of the member that
// carries it, before the CSP is asked anything: a container that does not exist is never
// looked up. White space alone is an empty member.
TEST(Base64Members, EachOperationNamesTheMalformedMember) {
    testsupport::SoftCspHome home;
    const std::string bad = "SGVsbG8=garbage", good = "SGVs\nbG8=";
    struct Case {
        json request;
        const char* error;
    };
    const Case cases[] = {
        {{{"type", "sign"}, {"container", "none"}, {"data", bad}}, "ERR_INVALID_DATA_FORMAT"},
        {{{"type", "attached-sign"}, {"container", "none"}, {"data", bad}}, "ERR_INVALID_DATA_FORMAT"},
        {{{"type", "add-sign"}, {"container", "none"}, {"data", bad}, {"signature", good}}, "ERR_INVALID_DATA_FORMAT"},
        {{{"type", "add-sign"}, {"container", "none"}, {"data", good}, {"signature", bad}},
         "ERR_INVALID_SIGNATURE_FORMAT"},
        {{{"type", "add-attached-sign"}, {"container", "none"}, {"data", bad}}, "ERR_INVALID_DATA_FORMAT"},
        {{{"type", "simple-sign"}, {"container", "none"}, {"data", bad}}, "ERR_INVALID_DATA_FORMAT"},
        {{{"type", "hash"}, {"data", bad}}, "ERR_INVALID_DATA_FORMAT"},
        {{{"type", "verify-sign"}, {"data", bad}, {"signature", good}}, "ERR_INVALID_DATA_FORMAT"},
        {{{"type", "verify-sign"}, {"data", good}, {"signature", bad}}, "ERR_INVALID_SIGNATURE_FORMAT"},
        {{{"type", "verify-attached-sign"}, {"data", bad}}, "ERR_INVALID_DATA_FORMAT"},
        {{{"type", "verify-hash"}, {"data", "00ff"}, {"signature", bad}}, "ERR_INVALID_SIGNATURE_FORMAT"},
        {{{"type", "verify-simple-sign"}, {"certificate", bad}, {"data", bad}, {"signature", bad}},
         "ERR_INVALID_CERTIFICATE_FORMAT"},
        {{{"type", "verify-simple-sign"}, {"certificate", good}, {"data", bad}, {"signature", good}},
         "ERR_INVALID_DATA_FORMAT"},
        {{{"type", "verify-simple-sign"}, {"certificate", good}, {"data", good}, {"signature", bad}},
         "ERR_INVALID_SIGNATURE_FORMAT"},
        {{{"type", "verify-certificate"}, {"data", bad}}, "ERR_INVALID_CERTIFICATE_FORMAT"},
        // Emptiness comes before form, and white space alone is empty.
        {{{"type", "add-sign"}, {"container", "none"}, {"data", bad}, {"signature", ""}}, "ERR_EMPTY_SIGNATURE"},
        {{{"type", "sign"}, {"container", "none"}, {"data", " \r\n\t"}}, "ERR_EMPTY_DATA"},
        {{{"type", "verify-certificate"}, {"data", "\n"}}, "ERR_EMPTY_CERTIFICATE"},
        {{{"type", "add-sign"}, {"container", "none"}, {"data", good}, {"signature", "\r\n"}}, "ERR_EMPTY_SIGNATURE"},
        // Hex members keep their own decoder.
        {{{"type", "sign-hash"}, {"container", "none"}, {"data", "zz"}}, "ERR_INIT_CONTAINER"},
    };
    std::string input;
    for (const Case& c : cases) input += testsupport::frame(c.request);
    testsupport::RunResult r = testsupport::run(testsupport::softcspHostPath(), input, home.options());
    ASSERT_TRUE(r.framesOk);
    ASSERT_EQ(r.replies.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(r.replies[i], errorObject(cases[i].error)) << cases[i].request;
}

}  // namespace
