#include "polish/chat_stream.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/json_value.hpp"
#include "config/json_writer.hpp"
#include "base/logging.hpp"
#include "platform/shell/fake_shell.hpp"
#include "polish/sse.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_chat_server.hpp"

namespace talvo {
namespace {

using platform::shell::FakeShell;
using test::FakeChatServer;
using Reply = FakeChatServer::Reply;
using Piece = FakeChatServer::Piece;
using namespace std::chrono_literals;

constexpr const char* kKey = "sk-chat";

std::string json_text(std::string_view s) {
    std::string out;
    json::append_quoted(out, s);
    return out;
}

std::string delta_payload(std::string_view accumulated, std::string_view delta) {
    return R"({"accumulated":)" + json_text(accumulated) + R"(,"delta":)" + json_text(delta) + "}";
}

std::string text_event(std::string_view content) { return FakeChatServer::event(FakeChatServer::text_chunk(content)); }

std::string fragment_event(std::size_t index,
                           std::optional<std::string> id,
                           std::optional<std::string> name,
                           std::optional<std::string> arguments) {
    return FakeChatServer::event(FakeChatServer::tool_fragment(index, id, name, arguments));
}

Reply stream(std::vector<std::string> pieces) {
    std::vector<Piece> out;
    for (auto& p : pieces) out.push_back({5ms, std::move(p)});
    return Reply::events(std::move(out));
}

ToolDefinition read_file_tool() {
    ToolDefinition d;
    d.function.name = "read_file";
    d.function.description = "Reads a file";
    d.function.parameters = *json::parse_value(R"({"type":"object","properties":{"path":{"type":"string"}}})");
    return d;
}

class ChatStreamTest : public ::testing::Test {
protected:
    PolishClient client(std::string base = {}) const {
        http::Options o;
        o.connect_timeout = 500ms;
        o.stall_time = 5s;
        return PolishClient(base.empty() ? server.base_url() : base, "model-c", kKey, o);
    }

    Result<std::string> plain(std::vector<ChatTurn> history = {{"user", "hi"}},
                              std::optional<std::string> context = std::nullopt,
                              std::optional<std::string> memory = std::nullopt,
                              AbortFlag abort = nullptr) {
        const PolishClient c = client();
        return rt.block_on(chat_stream(c, shell, std::move(history), std::move(context), std::move(memory),
                                       std::move(abort)));
    }

    Result<std::string> agent(ToolRunner runner,
                              std::vector<ToolDefinition> tools = {read_file_tool()},
                              AbortFlag abort = nullptr,
                              std::vector<ChatTurn> history = {{"user", "hi"}}) {
        const PolishClient c = client();
        return rt.block_on(chat_stream_with_tools(c, shell, std::move(history), std::move(tools), std::nullopt,
                                                  std::nullopt, std::move(abort), std::move(runner)));
    }

    // The payloads of the "chat:delta" events, in order.
    std::vector<std::string> deltas() const {
        std::vector<std::string> out;
        for (const auto& e : shell.emits())
            if (e.event == "chat:delta") out.push_back(e.payload);
        return out;
    }

    json::Value request_body(std::size_t i) const { return *json::parse_value(server.requests().at(i).body); }

    FakeChatServer server{kKey};
    FakeShell shell;
    runtime::Runtime rt{runtime::Runtime::Options{.worker_threads = 2}};
};

// A runner that records the calls of every round and answers each call.
struct RecordingRunner {
    std::vector<std::vector<ToolCall>> rounds;
    std::function<void()> during;  // runs while the tools "run"

    ToolRunner runner() {
        return [this](std::vector<ToolCall> calls) -> runtime::Task<std::vector<ToolExecutionResult>> {
            rounds.push_back(calls);
            if (during) during();
            std::vector<ToolExecutionResult> results;
            for (const auto& c : calls) results.push_back({c.id, "output of " + c.function.name, true});
            co_return results;
        };
    }
};

// ---- Event-stream cutting ------------------------------------------------------

TEST(SseBufferTest, CutsEventsAtEmptyLinesWhateverTheLineEnds) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"lf", {"data: a\n\ndata: b\n\n"}, {"data: a", "data: b"}},
        {"split across chunks", {"data: a", "\n", "\ndat", "a: b\n\n"}, {"data: a", "data: b"}},
        {"crlf", {"data: a\r\n\r\ndata: b\r\n\r\n"}, {"data: a", "data: b"}},
        {"crlf split between cr and lf", {"data: a\r", "\n\r", "\n"}, {"data: a"}},
        {"lone cr", {"data: a\r\rdata: b\r\r"}, {"data: a", "data: b"}},
        {"two lines in one event", {"event: x\r\ndata: a\n\n"}, {"event: x\ndata: a"}},
        {"incomplete last event", {"data: a\n\ndata: b\n"}, {"data: a"}},
    };
    for (const auto& c : cases) {
        SseBuffer buffer;
        std::vector<std::string> got;
        for (const auto& chunk : c.chunks) {
            buffer.append(chunk);
            while (auto e = buffer.next_event()) got.push_back(*e);
        }
        EXPECT_EQ(got, c.events) << c.name;
    }
}

