// The clean-up and the translation of a stopped dictation against a
// chat-completions service on loopback, through the dispatcher.

// g++ 12 pairs Asio's coroutine-frame allocation (aligned_alloc) with the
// frame's own operator delete when both are inlined, and warns wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "session/language_model.hpp"

#include <gtest/gtest.h>

#include "clipboard_history/history.hpp"
#include "config/json_writer.hpp"
#include "data_collector/writer/record_store.hpp"
#include "polish/prompts.hpp"
#include "session_harness.hpp"
#include "support/fake_chat_server.hpp"

namespace talvo::session::testing {
namespace {

using test::FakeChatServer;
using Reply = FakeChatServer::Reply;

constexpr const char* kKey = "sk-own";

std::string json_text(std::string_view s) {
    std::string out;
    json::append_quoted(out, s);
    return out;
}

std::string polished_text(const std::string& ready_payload) {
    auto v = json::parse_value(ready_payload);
    return v ? v->value("polishedText", std::string("<none>")) : "<bad>";
}

std::string key_of(const std::string& payload, const std::string& key) {
    auto v = json::parse_value(payload);
    return v ? v->value(key, std::string("<none>")) : "<bad>";
}

TEST(FinishRequestLimit, GrowsWithTheTextsLengthAsTheRecognizersWaitGrowsWithTheAudio) {
    struct Row {
        std::size_t chars;
        std::chrono::seconds limit;
    };
    const Row rows[] = {
        {0, 60s}, {1, 60s}, {99, 60s}, {100, 65s}, {3000, 210s},  // ten minutes of speech: some 3000 characters
    };
    for (const Row& row : rows) {
        std::string text;
        for (std::size_t i = 0; i < row.chars; ++i) text += "字";
        EXPECT_EQ(finish_request_limit(text), row.limit) << row.chars;
    }
}

TEST(CleanTranscript, TidiesLineEndsAndDropsFinalLineFeedsOnly) {
    struct Row {
        const char* in;
        const char* out;
    };
    const std::vector<Row> rows = {
        {"plain", "plain"},
        {"a  \nb", "a\nb"},
        {"a\r\nb", "a\nb"},
        {"a   \nb", "a \nb"},  // the two blanks before the line feed go, the third stays
        {"end\n\n\n", "end"},
        {"end  \n", "end"},
        {"end \n", "end "},      // a trailing blank stays
        {"end\t", "end\t"},
        {"end\r", "end\r"},      // a lone carriage return stays
        {"\n\n", ""},
        {"", ""},
        {"一行  \r\n二行\r\n\n", "一行  \n二行"},  // "  \n" is looked for before "\r\n" is changed
    };
    for (const auto& r : rows) EXPECT_EQ(clean_transcript(r.in), r.out) << json_text(r.in);
}

// On the product's own clock: its limits are not what these cases test, and
// a busy machine can hold a start up longer than a scaled-down one (the
// microphone's 10 s to open would be 200 ms).
class CleanUp : public ::testing::Test {
protected:
    explicit CleanUp(double scale = 1.0) : harness(options(scale)) {}

    static Options options(double scale) {
        Options o;
        o.scale = scale;
        o.finisher = language_model_finisher();
        return o;
    }

    AppConfig settings() const {
        return SessionHarness::own_service_settings(server.base_url(), kKey, "model-x");
    }

    // One dictation of "dictated text" from start to the stop's answer.
    lib::testing::Answer dictate(bool translation = false) {
        auto started = harness.start(translation);
        EXPECT_TRUE(started.ok) << started.text;
        EXPECT_TRUE(harness.started());
        return harness.call("stop_session");
    }

    // The one message told after the text.
    void expect_told(const std::string& code, const std::string& message) {
        const auto errors = harness.events("session:error");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(key_of(errors[0], "code"), code);
        EXPECT_EQ(key_of(errors[0], "message"), message);
    }

    std::string ready_payload() {
        auto states = harness.events("session:state_changed");
        return states.empty() ? "" : states.back();
    }

