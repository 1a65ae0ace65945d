/*
 * Checks that the semaphore caps its holders, serves waiters in order and gets each permit back
 * however its holder ends. A permit is an object whose destruction returns it, so coroutines hold
 * one simply by keeping it in their frame. The tests then probe with try_acquire to count what is
 * free.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/semaphore.hpp"

namespace talvo::runtime {
namespace {

using namespace std::chrono_literals;

struct Gauge {
    std::atomic<int> now{0};
    std::atomic<int> most{0};
    std::atomic<int> done{0};
};

Task<void> hold_a_while(Semaphore* s, Gauge* g) {
    auto permit = co_await s->acquire();
    const int n = ++g->now;
    // Raises the maximum without a lock. A failed exchange reloads seen: with n at 2 and another
    // task having stored 3, seen becomes 3 and the loop stops.
    int seen = g->most;
    while (n > seen && !g->most.compare_exchange_weak(seen, n)) {
    }
    co_await sleep(2ms);
    // Counted down before the permit is released at the end of the coroutine; the other way round,
    // the next holder could push the gauge above the limit.
    --g->now;
    ++g->done;
}

TEST(Semaphore, NeverMoreHoldersThanPermits) {
    Runtime rt({.worker_threads = 4});
    Semaphore s(3);
    Gauge g;
    std::vector<JoinHandle<void>> hs;
    for (int i = 0; i < 40; ++i) hs.push_back(rt.spawn(hold_a_while(&s, &g)));
    for (auto& h : hs) ASSERT_TRUE(h.blocking_join().ok());
    EXPECT_EQ(g.done, 40);
    // Exactly 3, so the permits were also in use at the same time.
    EXPECT_EQ(g.most, 3);
    EXPECT_TRUE(s.try_acquire().has_value()) << "every permit came back";
}

Task<void> take_in_turn(Semaphore* s, int me, std::mutex* m, std::vector<int>* order) {
    auto permit = co_await s->acquire();
    std::lock_guard lock(*m);
    order->push_back(me);
}

TEST(Semaphore, WaitersAreServedInTheOrderTheyCame) {
    Runtime rt({.worker_threads = 4});
    Semaphore s(1);
    auto held = s.try_acquire();
    ASSERT_TRUE(held.has_value());
    EXPECT_FALSE(s.try_acquire().has_value());
    std::mutex m;
    std::vector<int> order;
    std::vector<JoinHandle<void>> hs;
    for (int i = 0; i < 5; ++i) {
        hs.push_back(rt.spawn(take_in_turn(&s, i, &m, &order)));
        // The next one starts only once this one waits.
        while (s.waiting() < static_cast<std::size_t>(i + 1)) std::this_thread::yield();
    }
    // Frees the only permit; each task passes it on to the next as it finishes.
    held.reset();
    for (auto& h : hs) ASSERT_TRUE(h.blocking_join().ok());
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

Task<void> hold_forever(Semaphore* s, std::atomic<bool>* holding) {
    auto permit = co_await s->acquire();
    *holding = true;
    co_await sleep(1h);
}

TEST(Semaphore, ACancelledWaitTakesNothingAndAnAbortedHolderGivesItsPermitBack) {
    Runtime rt;
    Semaphore s(1);
    std::atomic<bool> holding{false};
    auto holder = rt.spawn(hold_forever(&s, &holding));
    while (!holding) std::this_thread::sleep_for(1ms);

    // Gives up waiting; the permit freed afterwards must not be swallowed.
    auto wait = [&s]() -> Task<bool> {
        // This closure lives in the outer coroutine's frame and so outlasts the wait that uses its
        // capture.
        auto acquired = [&s]() -> Task<void> { auto p = co_await s.acquire(); };
        co_return co_await timeout(20ms, acquired());
    };
    EXPECT_FALSE(rt.block_on(wait()));

    holder.abort();
    // Joining first makes sure the aborted frame, and the permit in it, is gone before the count
    // is probed.
    EXPECT_TRUE(holder.blocking_join().error().is_cancelled());
    auto again = s.try_acquire();
    EXPECT_TRUE(again.has_value());
    EXPECT_FALSE(s.try_acquire().has_value());
}

TEST(Semaphore, APermitMovedOverReleasesTheOneItReplaces) {
    Semaphore s(2);
    auto a = s.try_acquire();
    auto b = s.try_acquire();
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(s.try_acquire());
    *a = std::move(*b);
    // Of two permits, a now holds what was b's and its former one is free, so one more can be
    // taken and then none.
    auto c = s.try_acquire();
    EXPECT_TRUE(c.has_value()) << "the replaced permit was given back";
    EXPECT_FALSE(s.try_acquire());
}

}  // namespace
}  // namespace talvo::runtime
