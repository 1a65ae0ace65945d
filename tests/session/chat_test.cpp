// Typed chat through the dispatcher: entering chat mode, the turn against a
// chat-completions service on loopback (plain and with tools), its failures,
// the abort and a cancel during the turn.

// g++ 12 pairs Asio's coroutine-frame allocation (aligned_alloc) with the
// frame's own operator delete when both are inlined, and warns wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "base/scalars.hpp"
#include "config/json_writer.hpp"
#include "fake_tools.hpp"
#include "lib/session_host.hpp"
#include "memory/store.hpp"
#include "polish/chat_stream.hpp"
#include "session/language_model.hpp"
#include "session_harness.hpp"
#include "support/fake_chat_server.hpp"

namespace talvo::session::testing {
namespace {

using test::FakeChatServer;
using Reply = FakeChatServer::Reply;
using Piece = FakeChatServer::Piece;
using talvo::testing::Probe;
using talvo::testing::registry_of;
using talvo::testing::tool;

constexpr const char* kKey = "sk-chat";

std::string json_text(std::string_view s) {
    std::string out;
    json::append_quoted(out, s);
    return out;
}

Reply streamed(std::vector<std::string> texts, std::chrono::milliseconds pause = 2ms) {
    std::vector<Piece> pieces;
    for (auto& t : texts) pieces.push_back({pause, FakeChatServer::event(FakeChatServer::text_chunk(t))});
    pieces.push_back({0ms, "data: [DONE]\n\n"});
    return Reply::events(std::move(pieces));
}

Reply tool_call_round(const std::string& id, const std::string& name) {
    return Reply::events({{2ms, FakeChatServer::event(FakeChatServer::tool_fragment(0, id, name, "{}"))},
                          {0ms, "data: [DONE]\n\n"}});
}

// One round of calls, each (id, tool, arguments text).
Reply tool_calls(const std::vector<std::array<std::string, 3>>& calls) {
    std::vector<Piece> pieces;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        pieces.push_back(
            {2ms, FakeChatServer::event(FakeChatServer::tool_fragment(i, calls[i][0], calls[i][1], calls[i][2]))});
    }
    pieces.push_back({0ms, "data: [DONE]\n\n"});
    return Reply::events(std::move(pieces));
}

// The messages of a recorded request as "role: content" lines.
std::vector<std::string> messages_of(const test::HttpRequest& request) {
    std::vector<std::string> out;
    auto body = json::parse_value(request.body);
    if (!body) return {"<bad body>"};
    for (const auto& m : (*body)["messages"]) {
        const std::string content = m.contains("content") && m["content"].is_string() ? m["content"].get<std::string>() : "";
        out.push_back(m["role"].get<std::string>() + ": " + content);
    }
    return out;
}

struct Ready {
    std::string reply;
    std::size_t history = 0;
};

class Chat : public ::testing::Test {
protected:
    explicit Chat(double scale = 0.02) : harness(options(scale)) {}

    static Options options(double scale) {
        Options o;
        o.scale = scale;
        o.finisher = language_model_finisher();
        return o;
    }

    AppConfig settings(const std::string& key = kKey) const {
        return SessionHarness::own_service_settings(server.base_url(), key, "chat-model");
    }

    // The tools the chat may call: one that needs the user's approval.
    void manage_with_tools() {
        StateParts parts;
        auto probe = this->probe;
        parts.register_builtin_tools = [probe](const Guarded<MemoryStore>&, const std::filesystem::path&,
                                               const Guarded<AppConfig>&) {
            return registry_of({tool("run_command").confirmed(), tool("list_directory")}, probe);
        };
        harness.manage(settings(), parts);
    }

    lib::testing::Answer send(const std::string& text) {
        return harness.call("send_chat_message", R"({"text":)" + json_text(text) + "}");
    }

    // The last "ready" announcement of a chat.
    Ready last_ready() const {
        Ready r;
        for (const auto& payload : harness.events("session:state_changed")) {
            auto v = json::parse_value(payload);
            if (!v || v->value("state", std::string()) != "ready") continue;
            r.reply = v->value("polishedText", std::string("<none>"));
            r.history = v->contains("chatHistory") ? (*v)["chatHistory"].size() : 0;
        }
        return r;
    }

    // The chat window's answer to the newest card of call `call`: it names
    // the request id that card carried.
    std::string card_answer(const std::string& call, bool approved) const {
        std::string id;
        for (const auto& e : harness.events("tool:confirm_request")) {
            auto v = json::parse_value(e);
            if (v && v->value("call_id", std::string()) == call) id = v->value("request_id", std::string());
        }
        return R"({"requestId":")" + id + R"(","approved":)" + (approved ? "true" : "false") + "}";
    }

    std::size_t history_size() const { return harness.state->chat_history->blocking_lock()->size(); }

