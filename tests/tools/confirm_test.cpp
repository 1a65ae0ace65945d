#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "fake_tools.hpp"
#include "platform/shell/fake_shell.hpp"
#include "runtime/runtime.hpp"
#include "session/confirm.hpp"
#include "tools/commands.hpp"

namespace talvo::testing {
namespace {

using platform::shell::FakeShell;
using Clock = std::chrono::steady_clock;

const std::string kRequest =
    R"(tool:confirm_request {"arguments_summary":"$ ls","call_id":"c1","tool_name":"run_command"})";
const std::string kTimeout = R"(tool:confirm_timeout {"call_id":"c1"})";

struct Confirm : ::testing::Test {
    // Unscaled: on a busy machine a test that answers must never see the
    // 30 s run out first. The limit's own test scales time.
    runtime::Runtime rt{{.worker_threads = 2}};
    FakeShell shell;
    PendingConfirmations pending =
        std::make_shared<runtime::AsyncMutex<std::unordered_map<std::string, runtime::OneshotSender<bool>>>>();

    runtime::JoinHandle<bool> ask(const runtime::Runtime& on, std::string id = "c1") {
        return on.spawn(confirm_tool_call(shell, std::move(id), "run_command", "$ ls", pending));
    }
    void answer(const std::string& id, bool approved) { rt.block_on(tool_confirm_response(id, approved, pending)); }
    bool pending_has(const std::string& id) { return pending->blocking_lock()->contains(id); }
};

TEST_F(Confirm, TheAnswerDecidesOnceAndTakesTheEntryOut) {
    for (bool approved : {true, false}) {
        SCOPED_TRACE(approved);
        shell.clear_calls();
        auto waiting = ask(rt);
        ASSERT_FALSE(wait_for_event(shell, "tool:confirm_request").empty());
        EXPECT_TRUE(pending_has("c1"));
        answer("c1", approved);
        answer("c1", !approved);  // finds no entry: no effect
        auto decided = waiting.blocking_join();
        ASSERT_TRUE(decided.ok());
        EXPECT_EQ(decided.value(), approved);
        EXPECT_FALSE(pending_has("c1"));
        EXPECT_EQ(events(shell), std::vector<std::string>{kRequest});
    }
}

TEST_F(Confirm, WithoutAnAnswerTheLimitRefusesAndALateAnswerOnlyClearsTheEntry) {
    // Limits at a thousandth: the 30 s of a confirmation take 30 ms.
    runtime::Runtime scaled{{.worker_threads = 2, .time_scale = 0.001}};
    const auto start = Clock::now();
    auto waiting = ask(scaled);
    auto decided = waiting.blocking_join();
    ASSERT_TRUE(decided.ok());
    EXPECT_FALSE(decided.value());
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(30));  // 30 s scaled
    EXPECT_EQ(events(shell), (std::vector<std::string>{kRequest, kTimeout}));
    EXPECT_TRUE(pending_has("c1"));

    answer("c1", true);
    EXPECT_FALSE(pending_has("c1"));
    EXPECT_EQ(events(shell).size(), 2u);
}

TEST_F(Confirm, AnAnswerForAnIdNobodyWaitsOnChangesNothing) {
    auto waiting = ask(rt);
    ASSERT_FALSE(wait_for_event(shell, "tool:confirm_request").empty());
    answer("never-asked", true);
    EXPECT_TRUE(pending_has("c1"));
    answer("c1", true);
    EXPECT_TRUE(waiting.blocking_join().value());
}

// Unscaled time here: the replaced wait must end by the replacement, long
// before its 30 s.
TEST_F(Confirm, ANewRequestUnderTheSameIdEndsTheOldWaitAndReceivesTheAnswer) {
    runtime::Runtime real_time{{.worker_threads = 2}};
    auto old_wait = ask(real_time);
    ASSERT_FALSE(wait_for_event(shell, "tool:confirm_request").empty());
    auto new_wait = ask(real_time);
    const auto start = Clock::now();
    auto old_decided = old_wait.blocking_join();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    ASSERT_TRUE(old_decided.ok());
    EXPECT_FALSE(old_decided.value());

    answer("c1", true);
    auto new_decided = new_wait.blocking_join();
    ASSERT_TRUE(new_decided.ok());
    EXPECT_TRUE(new_decided.value());
    EXPECT_EQ(events(shell), (std::vector<std::string>{kRequest, kRequest, kTimeout}));
}

TEST_F(Confirm, AnAbortNeitherAnswersNorShortensAWaitingConfirmation) {
    runtime::Runtime real_time{{.worker_threads = 2}};
    runtime::Notify abort_notify;
    std::atomic<AbortFlag> turns{std::make_shared<std::atomic<bool>>(false)};
    auto waiting = ask(real_time);
    ASSERT_FALSE(wait_for_event(shell, "tool:confirm_request").empty());
    abort_tool_execution(abort_notify, turns);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(waiting.is_finished());
    EXPECT_TRUE(pending_has("c1"));
    answer("c1", true);
    EXPECT_TRUE(waiting.blocking_join().value());
}

}  // namespace
}  // namespace talvo::testing
