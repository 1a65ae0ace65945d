// The reply assistant against the fake chat-completions service: the whole
// request body, how the model's answer is read, and each failure's text;
// the message selection and the prompts on a fixed clock.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "config/app_config.hpp"
#include "config/credential_store.hpp"
#include "config/json_codec.hpp"
#include "feishu/ai_reply.hpp"
#include "platform/credentials/memory_credentials.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_chat_server.hpp"

namespace talvo::feishu {
namespace {

using test::FakeChatServer;

// Milliseconds since the epoch, like the message timestamps. Every age in these tests is measured
// back from this value, so no result depends on the day the tests run.
constexpr std::int64_t kNow = 1'700'000'000'000;
// 48 hours come to 172,800,000 ms, written with LL so that the product is computed in 64 bits.
constexpr std::int64_t kWindow = 48LL * 60 * 60 * 1000;
constexpr const char* kKey = "sk-test";

// Senders are told apart by `sender` (the id), while `name` is only what a transcript shows. The
// chat is "oc_1" unless a test says otherwise, which is the id the contact profiles below have to
// match.
LarkMessage msg(std::string id, std::string sender, std::string name, std::string content, std::int64_t ts,
                std::string chat = "oc_1") {
    LarkMessage m;
    m.message_id = std::move(id);
    m.chat_id = std::move(chat);
    m.sender_id = std::move(sender);
    m.sender_name = std::move(name);
    m.content = std::move(content);
    m.timestamp = ts;
    return m;
}

// Newest first, as the tool reads them.
std::vector<LarkMessage> conversation() {
    // m3 holds a line break on purpose: it has to survive in the transcript. All three are at most
    // 3 seconds old, so the 48-hour window drops none of them.
    return {msg("m3", "ou_b", "Bob", "明天的会几点？\n在哪里？", kNow - 1000),
            msg("m2", "ou_me", "我自己", "好的", kNow - 2000), msg("m1", "ou_b", "Bob", "早", kNow - 3000)};
}

// Read in binary so that line ends reach the comparison unchanged. A file that cannot be opened
// gives an empty string, which shows up as a body mismatch.
std::string fixture(const char* name) {
    std::ifstream in(std::string(TALVO_FEISHU_FIXTURES) + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Each test has its own server, settings and credential store. draft() reads `settings_` at the
// time of the call, so a test can change a setting between two drafts and see the effect on the
// next one.
class ReplyTest : public ::testing::Test {
protected:
    ReplyTest() {
        settings_.ai.use_builtin = false;
        settings_.ai.base_url = server_.base_url();
        settings_.ai.api_key = kKey;
        settings_.ai.model = "m-1";
    }

    // Replaces the clock by kNow, so that the age limit picks the same messages on every run and
    // the recorded request bodies stay valid.
    ReplyOptions options() const {
        ReplyOptions o;
        o.now = [] { return kNow; };
        return o;
    }
    Result<ReplyDraft> draft(const std::vector<LarkMessage>& messages, const std::string& me = "ou_me") {
        return draft_reply(messages, me, settings_, store_, options());
    }
    // Queues exactly one reply and uses it up with one draft. A failed draft returns "<failed>"
    // rather than an empty string, because an empty draft is a valid result that many rows below
    // expect.
    std::string answered_with(std::optional<std::string> content) {
        server_.push(FakeChatServer::Reply::json(FakeChatServer::completion_body(content)));
        auto d = draft(conversation());
        EXPECT_TRUE(d.ok()) << d.error().display();
        return d.ok() ? d->draft : "<failed>";
    }

    FakeChatServer server_{kKey};
    AppConfig settings_ = default_app_config();
    CredentialStore store_{std::make_shared<platform::credentials::MemoryFacility>()};
};

TEST_F(ReplyTest, TheRequestBodyIsTheFixtureByteForByteWithoutAndWithAContactProfile) {
    // The only profile belongs to another chat than the conversation's "oc_1", so the first
    // request has to look as if there were no profile at all.
    settings_.feishu.contacts = {ContactProfile{"oc_other", "", "friend", "formal"}};
    EXPECT_EQ(answered_with(R"({"needs_reply":true,"draft":"三点，会议室"})"), "三点，会议室");

    // Two profiles name the same chat, so the second fixture also fixes which of them is used.
    settings_.feishu.contacts = {ContactProfile{"oc_1", "", "boss", "casual"},
                                 ContactProfile{"oc_1", "", "friend", "formal"}};
    // `ai.model` stays "m-1"; only the second request is made with a separate chat model set.
    settings_.ai.chat_model = "chat-x";
    EXPECT_EQ(answered_with(R"({"needs_reply":true,"draft":"好"})"), "好");

    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The raw text is compared, not the parsed JSON, so a change in key order, spacing or escaping
    // fails here as well.
    EXPECT_EQ(requests[0].body, fixture("reply_request_plain.json"));
    EXPECT_EQ(requests[1].body, fixture("reply_request_with_contact.json"));
    EXPECT_EQ(requests[0].target, "/chat/completions");
    EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer sk-test");
}

// An answer that does not have the expected shape is not an error: the draft succeeds with empty
// text. White space may follow the JSON, but a code fence or prose around it spoils the answer.
// `needs_reply` false does not discard the text that came with it.
TEST_F(ReplyTest, OnlyAnAnswerThatIsExactlyTheDecisionGivesADraft) {
    struct Row {
        const char* name;
        std::optional<std::string> content;
        const char* draft;
    } rows[] = {
        {"an object", R"({"needs_reply": true, "draft": "三点见"})", "三点见"},
        {"no reply needed, draft kept", R"({"needs_reply": false, "draft": "收到"})", "收到"},
        {"reply needed, empty draft", R"({"needs_reply": true, "draft": ""})", ""},
        {"other keys ignored", R"({"reason": "x", "needs_reply": true, "draft": "好"})", "好"},
        {"white space after", "{\"needs_reply\": true, \"draft\": \"好\"} \t\r\n", "好"},
        {"the array form", R"([true, "数组"])", "数组"},
        {"fenced", "```json\n{\"needs_reply\": true, \"draft\": \"好\"}\n```", ""},
        {"prose before", R"(回复如下：{"needs_reply": true, "draft": "好"})", ""},
        {"prose after", R"({"needs_reply": true, "draft": "好"} 以上)", ""},
        {"a key missing", R"({"draft": "好"})", ""},
        {"a key repeated", R"({"needs_reply": true, "draft": "a", "draft": "b"})", ""},
        {"a wrong type", R"({"needs_reply": "yes", "draft": "好"})", ""},
        {"an array too long", R"([true, "a", 1])", ""},
        {"null content", std::nullopt, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(answered_with(row.content), row.draft);
    }
    // The ids come from the conversation and not from the model's answer, so m3 is still named
    // when there is nothing to read.
    server_.push(FakeChatServer::Reply::json(R"({"choices":[]})"));
    auto none = draft(conversation());
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none->draft, "") << "a reply without choices";
    EXPECT_EQ(none->message_id, "m3");
}

TEST_F(ReplyTest, EachFailureHasItsOwnText) {
    server_.push(FakeChatServer::Reply::json("model overloaded", 500));
    EXPECT_EQ(draft(conversation()).error().display(), "Feishu error: AI API error 500 Internal Server Error: model overloaded");
    // The body is read in the charset the reply names.
    auto gbk = FakeChatServer::Reply::json("\xB7\xFE\xCE\xF1\xB7\xB1\xC3\xA6", 503);
    gbk.content_type = "text/plain; charset=GBK";
    server_.push(gbk);
    EXPECT_EQ(draft(conversation()).error().display(), "Feishu error: AI API error 503 Service Unavailable: 服务繁忙");
    // Status 200 with an unreadable body is a decode error, unlike the 500 and 503 above. Only the
    // start is compared, as the parser's own words follow it.
    server_.push(FakeChatServer::Reply::json("not json"));
    const auto undecodable = draft(conversation()).error().display();
    EXPECT_TRUE(undecodable.starts_with("Feishu error: decode AI response: ")) << undecodable;
    // A number as content fails the decoding, whereas the null content in the table above just
    // gave an empty draft.
    server_.push(FakeChatServer::Reply::json(R"({"choices":[{"message":{"content":5}}]})"));
    EXPECT_TRUE(draft(conversation()).error().display().starts_with("Feishu error: decode AI response: "));

    // No reply is queued here: the server was built with kKey and itself answers 401 to another
    // key.
    settings_.ai.api_key = "sk-wrong";
    EXPECT_EQ(draft(conversation()).error().display(),
              R"(Feishu error: AI API error 401 Unauthorized: {"error":{"message":"invalid api key"}})");

    // Credentials: their own texts, not wrapped.
    settings_.ai.api_key = " ";
    // A key of one space counts as not filled in, and the draft ends before any request is sent.
    auto config_error = draft(conversation());
    EXPECT_EQ(config_error.error().display(), "Config error: 自定义配置下请填写 API 地址和 API Key");
    settings_.ai.use_builtin = true;
    auto signed_out = draft(conversation());
    // The store is empty, so the built-in service has no credentials to offer. The text is
    // compared with what get_ai_credentials returns, so rewording it there does not break this
    // test.
    EXPECT_EQ(signed_out.error().kind(), AppError::Kind::Auth);
    EXPECT_EQ(signed_out.error().display(),
              get_ai_credentials(settings_, AiPurpose::Polish, store_).error().display());

    // Nothing listens: the HTTP client's own text, as a Feishu error.
    settings_.ai.use_builtin = false;
    settings_.ai.api_key = kKey;
    server_.stop();
    auto unreachable = draft(conversation());
    EXPECT_EQ(unreachable.error().kind(), AppError::Kind::Feishu);
    EXPECT_GT(unreachable.error().detail().size(), 0u);
    // Five requests arrived: 500, 503, the two undecodable bodies and the 401. The two credential
    // errors and the call after stop() added none.
    EXPECT_EQ(server_.requests().size(), 5u);
}

TEST_F(ReplyTest, AnEmptyListStillAsksAndAnswersEmptyIds) {
    // The reply has to be queued even for an empty list, because the service is still asked.
    server_.push(FakeChatServer::Reply::json(FakeChatServer::completion_body(R"({"needs_reply":false,"draft":""})")));
    auto d = draft({});
    ASSERT_TRUE(d.ok()) << d.error().display();
    // With no message to answer, both ids are empty strings rather than an error.
    EXPECT_EQ(*d, (ReplyDraft{"", "", "", false}));
    EXPECT_EQ(json::to_text(*d), R"({"messageId":"","chatId":"","draft":"","edited":false})");
    auto body = json::parse_value(server_.requests().at(0).body);
    ASSERT_TRUE(body.ok());
    // The three line breaks in a row are what remains around an empty transcript.
    EXPECT_EQ((*body)["messages"][1]["content"], "对话记录（按时间顺序）：\n\n\n请生成回复。");
}

TEST_F(ReplyTest, TheTargetIsTheNewestMessageOfSomeoneElse) {
    // The list is newest first, and the first message whose sender id differs from the user's is
    // the target. In "own newest" a2 is skipped for a1; if all are the user's own, the newest is
    // taken. An empty sender id counts as someone else unless the user's id is empty too, which is
    // why the last row gives d1 and not d2.
    struct Row {
        const char* name;
        std::vector<LarkMessage> messages;
        const char* me;
        const char* target;
    } rows[] = {
        {"newest from another", conversation(), "ou_me", "m3"},
        {"own newest", {msg("a2", "ou_me", "", "x", kNow), msg("a1", "ou_b", "", "y", kNow)}, "ou_me", "a1"},
        {"no sender ids", {msg("b2", "", "", "x", kNow), msg("b1", "", "", "y", kNow)}, "ou_me", "b2"},
        {"only own", {msg("c1", "ou_me", "", "x", kNow)}, "ou_me", "c1"},
        {"empty user id", {msg("d2", "", "", "x", kNow), msg("d1", "ou_b", "", "y", kNow)}, "", "d1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // "{}" lacks both keys, so the draft is empty while the target's ids are still filled in.
        server_.push(FakeChatServer::Reply::json(FakeChatServer::completion_body("{}")));
        auto d = draft(row.messages, row.me);
        ASSERT_TRUE(d.ok()) << d.error().display();
        EXPECT_EQ(d->message_id, row.target);
        EXPECT_EQ(d->chat_id, "oc_1");
        EXPECT_EQ(d->draft, "");
        EXPECT_FALSE(d->edited);
    }
}

// ---- Selection and prompts (no service) ------------------------------------

TEST(ReplyPrompt, TheTranscriptIsTheRecentTailUpToTheUsersOwnLatestMessage) {
    // Input is newest first, the transcript oldest first. Going back from the newest, selection
    // ends with the user's own latest message: from m3, m2, m1 it keeps m3 and m2 and drops m1. An
    // age of exactly 172,800,000 ms stays, one more goes. If nothing is recent, the first message
    // is used alone, under the sender's name instead of 我.
    struct Row {
        const char* name;
        std::vector<LarkMessage> messages;
        const char* me;
        const char* transcript;
    } rows[] = {
        {"own latest and after it", conversation(), "ou_me", "我：好的\nBob：明天的会几点？\n在哪里？"},
        {"own message newest", {msg("x2", "ou_me", "Me", "收到", kNow), msg("x1", "ou_b", "Bob", "在吗", kNow)}, "ou_me",
         "我：收到"},
        {"exactly 48 h old stays", {msg("y2", "ou_b", "Bob", "新", kNow), msg("y1", "ou_b", "Bob", "旧", kNow - kWindow)},
         "ou_me", "Bob：旧\nBob：新"},
        {"a millisecond older goes",
         {msg("y2", "ou_b", "Bob", "新", kNow), msg("y1", "ou_b", "Bob", "旧", kNow - kWindow - 1)}, "ou_me", "Bob：新"},
        {"all too old: the first alone, by its sender's name",
         {msg("z2", "ou_me", "Me", "很久以前", kNow - kWindow - 5), msg("z1", "ou_b", "Bob", "更早", kNow - kWindow - 9)},
         "ou_me", "Me：很久以前"},
        {"empty user id: every recent one, empty ids speak as 我",
         {msg("w2", "", "Anon", "a", kNow), msg("w1", "ou_b", "Bob", "b", kNow)}, "", "Bob：b\n我：a"},
        {"nothing", {}, "ou_me", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(reply_transcript(row.messages, row.me, kNow), row.transcript);
    }
    // With the clock at 0 the limit lies at -172,800,000, which is exactly this message's
    // timestamp.
    const auto before_epoch = select_recent_messages({msg("e", "ou_b", "Bob", "x", -kWindow)}, "ou_me", 0);
    EXPECT_EQ(before_epoch.size(), 1u) << "a clock before the epoch reads as 0";
}

TEST(ReplyPrompt, TheContactSentenceComparesExactly) {
    // Neither case nor spaces are evened out. An unknown relationship falls back to 联系人, and a
    // tone other than exactly "formal" gives the casual wording, as "Formal" and "formal " show.
    struct Row {
        const char* relationship;
        const char* tone;
        const char* sentence;
    } rows[] = {
        {"colleague", "formal", "对方是你的同事，请使用正式语气回复。"},
        {"friend", "casual", "对方是你的朋友，请使用轻松语气回复。"},
        {"boss", "formal", "对方是你的上级，请使用正式语气回复。"},
        {"Colleague", "Formal", "对方是你的联系人，请使用轻松语气回复。"},
        {" boss", "formal ", "对方是你的联系人，请使用轻松语气回复。"},
    };
    for (const auto& row : rows) {
        ContactProfile p{"oc_1", "", row.relationship, row.tone};
        EXPECT_EQ(contact_sentence(&p), row.sentence) << row.relationship << "/" << row.tone;
    }
    // No profile gives an empty sentence, and the prompt keeps the place where it would have
    // stood.
    EXPECT_EQ(contact_sentence(nullptr), "");
    const std::string prompt = reply_system_prompt("");
    EXPECT_NE(prompt.find("回复内容。\n\n\n\n规则："), std::string::npos) << "three empty lines without a profile";
    EXPECT_FALSE(prompt.ends_with("\n"));
}

TEST(ReplyPrompt, TheChatModelWinsWhenSetEvenAsALoneSpace) {
    AiProviderConfig ai;
    ai.base_url = "b";
    ai.model = "from-credentials";
    ai.api_key = "k";
    EXPECT_EQ(chat_client_settings(ai).model, "from-credentials");
    // Only an empty chat model falls back to `model`; a space is not trimmed away and is sent as
    // it is.
    ai.chat_model = " ";
    EXPECT_EQ(chat_client_settings(ai).model, " ");
    EXPECT_EQ(chat_client_settings(ai).base_url, "b");
    EXPECT_EQ(chat_client_settings(ai).api_key, "k");
}

// ---- The command's body on the runtime -------------------------------------

TEST_F(ReplyTest, TheCommandCopiesTheSettingsAndDraftsOnTheBlockingPool) {
    runtime::Runtime rt({.worker_threads = 2, .max_blocking_threads = 4});
    // The mutex holds its own copy of `settings_`, so the command reaches the same fake server
    // without sharing the fixture's object.
    auto config = std::make_shared<runtime::AsyncMutex<AppConfig>>(settings_);
    auto store = std::make_shared<CredentialStore>(std::make_shared<platform::credentials::MemoryFacility>());
    server_.push(FakeChatServer::Reply::json(FakeChatServer::completion_body(R"({"needs_reply":true,"draft":"好"})")));
    auto d = rt.block_on(generate_reply(conversation(), "ou_me", config, store, options()));
    ASSERT_TRUE(d.ok()) << d.error().display();
    EXPECT_EQ(*d, (ReplyDraft{"m3", "oc_1", "好", false}));
    // try_lock succeeds only if no guard is left over from the command.
    EXPECT_TRUE(config->try_lock().has_value()) << "the settings lock was given back";
    rt.shutdown(std::chrono::seconds(5));
}

}  // namespace
}  // namespace talvo::feishu