// ---- Plain stream ------------------------------------------------------------------

TEST_F(ChatStreamTest, StreamsDeltasAndSendsThePlainRequest) {
    // The second event spans two network chunks; the last chunk holds two events.
    server.push(stream({text_event("你好"), "data: " + FakeChatServer::text_chunk("，世界"),
                        "\n\n" + text_event("!") + text_event("?"), "data: [DONE]\n\n"}));
    auto text = plain({{"user", "hi"}, {"assistant", "yo"}, {"user", "again"}}, "## 当前上下文\nctx", "## memory");
    ASSERT_TRUE(text) << text.error().display();
    EXPECT_EQ(*text, "你好，世界!?");
    EXPECT_EQ(deltas(), (std::vector<std::string>{delta_payload("你好", "你好"), delta_payload("你好，世界", "，世界"),
                                                  delta_payload("你好，世界!", "!"), delta_payload("你好，世界!?", "?")}));

    const auto r = server.requests().at(0);
    EXPECT_EQ(r.headers.at("accept"), "text/event-stream");
    EXPECT_EQ(r.body, std::string(R"({"model":"model-c","messages":[{"role":"system","content":)") +
                          json_text(std::string(CHAT_SYSTEM_PROMPT) + "\n\n## 当前上下文\nctx\n\n## memory") +
                          R"(},{"role":"user","content":"hi"},{"role":"assistant","content":"yo"},)"
                          R"({"role":"user","content":"again"}],"temperature":0.7,"stream":true})");
}

TEST_F(ChatStreamTest, PlainStreamStopsAtDoneEvenWhenTheServerKeepsSending) {
    Reply r = stream({text_event("a"), "data: [DONE]\n\n", text_event("b")});
    r.stall = true;  // and then holds the connection open
    server.push(r);
    auto text = plain();
    ASSERT_TRUE(text) << text.error().display();
    EXPECT_EQ(*text, "a");
    EXPECT_EQ(deltas().size(), 1u);
}

TEST_F(ChatStreamTest, DataLinesAreReadAsTheEventFormatAllows) {
    log::ScopedCapture logs;
    server.push(stream({
        "data: " + FakeChatServer::text_chunk("1") + "\r\n\r\n",        // CRLF lines (accepted)
        "   data:" + FakeChatServer::text_chunk("2") + "\n\n",          // leading blanks, no blank after colon
        "Data: " + FakeChatServer::text_chunk("x") + "\n\n",            // another letter case: skipped
        ": comment\nevent: message\nid: 7\n\n",                          // not data: skipped
        "data: {not json\n\n",                                           // unparsable: skipped, logged
        "data: \xff\xfe" + FakeChatServer::text_chunk("y") + "\n\n",    // not UTF-8: skipped
        "data:\n\n",                                                      // empty data
        "data: {\"choices\":[]}\n\n",                                     // no choices
        text_event("3"),
    }));
    auto text = plain();
    ASSERT_TRUE(text) << text.error().display();
    EXPECT_EQ(*text, "123");
    int skipped = 0;
    for (const auto& rec : logs.records())
        if (rec.message.starts_with("chat_stream: 跳过 unparseable chunk: ")) ++skipped;
    EXPECT_EQ(skipped, 1);
}

TEST_F(ChatStreamTest, FailuresCarryTheirTexts) {
    {
        server.push(Reply::json("bad key", 401));
        auto text = plain();
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error().kind(), AppError::Kind::Polish);
        EXPECT_EQ(text.error().detail(), "API error 401 Unauthorized: bad key");
    }
    {
        Reply cut = Reply::json(text_event("a") + text_event("b"));
        cut.content_type = "text/event-stream";
        cut.cut_after = text_event("a").size() + 4;
        server.push(cut);
        auto text = plain();
        ASSERT_FALSE(text);
        EXPECT_TRUE(text.error().detail().starts_with("stream error: ")) << text.error().detail();
    }
    {
        // Nothing listens on the port of a stopped server.
        FakeChatServer gone(kKey);
        const std::string base = gone.base_url();
        gone.stop();
        const PolishClient c = client(base);
        auto text = rt.block_on(chat_stream(c, shell, {{"user", "hi"}}, std::nullopt, std::nullopt, nullptr));
        ASSERT_FALSE(text);
        EXPECT_TRUE(text.error().detail().starts_with("error sending request: ")) << text.error().detail();
    }
}

