#include "polish/client.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "config/json_codec.hpp"
#include "config/json_value.hpp"
#include "config/json_writer.hpp"
#include "base/logging.hpp"
#include "polish/prompts.hpp"
#include "support/fake_chat_server.hpp"

namespace talvo {
namespace {

using test::FakeChatServer;
using Reply = FakeChatServer::Reply;
using namespace std::chrono_literals;

constexpr const char* kKey = "sk-own";

http::Options quick() {
    http::Options o;
    o.connect_timeout = 300ms;
    o.stall_time = 1s;
    return o;
}

std::string json_quoted(std::string_view s) {
    std::string out;
    json::append_quoted(out, s);
    return out;
}

class PolishClientTest : public ::testing::Test {
protected:
    PolishClient client(std::string key = kKey) const {
        return PolishClient(server.base_url(), "model-x", std::move(key), quick());
    }
    FakeChatServer::Recorded only_request() const {
        const auto r = server.requests();
        EXPECT_EQ(r.size(), 1u);
        return r.empty() ? FakeChatServer::Recorded{} : r.front();
    }
    std::string system_message() const {
        auto body = json::parse_value(only_request().body);
        return body ? (*body)["messages"][0]["content"].get<std::string>() : "";
    }

    FakeChatServer server{kKey};
};

TEST_F(PolishClientTest, PolishSendsThePromptTheWrappedTranscriptAndThinkingDisabled) {
    server.push(Reply::json(FakeChatServer::completion_body("整理后")));
    const std::vector<std::string> hotwords{"A", "B（d）"};
    PolishSections sections;
    sections.context = "## 当前上下文\n- 应用：Code";
    sections.profile = "";  // present but empty: adds nothing
    sections.clipboard = "## 剪贴板\n- x";
    auto r = client().polish("原文", "", hotwords, sections);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->raw, "原文");
    EXPECT_EQ(r->polished, "整理后");

    const auto req = only_request();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/chat/completions");
    EXPECT_EQ(req.headers.at("authorization"), "Bearer sk-own");
    EXPECT_EQ(req.headers.at("content-type"), "application/json");
    EXPECT_EQ(req.headers.count("accept") ? req.headers.at("accept") : "", "*/*");
    const std::string system = build_polish_prompt("", hotwords) + "\n\n## 当前上下文\n- 应用：Code\n\n## 剪贴板\n- x";
    EXPECT_EQ(req.body, R"({"model":"model-x","messages":[{"role":"system","content":)" + json_quoted(system) +
                            R"(},{"role":"user","content":)" + json_quoted(build_polish_user_message("原文")) +
                            R"(}],)"
                            R"("temperature":0.0,"thinking":{"type":"disabled"}})");
}

// Through the relay: the key is taken at the request; a 401 renews once and
// is tried once more; a second 401 is the answer.
TEST_F(PolishClientTest, ARelayKeyIsTakenAtTheRequestAndA401IsRetriedOnceWithARenewedOne) {
    struct Row {
        const char* name;
        std::optional<std::string> renewed;
        std::size_t requests;
        bool ok;
    };
    for (const Row& row : {Row{"renewed", std::string(kKey), 2, true}, Row{"renewed but refused", "tok-worse", 2, false},
                           Row{"none to retry with", std::nullopt, 1, false}}) {
        SCOPED_TRACE(row.name);
        FakeChatServer relay{kKey};
        relay.push(Reply::json(FakeChatServer::completion_body("整理后")));
        PolishClient c(relay.base_url(), "model-x", "tok-at-the-start", quick());
        std::vector<std::string> refused;
        c.use_relay_key({[] { return std::string("tok-expired"); },
                         [&](const std::string& r) {
                             refused.push_back(r);
                             return row.renewed;
                         }});
        auto result = c.polish("原文", "", {});
        EXPECT_EQ(result.ok(), row.ok) << (result ? "" : result.error().display());
        EXPECT_EQ(refused, std::vector<std::string>{"tok-expired"});
        EXPECT_EQ(relay.requests().size(), row.requests);
    }
}

TEST_F(PolishClientTest, TheTextMarkerIsReplacedInHotwordsButNotInSectionsAddedAfterwards) {
    server.push(Reply::json(FakeChatServer::completion_body("ok")));
    PolishSections sections;
    sections.context = "ctx {{text}}";
    ASSERT_TRUE(client().polish("T", "", {"w{{text}}w"}, sections));
    const std::string system = system_message();
    EXPECT_NE(system.find("- 用户专属热词表：wTw\n"), std::string::npos);
    EXPECT_TRUE(system.ends_with("\n\nctx {{text}}"));
}

TEST_F(PolishClientTest, WithoutHotwordsOrSectionsTheSystemMessageIsTheDefaultPrompt) {
    server.push(Reply::json(FakeChatServer::completion_body("ok")));
    ASSERT_TRUE(client().polish("T", "", {}));
    EXPECT_EQ(system_message(), DEFAULT_POLISH_PROMPT);
}

TEST_F(PolishClientTest, TranslateSendsTheInstructionAndTheWrappedTextWithoutThinking) {
    server.push(Reply::json(FakeChatServer::completion_body("Hello")));
    auto r = client().translate("你好", "ja-JP");
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, (PolishResult{"你好", "Hello", r->duration_ms}));
    EXPECT_EQ(only_request().body, R"({"model":"model-x","messages":[{"role":"system","content":)" +
                                       json_quoted(build_translation_prompt("ja-JP")) +
                                       R"(},{"role":"user","content":"<text>\n你好\n</text>"}],"temperature":0.3})");
}

