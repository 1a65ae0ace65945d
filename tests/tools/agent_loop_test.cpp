// The agent loop driving the chat turn's real tool runner against the fake
// chat-completions service: what the windows see, in order, and what the
// model is told.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fake_tools.hpp"
#include "platform/shell/fake_shell.hpp"
#include "polish/chat_stream.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "support/fake_chat_server.hpp"
#include "tools/commands.hpp"
#include "tools/executor.hpp"

namespace talvo::testing {
namespace {

using platform::shell::FakeShell;
using test::FakeChatServer;

// Both the fake service and the client below are built with this one key, so the two ends cannot
// drift apart when it changes.
constexpr const char* kKey = "sk-agent";
constexpr std::uint64_t kTurn = 3;

// Each string becomes one server event with a 2 ms pause, in the order given. No end marker is
// added: a caller that wants [DONE] passes it as the last event.
FakeChatServer::Reply stream(std::vector<std::string> events) {
    std::vector<FakeChatServer::Piece> pieces;
    for (auto& e : events) pieces.push_back({2ms, FakeChatServer::event(e)});
    return FakeChatServer::Reply::events(std::move(pieces));
}

// Members are built in declaration order, and several read earlier ones: registry takes probe,
// abort_flag loads from turns, client asks server for its address. Moving a member above one it
// reads would use it before it exists.
struct AgentLoop : ::testing::Test {
    runtime::Runtime rt{{.worker_threads = 2, .time_scale = 0.001}};
    FakeChatServer server{kKey};
    FakeShell shell;
    std::shared_ptr<Probe> probe = std::make_shared<Probe>();
    // "nope" is left out on purpose, since the first test calls it to get the unknown-tool answer.
    // "slow" sleeps for an hour so that the abort test finds it still running.
    std::shared_ptr<const ToolRegistry> registry =
        registry_of({tool("echo"), tool("slow").sleeping(1h), tool("run_command").confirmed()}, probe);
    std::shared_ptr<runtime::Notify> abort_notify = std::make_shared<runtime::Notify>();
    // What the application state holds, and the flag the loop's turn took.
    std::atomic<AbortFlag> turns{std::make_shared<std::atomic<bool>>(false)};
    // Copying the pointer leaves turns and the loop on the same bool, so an abort made through
    // turns is seen by a loop already under way.
    AbortFlag abort_flag = turns.load();
    PendingConfirmations pending = std::make_shared<runtime::AsyncMutex<PendingConfirmationMap>>();
    PolishClient client{server.base_url(), "model-a", kKey};

    // The handle yields two layers of result: the outer one says whether the task itself finished,
    // the inner one is the loop's answer or error. One registry supplies both the definitions
    // offered to the model and the tools that run, and one abort flag goes to both the loop and
    // the runner.
    runtime::JoinHandle<Result<std::string>> start() {
        return rt.spawn(chat_stream_with_tools(client, shell, {{"user", "do it"}}, registry->definitions(),
                                               std::nullopt, std::nullopt, abort_flag,
                                               chat_tool_runner(shell, registry, kTurn, pending, abort_notify, nullptr, abort_flag)));
    }
};

TEST_F(AgentLoop, ToolEventsSitBetweenTheRoundsAndResultsGoBackToTheModel) {
    // The arguments of call 0 arrive in two parts with call 1 between them, and the second part
    // has neither id nor name. Only the index ties them together: {"a": and 1} must join to
    // {"a":1}.
    server.push(stream({FakeChatServer::text_chunk("On it."),
                        FakeChatServer::tool_fragment(0, "call_1", "echo", R"({"a":)"),
                        FakeChatServer::tool_fragment(1, "call_2", "nope", "{}"),
                        FakeChatServer::tool_fragment(0, std::nullopt, std::nullopt, "1}")}));
    server.push(stream({FakeChatServer::text_chunk("Done."), "[DONE]"}));

    auto result = start().blocking_join();
    ASSERT_TRUE(result.ok());
    ASSERT_TRUE(result.value()) << result.value().error().display();
    // The answer is the last round's text alone, without the "On it." that came before the tools.
    EXPECT_EQ(*result.value(), "Done.");

    // Both calls are announced before the first result, and results follow in call order. The
    // unknown tool fails by itself and does not end the turn. The accumulated text starts afresh
    // in the second round.
    EXPECT_EQ(events(shell), (std::vector<std::string>{
                                 R"(chat:delta {"accumulated":"On it.","delta":"On it."})",
                                 R"(tool:executing {"call_id":"call_1","tool_name":"echo"})",
                                 R"(tool:executing {"call_id":"call_2","tool_name":"nope"})",
                                 R"(tool:result {"output":"echo ran with {\"a\":1}","success":true,"tool_call_id":"call_1","tool_name":"echo"})",
                                 R"(tool:result {"output":"Unknown tool: nope","success":false,"tool_call_id":"call_2","tool_name":"nope"})",
                                 R"(chat:delta {"accumulated":"Done.","delta":"Done."})",
                             }));
    // Request 1 is the one sent after the tools ran. The closing bracket in the expected text pins
    // the two results as the last messages, in call order, with a failure passed on as plain
    // content.
    const std::string second = server.requests().at(1).body;
    EXPECT_NE(second.find(R"({"role":"tool","tool_call_id":"call_1","content":"echo ran with {\"a\":1}"},)"
                          R"({"role":"tool","tool_call_id":"call_2","content":"Unknown tool: nope"}])"),
              std::string::npos)
        << second;
}

TEST_F(AgentLoop, AbortDuringAToolStopsItSkipsTheRestAndAsksNothingMore) {
    server.push(stream({FakeChatServer::tool_fragment(0, "call_1", "slow", "{}"),
                        FakeChatServer::tool_fragment(1, "call_2", "echo", "{}")}));
    // Queued so that a loop that wrongly asked again would find an answer; the request count at
    // the end shows that it did not.
    server.push(stream({FakeChatServer::text_chunk("too late")}));

    auto loop = start();
    // Aborting before the tool has started would test another path, so the test waits for the
    // probe to count one start.
    ASSERT_TRUE(probe->wait_until([](const Probe& p) { return p.started == 1; }));
    abort_tool_execution(*abort_notify, turns);

    auto result = loop.blocking_join();
    ASSERT_TRUE(result.ok());
    // The task ends normally; it is the loop's own result inside that carries the error.
    ASSERT_FALSE(result.value());
    EXPECT_EQ(result.value().error().detail(), "interrupted");

    EXPECT_EQ(probe->seen_runs(), std::vector<std::string>{"slow {}"});  // echo never ran
    // The second call was announced with the first, before either ran, so it has an executing
    // event but no result: windows must cope with a call that is never closed.
    EXPECT_EQ(events(shell), (std::vector<std::string>{
                                 R"(tool:executing {"call_id":"call_1","tool_name":"slow"})",
                                 R"(tool:executing {"call_id":"call_2","tool_name":"echo"})",
                                 R"(tool:result {"output":"User aborted","success":false,"tool_call_id":"call_1","tool_name":"slow"})",
                             }));
    // The model is not asked again.
    EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace talvo::testing
