// The Feishu records' JSON: keys in declaration order, needsReply always
// written, and the strict reading of LarkMessage.

#include <gtest/gtest.h>

#include "config/json_codec.hpp"
#include "feishu/records.hpp"

namespace talvo::feishu {
namespace {

LarkMessage sample() {
    return LarkMessage{"m1", "oc_1", "ou_1", "Li", "hi", false, 42, "group", std::nullopt};
}

TEST(Records, AreWrittenWithEveryKeyInDeclarationOrder) {
    EXPECT_EQ(json::to_text(sample()),
              R"({"messageId":"m1","chatId":"oc_1","senderId":"ou_1","senderName":"Li","content":"hi",)"
              R"("isMarkdown":false,"timestamp":42,"chatType":"group","needsReply":null})");
    auto answered = sample();
    answered.needs_reply = true;
    answered.is_markdown = true;
    answered.timestamp = -5;
    EXPECT_NE(json::to_text(answered).find(R"("isMarkdown":true,"timestamp":-5,"chatType":"group","needsReply":true})"),
              std::string::npos);

    EXPECT_EQ(json::to_text(LarkChatSummary{"oc_1", "Team", "group", 0}),
              R"({"chatId":"oc_1","name":"Team","chatType":"group","unreadCount":0})");
    EXPECT_EQ(json::to_text(LarkChatMessages{"oc_1", "Team", "group", {sample()}, "draft"}),
              R"({"chatId":"oc_1","chatName":"Team","chatType":"group","messages":[)" + json::to_text(sample()) +
                  R"(],"draft":"draft"})");
}

TEST(Records, WritingTextThatIsNotUtf8NeverThrows) {
    auto m = sample();
    m.content = "bad \xff\xfe bytes";
    m.sender_name = "\xc3";
    EXPECT_NO_THROW({
        const std::string text = json::to_text(m);
        EXPECT_NE(text.find("bad \xff\xfe bytes"), std::string::npos);
    });
}

TEST(Records, LarkMessageIsReadStrictlyAsAnObjectOrANineElementArray) {
    const std::string full =
        R"({"messageId":"m1","chatId":"oc_1","senderId":"ou_1","senderName":"Li","content":"hi",)"
        R"("isMarkdown":false,"timestamp":42,"chatType":"group","needsReply":null})";
    struct Row {
        const char* name;
        std::string text;
        std::optional<LarkMessage> expected;  // none: the read fails
        const char* error = "";               // part of the failure text
    };
    auto with = [](auto change) {
        auto m = sample();
        change(m);
        return m;
    };
    const Row rows[] = {
        // Valid.
        {"the written form", full, sample()},
        {"isMarkdown absent reads false",
         R"({"messageId":"m1","chatId":"oc_1","senderId":"ou_1","senderName":"Li","content":"hi","timestamp":42,)"
         R"("chatType":"group"})",
         sample()},
        {"an extra key is ignored", full.substr(0, full.size() - 1) + R"(,"draft":"x"})", sample()},
        {"needsReply true", R"(["m1","oc_1","ou_1","Li","hi",true,42,"group",true])",
         with([](LarkMessage& m) { m.is_markdown = true; m.needs_reply = true; })},
        {"nine values in order", R"(["m1","oc_1","ou_1","Li","hi",false,42,"group",null])", sample()},
        {"a negative timestamp", R"(["m1","oc_1","ou_1","Li","hi",false,-42,"group",null])",
         with([](LarkMessage& m) { m.timestamp = -42; })},
        // Invalid.
        {"a fractional timestamp", R"(["m1","oc_1","ou_1","Li","hi",false,1.5,"group",null])", std::nullopt,
         "expected i64"},
        {"an exponent timestamp", R"(["m1","oc_1","ou_1","Li","hi",false,1e3,"group",null])", std::nullopt,
         "expected i64"},
        {"a timestamp beyond 64 bits", R"(["m1","oc_1","ou_1","Li","hi",false,9223372036854775808,"group",null])",
         std::nullopt, "expected i64"},
        {"the first missing field is named", R"({"messageId":"m1","senderId":"s","timestamp":1})", std::nullopt,
         "missing field `chatId`"},
        {"a null text", R"(["m1",null,"ou_1","Li","hi",false,42,"group",null])", std::nullopt, "expected a string"},
        {"isMarkdown as text", R"(["m1","oc_1","ou_1","Li","hi","false",42,"group",null])", std::nullopt,
         "expected a boolean"},
        {"eight values", R"(["m1","oc_1","ou_1","Li","hi",false,42,"group"])", std::nullopt,
         "struct LarkMessage with 9 elements"},
        {"ten values", R"(["m1","oc_1","ou_1","Li","hi",false,42,"group",null,1])", std::nullopt, "invalid length"},
        {"a number", "5", std::nullopt, "expected struct LarkMessage"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto value = json::parse_value(row.text);
        ASSERT_TRUE(value.ok());
        auto read = json::from_value<LarkMessage>(*value);
        if (row.expected) {
            ASSERT_TRUE(read.ok()) << read.error().detail();
            EXPECT_EQ(*read, *row.expected);
        } else {
            ASSERT_FALSE(read.ok());
            EXPECT_NE(read.error().detail().find(row.error), std::string::npos) << read.error().detail();
        }
    }
}

}  // namespace
}  // namespace talvo::feishu
