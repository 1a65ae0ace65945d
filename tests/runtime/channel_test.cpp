/*
 * Checks the channels that carry values between coroutines on a Runtime and plain threads:
 * bounded, unbounded and single-value ones. Senders can be copied, and a stream ends once every
 * copy is gone and the queue is empty, so tests give each producer its own copy and then drop
 * theirs by moving it into a local of an inner block. Dropping the receiver the same way makes
 * sends fail. An empty receive can mean a time limit, an interrupt or the end; ended() tells the
 * last from the others.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"

namespace talvo::runtime {
namespace {

using namespace std::chrono_literals;

// A value marked with who sent it and its place in that sender's run, since order is promised per
// producer and not between producers.
struct Item {
    int producer;
    int seq;
};

// The sender is taken by value, so each coroutine keeps the channel open until it finishes its own
// run.
Task<void> produce(Sender<Item> tx, int producer, int count) {
    for (int i = 0; i < count; ++i) {
        const Item item{producer, i};
        co_await tx.send(item);
    }
}

// Receives until the end of the stream; checks each producer's order.
Task<int> consume_in_order(Receiver<Item>& rx, bool* in_order) {
    // A producer seen for the first time starts at 0. After 0, 1 a 3 is compared with 2 and clears
    // the flag; the flag is never set back, so the caller must start it as true.
    std::map<int, int> next;
    int n = 0;
    while (auto item = co_await rx.recv()) {
        if (item->seq != next[item->producer]++) *in_order = false;
        ++n;
    }
    co_return n;
}

TEST(Channel, ManyProducersThroughASmallBoundKeepEachProducersOrder) {
    Runtime rt({.worker_threads = 4});
    auto [tx, rx] = channel<Item>(4);
    for (int p = 0; p < 8; ++p) rt.spawn(produce(tx, p, 500));
    { auto drop = std::move(tx); }
    // Only the producers' copies are left by now. With one still held here, the receive after item
    // 4000 would wait forever and block_on would not return.
    bool in_order = true;
    int n = rt.block_on(consume_in_order(rx, &in_order));
    EXPECT_EQ(n, 8 * 500);
    EXPECT_TRUE(in_order);
    EXPECT_TRUE(rx.ended());
}

TEST(Channel, ValuesQueuedBeforeTheLastSenderLeftAreStillDelivered) {
    Runtime rt;
    auto [tx, rx] = channel<std::string>(8);
    for (const char* s : {"a", "b", "c"}) EXPECT_EQ(tx.try_send(std::string(s)), TrySend::Sent);
    { auto drop = std::move(tx); }
    std::vector<std::string> got;
    // The coroutine reads its captures from the closure, a temporary that lives to the end of this
    // statement; block_on has finished the coroutine by then.
    rt.block_on([&]() -> Task<void> {
        while (auto v = co_await rx.recv()) got.push_back(*v);
    }());
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_FALSE(rt.block_on(rx.recv()).has_value());  // stays ended
}

TEST(Channel, BlockingSendsFromPlainThreadsAllArrive) {
    Runtime rt;
    auto [tx, rx] = channel<Item>(2);
    std::vector<std::thread> threads;
    for (int p = 0; p < 4; ++p) {
        // The thread's copy of the sender goes when the thread is done, which lets the consumer
        // reach the end before the joins. A failed ASSERT leaves only this lambda.
        threads.emplace_back([tx = tx, p] {
            for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.blocking_send({p, i}));
        });
    }
    { auto drop = std::move(tx); }
    bool in_order = true;
    // Receiving has to come before the joins: with two slots and nobody reading, the threads would
    // block in their sends and never finish.
    int n = rt.block_on(consume_in_order(rx, &in_order));
    for (auto& t : threads) t.join();
    EXPECT_EQ(n, 4000);
    EXPECT_TRUE(in_order);
}

TEST(Channel, DroppingTheReceiverFailsWaitingAndLaterSends) {
    Runtime rt;
    auto [tx, rx] = channel<int>(1);
    ASSERT_EQ(tx.try_send(1), TrySend::Sent);
    // -1 stands for a send that has not returned, 1 for delivered and 0 for refused.
    std::atomic<int> blocked_result{-1};
    std::thread t([&, tx = tx] { blocked_result = tx.blocking_send(2) ? 1 : 0; });
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(blocked_result, -1);  // waiting: the channel is full
    { auto drop = std::move(rx); }
    t.join();
    EXPECT_EQ(blocked_result, 0);
    EXPECT_TRUE(tx.is_closed());
    int v = 3;
    // A refused send leaves the caller's variable as it was.
    EXPECT_EQ(tx.try_send(v), TrySend::Closed);
    EXPECT_EQ(v, 3);
    EXPECT_FALSE(rt.block_on(tx.send(4)));
}

TEST(Channel, TrySendOnAFullChannelKeepsTheValue) {
    auto [tx, rx] = channel<std::unique_ptr<int>>(1);
    EXPECT_EQ(tx.try_send(std::make_unique<int>(1)), TrySend::Sent);
    auto second = std::make_unique<int>(2);
    // Passed as an lvalue, the pointer is moved from only when the value is accepted, so the
    // caller can try again with it.
    EXPECT_EQ(tx.try_send(second), TrySend::Full);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(*second, 2);
    EXPECT_EQ(**rx.try_recv(), 1);
    EXPECT_FALSE(rx.try_recv().has_value());
}

TEST(Channel, UnboundedNeverReportsFull) {
    auto [tx, rx] = unbounded_channel<int>();
    for (int i = 0; i < 10000; ++i) ASSERT_EQ(tx.try_send(i), TrySend::Sent);
    // An empty result compares unequal to i, so this checks both that a value is there and that it
    // is the right one.
    for (int i = 0; i < 10000; ++i) ASSERT_EQ(rx.try_recv(), i);
}

TEST(Channel, AReceiveThatTimesOutLosesNothing) {
    Runtime rt;
    auto [tx, rx] = channel<int>(4);
    // Two optionals are nested here: the outer one is empty when time ran out, the inner one when
    // the stream ended.
    EXPECT_FALSE(rt.block_on(timeout(20ms, rx.recv())).has_value());
    // The abandoned receive must not stay registered as a waiter, or this 7 could go to it and be
    // lost.
    ASSERT_EQ(tx.try_send(7), TrySend::Sent);
    auto got = rt.block_on(timeout(5s, rx.recv()));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, std::optional<int>(7));
}

TEST(Channel, BlockingReceiveWithALimitOnAPlainThread) {
    auto [tx, rx] = unbounded_channel<int>();
    EXPECT_FALSE(rx.blocking_recv_for(20ms).has_value());
    EXPECT_FALSE(rx.ended());
    std::thread t([tx = tx] {
        std::this_thread::sleep_for(10ms);
        tx.try_send(42);
    });
    EXPECT_EQ(rx.blocking_recv_for(5s), 42);
    t.join();
    { auto drop = std::move(tx); }
    EXPECT_FALSE(rx.blocking_recv_for(5s).has_value());
    EXPECT_TRUE(rx.ended());
}

TEST(Channel, AnInterruptEndsTheBlockingReceiveThatWaitsNow) {
    auto [tx, rx] = unbounded_channel<int>();
    auto wake = rx.interrupter();
    const auto begun = std::chrono::steady_clock::now();
    std::thread t([wake] {
        std::this_thread::sleep_for(20ms);
        wake();
    });
    EXPECT_FALSE(rx.blocking_recv_for(30s).has_value());
    // Far below the 30s limit, so it was the wake-up and not the limit that ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);
    EXPECT_FALSE(rx.ended());
    t.join();
    // Values and the end of the stream are still delivered after it.
    tx.try_send(5);
    EXPECT_EQ(rx.blocking_recv_for(5s), 5);
}

TEST(Channel, AnInterruptWithNobodyWaitingEndsTheNextWaitOnlyAndNeverAValue) {
    auto [tx, rx] = unbounded_channel<int>();
    auto wake = rx.interrupter();
    // Given before any wait, the wake-up is remembered. The receive that finds the 1 does not use
    // it up; the next one, with nothing queued, does.
    wake();
    tx.try_send(1);
    EXPECT_EQ(rx.blocking_recv_for(5s), 1);  // a queued value goes first
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_FALSE(rx.blocking_recv_for(30s).has_value());  // the pending wake-up
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);
    EXPECT_FALSE(rx.blocking_recv_for(20ms).has_value());  // waits again
    { auto drop = std::move(tx); }
    EXPECT_FALSE(rx.blocking_recv_for(5s).has_value());
    EXPECT_TRUE(rx.ended());
}

TEST(Channel, AnAsynchronousReceiveIsNotEndedByAnInterrupt) {
    Runtime rt;
    auto [tx, rx] = channel<int>(4);
    // One wake-up is left before the receive starts and another comes while it waits, so both ways
    // of ending it by mistake are covered.
    rx.interrupter()();
    auto got = rt.spawn(rx.recv());
    std::this_thread::sleep_for(20ms);
    rx.interrupter()();
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(got.is_finished());
    ASSERT_EQ(tx.try_send(9), TrySend::Sent);
    EXPECT_EQ(got.blocking_join().value(), std::optional<int>(9));
}

// The capture thread waits for room in the frame channel; a stop must end
// that wait without losing the frame.
TEST(Channel, AnInterruptEndsAWaitForRoomAndHandsTheValueBack) {
    auto [tx, rx] = channel<std::unique_ptr<int>>(1);
    ASSERT_EQ(tx.try_send(std::make_unique<int>(1)), TrySend::Sent);
    auto wake = tx.send_interrupter();
    std::thread t([wake] {
        std::this_thread::sleep_for(20ms);
        wake();
    });
    auto value = std::make_unique<int>(2);
    EXPECT_EQ(tx.blocking_send_interruptible(value), BlockingSend::Interrupted);
    t.join();
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(*value, 2);
    // With room the value goes, and a plain blocking send is never interrupted.
    EXPECT_EQ(**rx.try_recv(), 1);
    // Room was made by taking out the 1, so the pointer is moved into the channel and left null.
    EXPECT_EQ(tx.blocking_send_interruptible(value), BlockingSend::Sent);
    EXPECT_EQ(value, nullptr);
    wake();
    // The slot holds 2, so the plain send below really waits until this thread empties it.
    std::thread drain([&rx] {
        std::this_thread::sleep_for(20ms);
        (void)rx.try_recv();
    });
    EXPECT_TRUE(tx.blocking_send(std::make_unique<int>(3)));
    drain.join();
    // The wake-up given while nobody waited ends the next wait for room at once.
    auto fourth = std::make_unique<int>(4);
    // The slot is taken by 3, and the plain send did not consume the wake-up, so this wait ends
    // without anyone making room.
    EXPECT_EQ(tx.blocking_send_interruptible(fourth), BlockingSend::Interrupted);
    EXPECT_EQ(*fourth, 4);
    EXPECT_EQ(**rx.try_recv(), 3);
}

TEST(Channel, AnInterruptibleSendToAGoneReceiverIsClosed) {
    auto [tx, rx] = channel<int>(1);
    ASSERT_EQ(tx.try_send(1), TrySend::Sent);
    // The receiver moves into the thread and dies there, while the send below is waiting on the
    // full channel; the second send finds it already gone.
    std::thread t([rx = std::move(rx)]() mutable {
        std::this_thread::sleep_for(20ms);
        auto drop = std::move(rx);
    });
    int value = 2;
    EXPECT_EQ(tx.blocking_send_interruptible(value), BlockingSend::Closed);
    t.join();
    EXPECT_EQ(tx.blocking_send_interruptible(value), BlockingSend::Closed);
}

TEST(Oneshot, DeliversAValueAcrossThreads) {
    Runtime rt;
    auto [tx, rx] = oneshot<std::string>();
    // Sending uses up the sender, hence the move out of the capture and the mutable lambda.
    std::thread t([tx = std::move(tx)]() mutable { EXPECT_TRUE(std::move(tx).send("started")); });
    EXPECT_EQ(rt.block_on(rx.recv()), std::optional<std::string>("started"));
    t.join();
}

TEST(Oneshot, ADroppedSenderEndsTheWaitEmpty) {
    Runtime rt;
    auto [tx, rx] = oneshot<int>();
    // Nothing is sent: the captured sender is simply destroyed when the thread ends.
    std::thread t([tx = std::move(tx)] { std::this_thread::sleep_for(10ms); });
    EXPECT_FALSE(rt.block_on(rx.recv()).has_value());
    t.join();
}

TEST(Oneshot, SendingToADroppedReceiverFails) {
    auto [tx, rx] = oneshot<int>();
    { auto drop = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(std::move(tx).send(1));
}

TEST(Oneshot, BlockingReceiveTimesOutThenStillGetsTheValue) {
    auto [tx, rx] = oneshot<int>();
    // Running out of time leaves the receiver usable for a later attempt.
    EXPECT_FALSE(rx.blocking_recv_for(20ms).has_value());
    EXPECT_TRUE(std::move(tx).send(9));
    EXPECT_EQ(rx.blocking_recv_for(5s), 9);
}

}  // namespace
}  // namespace talvo::runtime
