// The confirmation and abort commands as the front end reaches them: through
// the application's dispatcher, on the managed state's members.

#include <gtest/gtest.h>

#include "app_harness.hpp"
#include "fake_tools.hpp"
#include "session/confirm.hpp"

namespace talvo::lib::testing {
namespace {

TEST(ToolCommands, ToolConfirmResponseAnswersTheStatesPendingConfirmation) {
    // With the card's turn, and without it as an older window sends it.
    for (const char* key : {R"("turnId":4,)", ""}) {
        SCOPED_TRACE(key);
        AppHarness h;
        auto state = h.manage_state();
        auto waiting =
            h.rt.spawn(confirm_tool_call(*h.shell, 4, "c1", "run_command", "$ ls", state->pending_confirmations));
        ASSERT_FALSE(talvo::testing::wait_for_event(*h.shell, "tool:confirm_request").empty());

        auto other_turn = h.answer("tool_confirm_response", R"({"callId":"c1","turnId":5,"approved":false})");
        EXPECT_TRUE(other_turn.ok);
        EXPECT_EQ(other_turn.text, "null");
        auto a = h.answer("tool_confirm_response", std::string(R"({"callId":"c1",)") + key + R"("approved":true})");
        EXPECT_TRUE(a.ok);
        EXPECT_EQ(a.text, "null");
        auto decided = waiting.blocking_join();
        ASSERT_TRUE(decided.ok());
        EXPECT_TRUE(decided.value());

        auto again = h.answer("tool_confirm_response", R"({"callId":"c1","approved":false})");
        EXPECT_TRUE(again.ok);
        EXPECT_EQ(again.text, "null");
    }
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
