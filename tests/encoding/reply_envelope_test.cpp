// The envelope's forms as the browser reads them, and the two-member error form as an object
// and as the constant text written when nothing can be allocated: the same bytes.
#include <gtest/gtest.h>

#include "reply_envelope.h"
#include "json_text.h"

using namespace kelvra;

namespace {

TEST(ErrorReply, ObjectAndConstantTextAgree) {
    EXPECT_EQ(toCompactJson(errorReply("ERR_PARSE_ERROR")), KELVRA_ERROR_REPLY_TEXT("ERR_PARSE_ERROR"));
    EXPECT_EQ(toCompactJson(errorReply("ERR_READ_LENGTH")), R"({"error":"ERR_READ_LENGTH","success":false})");
    EXPECT_EQ(toCompactJson(errorReply("")), R"({"error":"","success":false})");
    EXPECT_EQ(errorReply("ERR_X").size(), 2u);
}

TEST(ReplyEnvelope, EmptyPartsAreLeftOutAndOthersSitBesideSuccess) {
    EXPECT_EQ(toCompactJson(errorReply("ERR_X", "")), R"({"error":"ERR_X","success":false})");
    EXPECT_EQ(toCompactJson(errorReply("ERR_X", "Ошибка\r\n")),
              R"({"error":"ERR_X","message":"Ошибка\r\n","success":false})");
    EXPECT_EQ(toCompactJson(dataReply(nullptr)), R"({"success":true})");
    EXPECT_EQ(toCompactJson(dataReply(nlohmann::json::object())), R"({"data":{},"success":true})");
    EXPECT_EQ(toCompactJson(successReply({{"data", nullptr}, {"version", "1.0.2"}})),
              R"({"data":null,"success":true,"version":"1.0.2"})");
}

}  // namespace
