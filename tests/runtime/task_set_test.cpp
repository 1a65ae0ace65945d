/*
 * Checks what a TaskSet hands back: results in finishing order, a panic as an error beside the
 * other tasks' values, and nothing once it is empty. It also checks that destroying a set aborts
 * what still runs. Each set lives inside a coroutine given to block_on, where join_next() can be
 * awaited.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_set.hpp"

namespace talvo::runtime {
namespace {

using namespace std::chrono_literals;

// Stays unfinished until the test sends, which lets the test choose the finishing order; -1 means
// the sender went away without a value.
Task<int> when_told(OneshotReceiver<int> rx) { co_return (co_await rx.recv()).value_or(-1); }

TEST(TaskSet, ResultsComeInTheOrderTheTasksFinish) {
    Runtime rt({.worker_threads = 4});
    rt.block_on([]() -> Task<void> {
        TaskSet<int> set;
        std::vector<OneshotSender<int>> go;
        for (int i = 0; i < 3; ++i) {
            auto [tx, rx] = oneshot<int>();
            go.push_back(std::move(tx));
            set.spawn(when_told(std::move(rx)));
        }
        EXPECT_EQ(set.size(), 3u);
        // Unlike the spawn order 0, 1, 2. Each result is awaited before the next send, so just one
        // task can be finished at a time and 10, 20, 0 come back.
        for (int i : {1, 2, 0}) {
            EXPECT_TRUE(std::move(go[static_cast<std::size_t>(i)]).send(i * 10));
            auto next = co_await set.join_next();
            // ASSERT_TRUE holds a plain return, which a coroutine may not contain, hence the
            // EXPECT and the if after it.
            EXPECT_TRUE(next.has_value() && next->ok());
            if (next && next->ok()) {
                EXPECT_EQ(next->value(), i * 10);
            }
        }
        EXPECT_TRUE(set.empty());
        EXPECT_FALSE((co_await set.join_next()).has_value());
    }());
}

Task<int> fail_with(const char* what) {
    co_await sleep(1ms);
    throw std::runtime_error(what);
}

TEST(TaskSet, APanickingTaskGivesItsMessageAndTheOthersStillDeliver) {
    Runtime rt;
    auto outcome = rt.block_on([]() -> Task<std::vector<std::string>> {
        TaskSet<int> set;
        set.spawn(fail_with("boom"));
        set.spawn([]() -> Task<int> { co_return 7; }());
        std::vector<std::string> seen;
        while (auto next = co_await set.join_next()) {
            seen.push_back(next->ok() ? std::to_string(next->value()) : next->error().display());
        }
        co_return seen;
    }());
    // The two tasks may finish in either order.
    std::sort(outcome.begin(), outcome.end());
    EXPECT_EQ(outcome, (std::vector<std::string>{"7", "task panicked with message \"boom\""}));
}

// The marker sits in the coroutine frame, so it goes when the frame does; with a sleep of 1h only
// an abort gets there in time.
Task<int> sleep_holding(std::shared_ptr<int> marker) {
    co_await sleep(1h);
    co_return *marker;
}

TEST(TaskSet, DroppingTheSetAbortsItsRunningTasks) {
    Runtime rt;
    auto marker = std::make_shared<int>(1);
    std::weak_ptr<int> alive = marker;
    rt.block_on([](std::shared_ptr<int> m) -> Task<void> {
        TaskSet<int> set;
        for (int i = 0; i < 4; ++i) set.spawn(sleep_holding(m));
        // Leaves the four task frames as the only owners, as the test's own pointer was moved in.
        m.reset();
        // Time for the tasks to reach their sleep; the set is destroyed right after, at the end of
        // this coroutine.
        co_await sleep(5ms);
    }(std::move(marker)));
    // The tasks' frames, and the marker they hold, go once they are aborted.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!alive.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(alive.expired());
}

TEST(TaskSet, AnEmptySetAnswersNoneAtOnce) {
    Runtime rt;
    auto next = rt.block_on([]() -> Task<bool> {
        TaskSet<int> set;
        co_return (co_await set.join_next()).has_value();
    }());
    EXPECT_FALSE(next);
}

}  // namespace
}  // namespace talvo::runtime
