// The two-member error form, as an object and as the constant text written when nothing
// can be allocated: the same bytes.
#include <gtest/gtest.h>

#include "error_reply.h"
#include "json_text.h"

namespace {

TEST(ErrorReply, ObjectAndConstantTextAgree) {
    EXPECT_EQ(toCompactJson(errorReply("ERR_PARSE_ERROR")), KELVRA_ERROR_REPLY_TEXT("ERR_PARSE_ERROR"));
    EXPECT_EQ(toCompactJson(errorReply("ERR_READ_LENGTH")), R"({"error":"ERR_READ_LENGTH","success":false})");
    EXPECT_EQ(toCompactJson(errorReply("")), R"({"error":"","success":false})");
    EXPECT_EQ(errorReply("ERR_X").size(), 2u);
}

}  // namespace