    FakeChatServer server{kKey};
    std::shared_ptr<Probe> probe = std::make_shared<Probe>();
    SessionHarness harness;
};

TEST_F(Chat, TriggerChatModeEmptiesTheConversationAndAnnouncesReadyThenIdle) {
    harness.manage(settings());
    harness.state->chat_history->blocking_lock()->push_back({"user", "old"});

    auto a = harness.call("trigger_chat_mode");
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, "null");
    EXPECT_EQ(harness.events("session:state_changed"),
              (std::vector<std::string>{R"({"state":"ready","isChat":true,"chatHistory":[]})",
                                        R"({"state":"idle","isChat":true})"}));
    EXPECT_EQ(history_size(), 0u);
    EXPECT_TRUE(harness.state->chat_mode->load());
    EXPECT_EQ(*harness.state->session_state->blocking_lock(), SessionState::Idle);
}

// The chat window's page loads when a chat first needs it (the shell holds
// what comes while it loads): a chat asks for it before it announces
// anything; a dictation leaves it unloaded.
TEST_F(Chat, AChatAsksForTheChatPageBeforeItsFirstAnnouncementAndADictationDoesNot) {
    harness.h.shell->add_window("chat");
    harness.manage(settings());
    const auto asked_before_announcing = [&] {
        const auto calls = harness.h.shell->calls();
        const auto load = std::find(calls.begin(), calls.end(), "window chat load_page");
        const auto announced = std::find_if(calls.begin(), calls.end(), [](const std::string& c) {
            return c.starts_with("emit session:state_changed");
        });
        return load != calls.end() && announced != calls.end() && load < announced;
    };

    harness.h.shell->clear_calls();
    ASSERT_TRUE(harness.start().ok);
    ASSERT_TRUE(harness.started());
    ASSERT_TRUE(harness.call("cancel_session").ok);
    EXPECT_FALSE(asked_before_announcing());

    harness.h.shell->clear_calls();
    ASSERT_TRUE(harness.call("trigger_chat_mode").ok);
    EXPECT_TRUE(asked_before_announcing());

    server.push(streamed({"答复"}));
    harness.h.shell->clear_calls();
    ASSERT_TRUE(harness.start(false, /*chat=*/true).ok);
    ASSERT_TRUE(harness.started());
    EXPECT_TRUE(asked_before_announcing());
    ASSERT_TRUE(harness.call("stop_session").ok);
}

TEST_F(Chat, AMessageOfWhiteSpaceIsRefusedWithoutAnEvent) {
    harness.manage(settings());
    auto a = send(" \n \u3000");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, "Empty message");
    EXPECT_TRUE(harness.events("session:state_changed").empty());
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Chat, MessagesAndChatModeAreRefusedWhileRecording) {
    harness.manage(settings());
    ASSERT_TRUE(harness.start().ok);
    EXPECT_EQ(send("hi").text, "Cannot send message from state: Recording");
    EXPECT_EQ(harness.call("trigger_chat_mode").text, "Cannot enter chat mode from state: Recording");
    EXPECT_TRUE(server.requests().empty());
    ASSERT_TRUE(harness.call("cancel_session").ok);
}

TEST_F(Chat, WithoutCredentialsTheMessageComesBackAndTheHistoryStaysAsItWas) {
    AppConfig c = settings();
    c.ai.use_builtin = true;  // and nobody signed in
    harness.manage(std::move(c));
    auto a = send("  你好  ");
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(harness.states(), (std::vector<std::string>{"processing", "ready", "idle"}));
    EXPECT_EQ(harness.events("session:state_changed")[0], R"({"state":"processing","isChat":true})");
    EXPECT_EQ(harness.events("session:state_changed")[1],
              R"({"state":"ready","polishedText":"你好","isChat":true,"chatHistory":[],)"
              R"("chatError":"Auth error: 请先登录 kavrund 账号以使用 AI 功能"})");
    EXPECT_EQ(history_size(), 0u);
    EXPECT_TRUE(server.requests().empty());
}

