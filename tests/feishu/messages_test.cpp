// Message reading on the in-process launcher: items become readable
// messages, rich posts become Markdown, the read and name look-up requests
// are built exactly.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/logging.hpp"
#include "config/json_codec.hpp"
#include "feishu/messages.hpp"
#include "argv.hpp"
#include "platform/process/fake_launcher.hpp"

namespace talvo::feishu {
namespace {

using platform::process::Environment;
using platform::process::FakeLauncher;
using Args = std::vector<std::string>;
using testing::name_argv;
using testing::read_argv;


class MessagesTest : public ::testing::Test {
protected:
    MessagesTest() { fake_->answer({"lark-cli", "--version"}, 0, "1.0\n"); }

    // The messages read from a reply holding these items (each read asks
    // for another page size, so each has its own scripted answer).
    std::vector<LarkMessage> read_items(const std::string& items_json, const std::string& chat_id = "oc_1") {
        const std::uint32_t page = ++reads_;
        fake_->answer(read_argv(chat_id, page), 0, R"({"code":0,"data":{"has_more":false,"items":)" + items_json + "}}");
        auto read = list_messages(cli_, chat_id, page);
        EXPECT_TRUE(read.ok()) << read.error().display();
        return read.ok() ? *read : std::vector<LarkMessage>{};
    }
    LarkMessage read_one(const std::string& item_json) {
        auto all = read_items("[" + item_json + "]");
        EXPECT_EQ(all.size(), 1u) << item_json;
        return all.empty() ? LarkMessage{} : all[0];
    }

    std::uint32_t reads_ = 0;
    std::shared_ptr<FakeLauncher> fake_ = std::make_shared<FakeLauncher>();
    LarkCli cli_{fake_, std::make_shared<const Environment>(), std::nullopt};
};

// An item with this kind and body (a JSON text put into body.content).
std::string item(const std::string& kind, const std::optional<std::string>& body) {
    std::string out = R"({"message_id":"m","msg_type":)" + json::to_text(kind);
    if (body) out += R"(,"body":{"content":)" + json::to_text(*body) + "}";
    return out + "}";
}

TEST_F(MessagesTest, EachKindOfMessageGivesItsReadableContent) {
    struct Row {
        const char* name;
        std::string item;
        std::string content;
        bool markdown;
    } rows[] = {
        {"text without a kind", R"({"message_id":"m","body":{"content":"{\"text\":\"hi\"}"}})", "hi", false},
        {"text that is not JSON", item("text", "hello"), "hello", false},
        {"text without a text member", item("text", R"({"x":1})"), R"({"x":1})", false},
        {"text whose text is no string", item("text", R"({"text":5})"), R"({"text":5})", false},
        {"a kind that is no string reads as text", R"({"message_id":"m","msg_type":3,"body":{"content":"{\"text\":\"t\"}"}})",
         "t", false},
        {"image without a body", item("image", std::nullopt), "", false},
        {"image with any body", item("image", "whatever"), "[图片]", false},
        {"file", item("file", "{}"), "[文件]", false},
        {"audio", item("audio", "{}"), "[语音]", false},
        {"media", item("media", "{}"), "[视频]", false},
        {"sticker", item("sticker", "{}"), "[表情包]", false},
        {"share_card", item("share_card", "{}"), "[名片]", false},
        {"interactive", item("interactive", "{}"), "[卡片消息]", false},
        {"another kind", item("location", "{}"), "[消息]", false},
        {"kinds compare case-sensitively", item("Image", "{}"), "[消息]", false},
        {"a body that is no string", R"({"message_id":"m","msg_type":"image","body":{"content":5}})", "", false},
        {"a post that is not JSON", item("post", "oops"), "[富文本]", true},
        {"a post", item("post", R"({"zh_cn":{"content":[[{"tag":"text","text":"x"}]]}})"), "x", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto m = read_one(row.item);
        EXPECT_EQ(m.content, row.content);
        EXPECT_EQ(m.is_markdown, row.markdown);
        EXPECT_EQ(m.needs_reply, std::nullopt);
        EXPECT_EQ(m.chat_id, "oc_1");
    }
}