    FakeChatServer server{kKey};
    SessionHarness harness;
};

TEST_F(CleanUp, SendsTheExactBodyWithHotwordsAndTheThreeBlocksInOrder) {
    AppConfig c = settings();
    c.dictionary.words = {
        {"w1", "bare", "manual", std::nullopt, 4},
        {"w2", "Word", "manual", "desc", 7},
    };
    c.profile.occupation = "工程师";
    StateParts parts;
    parts.new_clipboard_history = new_clipboard_history;
    auto st = harness.manage(std::move(c), parts);
    ClipboardHistory::remember(*st->clipboard_history->entries.blocking_lock(), "Kubernetes");
    server.push(Reply::json(FakeChatServer::completion_body("Cleaned  \nup\r\n\n")));

    auto stopped = dictate();
    ASSERT_TRUE(stopped.ok) << stopped.text;
    EXPECT_EQ(stopped.text, json_text("Cleaned\nup"));
    EXPECT_EQ(polished_text(ready_payload()), "Cleaned\nup");

    ASSERT_EQ(server.requests().size(), 1u);
    std::string system = build_polish_prompt("", {"⚡Word（desc）", "bare"});
    for (std::size_t at = system.find("{{text}}"); at != std::string::npos; at = system.find("{{text}}", at)) {
        system.replace(at, 8, "dictated text");
    }
    AppConfig profile_only;
    profile_only.profile.occupation = "工程师";
    system += "\n\n## 当前上下文\n- 应用：editor\n\n" + *build_profile_prompt(profile_only.profile) + "\n\n" +
              *clipboard_context_section({"Kubernetes"});
    EXPECT_EQ(server.requests()[0].body,
              R"({"model":"model-x","messages":[{"role":"system","content":)" + json_text(system) +
                  R"(},{"role":"user","content":)" + json_text(build_polish_user_message("dictated text")) + R"(}],)"
                  R"("temperature":0.0,"thinking":{"type":"disabled"}})");
}

// What a reasoning model thinks and the tags it echoes are never pasted.
TEST_F(CleanUp, AThinkBlockAndEchoedTagsAroundTheAnswerAreNotPasted) {
    harness.manage(settings());
    server.push(Reply::json(FakeChatServer::completion_body("<think>x</think>\n<transcription>\n你好\n</transcription>")));
    auto stopped = dictate();
    ASSERT_TRUE(stopped.ok) << stopped.text;
    EXPECT_EQ(stopped.text, json_text("你好"));
    EXPECT_EQ(polished_text(ready_payload()), "你好");
}

TEST_F(CleanUp, TranslatesWithItsOwnBodyAtTemperature03AndWithoutThinking) {
    AppConfig c = settings();
    c.polish.enabled = false;
    c.translation.target_language = "ja-JP";
    harness.manage(std::move(c));
    server.push(Reply::json(FakeChatServer::completion_body("翻訳\n")));

    auto stopped = dictate(/*translation=*/true);
    ASSERT_TRUE(stopped.ok) << stopped.text;
    EXPECT_EQ(stopped.text, json_text("翻訳"));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].body,
              R"({"model":"model-x","messages":[{"role":"system","content":)" +
                  json_text(build_translation_prompt("ja-JP")) +
                  R"(},{"role":"user","content":"<text>\ndictated text\n</text>"}],"temperature":0.3})");
}

