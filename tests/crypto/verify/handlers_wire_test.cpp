// The five verification requests against kelvra-host, which finds no CSP: the handlers'
// presence and emptiness checks answer first, in their order; whatever passes them reaches
// the operation, which answers ERR_CSP_INIT.
#include <gtest/gtest.h>

#include "expected_reply.h"
#include "verify_support.h"

using testsupport::errorText;

namespace {

using nlohmann::json;

struct Row {
    json request;
    const char* error;
};


TEST(VerifyHandlers, PresenceThenEmptinessThenOperation) {
    const std::vector<Row> rows = {
        // verify-sign
        {{{"type", "verify-sign"}}, "ERR_MISSING_DATA"},
        {{{"type", "verify-sign"}, {"signature", "AA=="}}, "ERR_MISSING_DATA"},
        {{{"type", "verify-sign"}, {"data", "AA=="}}, "ERR_MISSING_SIGNATURE"},
        {{{"type", "verify-sign"}, {"data", ""}}, "ERR_MISSING_SIGNATURE"},
        {{{"type", "verify-sign"}, {"data", ""}, {"signature", ""}}, "ERR_EMPTY_DATA"},
        {{{"type", "verify-sign"}, {"data", "AA=="}, {"signature", ""}}, "ERR_EMPTY_SIGNATURE"},
        {{{"type", "verify-sign"}, {"data", "AA=="}, {"signature", "AA=="}}, "ERR_CSP_INIT"},
        // verify-attached-sign: only "data" counts
        {{{"type", "verify-attached-sign"}, {"signature", "AA=="}}, "ERR_MISSING_DATA"},
        {{{"type", "verify-attached-sign"}, {"data", ""}}, "ERR_EMPTY_DATA"},
        {{{"type", "verify-attached-sign"}, {"data", "AA=="}, {"signature", ""}, {"certificate", ""}}, "ERR_CSP_INIT"},
        // verify-hash: an empty hash has its own code and is tested before the signature
        {{{"type", "verify-hash"}, {"signature", ""}}, "ERR_MISSING_DATA"},
        {{{"type", "verify-hash"}, {"data", ""}}, "ERR_MISSING_SIGNATURE"},
        {{{"type", "verify-hash"}, {"data", ""}, {"signature", ""}}, "ERR_EMPTY_HASH"},
        {{{"type", "verify-hash"}, {"data", "00"}, {"signature", ""}}, "ERR_EMPTY_SIGNATURE"},
        {{{"type", "verify-hash"}, {"data", "00"}, {"signature", "AA=="}}, "ERR_CSP_INIT"},
        // verify-simple-sign: all presence tests before any emptiness test
        {{{"type", "verify-simple-sign"}, {"data", ""}, {"signature", ""}}, "ERR_MISSING_CERTIFICATE"},
        {{{"type", "verify-simple-sign"}, {"certificate", ""}, {"signature", ""}}, "ERR_MISSING_DATA"},
        {{{"type", "verify-simple-sign"}, {"certificate", ""}, {"data", ""}}, "ERR_MISSING_SIGNATURE"},
        {{{"type", "verify-simple-sign"}, {"certificate", ""}, {"data", ""}, {"signature", ""}},
         "ERR_EMPTY_CERTIFICATE"},
        {{{"type", "verify-simple-sign"}, {"certificate", "AA=="}, {"data", ""}, {"signature", ""}}, "ERR_EMPTY_DATA"},
        {{{"type", "verify-simple-sign"}, {"certificate", "AA=="}, {"data", "AA=="}, {"signature", ""}},
         "ERR_EMPTY_SIGNATURE"},
        {{{"type", "verify-simple-sign"},
          {"certificate", "AA=="},
          {"data", "AA=="},
          {"signature", "AA=="},
          {"pin", "1"},
          {"container", "c"}},
         "ERR_CSP_INIT"},
        // verify-certificate reads "data", never "certificate"
        {{{"type", "verify-certificate"}, {"certificate", "AA=="}}, "ERR_MISSING_DATA"},
        {{{"type", "verify-certificate"}, {"data", ""}, {"certificate", "AA=="}}, "ERR_EMPTY_CERTIFICATE"},
        {{{"type", "verify-certificate"}, {"data", "AA=="}, {"certificate", ""}}, "ERR_CSP_INIT"},
    };
    std::string input;
    for (const Row& row : rows) input += testsupport::frame(row.request);
    testsupport::RunResult r = testsupport::run(testsupport::hostPath(), input);
    ASSERT_TRUE(r.framesOk);
    ASSERT_EQ(r.frames.size(), rows.size());
    EXPECT_EQ(r.exitStatus, 0);
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(r.frames[i], errorText(rows[i].error)) << rows[i].request.dump();
    }
}

}  // namespace