TEST_F(MessagesTest, SendersGetAFallbackNameAndTimesReadOnlyFromDecimalText) {
    struct Row {
        const char* name;
        std::string sender;       // the item's sender member, JSON
        std::string create_time;  // the item's create_time member, JSON
        std::string sender_id, sender_name;
        std::int64_t timestamp;
    } rows[] = {
        {"a bot, whatever its id", R"({"id":"ou_abcdefgh","sender_type":"app"})", R"("42")", "ou_abcdefgh",
         "飞书机器人", 42},
        {"an open id shows six characters", R"({"id":"ou_abcdefgh","sender_type":"user"})", R"("+5")", "ou_abcdefgh",
         "用户_abcdef", 5},
        {"fewer are shown whole", R"({"id":"ou_ab"})", R"("-5")", "ou_ab", "用户_ab", -5},
        {"characters, not bytes", R"({"id":"ou_飞书飞书飞书飞书"})", R"("9223372036854775807")", "ou_飞书飞书飞书飞书",
         "用户_飞书飞书飞书", 9223372036854775807},
        {"another id", R"({"id":"oc_123"})", R"("-9223372036854775808")", "oc_123", "用户",
         std::numeric_limits<std::int64_t>::min()},
        {"\"ou_\" must lead", R"({"id":"xou_1"})", R"("12a")", "xou_1", "用户", 0},
        {"an empty id", R"({"id":""})", R"("")", "", "用户", 0},
        {"an id that is no string", R"({"id":7})", R"("-")", "", "用户", 0},
        {"no sender", "null", R"("99999999999999999999")", "", "用户", 0},
        {"a number is no time", R"({})", "42", "", "用户", 0},
        {"two signs", R"({})", R"("+-5")", "", "用户", 0},
        {"spaces", R"({})", R"(" 5")", "", "用户", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto m = read_one(R"({"message_id":"m","sender":)" + row.sender + R"(,"create_time":)" + row.create_time +
                                R"(,"body":{"content":"{\"text\":\"t\"}"}})");
        EXPECT_EQ(m.sender_id, row.sender_id);
        EXPECT_EQ(m.sender_name, row.sender_name);
        EXPECT_EQ(m.timestamp, row.timestamp);
    }
}

TEST_F(MessagesTest, ItemsWithoutAStringIdAreLeftOutAndTheOthersKeepTheirOrder) {
    const auto all = read_items(R"([{"message_id":"a","chat_type":"group"},{"message_id":7},{"x":1},)"
                                R"({"message_id":"b","chat_type":3},{"message_id":"c"}])");
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].message_id, "a");
    EXPECT_EQ(all[0].chat_type, "group");
    EXPECT_EQ(all[1].message_id, "b");
    EXPECT_EQ(all[1].chat_type, "p2p");
    EXPECT_EQ(all[2].message_id, "c");
    EXPECT_EQ(all[2].content, "");
}

TEST_F(MessagesTest, ARichPostThatGivesNothingIsAPlaceholderWithOneDebugRecord) {
    {
        log::ScopedCapture capture;
        const auto m = read_one(item("post", R"({"zh_cn":{"title":"","content":[[],[{"tag":"text","text":" "}]]}})"));
        EXPECT_EQ(m.content, "[富文本]");
        EXPECT_TRUE(m.is_markdown);
        std::vector<std::string> debug;
        for (const auto& r : capture.records()) {
            if (r.level == log::Level::Debug && r.target == "talvo_lib::feishu::cli" &&
                r.message.starts_with("extract_post_text")) {
                debug.push_back(r.message);
            }
        }
        EXPECT_EQ(debug, std::vector<std::string>{
                             R"(extract_post_text: could not extract any text from post: )"
                             R"({"zh_cn":{"content":[[],[{"tag":"text","text":" "}]],"title":""}})"});
    }
    {
        log::ScopedCapture capture;
        EXPECT_EQ(read_one(item("post", "oops")).content, "[富文本]");
        for (const auto& r : capture.records()) EXPECT_FALSE(r.message.starts_with("extract_post_text"));
    }
}