// The reply holds the user's cleaned text: its size at DEBUG, the reply
// itself only at TRACE.
TEST_F(PolishClientTest, TheRawReplyIsLoggedWholeOnlyAtTraceUnderTheOperationsName) {
    const std::string body = FakeChatServer::completion_body("x");
    server.push(Reply::json(body));
    server.push(Reply::json(body));
    log::ScopedCapture capture;
    ASSERT_TRUE(client().polish("a", "", {}));
    ASSERT_TRUE(client().translate("a", "en"));
    std::vector<std::string> debug, trace;
    for (const auto& rec : capture.records()) {
        EXPECT_EQ(rec.message.find(kKey), std::string::npos) << "a key reached the log";
        if (rec.level == log::Level::Debug || rec.level == log::Level::Trace) {
            EXPECT_EQ(rec.target, "talvo_lib::polish::client");
            (rec.level == log::Level::Debug ? debug : trace).push_back(rec.message);
        }
    }
    const std::string size = "(" + std::to_string(body.size()) + " bytes)";
    EXPECT_EQ(debug,
              (std::vector<std::string>{"polish API raw response " + size, "translate API raw response " + size}));
    EXPECT_EQ(trace,
              (std::vector<std::string>{"polish API raw response: " + body, "translate API raw response: " + body}));
}

TEST_F(PolishClientTest, DurationRunsFromTheStartToTheParsedReply) {
    Reply slow = Reply::json("");
    slow.pieces = {{300ms, FakeChatServer::completion_body("late")}};
    server.push(slow);
    auto r = client().polish("a", "", {});
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->polished, "late");
    EXPECT_GE(r->duration_ms, 300u);
    EXPECT_LT(r->duration_ms, 5000u);
}

// What a model answered must be a text to paste: an answer without one is
// a failed clean-up or translation, never the input passed off as its result.
TEST_F(PolishClientTest, AReplyWithoutUsableTextIsAFailure) {
    const struct {
        const char* name;
        std::string body;
        const char* why;
    } cases[] = {
        {"no choices", R"({"choices":[]})", "答复里没有候选结果"},
        {"null content", FakeChatServer::completion_body(std::nullopt), "服务的答复里没有文字"},
        {"message without content", R"({"choices":[{"message":{"role":"assistant"}}]})", "服务的答复里没有文字"},
        {"empty content", FakeChatServer::completion_body(""), "服务的答复里没有文字"},
        {"white space only", FakeChatServer::completion_body(" \n\u3000"), "服务的答复里没有文字"},
        {"only reasoning, never closed", FakeChatServer::completion_body("<think>还在想"),
         "答复在推理中途结束（<think> 未闭合）"},
        {"reasoning, then another never closed", FakeChatServer::completion_body("<think>a</think><think>还在"),
         "答复在推理中途结束（<think> 未闭合）"},
        {"reasoning, then nothing", FakeChatServer::completion_body("<think>x</think>\n"), "服务的答复里没有文字"},
    };
    for (const auto& c : cases) {
        server.push(Reply::json(c.body));
        server.push(Reply::json(c.body));
        auto p = client().polish("raw text", "", {});
        auto t = client().translate("raw text", "en");
        ASSERT_FALSE(p) << c.name;
        ASSERT_FALSE(t) << c.name;
        EXPECT_EQ(p.error().display(), std::string("Polish error: ") + c.why) << c.name;
        EXPECT_EQ(t.error().display(), std::string("Polish error: ") + c.why) << c.name;
    }
    // The transcript's own tags with nothing inside are no clean-up either.
    server.push(Reply::json(FakeChatServer::completion_body("<think>x</think>\n<transcription>\n</transcription>")));
    auto p = client().polish("raw text", "", {});
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().display(), "Polish error: 服务的答复里没有文字");
}

TEST_F(PolishClientTest, ATextReplyIsTakenAsItIsAndOnlyItsFirstChoice) {
    const struct {
        const char* name;
        std::string body;
        const char* polished;
    } cases[] = {
        {"text is taken as it is", FakeChatServer::completion_body(" x\n"), " x\n"},
        {"first choice only", R"({"choices":[{"message":{"content":"one"}},{"message":{"content":"two"}}]})", "one"},
    };
    for (const auto& c : cases) {
        server.push(Reply::json(c.body));
        server.push(Reply::json(c.body));
        auto p = client().polish("raw text", "", {});
        auto t = client().translate("raw text", "en");
        ASSERT_TRUE(p && t) << c.name;
        EXPECT_EQ(p->polished, c.polished) << c.name;
        EXPECT_EQ(t->polished, c.polished) << c.name;
        EXPECT_EQ(p->raw, "raw text");
    }
}