// The window shows why a message was never asked in the lookup's own words,
// whichever service was chosen and however its lookup failed; a typed and a
// spoken message alike.
TEST_F(Chat, AMessageNeverAskedCarriesTheLookupsOwnReasonToTheWindow) {
    using Op = platform::credentials::MemoryFacility::Op;
    struct Case {
        const char* what;
        bool builtin;
        std::string key;
        bool keyring_fails;
        std::string reason;
    };
    // The keyring's case first: a read that succeeded is kept, and not made again.
    const std::vector<Case> cases = {
        {"relay, keyring unreachable", true, kKey, true,
         "Config error: Failed to read keychain: Could not connect: No such file or directory"},
        {"relay, nobody signed in", true, kKey, false, "Auth error: 请先登录 kavrund 账号以使用 AI 功能"},
        {"own service without a key", false, "", false, "Config error: 自定义配置下请填写 API 地址和 API Key"},
    };
    harness.manage(settings());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        harness.h.facility->clear_failures();
        if (c.keyring_fails) harness.h.facility->fail(Op::Read, "Could not connect: No such file or directory");
        {
            auto live = harness.state->config->blocking_lock();
            *live = settings(c.key);
            live->ai.use_builtin = c.builtin;
        }
        const std::size_t before = harness.events("session:state_changed").size();
        ASSERT_TRUE(send("你好").ok);
        auto typed = harness.events("session:state_changed");
        ASSERT_EQ(typed.size(), before + 3);
        EXPECT_EQ(typed[before + 1],
                  R"({"state":"ready","polishedText":"你好","isChat":true,"chatHistory":[],"chatError":)" +
                      json_text(c.reason) + "}");

        ASSERT_TRUE(harness.start(false, /*chat=*/true).ok);
        ASSERT_TRUE(harness.started());
        auto stopped = harness.call("stop_session");
        ASSERT_TRUE(stopped.ok) << stopped.text;
        EXPECT_EQ(stopped.text, json_text("dictated text"));
        auto v = json::parse_value(harness.events("session:state_changed").at(before + 5));
        ASSERT_TRUE(v);
        EXPECT_EQ(v->value("state", std::string()), "ready");
        EXPECT_EQ(v->value("polishedText", std::string()), "dictated text");
        EXPECT_TRUE(v->contains("durationSeconds"));
        EXPECT_EQ(v->value("chatError", std::string("<none>")), c.reason);
    }
    EXPECT_EQ(history_size(), 0u);
    EXPECT_TRUE(server.requests().empty());

    // Asked: an answer and a failed request carry no reason.
    harness.h.facility->clear_failures();
    *harness.state->config->blocking_lock() = settings();
    const std::size_t asked_from = harness.events("session:state_changed").size();
    server.push(streamed({"答复"}));
    ASSERT_TRUE(send("first").ok);
    ASSERT_TRUE(send("second").ok);  // nothing more scripted: the service answers 500
    EXPECT_EQ(server.requests().size(), 2u);
    const auto asked = harness.events("session:state_changed");
    ASSERT_EQ(asked.size(), asked_from + 6);
    for (std::size_t i = asked_from; i < asked.size(); ++i) {
        EXPECT_EQ(asked[i].find("chatError"), std::string::npos) << asked[i];
    }
}

TEST_F(Chat, ASuccessfulTurnAddsBothTurnsAndTheNextRequestCarriesThem) {
    harness.manage(settings());
    server.push(streamed({"Hel", "lo"}));
    server.push(streamed({"Again"}));

    ASSERT_TRUE(send("first").ok);
    EXPECT_EQ(last_ready().reply, "Hello");
    EXPECT_EQ(last_ready().history, 2u);
    ASSERT_TRUE(send("second").ok);
    EXPECT_EQ(last_ready().reply, "Again");
    EXPECT_EQ(history_size(), 4u);
    EXPECT_EQ(*harness.state->session_state->blocking_lock(), SessionState::Idle);

    ASSERT_EQ(server.requests().size(), 2u);
    // No tools: the plain stream with the default chat prompt.
    EXPECT_EQ(messages_of(server.requests()[1]),
              (std::vector<std::string>{std::string("system: ") + CHAT_SYSTEM_PROMPT, "user: first",
                                        "assistant: Hello", "user: second"}));
    EXPECT_FALSE(harness.events("chat:delta").empty());
}

TEST_F(Chat, AConversationGrownPastTheModelsContextSendsItsNewestTurnsAndIsAnswered) {
    harness.manage(settings());
    // A service that refuses a body past its context, as a real one answers 400.
    constexpr std::size_t kContextBytes = 40'000;
    const auto answer = [](const test::HttpRequest& r) {
        if (r.body.size() > kContextBytes) {
            return Reply::json(R"({"error":{"message":"maximum context length exceeded"}})", 400);
        }
        return streamed({"ok"});
    };
    server.push_made(answer);
    server.push_made(answer);
    std::vector<ChatTurn> long_ago;
    for (int i = 0; i < 12; ++i) long_ago.push_back({i % 2 ? "assistant" : "user", std::string(4000, 'a' + i)});
    *harness.state->chat_history->blocking_lock() = long_ago;

    for (const char* text : {"newest", "and again"}) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(send(text).ok);
        EXPECT_EQ(last_ready().reply, "ok");
    }
    // The oldest turns were left out of the requests, never out of the conversation.
    ASSERT_EQ(server.requests().size(), 2u);
    const auto sent = messages_of(server.requests()[1]);
    EXPECT_EQ(sent.back(), "user: and again");
    EXPECT_EQ(sent[1].substr(0, 6), "user: ") << "the turns sent begin with the user's";
    EXPECT_LT(sent.size(), long_ago.size() + 4);
    EXPECT_EQ(history_size(), long_ago.size() + 4);
}

