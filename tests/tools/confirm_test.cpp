#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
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

// A call id as services that number calls per reply give it, turn after turn.
const std::string kNumbered = "functions.run_command:0";

std::string request(const std::string& request_id, std::uint64_t turn, const std::string& id = "c1") {
    return R"(tool:confirm_request {"arguments_summary":"$ ls","call_id":")" + id + R"(","request_id":")" + request_id +
           R"(","tool_name":"run_command","turn_id":)" + std::to_string(turn) + "}";
}
std::string timeout(const std::string& request_id, std::uint64_t turn, const std::string& id = "c1") {
    return R"(tool:confirm_timeout {"call_id":")" + id + R"(","request_id":")" + request_id + R"(","turn_id":)" +
           std::to_string(turn) + "}";
}

struct Confirm : ::testing::Test {
    // Unscaled: on a busy machine a test that answers must never see the
    // 30 s run out first. The limit's own tests scale time.
    runtime::Runtime rt{{.worker_threads = 2}};
    FakeShell shell;
    PendingConfirmations pending = std::make_shared<runtime::AsyncMutex<PendingConfirmationMap>>();

    runtime::JoinHandle<bool> ask(const runtime::Runtime& on, std::uint64_t turn = 1, std::string id = "c1") {
        return on.spawn(confirm_tool_call(shell, turn, std::move(id), "run_command", "$ ls", pending));
    }
    void answer(const std::string& request_id, bool approved) {
        rt.block_on(tool_confirm_response(request_id, approved, pending));
    }
    bool pending_has(const std::string& request_id) { return pending->blocking_lock()->contains(request_id); }
};

TEST_F(Confirm, TheAnswerDecidesOnceAndTakesTheEntryOut) {
    for (bool approved : {true, false}) {
        SCOPED_TRACE(approved);
        shell.clear_calls();
        auto waiting = ask(rt);
        const std::string id = wait_for_request(shell, 1);
        ASSERT_FALSE(id.empty());
        EXPECT_TRUE(pending_has(id));
        answer(id, approved);
        answer(id, !approved);  // finds no entry: no effect
        auto decided = waiting.blocking_join();
        ASSERT_TRUE(decided.ok());
        EXPECT_EQ(decided.value(), approved);
        EXPECT_FALSE(pending_has(id));
        EXPECT_EQ(events(shell), std::vector<std::string>{request(id, 1)});
    }
}

TEST_F(Confirm, EveryRequestGetsAnIdOfItsOwnEvenUnderOneCallId) {
    auto first = ask(rt, 1, kNumbered);
    ASSERT_TRUE(wait_for_events(shell, "tool:confirm_request", 1));
    auto second = ask(rt, 1, kNumbered);
    ASSERT_TRUE(wait_for_events(shell, "tool:confirm_request", 2));
    const auto ids = request_ids(shell);
    EXPECT_NE(ids[0], ids[1]);
    answer(ids[1], true);
    answer(ids[0], false);
    EXPECT_FALSE(first.blocking_join().value());
    EXPECT_TRUE(second.blocking_join().value());
}

TEST_F(Confirm, WithoutAnAnswerTheLimitRefusesAndTheEntryGoes) {
    // Limits at a thousandth: the 30 s of a confirmation take 30 ms.
    runtime::Runtime scaled{{.worker_threads = 2, .time_scale = 0.001}};
    const auto start = Clock::now();
    auto waiting = ask(scaled);
    auto decided = waiting.blocking_join();
    ASSERT_TRUE(decided.ok());
    EXPECT_FALSE(decided.value());
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(30));  // 30 s scaled
    const std::string id = request_ids(shell).at(0);
    EXPECT_EQ(events(shell), (std::vector<std::string>{request(id, 1), timeout(id, 1)}));
    EXPECT_FALSE(pending_has(id));

    answer(id, true);
    EXPECT_EQ(events(shell).size(), 2u);
}