// A reasoning model's <think> block and the input's tags echoed around the
// answer are not the text: they are never pasted.
TEST_F(PolishClientTest, AThinkBlockAndEchoedTagsAreStrippedFromTheAnswer) {
    const struct {
        std::string content;
        const char* polished;
        const char* translated;
    } cases[] = {
        {"<think>x</think>\n<transcription>\n你好\n</transcription>", "你好", "<transcription>\n你好\n</transcription>"},
        {"<think>\n想一想\n</think>\n\n你好。", "你好。", "你好。"},
        {"  <think>a</think><think>b</think>你好", "你好", "你好"},
        {"<transcription>你好</transcription>\n", "你好", "<transcription>你好</transcription>\n"},
        {"<text>\nHello\n</text>", "<text>\nHello\n</text>", "Hello"},
        // Tags inside the text are the user's words.
        {"用 <think> 标签", "用 <think> 标签", "用 <think> 标签"},
    };
    for (const auto& c : cases) {
        server.push(Reply::json(FakeChatServer::completion_body(c.content)));
        server.push(Reply::json(FakeChatServer::completion_body(c.content)));
        auto p = client().polish("raw text", "", {});
        auto t = client().translate("raw text", "en");
        ASSERT_TRUE(p && t) << c.content;
        EXPECT_EQ(p->polished, c.polished) << c.content;
        EXPECT_EQ(t->polished, c.translated) << c.content;
    }
}

TEST_F(PolishClientTest, AnEmptyReplyIsReportedAtWarn) {
    server.push(Reply::json(FakeChatServer::completion_body("")));
    log::ScopedCapture capture;
    ASSERT_FALSE(client().polish("raw", "", {}));
    bool warned = false;
    for (const auto& rec : capture.records())
        warned |= rec.level == log::Level::Warn && rec.message == "polish API returned no text";
    EXPECT_TRUE(warned);
}

TEST_F(PolishClientTest, EveryFailureIsAPolishErrorWithItsStepsText) {
    Reply cut = Reply::json(FakeChatServer::completion_body("long enough to cut"));
    cut.cut_after = 10;
    const struct {
        const char* name;
        std::optional<Reply> reply;  // none: the server's own refusal
        std::string key;
        std::string expected;  // the display text, or its beginning when it ends in "..."
    } cases[] = {
        {"wrong key", std::nullopt, "bad",
         R"(Polish error: API error 401 Unauthorized: {"error":{"message":"invalid api key"}})"},
        {"server error", Reply::json("boom", 500), kKey, "Polish error: API error 500 Internal Server Error: boom"},
        {"rate limited", Reply::json("", 429), kKey, "Polish error: API error 429 Too Many Requests: "},
        {"not JSON", Reply::json("<html>bad gateway</html>"), kKey,
         "Polish error: error decoding response body: expected value at line 1 column 1"},
        {"not a reply", Reply::json(R"({"choices":[{}]})"), kKey,
         "Polish error: error decoding response body: missing field `message` at line 1 column 14"},
        {"cut short", cut, kKey, "Polish error: error reading response body: ..."},
    };
    for (const auto& c : cases) {
        for (const bool translate : {false, true}) {
            if (c.reply) server.push(*c.reply);
            auto r = translate ? client(c.key).translate("t", "en") : client(c.key).polish("t", "", {});
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().kind(), AppError::Kind::Polish);
            if (c.expected.ends_with("...")) {
                EXPECT_TRUE(r.error().display().starts_with(c.expected.substr(0, c.expected.size() - 3)))
                    << c.name << ": " << r.error().display();
            } else {
                EXPECT_EQ(r.error().display(), c.expected) << c.name;
            }
        }
    }
}

TEST_F(PolishClientTest, AServiceThatCannotBeReachedFailsWithTheSendError) {
    const std::string base = server.base_url();
    server.stop();
    auto r = PolishClient(base, "m", kKey, quick()).polish("t", "", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::Polish);
    EXPECT_TRUE(r.error().display().starts_with("Polish error: error sending request: ")) << r.error().display();
}

TEST_F(PolishClientTest, ABaseAddressEndingInASlashGivesADoubleSlash) {
    auto r = PolishClient(server.base_url() + "/", "m", kKey, quick()).polish("t", "", {});
    EXPECT_EQ(only_request().target, "//chat/completions");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with("Polish error: API error 404 Not Found: "));
}

TEST(PolishResultJson, KeysAreSnakeCaseInOrder) {
    EXPECT_EQ(json::to_text(PolishResult{"a", "b", 12}), R"({"raw":"a","polished":"b","duration_ms":12})");
}

}  // namespace
}  // namespace talvo