TEST_F(ChatStreamTest, AbortSetBeforeTheFirstChunkShowsNothing) {
    log::ScopedCapture logs;
    server.push(stream({text_event("a"), text_event("b")}));
    auto abort = std::make_shared<std::atomic<bool>>(true);
    auto text = plain({{"user", "hi"}}, std::nullopt, std::nullopt, abort);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().detail(), "interrupted");
    EXPECT_TRUE(deltas().empty());
    bool logged = false;
    for (const auto& rec : logs.records())
        logged |= rec.level == log::Level::Info && rec.message == "chat_stream: aborted by user";
    EXPECT_TRUE(logged);
}

TEST_F(ChatStreamTest, ServerInputCannotGrowMemoryWithoutBound) {
    {
        // One event that never ends.
        std::vector<std::string> pieces{"data: \""};
        for (int i = 0; i < 9; ++i) pieces.push_back(std::string(1u << 20, 'x'));
        server.push(stream(std::move(pieces)));
        auto text = plain();
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error().detail(), "stream error: an event of the reply exceeds 8388608 bytes");
    }
    {
        RecordingRunner runner;
        server.push(stream({fragment_event(1000000, "call_1", "read_file", "{}")}));
        auto text = agent(runner.runner());
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error().detail(), "stream error: tool call index 1000000 exceeds the limit of 64 calls");
        EXPECT_TRUE(runner.rounds.empty());
    }
}

TEST_F(ChatStreamTest, AReplyWhoseTextNeverEndsFailsAtItsCap) {
    // Each event carries 1 MiB of text; the server never sends "[DONE]".
    Reply endless;
    endless.content_type = "text/event-stream";
    endless.repeat = text_event(std::string(1u << 20, 'x'));
    server.push(std::move(endless));
    auto text = plain();
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().detail(), "stream error: the reply's text exceeds 8388608 bytes");
    // Every delta went out before the cap, none past it.
    const auto sent = deltas();
    EXPECT_EQ(sent.size(), 8u);
    server.stop();
}

// ---- Agent loop --------------------------------------------------------------------

TEST_F(ChatStreamTest, AgentLoopAssemblesFragmentsAndFeedsResultsBack) {
    // Round 0: text, then one call in three fragments across chunks, "[DONE]"
    // and a late data line that still counts.
    server.push(stream({text_event("Let me look."),
                        fragment_event(0, "call_1", "read_file", ""),
                        fragment_event(0, std::nullopt, std::nullopt, R"({"path":)"),
                        "data: [DONE]\n\n",
                        fragment_event(0, std::nullopt, std::nullopt, R"("/tmp/a"})")}));
    server.push(stream({text_event("It says "), text_event("hi."), "data: [DONE]\n\n"}));
    RecordingRunner runner;
    auto text = agent(runner.runner());
    ASSERT_TRUE(text) << text.error().display();
    EXPECT_EQ(*text, "It says hi.");

    ASSERT_EQ(runner.rounds.size(), 1u);
    ASSERT_EQ(runner.rounds[0].size(), 1u);
    EXPECT_EQ(runner.rounds[0][0].id, "call_1");
    EXPECT_EQ(runner.rounds[0][0].function.name, "read_file");
    EXPECT_EQ(runner.rounds[0][0].function.arguments, R"({"path":"/tmp/a"})");

    // accumulated starts afresh with the second round.
    EXPECT_EQ(deltas(), (std::vector<std::string>{delta_payload("Let me look.", "Let me look."),
                                                  delta_payload("It says ", "It says "),
                                                  delta_payload("It says hi.", "hi.")}));

    ASSERT_EQ(server.requests().size(), 2u);
    const json::Value first = request_body(0);
    EXPECT_EQ(first["messages"][0]["content"], AGENT_SYSTEM_PROMPT);
    EXPECT_EQ(first["tool_choice"], "auto");
    EXPECT_EQ(first["tools"][0]["function"]["name"], "read_file");
    // The second request carries the assistant's call and the tool's answer.
    const std::string body = server.requests()[1].body;
    EXPECT_NE(body.find(R"({"role":"user","content":"hi"},)"
                        R"({"role":"assistant","content":"Let me look.","tool_calls":[{"id":"call_1","type":"function",)"
                        R"("function":{"name":"read_file","arguments":"{\"path\":\"/tmp/a\"}"}}]},)"
                        R"({"role":"tool","tool_call_id":"call_1","content":"output of read_file"}],)"),
              std::string::npos)
        << body;
}