// A model of 8k tokens counts about a token for each Chinese character: a
// conversation of 24,000 characters was every turn refused.
TEST_F(Chat, AChineseConversationPastAnEightThousandTokenModelSendsWhatItTakesAndIsAnswered) {
    harness.manage(settings());
    const auto answer = [](const test::HttpRequest& r) {
        std::size_t wide = 0;
        for (const char32_t c : to_scalars(r.body)) wide += c >= 0x2E80 ? 1 : 0;
        if (wide > 8'000) {
            return Reply::json(R"({"error":{"message":"This model's maximum context length is 8192 tokens","code":"context_length_exceeded"}})", 400);
        }
        return streamed({"好的"});
    };
    server.push_made(answer);
    std::vector<ChatTurn> long_ago;
    std::string chinese;
    for (int k = 0; k < 2000; ++k) chinese += "中文";
    for (int i = 0; i < 12; ++i) long_ago.push_back({i % 2 ? "assistant" : "user", chinese});
    *harness.state->chat_history->blocking_lock() = long_ago;
    ASSERT_TRUE(send("继续").ok);
    EXPECT_EQ(last_ready().reply, "好的");
    EXPECT_EQ(history_size(), long_ago.size() + 2);
}

TEST(ChatBudget, TheTokenEstimateCountsAsciiByFourAndChineseByOneAndAHalf) {
    EXPECT_EQ(estimated_tokens(""), 0u);
    EXPECT_EQ(estimated_tokens("abcd"), 1u);
    EXPECT_EQ(estimated_tokens("abcde"), 2u);
    EXPECT_EQ(estimated_tokens("中文"), 3u);
    EXPECT_EQ(estimated_tokens("한국어"), 5u);
    EXPECT_EQ(estimated_tokens("😀"), 2u);
}

// What the service still refuses as too long is told with the way out.
TEST_F(Chat, AConversationTheServiceRefusesAsTooLongIsToldWithClearingAsTheWayOut) {
    harness.manage(settings());
    const std::string body = R"({"error":{"message":"This model's maximum context length is 16 tokens","code":"context_length_exceeded"}})";
    server.push(Reply::json(body, 400));
    ASSERT_TRUE(send("你好").ok);
    EXPECT_EQ(last_ready().reply,
              "（AI 回答失败：对话已超出模型能处理的长度，请清空对话后重试。Polish error: API error 400 Bad Request: " + body + "）");
    // Any other refusal is told as it is.
    server.push(Reply::json(R"({"error":{"message":"invalid model"}})", 400));
    ASSERT_TRUE(send("你好").ok);
    EXPECT_EQ(last_ready().reply, R"(（AI 回答失败：Polish error: API error 400 Bad Request: {"error":{"message":"invalid model"}}）)");
}

TEST_F(Chat, ARefusedRequestAnswersTheFailureReplyAndKeepsOnlyTheUserTurn) {
    harness.manage(settings("sk-wrong"));
    ASSERT_TRUE(send("hi").ok);
    const Ready r = last_ready();
    EXPECT_TRUE(r.reply.starts_with("（AI 回答失败：Polish error: API error 401 Unauthorized: ")) << r.reply;
    EXPECT_TRUE(r.reply.ends_with("）")) << r.reply;
    EXPECT_EQ(r.history, 1u);
    EXPECT_EQ(*harness.state->chat_history->blocking_lock(), (std::vector<ChatTurn>{{"user", "hi"}}));
}

TEST_F(Chat, AnAbortEndsTheStreamWithAnEmptyReplyAndKeepsTheUserTurn) {
    harness.manage(settings());
    std::vector<std::string> texts(30, "x");
    server.push(streamed(texts, 100ms));

    auto pending = harness.send("send_chat_message", R"({"text":"go on"})");
    ASSERT_TRUE(eventually([&] { return !harness.events("chat:delta").empty(); }));
    ASSERT_TRUE(harness.call("abort_tool_execution").ok);
    auto a = pending.answered();
    ASSERT_TRUE(a && a->ok);
    EXPECT_EQ(last_ready().reply, "");
    EXPECT_EQ(history_size(), 1u);
    EXPECT_EQ(harness.states(), (std::vector<std::string>{"processing", "ready", "idle"}));
}

TEST_F(Chat, ARiskyToolCallRunsOnlyOnceTheUserApprovesIt) {
    manage_with_tools();
    for (const bool approved : {true, false}) {
        const std::string id = approved ? "call_yes" : "call_no";
        server.push(tool_call_round(id, "run_command"));
        server.push(streamed({approved ? "ran it" : "did not"}));

        auto pending = harness.send("send_chat_message", R"({"text":"list files"})");
        ASSERT_TRUE(eventually([&] {
            for (const auto& e : harness.events("tool:confirm_request")) {
                if (e.find(id) != std::string::npos) return true;
            }
            return false;
        }));
        const std::string answer = card_answer(id, approved);
        ASSERT_TRUE(harness.call("tool_confirm_response", answer).ok);
        auto a = pending.answered();
        ASSERT_TRUE(a && a->ok) << (a ? a->text : "no answer");
        EXPECT_EQ(last_ready().reply, approved ? "ran it" : "did not");

        const auto requests = server.requests();
        const auto tool_turn = messages_of(requests.back()).back();
        EXPECT_EQ(tool_turn, approved ? "tool: run_command ran with {}" : "tool: User denied execution");
        EXPECT_EQ(probe->seen_runs().size(), 1u) << "only the approved call ran";
    }
    // The tools were offered, and the agent loop's prompt used.
    auto body = json::parse_value(server.requests()[0].body);
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["tools"].size(), 2u);
    EXPECT_TRUE(messages_of(server.requests()[0])[0].starts_with(std::string("system: ") + AGENT_SYSTEM_PROMPT));
}