// A post whose one paragraph holds these elements (JSON array text).
std::string paragraph(const std::string& elements) {
    return extract_post_text(*json::parse_value(R"({"content":[)" + elements + "]}"));
}

TEST(PostText, InlineElementsBecomeMarkdown) {
    struct Row {
        const char* name;
        std::string elements;
        std::string text;
    } rows[] = {
        {"a link", R"([{"tag":"a","text":"Doc","href":"u"}])", "[Doc](u)"},
        {"a link without text", R"([{"tag":"a","href":"u"}])", "<u>"},
        {"a link with an empty href", R"([{"tag":"a","text":"Doc","href":""}])", "Doc"},
        {"a link whose href is no string", R"([{"tag":"a","text":"Doc","href":1}])", "Doc"},
        {"a mention", R"([{"tag":"at","user_name":"Li"}])", "@Li"},
        {"a mention without a name", R"([{"tag":"at"}])", "@用户"},
        {"a rule", R"([{"tag":"hr"}])", "---"},
        {"an image", R"([{"tag":"img","image_key":"k"}])", "[图片]"},
        {"a video", R"([{"tag":"media"}])", "[视频]"},
        {"an emoji", R"([{"tag":"emotion","emoji_type":"SMILE"}])", "[表情]"},
        {"a code block", R"([{"tag":"code_block","language":"sql","text":"x"}])", "\n```sql\nx\n```\n"},
        {"a code block without a language", R"([{"tag":"code_block","text":"x"}])", "\n```\nx\n```\n"},
        {"bold", R"([{"tag":"text","text":"x","style":["bold"]}])", "**x**"},
        {"italic", R"([{"tag":"text","text":"x","style":["italic"]}])", "*x*"},
        {"struck through", R"([{"tag":"text","text":"x","style":["lineThrough"]}])", "~~x~~"},
        {"all three, in their fixed order",
         R"([{"tag":"text","text":"x","style":["lineThrough","italic","bold","bold","underline"]}])", "~~***x***~~"},
        {"styles that are no strings", R"([{"tag":"text","text":"x","style":[1,"italic"]}])", "*x*"},
        {"a style that is no list", R"([{"tag":"text","text":"x","style":"bold"}])", "x"},
        {"an unknown tag is text", R"([{"tag":"foo","text":"y"}])", "y"},
        {"no tag is text", R"([{"text":"y"}])", "y"},
        {"Markdown characters are not escaped", R"([{"tag":"text","text":"*a* [b]"}])", "*a* [b]"},
        {"elements are joined without a gap", R"([{"tag":"text","text":"a"},{"tag":"at","user_name":"B"},"junk"])",
         "a@B"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(paragraph(row.elements), row.text);
    }
}

TEST(PostText, ParagraphsTitlesAndLanguagesAreLaidOut) {
    struct Row {
        const char* name;
        std::string post;
        std::string text;
    } rows[] = {
        {"a title and a paragraph", R"({"title":"T","content":[[{"tag":"text","text":"x"}]]})", "**T**\n\nx"},
        {"an empty paragraph stays, a trailing one goes",
         R"({"content":[[{"tag":"text","text":"a"}],[],[{"tag":"text","text":"b"}],[]]})", "a\n\n\n\nb"},
        {"trailing white space lines go, Unicode included",
         R"({"content":[[{"tag":"text","text":"a"}],[{"tag":"text","text":"　 "}]]})", "a"},
        {"elements of content that are no paragraphs give no line",
         R"({"content":["x",[{"tag":"text","text":"a"}],{"k":1}]})", "a"},
        {"Chinese before English", R"({"zh_cn":{"content":[[{"tag":"text","text":"中"}]]},"en_us":{"content":[[{"tag":"text","text":"en"}]]}})",
         "中"},
        {"English when the Chinese is blank",
         R"({"zh_cn":{"title":"","content":[[],[{"tag":"text","text":" "}]]},"en_us":{"content":[[{"tag":"text","text":"en"}]]}})",
         "en"},
        {"the top level when neither language gives text",
         R"({"zh_cn":{"content":[]},"title":"Top","content":[]})", "**Top**"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(extract_post_text(*json::parse_value(row.post)), row.text);
    }
}

TEST_F(MessagesTest, TheReadAsksForOnePageNewestFirstInTheChatsContainer) {
    struct Row {
        const char* chat_id;
        std::uint32_t page_size;
        std::string params;
    } rows[] = {
        {"ou_x", 0, R"({"container_id_type":"p2p","container_id":"ou_x","sort_type":"ByCreateTimeDesc","page_size":0})"},
        {"oc_x", 20, R"({"container_id_type":"chat","container_id":"oc_x","sort_type":"ByCreateTimeDesc","page_size":20})"},
        {"ou", 4294967295u,
         R"({"container_id_type":"chat","container_id":"ou","sort_type":"ByCreateTimeDesc","page_size":4294967295})"},
        {"oc_\"q\"\\", 1,
         R"({"container_id_type":"chat","container_id":"oc_\"q\"\\","sort_type":"ByCreateTimeDesc","page_size":1})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.chat_id);
        EXPECT_EQ(list_messages_params(row.chat_id, row.page_size), row.params);
        fake_->clear_calls();
        (void)list_messages(cli_, row.chat_id, row.page_size);
        EXPECT_EQ(fake_->argvs().back(),
                  (Args{"lark-cli", "api", "GET", "/open-apis/im/v1/messages", "--as", "user", "--params", row.params,
                        "--format", "json"}));
        EXPECT_EQ(fake_->argvs().back(), read_argv(row.chat_id, row.page_size));
    }
}