// The user's words go out as they were, and the user is told once, after
// them, which step did not happen and why.
TEST_F(CleanUp, AFailedRequestPastesItsInputAndTellsTheUserWhy) {
    struct Row {
        const char* name;
        bool translation;
        std::string warning;
        std::string code;
        std::string told;
    };
    const std::string body = test::error_body("upstream down");
    const std::string error = "Polish error: API error 500 Internal Server Error: " + body;
    const Row rows[] = {
        {"the clean-up", false, "polish: failed (" + error + "), using raw transcript", "polish_failed",
         "AI 润色未完成，已粘贴识别原文（" + error + "）"},
        {"the translation", true, "translation: failed (" + error + "), using pre-translation text",
         "translation_failed", "翻译未完成，已粘贴未翻译的文字（" + error + "）"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SessionHarness s(options(1.0));
        AppConfig c = settings();
        c.polish.enabled = !row.translation;
        s.manage(std::move(c));
        server.push(Reply::json(body, 500));
        log::ScopedCapture capture;

        auto started = s.start(row.translation);
        ASSERT_TRUE(started.ok) << started.text;
        ASSERT_TRUE(s.started());
        auto stopped = s.call("stop_session");
        ASSERT_TRUE(stopped.ok) << stopped.text;
        EXPECT_EQ(stopped.text, json_text("dictated text"));
        EXPECT_EQ(polished_text(s.events("session:state_changed").back()), "dictated text");
        EXPECT_TRUE(contains(logged(capture, log::Level::Warn), row.warning));
        const auto errors = s.events("session:error");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(key_of(errors[0], "code"), row.code);
        EXPECT_EQ(key_of(errors[0], "message"), row.told);
        // Told after the text, so the pill shows it once the text is in.
        EXPECT_EQ(s.h.shell->emits().back().event, "session:error");
    }
}

// A model stopped at its limit while reasoning answered nothing to paste:
// the clean-up did not happen, the user is told so, and the session record
// holds no cleaned-up text rather than the transcript passed off as one.
TEST_F(CleanUp, AnAnswerCutInsideItsReasoningIsAFailedCleanUpToldAndRecorded) {
    harness.manage(settings());
    server.push(Reply::json(FakeChatServer::completion_body("<think>先想一想，这段话")));
    auto stopped = dictate();
    ASSERT_TRUE(stopped.ok) << stopped.text;
    EXPECT_EQ(stopped.text, json_text("dictated text"));
    expect_told("polish_failed",
                "AI 润色未完成，已粘贴识别原文（Polish error: 答复在推理中途结束（<think> 未闭合））");
    const auto records = data_collector::read_sessions(harness.data_dir());
    ASSERT_TRUE(records.ok());
    ASSERT_EQ(records.records.size(), 1u);
    EXPECT_TRUE(records.records[0].polish_enabled);
    EXPECT_EQ(records.records[0].raw_text, "dictated text");
    EXPECT_EQ(records.records[0].polished_text, "");
    EXPECT_EQ(records.records[0].final_text, "dictated text");
}

// What went in after a failed clean-up is the transcript's translation, and
// the message says so.
TEST_F(CleanUp, AFailedCleanUpFollowedByATranslationSaysTheTranslationWentIn) {
    AppConfig c = settings();
    c.translation.enabled = true;
    harness.manage(std::move(c));
    server.push(Reply::json(test::error_body("upstream down"), 500));
    server.push(Reply::json(FakeChatServer::completion_body("Dictated text")));
    auto stopped = dictate();
    ASSERT_TRUE(stopped.ok) << stopped.text;
    EXPECT_EQ(stopped.text, json_text("Dictated text"));
    expect_told("polish_failed", "AI 润色未完成，已粘贴识别原文的译文（Polish error: API error 500 Internal Server Error: " +
                                     test::error_body("upstream down") + "）");
}

TEST_F(CleanUp, WithoutCredentialsNothingIsSentAndTheTranscriptIsTheResult) {
    AppConfig c = settings();
    c.ai.api_key = "";
    c.translation.enabled = true;
    harness.manage(std::move(c));
    log::ScopedCapture capture;

    auto stopped = dictate();
    ASSERT_TRUE(stopped.ok) << stopped.text;
    EXPECT_EQ(stopped.text, json_text("dictated text"));
    EXPECT_TRUE(server.requests().empty());
    const auto warnings = logged(capture, log::Level::Warn);
    EXPECT_TRUE(contains(warnings, "polish: skipping (Config error: 自定义配置下请填写 API 地址和 API Key)"));
    EXPECT_TRUE(contains(warnings, "translation: skipping (Config error: 自定义配置下请填写 API 地址和 API Key)"));
    // Both steps were asked for: one message names both and why.
    const auto errors = harness.events("session:error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(key_of(errors[0], "code"), "polish_failed");
    EXPECT_EQ(key_of(errors[0], "message"),
              "AI 润色未完成，已粘贴识别原文（Config error: 自定义配置下请填写 API 地址和 API Key）\n"
              "翻译未完成，已粘贴未翻译的文字（Config error: 自定义配置下请填写 API 地址和 API Key）");
}

TEST_F(CleanUp, WithTheStepsOffOrNothingToFinishNothingIsTold) {
    AppConfig c = settings();
    c.polish.enabled = false;
    c.translation.enabled = false;
    harness.manage(std::move(c));
    auto stopped = dictate();
    ASSERT_TRUE(stopped.ok) << stopped.text;
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(harness.events("session:error").empty());
}

// The finishing limit's own case, on a scaled clock.
class CleanUpAtTheLimit : public CleanUp {
protected:
    CleanUpAtTheLimit() : CleanUp(0.02) {}
};

TEST_F(CleanUpAtTheLimit, AServiceThatNeverAnswersGivesTheFallbackAtTheLimit) {
    AppConfig c = settings();
    c.translation.enabled = true;
    harness.manage(std::move(c));
    Reply silent;
    silent.stall = true;
    silent.head_first = false;
    server.push(silent);  // the clean-up
    server.push(silent);  // the translation
    log::ScopedCapture capture;

    // 60 s on the harness's scale are 1.2 s for each of the two steps.
    const auto begun = Clock::now();
    auto stopped = dictate();
    const auto took = Clock::now() - begun;
    ASSERT_TRUE(stopped.ok) << stopped.text;
    EXPECT_EQ(stopped.text, json_text("dictated text"));
    EXPECT_GE(took, 2 * std::chrono::duration_cast<Clock::duration>(kFinishRequestLimit * harness.scale) - 100ms);
    EXPECT_LT(took, 15s);
    EXPECT_EQ(server.requests().size(), 2u);
    const auto warnings = logged(capture, log::Level::Warn);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_TRUE(warnings[0].starts_with("polish: failed (Polish error: ")) << warnings[0];
    EXPECT_TRUE(warnings[1].starts_with("translation: failed (Polish error: ")) << warnings[1];
    EXPECT_TRUE(warnings[1].ends_with("), using pre-translation text")) << warnings[1];
    const auto errors = harness.events("session:error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(key_of(errors[0], "message"),
              "AI 润色未完成，已粘贴识别原文（服务在 60 秒内没有答复）\n翻译未完成，已粘贴未翻译的文字（服务在 60 秒内没有答复）");
}

}  // namespace
}  // namespace talvo::session::testing