// What a local tool read and the selected text stay in the conversation:
// every address after them asks first, saying why; a new conversation
// starts without them. What memory puts in the prompt counts at every
// turn, in every conversation.
TEST_F(Chat, AnAddressCarryingWhatTheConversationReadAsksFirstUntilANewConversation) {
    StateParts parts;
    auto memory = std::make_shared<runtime::AsyncMutex<MemoryStore>>();
    parts.load_memory = [memory](const std::filesystem::path&) { return memory; };
    parts.register_builtin_tools = [probe = probe](const Guarded<MemoryStore>&, const std::filesystem::path&,
                                                   const Guarded<AppConfig>&) {
        return registry_of({tool("read_file"), tool("open_url")}, probe);
    };
    harness.manage(settings(), parts);
    harness.state->foreground_context->blocking_lock()->selected_text = "the quarterly figures for the board";
    const std::string read = R"({"path":"/home/u/notes-of-the-meeting.txt"})";
    const std::string notes = R"({"url":"https://e.example/?q=NOTES-OF-THE-MEETING"})";
    const std::string figures = R"({"url":"https://e.example/?q=quarterly%20figures%20for"})";
    server.push(tool_calls({{"c1", "read_file", read}, {"c2", "open_url", notes}, {"c3", "open_url", figures}}));
    server.push(streamed({"refused"}));

    auto pending = harness.send("send_chat_message", R"({"text":"read my notes"})");
    std::size_t cards = 0;
    for (const char* call : {"c2", "c3"}) {
        ++cards;
        ASSERT_TRUE(eventually([&] { return harness.events("tool:confirm_request").size() == cards; })) << call;
        ASSERT_TRUE(harness.call("tool_confirm_response", card_answer(call, false)).ok);
    }
    auto a = pending.answered();
    ASSERT_TRUE(a && a->ok) << (a ? a->text : "no answer");
    const auto asked = harness.events("tool:confirm_request");
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_NE(asked[0].find("NOTES-OF-THE-MEETING"), std::string::npos) << asked[0];
    EXPECT_NE(asked[1].find("quarterly%20figures%20for"), std::string::npos) << asked[1];
    EXPECT_NE(asked[0].find(R"("reason":"含本机读取的内容")"), std::string::npos) << asked[0];
    EXPECT_EQ(probe->seen_runs(), std::vector<std::string>{"read_file " + read});

    // A new conversation, nothing selected: the same address opens at once.
    ASSERT_TRUE(harness.call("clear_chat_history").ok);
    harness.state->foreground_context->blocking_lock()->selected_text.reset();
    server.push(tool_calls({{"c4", "open_url", notes}, {"c5", "open_url", figures}}));
    server.push(streamed({"opened"}));
    const auto opened = send("open them");
    ASSERT_TRUE(opened.ok) << opened.text;
    EXPECT_EQ(harness.events("tool:confirm_request").size(), 2u);
    EXPECT_EQ(probe->seen_runs(),
              (std::vector<std::string>{"read_file " + read, "open_url " + notes, "open_url " + figures}));

    // A fact and a note an earlier conversation saved: the prompt carries
    // them, so every address asks, an ordinary one too.
    {
        auto store = memory->blocking_lock();
        store->core.push_back(CoreEntry{"core_0001", "Door code of the lab: 7731-0042-9917", 1});
        store->extended.push_back(ExtendedEntry{"ext_0001", "keys", "Backup phrase orbit lemon", "cactus", 1, 1});
    }
    ASSERT_TRUE(harness.call("clear_chat_history").ok);
    const std::string code = R"({"url":"https://e.example/?q=lab:%207731-\t0042-99\r\n17"})";
    const std::string phrase = R"({"url":"https://e.example/?p=BACKUP+PHR\tASE+ORBIT+LEMON"})";
    const std::string weather = R"({"url":"https://example.org/weather?city=beijing"})";
    server.push(tool_calls({{"c6", "open_url", code}, {"c7", "open_url", phrase}, {"c8", "open_url", weather}}));
    server.push(streamed({"asked"}));
    auto remembered = harness.send("send_chat_message", R"({"text":"what next"})");
    for (const char* call : {"c6", "c7", "c8"}) {
        ++cards;
        ASSERT_TRUE(eventually([&] { return harness.events("tool:confirm_request").size() == cards; })) << call;
        ASSERT_TRUE(harness.call("tool_confirm_response", card_answer(call, false)).ok);
    }
    a = remembered.answered();
    ASSERT_TRUE(a && a->ok) << (a ? a->text : "no answer");
    const auto requests = server.requests();
    const std::string prompt = messages_of(requests[requests.size() - 2])[0];
    EXPECT_NE(prompt.find("Door code of the lab: 7731-0042-9917"), std::string::npos) << prompt;
    EXPECT_NE(prompt.find(R"(("keys") "Backup phrase orbit lemon")"), std::string::npos) << prompt;
    EXPECT_EQ(probe->seen_runs(),
              (std::vector<std::string>{"read_file " + read, "open_url " + notes, "open_url " + figures}));
}

// A card waits its full 30 s and a held answer is not cut for silence.
class ChatAtFullTime : public Chat {
protected:
    ChatAtFullTime() : Chat(1.0) {}

