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

std::string request(std::uint64_t turn, const std::string& id = "c1") {
    return R"(tool:confirm_request {"arguments_summary":"$ ls","call_id":")" + id + R"(","tool_name":"run_command","turn_id":)" +
           std::to_string(turn) + "}";
}
std::string timeout(std::uint64_t turn, const std::string& id = "c1") {
    return R"(tool:confirm_timeout {"call_id":")" + id + R"(","turn_id":)" + std::to_string(turn) + "}";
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
    void answer(std::optional<std::uint64_t> turn, const std::string& id, bool approved) {
        rt.block_on(tool_confirm_response(turn, id, approved, pending));
    }
    bool pending_has(std::uint64_t turn, const std::string& id = "c1") {
        return pending->blocking_lock()->contains(ConfirmationKey{turn, id});
    }
};

TEST_F(Confirm, TheAnswerDecidesOnceAndTakesTheEntryOut) {
    for (const std::optional<std::uint64_t> turn : {std::optional<std::uint64_t>(1), std::optional<std::uint64_t>()}) {
        for (bool approved : {true, false}) {
            SCOPED_TRACE(::testing::Message() << (turn ? "with" : "without") << " its turn, " << approved);
            shell.clear_calls();
            auto waiting = ask(rt);
            ASSERT_FALSE(wait_for_event(shell, "tool:confirm_request").empty());
            EXPECT_TRUE(pending_has(1));
            answer(turn, "c1", approved);
            answer(turn, "c1", !approved);  // finds no entry: no effect
            auto decided = waiting.blocking_join();
            ASSERT_TRUE(decided.ok());
            EXPECT_EQ(decided.value(), approved);
            EXPECT_FALSE(pending_has(1));
            EXPECT_EQ(events(shell), std::vector<std::string>{request(1)});
        }
    }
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
    EXPECT_EQ(events(shell), (std::vector<std::string>{request(1), timeout(1)}));
    EXPECT_FALSE(pending_has(1));

    answer(1, "c1", true);
    EXPECT_EQ(events(shell).size(), 2u);
}

TEST_F(Confirm, AnAnswerForAKeyNobodyWaitsOnChangesNothing) {
    auto waiting = ask(rt);
    ASSERT_FALSE(wait_for_event(shell, "tool:confirm_request").empty());
    answer(1, "never-asked", true);
    answer(std::nullopt, "never-asked", true);
    answer(2, "c1", true);  // the id of another turn's card
    EXPECT_TRUE(pending_has(1));
    EXPECT_FALSE(waiting.is_finished());
    answer(1, "c1", true);
    EXPECT_TRUE(waiting.blocking_join().value());
}

// Unscaled time here: the replaced wait must end by the replacement, long
// before its 30 s.
TEST_F(Confirm, ANewRequestUnderTheSameKeyEndsTheOldWaitAndReceivesTheAnswer) {
    runtime::Runtime real_time{{.worker_threads = 2}};
    auto old_wait = ask(real_time);
    ASSERT_FALSE(wait_for_event(shell, "tool:confirm_request").empty());
    auto new_wait = ask(real_time);
    const auto start = Clock::now();
    auto old_decided = old_wait.blocking_join();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    ASSERT_TRUE(old_decided.ok());
    EXPECT_FALSE(old_decided.value());

    answer(1, "c1", true);
    auto new_decided = new_wait.blocking_join();
    ASSERT_TRUE(new_decided.ok());
    EXPECT_TRUE(new_decided.value());
    EXPECT_EQ(events(shell), (std::vector<std::string>{request(1), request(1), timeout(1)}));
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
        if (c.by_time_limit) first = ask(scaled, 1, kNumbered);
        else answer(1, kNumbered, false);

        auto first_decided = first->blocking_join();
        ASSERT_TRUE(first_decided.ok());
        EXPECT_FALSE(first_decided.value());
        EXPECT_TRUE(pending_has(2, kNumbered));
        EXPECT_FALSE(second.is_finished());
        const std::vector<std::string> expected =
            c.by_time_limit ? std::vector<std::string>{request(2, kNumbered), request(1, kNumbered), timeout(1, kNumbered)}
                            : std::vector<std::string>{request(1, kNumbered), request(2, kNumbered)};
        EXPECT_EQ(events(shell), expected);

        answer(2, kNumbered, true);
        auto second_decided = second.blocking_join();
        ASSERT_TRUE(second_decided.ok());
        EXPECT_TRUE(second_decided.value());
        EXPECT_TRUE(pending->blocking_lock()->empty());
    }
}

// An answer without its turn: an approval given on one card must not run
// another turn's call, so with two cards of that id waiting it decides none.
TEST_F(Confirm, AnAnswerWithoutItsTurnDecidesOnlyWhenOneCardHasThatId) {
    auto first = ask(rt, 1, kNumbered);
    auto second = ask(rt, 2, kNumbered);
    ASSERT_TRUE(wait_for_events(shell, "tool:confirm_request", 2));
    answer(std::nullopt, kNumbered, true);
    EXPECT_TRUE(pending_has(1, kNumbered));
    EXPECT_TRUE(pending_has(2, kNumbered));

    answer(1, kNumbered, false);
    EXPECT_FALSE(first.blocking_join().value());
    answer(std::nullopt, kNumbered, true);
    EXPECT_TRUE(second.blocking_join().value());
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
    EXPECT_TRUE(pending_has(1));
    answer(1, "c1", true);
    EXPECT_TRUE(waiting.blocking_join().value());
}

}  // namespace
}  // namespace talvo::testing
