/*
 * Puts Notify, AsyncMutex and the watch channel under contention from spawned tasks and plain
 * threads, with the test thread driving them through block_on, blocking_join and blocking_lock.
 * Short limits (20ms) show that a wait stays pending; the 5s ones only keep a failure from hanging
 * the run. Tasks reach the shared objects by raw pointers into the test's stack, so they have to
 * be joined before the test body ends.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace talvo::runtime {
namespace {

using namespace std::chrono_literals;

Task<void> wait_in_line(Notify* n, std::atomic<int>* in_line) {
    // The place in line is taken before the count goes up, so once the test reads 50 a
    // notification reaches all tasks, even those not yet at co_await. Counting first would leave a
    // gap in which it could be lost.
    auto w = n->waiter();
    ++*in_line;
    co_await w.wait();
}

TEST(Notify, WakesEveryTaskThatIsWaiting) {
    Runtime rt({.worker_threads = 4});
    Notify n;
    std::atomic<int> in_line{0};
    std::vector<JoinHandle<void>> hs;
    for (int i = 0; i < 50; ++i) hs.push_back(rt.spawn(wait_in_line(&n, &in_line)));
    while (in_line < 50) std::this_thread::sleep_for(1ms);
    n.notify_waiters();
    for (auto& h : hs) {
        auto r = rt.block_on(h.join_for(5s));
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(r->ok());
    }
}

TEST(Notify, StoresNothingForALaterWaiter) {
    Runtime rt;
    Notify n;
    n.notify_waiters();
    // notified() is called only after the notification, so nothing is left to wake it and the 20ms
    // run out.
    EXPECT_FALSE(rt.block_on(timeout(20ms, n.notified())));
}

TEST(Notify, AWaiterInLineBeforeTheNotificationSeesIt) {
    Runtime rt;
    Notify n;
    // Making the waiter takes the place in line, not awaiting it.
    auto w = n.waiter();
    n.notify_waiters();
    EXPECT_TRUE(rt.block_on(timeout(5s, w.wait())));
}

// Plain ints on purpose: the mutex is their only protection. holders counts those inside the lock
// right now, most_holders the highest such count.
struct Counter {
    int value = 0;
    int holders = 0;
    int most_holders = 0;
};

Task<void> add_slowly(AsyncMutex<Counter>* m, int times) {
    for (int i = 0; i < times; ++i) {
        auto g = co_await m->lock();
        g->most_holders = std::max(g->most_holders, ++g->holders);
        // Read and write are split by a suspension: two holders that both read 7 would both write
        // 8, and the total would come out short.
        int v = g->value;
        co_await sleep(0ms);  // give others a chance to break in
        g->value = v + 1;
        --g->holders;
    }
}

TEST(AsyncMutex, TasksAndThreadsNeverHoldItTogether) {
    Runtime rt({.worker_threads = 4});
    AsyncMutex<Counter> m;
    std::vector<JoinHandle<void>> hs;
    for (int t = 0; t < 8; ++t) hs.push_back(rt.spawn(add_slowly(&m, 100)));
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                auto g = m.blocking_lock();
                g->most_holders = std::max(g->most_holders, ++g->holders);
                int v = g->value;
                std::this_thread::yield();
                g->value = v + 1;
                --g->holders;
            }
        });
    }
    for (auto& h : hs) ASSERT_TRUE(h.blocking_join().ok());
    for (auto& t : threads) t.join();
    auto g = m.blocking_lock();
    // 8 tasks and 2 threads with 100 additions each: 800 + 200.
    EXPECT_EQ(g->value, 1000);
    EXPECT_EQ(g->most_holders, 1);
}

TEST(AsyncMutex, ALockThatTimesOutTakesNothing) {
    Runtime rt;
    AsyncMutex<int> m(5);
    {
        auto held = m.try_lock();
        ASSERT_TRUE(held.has_value());
        EXPECT_FALSE(m.try_lock().has_value());
        auto late = rt.block_on(timeout(20ms, m.lock()));
        EXPECT_FALSE(late.has_value());
    }
    // The lock given up on above must have left the line; if it were still handed the mutex when
    // held went away, this would run into its limit.
    auto g = rt.block_on(timeout(5s, m.lock()));
    ASSERT_TRUE(g.has_value());
    // The first star opens the optional, the second the guard.
    EXPECT_EQ(**g, 5);
}

// Taking the receiver by value gives each task its own record of what it has seen. The loop ends
// when changed() answers false, once the sender is gone.
Task<std::vector<int>> watch_until_closed(WatchReceiver<int> rx) {
    std::vector<int> seen;
    while (co_await rx.changed()) seen.push_back(rx.borrow());
    co_return seen;
}

TEST(Watch, ReceiversSeeNewerValuesInOrderAndTheLastOne) {
    Runtime rt({.worker_threads = 4});
    auto [tx, rx] = watch(0);
    std::vector<JoinHandle<std::vector<int>>> hs;
    for (int r = 0; r < 4; ++r) hs.push_back(rt.spawn(watch_until_closed(rx)));
    std::this_thread::sleep_for(5ms);
    for (int v = 1; v <= 1000; ++v) tx.send(v);
    { auto drop = std::move(tx); }
    // These joins can end only because the sender was destroyed in the scope above.
    for (auto& h : hs) {
        auto seen = h.blocking_join().value();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), 1000);
        // Order is checked, not completeness: a slow receiver may see just 1, 4, 1000.
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    }
}

TEST(Watch, ChangedWaitsForANewValue) {
    Runtime rt;
    auto [tx, rx] = watch(std::string("idle"));
    EXPECT_FALSE(rt.block_on(timeout(20ms, rx.changed())).has_value());
    tx.send("recording");
    // Three outcomes are kept apart: nullopt for the limit, false for a closed channel, true for a
    // new value.
    EXPECT_EQ(rt.block_on(timeout(5s, rx.changed())), std::optional<bool>(true));
    EXPECT_EQ(rx.borrow(), "recording");
    EXPECT_FALSE(rx.has_changed());
}

}  // namespace
}  // namespace talvo::runtime

namespace talvo::runtime {
namespace {

TEST(Watch, SendModifyIsOneReadModifyWriteAndWakesEvenWithoutAChange) {
    Runtime rt({.worker_threads = 4});
    auto [tx, rx] = watch(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&tx = tx] {
            // Reading and sending in two steps would lose increments between threads; 4 times 1000
            // must arrive.
            for (int i = 0; i < 1000; ++i) tx.send_modify([](int& v) { ++v; });
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(tx.borrow(), 4000);

    auto sub = tx.subscribe();
    EXPECT_FALSE(sub.has_changed());  // the current value counts as seen
    // The value stays 4000, so has_changed() below has to go by the send and not by comparing
    // values.
    tx.send_modify([](int&) {});
    EXPECT_TRUE(sub.has_changed());
    EXPECT_EQ(rt.block_on(timeout(5s, sub.changed())), std::optional<bool>(true));
    EXPECT_EQ(sub.borrow(), 4000);
}

}  // namespace
}  // namespace talvo::runtime