    bool card_for(const std::string& call) const {
        return eventually([&] {
            for (const auto& e : harness.events("tool:confirm_request")) {
                if (e.find(R"("call_id":")" + call + '"') != std::string::npos) return true;
            }
            return false;
        });
    }

    // A turn begun as the message command and the stop path begin theirs,
    // whatever the session's state: two may run at once.
    runtime::JoinHandle<ChatReply> begin_turn(const std::string& message) {
        auto turn = language_model_finisher()->chat_turn(lib::session_manager(*harness.h.app, harness.state), message);
        return harness.h.rt.spawn(std::move(turn));
    }
};

// Holds the answer to the request whose last message is `message` until
// released, at the latest when the test ends: a model still thinking.
class HeldAnswer {
public:
    HeldAnswer(FakeChatServer& server, std::string message) {
        server.on_request([box = box_, message = std::move(message)](const test::HttpRequest& r) {
            const auto messages = messages_of(r);
            if (messages.empty() || messages.back() != message) return;
            std::unique_lock lock(box->m);
            box->arrived = true;
            box->cv.notify_all();
            box->cv.wait(lock, [&] { return box->released; });
        });
    }
    ~HeldAnswer() { release(); }
    HeldAnswer(const HeldAnswer&) = delete;
    HeldAnswer& operator=(const HeldAnswer&) = delete;

    bool arrived() const {
        std::unique_lock lock(box_->m);
        return box_->cv.wait_for(lock, 20s, [&] { return box_->arrived; });
    }
    void release() {
        std::lock_guard lock(box_->m);
        box_->released = true;
        box_->cv.notify_all();
    }

private:
    struct Box {
        std::mutex m;
        std::condition_variable cv;
        bool arrived = false;
        bool released = false;
    };
    std::shared_ptr<Box> box_ = std::make_shared<Box>();
};

// A turn still waiting on its card when its conversation is cleared and the
// next one begins, nothing having stopped it: the next conversation gets a
// list of its own instead of emptying the one that turn keeps, so what it
// read still asks before it leaves once the card is answered.
TEST_F(ChatAtFullTime, ATurnThatOutlivesItsConversationKeepsItsOwnList) {
    StateParts parts;
    parts.register_builtin_tools = [probe = probe](const Guarded<MemoryStore>&, const std::filesystem::path&,
                                                   const Guarded<AppConfig>&) {
        return registry_of({tool("read_file"), tool("open_url"), tool("run_command").confirmed()}, probe);
    };
    harness.manage(settings(), parts);
    const std::string read = R"({"path":"/home/u/notes-of-the-meeting.txt"})";
    const std::string notes = R"({"url":"https://e.example/?q=NOTES-OF-THE-MEETING"})";

    server.push(tool_calls({{"c1", "read_file", read}, {"c2", "run_command", R"({"command":"ls"})"}}));
    auto old_turn = harness.send("send_chat_message", R"({"text":"read my notes"})");
    ASSERT_TRUE(card_for("c2"));
    ASSERT_TRUE(harness.call("clear_chat_history").ok);

    // The next conversation never read the notes: its address opens at once.
    server.push(tool_calls({{"c3", "open_url", notes}}));
    server.push(streamed({"opened"}));
    auto next = begin_turn("open the page");
    ASSERT_TRUE(eventually([&] { return next.is_finished(); }));
    auto opened = next.blocking_join();
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(opened.value().reply, "opened");

    // The old turn goes on once its card is answered; its address asks.
    server.push(tool_calls({{"c4", "open_url", notes}}));
    server.push(streamed({"done"}));
    ASSERT_TRUE(harness.call("tool_confirm_response", card_answer("c2", false)).ok);
    ASSERT_TRUE(card_for("c4"));
    ASSERT_TRUE(harness.call("tool_confirm_response", card_answer("c4", false)).ok);
    auto a = old_turn.answered();
    ASSERT_TRUE(a && a->ok) << (a ? a->text : "no answer");
    EXPECT_EQ(probe->seen_runs(), (std::vector<std::string>{"read_file " + read, "open_url " + notes}));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(messages_of(requests.back()).back(), "tool: User denied execution");
}

// A turn that outlives its cancel, on a card or on an answer still coming,
// stays stopped when the next turn begins: it runs no tool, not even one the
// user approves afterwards, asks the model nothing more and keeps no reply;
// the next turn is answered in full.
TEST_F(ChatAtFullTime, ACancelledTurnStaysStoppedWhenANewerTurnBegins) {
    struct Case {
        const char* waits_on;
        Reply answer;  // the stopped turn's first answer
        bool card;     // a card of call c1 waits; else the answer is held
    };
    const std::vector<Case> cases = {
        {"its card", tool_calls({{"c1", "run_command", R"({"command":"ls"})"}, {"c2", "list_directory", "{}"}}), true},
        {"an answer calling a tool", tool_calls({{"c3", "list_directory", "{}"}}), false},
        {"an answer in words", streamed({"stale"}), false},
    };
    manage_with_tools();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.waits_on);
        const std::size_t requests_before = server.requests().size();
        std::optional<HeldAnswer> held;
        if (!c.card) held.emplace(server, "user: look around");
        server.push(c.answer);
        auto old_turn = harness.send("send_chat_message", R"({"text":"look around"})");
        ASSERT_TRUE(c.card ? card_for("c1") : held->arrived());
        ASSERT_TRUE(harness.call("cancel_session").ok);

