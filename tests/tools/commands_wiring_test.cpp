// The confirmation and abort commands as the front end reaches them: through
// the application's dispatcher, on the managed state's members.

#include <gtest/gtest.h>

#include "app_harness.hpp"
#include "fake_tools.hpp"
#include "session/confirm.hpp"

namespace talvo::lib::testing {
namespace {

// The answer names the request the card showed; the model's call id, or
// another request's id, answers nothing.
TEST(ToolCommands, ToolConfirmResponseAnswersTheRequestItNames) {
    AppHarness h;
    auto state = h.manage_state();
    auto waiting =
        h.rt.spawn(confirm_tool_call(*h.shell, 4, "c1", "run_command", "$ ls", state->pending_confirmations));
    const std::string id = talvo::testing::wait_for_request(*h.shell, 1);
    ASSERT_FALSE(id.empty());

    for (const char* other : {R"({"requestId":"c1","approved":true})", R"({"requestId":"confirm-0","approved":true})"}) {
        auto a = h.answer("tool_confirm_response", other);
        EXPECT_TRUE(a.ok);
        EXPECT_EQ(a.text, "null");
    }
    EXPECT_FALSE(waiting.is_finished());
    auto a = h.answer("tool_confirm_response", R"({"requestId":")" + id + R"(","approved":true})");
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.text, "null");
    auto decided = waiting.blocking_join();
    ASSERT_TRUE(decided.ok());
    EXPECT_TRUE(decided.value());

    auto again = h.answer("tool_confirm_response", R"({"requestId":")" + id + R"(","approved":false})");
    EXPECT_TRUE(again.ok);
    EXPECT_EQ(again.text, "null");
}

runtime::Task<bool> woken(runtime::Notify::Waiter waiter) {
    co_await waiter.wait();
    co_return true;
}

TEST(ToolCommands, AbortToolExecutionWakesTheCurrentWaitersAndSetsTheFlag) {
    AppHarness h;
    auto state = h.manage_state();
    auto before = h.rt.spawn(woken(state->abort_notify->waiter()));
    const auto turn = state->abort_flag->load();  // a turn under way

    auto a = h.answer("abort_tool_execution", "{}");
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.text, "null");
    EXPECT_TRUE(turn->load());
    EXPECT_FALSE(state->abort_flag->load()->load()) << "a turn begun afterwards is not stopped";
    auto joined = before.blocking_join();
    ASSERT_TRUE(joined.ok());
    EXPECT_TRUE(joined.value());

    // Nothing is kept for a wait that begins afterwards.
    runtime::Notify::Waiter later = state->abort_notify->waiter();
    auto later_wait = h.rt.spawn(woken(std::move(later)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(later_wait.is_finished());
    later_wait.abort();
    (void)later_wait.blocking_join();
}

}  // namespace
}  // namespace talvo::lib::testing
