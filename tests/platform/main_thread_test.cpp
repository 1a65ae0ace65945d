// The desktop shell's main thread: closures queued from any thread run on
// GLib's default context in order, a call from another thread waits a
// bounded time, and nothing runs or waits once the loop has ended. No
// display is needed.

#include <glib.h>

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/shell/main_thread.hpp"

namespace talvo::platform::shell {
namespace {

using namespace std::chrono_literals;

// Turns the default context until `done` holds or `limit` has passed.
bool turn_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(MainThread, ACallOnTheMainThreadRunsAtOnceAndFromAnotherWhenTheLoopTurns) {
    MainThread main(2s);
    EXPECT_TRUE(main.is_current());
    EXPECT_EQ(main.call<int>([] { return Result<int>(1); }).value(), 1);

    std::thread::id ran_on;
    auto answer = std::async(std::launch::async, [&] {
        EXPECT_FALSE(main.is_current());
        return main.call<int>([&] {
            ran_on = std::this_thread::get_id();
            return Result<int>(42);
        });
    });
    ASSERT_TRUE(turn_until([&] { return answer.wait_for(0s) == std::future_status::ready; }));
    auto r = answer.get();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 42);
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(MainThread, QueuedClosuresRunInOrder) {
    MainThread main(2s);
    std::vector<int> order;
    for (int i = 0; i < 5; ++i) {
        std::thread([&, i] { ASSERT_TRUE(main.post([&, i] { order.push_back(i); })); }).join();
    }
    ASSERT_TRUE(turn_until([&] { return order.size() == 5; }));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(MainThread, ACallerGivesUpWhenTheMainThreadIsStuck) {
    MainThread main(100ms);
    auto r = std::async(std::launch::async, [&] { return main.call<int>([] { return Result<int>(1); }); }).get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().detail(), "the main thread did not answer within 100 ms");
    // The late closure still runs harmlessly when the loop turns again.
    ASSERT_TRUE(turn_until([] { return !g_main_context_pending(nullptr); }));
}

TEST(MainThread, OnceClosedQueuedWorkRunsAndNothingMoreIsTaken) {
    MainThread main(2s);
    std::atomic<int> ran{0};
    std::thread([&] { ASSERT_TRUE(main.post([&] { ++ran; })); }).join();
    main.close();
    EXPECT_EQ(ran.load(), 1);
    EXPECT_FALSE(main.post([&] { ++ran; }));
    auto r = std::async(std::launch::async, [&] { return main.call<void>([] { return Result<void>(); }); }).get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().detail(), "the application is ending");
}

}  // namespace
}  // namespace talvo::platform::shell