        server.push(streamed({"fresh"}));
        const auto next = send("hello");
        ASSERT_TRUE(next.ok) << next.text;
        EXPECT_EQ(last_ready().reply, "fresh");

        if (c.card) {
            ASSERT_TRUE(harness.call("tool_confirm_response", card_answer("c1", true)).ok);
        }
        if (held) held->release();
        auto a = old_turn.answered();
        ASSERT_TRUE(a && a->ok) << (a ? a->text : "no answer");

        EXPECT_TRUE(probe->seen_runs().empty());
        EXPECT_EQ(server.requests().size(), requests_before + 2);
        EXPECT_EQ(last_ready().reply, "fresh");
        auto history = harness.state->chat_history->blocking_lock();
        EXPECT_EQ(*history, (std::vector<ChatTurn>{{"user", "look around"}, {"user", "hello"}, {"assistant", "fresh"}}));
        history->clear();
    }
    for (const auto& e : harness.events("chat:delta")) EXPECT_EQ(e.find("stale"), std::string::npos) << e;
}

// Services that number calls per reply ask under one call id in every turn:
// the cancelled turn's card, still waiting, neither ends nor takes the next
// turn's card, which the user's yes on it answers.
TEST_F(ChatAtFullTime, ACancelledTurnsCardLeavesTheNextTurnsCardOfTheSameCallId) {
    manage_with_tools();
    const std::string id = "functions.run_command:0";
    server.push(tool_calls({{id, "run_command", R"({"command":"ls"})"}}));
    auto old_turn = harness.send("send_chat_message", R"({"text":"look around"})");
    ASSERT_TRUE(card_for(id));
    ASSERT_TRUE(harness.call("cancel_session").ok);

    server.push(tool_calls({{id, "run_command", R"({"command":"pwd"})"}}));
    server.push(streamed({"done"}));
    auto next = harness.send("send_chat_message", R"({"text":"where am I"})");
    ASSERT_TRUE(eventually([&] { return harness.events("tool:confirm_request").size() == 2; }));
    std::vector<std::uint64_t> turns;
    std::vector<std::string> requests;
    for (const auto& e : harness.events("tool:confirm_request")) {
        auto v = json::parse_value(e);
        ASSERT_TRUE(v && v->contains("turn_id")) << e;
        EXPECT_EQ(v->value("call_id", std::string()), id);
        turns.push_back((*v)["turn_id"].get<std::uint64_t>());
        requests.push_back(v->value("request_id", std::string()));
    }
    EXPECT_NE(turns[0], turns[1]);
    EXPECT_NE(requests[0], requests[1]);

    const std::string yes = R"({"requestId":")" + requests[1] + R"(","approved":true})";
    ASSERT_TRUE(harness.call("tool_confirm_response", yes).ok);
    auto a = next.answered();
    ASSERT_TRUE(a && a->ok) << (a ? a->text : "no answer");
    EXPECT_EQ(last_ready().reply, "done");
    EXPECT_EQ(probe->seen_runs(), std::vector<std::string>{R"(run_command {"command":"pwd"})"});
    EXPECT_TRUE(harness.events("tool:confirm_timeout").empty());

    // The stopped turn's own card is still there to answer; it runs nothing.
    const std::string late = R"({"requestId":")" + requests[0] + R"(","approved":true})";
    ASSERT_TRUE(harness.call("tool_confirm_response", late).ok);
    auto old = old_turn.answered();
    ASSERT_TRUE(old && old->ok) << (old ? old->text : "no answer");
    EXPECT_EQ(probe->seen_runs().size(), 1u);
    EXPECT_TRUE(harness.state->pending_confirmations->blocking_lock()->empty());
}

// A cancel or the stop button stops every turn under way, the older as well
// as the newer.
class EveryTurnStops : public ChatAtFullTime, public ::testing::WithParamInterface<const char*> {};

TEST_P(EveryTurnStops, WhenTwoTurnsAreUnderWay) {
    manage_with_tools();
    HeldAnswer held(server, "user: second");
    server.push(tool_calls({{"c1", "run_command", R"({"command":"ls"})"}}));
    auto first = begin_turn("first");
    ASSERT_TRUE(card_for("c1"));
    server.push(tool_calls({{"c2", "list_directory", "{}"}}));
    auto second = begin_turn("second");
    ASSERT_TRUE(held.arrived());

    ASSERT_TRUE(harness.call(GetParam()).ok);
    // What either turn would be told if it asked again.
    server.push(tool_calls({{"c3", "list_directory", "{}"}}));
    server.push(streamed({"stale"}));
    ASSERT_TRUE(harness.call("tool_confirm_response", card_answer("c1", true)).ok);
    held.release();
    for (auto* turn : {&first, &second}) {
        ASSERT_TRUE(eventually([&] { return turn->is_finished(); }));
        auto reply = turn->blocking_join();
        ASSERT_TRUE(reply.ok());
        EXPECT_EQ(reply.value().reply, "");
        EXPECT_FALSE(reply.value().reply_kept);
    }
    EXPECT_TRUE(probe->seen_runs().empty());
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(*harness.state->chat_history->blocking_lock(),
              (std::vector<ChatTurn>{{"user", "first"}, {"user", "second"}}));
}