// The card of a call times out; the next call of the round has the same
// model id and shows a card of its own. The click that was on its way to
// the old card names the old request and approves nothing.
TEST_F(Confirm, ATimedOutCardsLateApprovalDoesNotApproveTheNextCardOfTheSameCallId) {
    runtime::Runtime scaled{{.worker_threads = 2, .time_scale = 0.001}};
    auto timed_out = ask(scaled, 1, kNumbered);
    ASSERT_TRUE(timed_out.blocking_join().ok());
    const std::string late = request_ids(shell).at(0);

    auto next = ask(rt, 1, kNumbered);
    const std::string current = wait_for_request(shell, 2);
    ASSERT_FALSE(current.empty());
    answer(late, true);
    EXPECT_TRUE(pending_has(current));
    EXPECT_FALSE(next.is_finished());

    answer(current, false);
    EXPECT_FALSE(next.blocking_join().value());
}

TEST_F(Confirm, AnAnswerForARequestNobodyWaitsOnChangesNothing) {
    auto waiting = ask(rt);
    const std::string id = wait_for_request(shell, 1);
    ASSERT_FALSE(id.empty());
    answer("never-asked", true);
    answer("c1", true);  // the model's call id is no request id
    EXPECT_TRUE(pending_has(id));
    EXPECT_FALSE(waiting.is_finished());
    answer(id, true);
    EXPECT_TRUE(waiting.blocking_join().value());
}

// Two turns wait under one call id, the stopped turn's card unanswered: the
// end of one leaves the other's entry, and the user's yes reaches the card
// it was given on.
TEST_F(Confirm, OneTurnsEndLeavesAnotherTurnsCardUnderTheSameCallId) {
    struct Case {
        const char* ends_by;
        bool by_time_limit;  // else the user refuses the card
    };
    for (const Case c : {Case{"a refusal", false}, Case{"its time limit", true}}) {
        SCOPED_TRACE(c.ends_by);
        shell.clear_calls();
        // Turn 1 runs out at a thousandth of the limit, so the newer turn 2
        // asks first there: a wait of 30 ms would not outlast its asking.
        runtime::Runtime scaled{{.worker_threads = 2, .time_scale = 0.001}};
        std::optional<runtime::JoinHandle<bool>> first;
        if (!c.by_time_limit) {
            first = ask(rt, 1, kNumbered);
            ASSERT_TRUE(wait_for_events(shell, "tool:confirm_request", 1));
        }
        auto second = ask(rt, 2, kNumbered);
        ASSERT_TRUE(wait_for_events(shell, "tool:confirm_request", first ? 2 : 1));
        const std::string second_id = request_ids(shell).back();
        if (c.by_time_limit) first = ask(scaled, 1, kNumbered);
        else answer(request_ids(shell).front(), false);

        auto first_decided = first->blocking_join();
        ASSERT_TRUE(first_decided.ok());
        EXPECT_FALSE(first_decided.value());
        EXPECT_TRUE(pending_has(second_id));
        EXPECT_FALSE(second.is_finished());

        answer(second_id, true);
        auto second_decided = second.blocking_join();
        ASSERT_TRUE(second_decided.ok());
        EXPECT_TRUE(second_decided.value());
        EXPECT_TRUE(pending->blocking_lock()->empty());
    }
}

TEST_F(Confirm, AnAbortNeitherAnswersNorShortensAWaitingConfirmation) {
    runtime::Runtime real_time{{.worker_threads = 2}};
    runtime::Notify abort_notify;
    std::atomic<AbortFlag> turns{std::make_shared<std::atomic<bool>>(false)};
    auto waiting = ask(real_time);
    const std::string id = wait_for_request(shell, 1);
    ASSERT_FALSE(id.empty());
    abort_tool_execution(abort_notify, turns);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(waiting.is_finished());
    EXPECT_TRUE(pending_has(id));
    answer(id, true);
    EXPECT_TRUE(waiting.blocking_join().value());
}

}  // namespace
}  // namespace talvo::testing