// Through the relay every round takes the token as it is then, so a turn
// whose first token ran out meanwhile goes on; a 401 is tried once more with
// a renewed one, and only once.
TEST_F(ChatStreamTest, EachRoundTakesTheRelaysTokenAsItIsThenAndA401IsRetriedOnce) {
    server.push(stream({fragment_event(0, "call_1", "read_file", R"({"path":"/tmp/a"})"), "data: [DONE]\n\n"}));
    server.push(stream({text_event("done"), "data: [DONE]\n\n"}));
    int taken = 0;
    std::vector<std::string> refused;
    std::string stored = "tok-expired";
    http::Options o;
    o.connect_timeout = 500ms;
    o.stall_time = 5s;
    PolishClient c(server.base_url(), "model-c", "tok-at-the-start", o);
    c.use_relay_key({[&] {
                         ++taken;
                         return stored;
                     },
                     [&](const std::string& r) -> std::optional<std::string> {
                         refused.push_back(r);
                         stored = kKey;
                         return stored;
                     }});
    RecordingRunner runner;
    auto text = rt.block_on(chat_stream_with_tools(c, shell, {{"user", "hi"}}, {read_file_tool()}, std::nullopt,
                                                   std::nullopt, nullptr, runner.runner()));
    ASSERT_TRUE(text) << text.error().display();
    EXPECT_EQ(*text, "done");
    EXPECT_EQ(taken, 2) << "once per round";
    EXPECT_EQ(refused, std::vector<std::string>{"tok-expired"});
    ASSERT_EQ(server.requests().size(), 3u) << "the refused round once more, then the next";

    // A renewed token refused too is the answer: no third try.
    stored = "tok-bad";
    c.use_relay_key({[&] { return stored; }, [&](const std::string&) -> std::optional<std::string> { return "tok-worse"; }});
    text = rt.block_on(chat_stream(c, shell, {{"user", "hi"}}, std::nullopt, std::nullopt, nullptr));
    ASSERT_FALSE(text);
    EXPECT_NE(text.error().display().find("401"), std::string::npos) << text.error().display();
    EXPECT_EQ(server.requests().size(), 5u);
}

TEST_F(ChatStreamTest, PendingEntriesWithoutIdAreDroppedAndLaterFragmentsWin) {
    server.push(stream({fragment_event(2, "call_a", "read_file", "{"),
                        fragment_event(2, "call_b", "list_directory", "}")}));
    server.push(stream({text_event("done")}));
    RecordingRunner runner;
    auto text = agent(runner.runner());
    ASSERT_TRUE(text) << text.error().display();
    ASSERT_EQ(runner.rounds.size(), 1u);
    ASSERT_EQ(runner.rounds[0].size(), 1u);
    EXPECT_EQ(runner.rounds[0][0].id, "call_b");
    EXPECT_EQ(runner.rounds[0][0].function.name, "list_directory");
    EXPECT_EQ(runner.rounds[0][0].function.arguments, "{}");
    // No content in the assistant message of a round without text.
    EXPECT_NE(server.requests()[1].body.find(R"({"role":"assistant","tool_calls":)"), std::string::npos);

    // A round whose calls all lack an id ends the loop with its text.
    server.push(stream({text_event("plain"), fragment_event(0, std::nullopt, "read_file", "{}")}));
    RecordingRunner second;
    text = agent(second.runner());
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "plain");
    EXPECT_TRUE(second.rounds.empty());
}

TEST_F(ChatStreamTest, TenRoundsOfToolCallsReportTheLimit) {
    for (int i = 0; i < 11; ++i) server.push(stream({fragment_event(0, "call_" + std::to_string(i), "read_file", "{}")}));
    RecordingRunner runner;
    auto text = agent(runner.runner(), {});  // no definitions: no tool_choice either
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().detail(), "the model was still calling tools after 10 rounds; stopped at the round limit");
    EXPECT_EQ(runner.rounds.size(), 10u);
    EXPECT_EQ(server.requests().size(), 10u);
    EXPECT_FALSE(request_body(0).contains("tool_choice"));
    EXPECT_FALSE(request_body(0).contains("tools"));
}

TEST_F(ChatStreamTest, AbortDuringToolsEndsTheNextRoundAtItsFirstChunk) {
    log::ScopedCapture logs;
    auto abort = std::make_shared<std::atomic<bool>>(false);
    server.push(stream({fragment_event(0, "call_1", "read_file", "{}")}));
    server.push(stream({text_event("never shown")}));
    RecordingRunner runner;
    runner.during = [&] { abort->store(true); };
    auto text = agent(runner.runner(), {read_file_tool()}, abort);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().detail(), "interrupted");
    EXPECT_TRUE(deltas().empty());
    bool logged = false;
    for (const auto& rec : logs.records()) logged |= rec.message == "chat_stream_with_tools: aborted by user";
    EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace talvo