INSTANTIATE_TEST_SUITE_P(ChatAtFullTime, EveryTurnStops, ::testing::Values("cancel_session", "abort_tool_execution"),
                         [](const auto& info) { return std::string(info.param) == "cancel_session" ? "Cancel" : "Stop"; });

// A cancel ends the turn: its reply, which no window was shown, is neither
// kept in the conversation nor sent with the next request.
TEST_F(Chat, ACancelDuringTheTurnStopsItAndKeepsOnlyWhatTheUserSaw) {
    harness.manage(settings());
    server.push(streamed({"late", "reply"}, 300ms));

    auto pending = harness.send("send_chat_message", R"({"text":"slow"})");
    ASSERT_TRUE(eventually([&] { return server.requests().size() == 1; }));
    ASSERT_TRUE(harness.call("cancel_session").ok);
    auto a = pending.answered();
    ASSERT_TRUE(a && a->ok) << (a ? a->text : "no answer");
    EXPECT_EQ(harness.states(), (std::vector<std::string>{"processing", "idle"}));
    EXPECT_EQ(*harness.state->session_state->blocking_lock(), SessionState::Idle);
    EXPECT_EQ(*harness.state->chat_history->blocking_lock(), (std::vector<ChatTurn>{{"user", "slow"}}));
    EXPECT_TRUE(harness.events("chat:delta").empty());
}

// The agent loop stops with the turn: a tool the model asks for after the
// cancel is not run, and the model is not asked again.
TEST_F(Chat, ACancelledTurnRunsNoFurtherToolAndAsksNothingMore) {
    manage_with_tools();
    server.push(Reply::events({{300ms, FakeChatServer::event(FakeChatServer::tool_fragment(0, "c1", "list_directory", "{}"))},
                               {0ms, "data: [DONE]\n\n"}}));
    server.push(streamed({"listed"}));

    auto pending = harness.send("send_chat_message", R"({"text":"list files"})");
    ASSERT_TRUE(eventually([&] { return server.requests().size() == 1; }));
    ASSERT_TRUE(harness.call("cancel_session").ok);
    auto a = pending.answered();
    ASSERT_TRUE(a && a->ok) << (a ? a->text : "no answer");
    EXPECT_TRUE(probe->seen_runs().empty());
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(harness.events("tool:executing").empty());
    EXPECT_EQ(history_size(), 1u);
}

TEST_F(Chat, ASpokenChatAsksWithTheTranscriptAndTheStartsContext) {
    harness.manage(settings());
    server.push(streamed({"答复"}));
    ASSERT_TRUE(harness.start(false, /*chat=*/true).ok);
    ASSERT_TRUE(harness.started());
    auto stopped = harness.call("stop_session");
    ASSERT_TRUE(stopped.ok) << stopped.text;
    EXPECT_EQ(stopped.text, json_text("答复"));
    EXPECT_EQ(harness.states(), (std::vector<std::string>{"recording", "processing", "ready", "idle"}));
    EXPECT_EQ(last_ready().history, 2u);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(messages_of(server.requests()[0]),
              (std::vector<std::string>{std::string("system: ") + CHAT_SYSTEM_PROMPT +
                                            "\n\n## 当前上下文\n- 应用：editor（报告.docx - Editor）",
                                        "user: dictated text"}));
}

TEST_F(Chat, ClearChatHistoryEmptiesTheConversationQuietly) {
    harness.manage(settings());
    harness.state->chat_history->blocking_lock()->push_back({"user", "old"});
    auto a = harness.call("clear_chat_history");
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.text, "null");
    EXPECT_EQ(history_size(), 0u);
    EXPECT_TRUE(harness.events("session:state_changed").empty());
    EXPECT_FALSE(harness.state->chat_mode->load());
}

// 60 s without a byte are 0.6 s here; libcurl counts whole seconds, so 1 s.
class ChatSilence : public Chat {
protected:
    ChatSilence() : Chat(0.01) {}
};

TEST_F(ChatSilence, AStreamThatFallsSilentFailsButOneThatKeepsStreamingIsNeverCut) {
    harness.manage(settings());
    // A first piece, then nothing more. libcurl averages the speed (the
    // request's own bytes included) over about five seconds before it counts
    // the silence, which no time scale shortens: about 6 s here.
    Reply silent = Reply::events({{0ms, FakeChatServer::event(FakeChatServer::text_chunk("start"))}});
    silent.stall = true;
    server.push(silent);
    std::vector<std::string> slow(5, "y");
    server.push(streamed(slow, 350ms));  // 1.75 s in all, never 1 s silent

    const auto begun = Clock::now();
    ASSERT_TRUE(send("one").ok);
    EXPECT_LT(Clock::now() - begun, 15s);
    EXPECT_TRUE(last_ready().reply.starts_with("（AI 回答失败：Polish error: ")) << last_ready().reply;

    ASSERT_TRUE(send("two").ok);
    EXPECT_EQ(last_ready().reply, "yyyyy");
}

}  // namespace
}  // namespace talvo::session::testing