TEST_F(MessagesTest, RepliesWithoutItemsAreEmptyAndOtherTextIsAParseError) {
    int n = 0;
    for (const char* reply : {"{}", R"({"data":{}})", R"({"data":{"items":{}}})", "[]"}) {
        const std::string chat = "oc_" + std::to_string(n++);
        fake_->answer(read_argv(chat, 20), 0, reply);
        auto read = list_messages(cli_, chat, 20);
        ASSERT_TRUE(read.ok()) << reply;
        EXPECT_TRUE(read->empty()) << reply;
    }
    fake_->answer(read_argv("oc_e", 20), 0, "not json");
    auto bad = list_messages(cli_, "oc_e", 20);
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(bad.error().display().starts_with("Feishu error: parse messages: ")) << bad.error().display();

    fake_->answer(read_argv("oc_f", 20), 3, "", "denied");
    auto failed = list_messages(cli_, "oc_f", 20);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().display(), "Feishu error: lark-cli(lark-cli) exit 3: denied");
}

TEST_F(MessagesTest, ANameIsLookedUpWithTheIdAsOneEncodedSegment) {
    EXPECT_EQ(user_name_path("ou_z/1"), "/open-apis/contact/v3/users/ou_z%2F1");
    EXPECT_EQ(user_name_path("ou_a-b.c~d 飞"), "/open-apis/contact/v3/users/ou_a-b.c~d%20%E9%A3%9E");
    struct Row {
        const char* reply;
        std::optional<std::string> name;  // none: a parse error
    } rows[] = {
        {R"({"data":{"user":{"name":"Li"}}})", "Li"},
        {R"({"data":{"user":{"name":""}}})", ""},
        {R"({"data":{"user":{}}})", "未知"},
        {R"({"data":{"user":{"name":5}}})", "未知"},
        {"{}", "未知"},
        {"<html>", std::nullopt},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.reply);
        const std::string id = "ou_z/" + std::to_string(n++);
        fake_->answer(name_argv(id), 0, row.reply);
        auto name = get_user_name(cli_, id);
        if (row.name) {
            ASSERT_TRUE(name.ok()) << name.error().display();
            EXPECT_EQ(*name, *row.name);
        } else {
            ASSERT_FALSE(name.ok());
            EXPECT_TRUE(name.error().display().starts_with("Feishu error: parse user name: "));
        }
    }
}

}  // namespace
}  // namespace talvo::feishu
