/*
 * Follows tasks and blocking jobs from spawn to their end: value, panic, abort, time limit and
 * shutdown. A joined task or blocking job reports through a JoinResult, which holds a value or an
 * error that is either a cancellation or a panic, while block_on and timeout let the exception of
 * a task they run directly come out as it was thrown. Sleeps of 1h stand for work that does not
 * end by itself, and limits of some seconds only bound a failing run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"

namespace talvo::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Task<int> square_later(int i) {
    co_await sleep(1ms);
    co_return i * i;
}

TEST(Task, ManySpawnedTasksEachJoinTheirOwnValue) {
    Runtime rt({.worker_threads = 4});
    int sum = rt.block_on([]() -> Task<int> {
        std::vector<JoinHandle<int>> handles;
        for (int i = 0; i < 200; ++i) handles.push_back(spawn(square_later(i)));
        int total = 0;
        // Handles are joined in spawn order, whatever order the tasks end in, so early results
        // have to be kept until asked for.
        for (auto& h : handles) total += (co_await h.join()).value();
        co_return total;
    }());
    int expected = 0;
    for (int i = 0; i < 200; ++i) expected += i * i;
    EXPECT_EQ(sum, expected);
}

Task<void> sleep_then_flag(std::atomic<bool>* reached) {
    co_await sleep(1h);
    *reached = true;
}

TEST(Task, AbortStopsASleepingTaskAndJoinSaysCancelled) {
    Runtime rt;
    std::atomic<bool> reached{false};
    auto h = rt.spawn(sleep_then_flag(&reached));
    auto start = Clock::now();
    // May hit the task before its first step or in its sleep; either way the join has to say
    // cancelled.
    h.abort();
    auto r = h.blocking_join();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_cancelled());
    EXPECT_EQ(r.error().display(), "task was cancelled");
    EXPECT_FALSE(reached);
    // Shows that the 1h sleep was not waited out.
    EXPECT_LT(Clock::now() - start, 5s);
}

TEST(Task, AbortAfterTheEndKeepsTheResult) {
    Runtime rt;
    auto h = rt.spawn(square_later(7));
    while (!h.is_finished()) std::this_thread::sleep_for(1ms);
    // The loop above made sure the result is there, so this abort comes too late to replace 49
    // with a cancellation.
    h.abort();
    auto r = h.blocking_join();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), 49);
}

Task<int> wait_for_value(OneshotReceiver<int> rx) { co_return (co_await rx.recv()).value_or(-1); }

TEST(Task, JoinForGivesUpAtTheLimitWithoutStoppingTheTask) {
    Runtime rt;
    auto [tx, rx] = oneshot<int>();
    auto h = rt.spawn(wait_for_value(std::move(rx)));
    // Joining with a limit does not use up the handle: the task still waits for its value, and the
    // same handle is joined again below.
    auto first = rt.block_on(h.join_for(20ms));
    EXPECT_FALSE(first.has_value());
    EXPECT_FALSE(h.is_finished());
    EXPECT_TRUE(std::move(tx).send(5));
    auto second = rt.block_on(h.join_for(5s));
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->value(), 5);
}

Task<int> throw_runtime_error() {
    co_await sleep(1ms);
    throw std::runtime_error("bad model file");
}

TEST(Task, AThrowingTaskIsReportedAsPanicWithItsMessage) {
    Runtime rt;
    auto r = rt.spawn(throw_runtime_error()).blocking_join();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_panic());
    EXPECT_EQ(r.error().message(), "bad model file");
    EXPECT_EQ(r.error().display(), "task panicked with message \"bad model file\"");
}

TEST(Task, BlockOnRethrowsTheTasksException) {
    Runtime rt;
    // The task is run directly and not spawned, so there is no JoinResult to turn the exception
    // into a panic.
    EXPECT_THROW(rt.block_on(throw_runtime_error()), std::runtime_error);
}

// Spawning this gives two layers of JoinResult: the outer one for the task, the inner one for the
// blocking job. The job is taken by value so that the frame keeps its own copy.
Task<JoinResult<bool>> run_blocking(std::function<bool()> job) { co_return co_await spawn_blocking(job); }

// Runs `jobs` blocking jobs that each wait until all have started (at most
// `limit`): a pool that ran fewer at once would leave them waiting until
// their deadline. How many met the others.
int blocking_jobs_that_all_meet(Runtime& rt, int jobs, Clock::duration limit) {
    // The jobs use these locals by reference, which holds because every handle is joined before
    // block_on returns.
    std::mutex m;
    std::condition_variable cv;
    int started = 0;
    auto job = [&] {
        std::unique_lock lock(m);
        ++started;
        cv.notify_all();
        // Waiting releases the mutex, so the other jobs can get in and count themselves. The
        // result is the condition's value at the end: false for a job whose limit passed before
        // the last one started.
        return cv.wait_for(lock, limit, [&] { return started == jobs; });
    };
    return rt.block_on([&]() -> Task<int> {
        std::vector<JoinHandle<JoinResult<bool>>> hs;
        for (int i = 0; i < jobs; ++i) hs.push_back(spawn(run_blocking(job)));
        int met = 0;
        for (auto& h : hs) met += (co_await h.join()).value().value() ? 1 : 0;
        co_return met;
    }());
}

TEST(Task, BlockingJobsRunSideBySideBeyondTheWorkerCount) {
    constexpr int kJobs = 24;
    // 24 jobs that wait for each other need 24 threads at once, so running them on the 2 workers
    // would make all of them time out.
    Runtime rt({.worker_threads = 2});
    EXPECT_EQ(blocking_jobs_that_all_meet(rt, kJobs, 5s), kJobs);
}

// Linux lists one entry per thread there. The count covers the whole process, so it is only useful
// as a difference from an earlier count.
std::size_t process_threads() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// A burst of blocking calls takes a thread each; once it has been answered,
// the threads above the few kept end again.
TEST(Task, TheThreadsOfABurstOfBlockingJobsEndOnceIdleDownToTheKeptFew) {
    constexpr int kJobs = 64;
    constexpr unsigned kKept = 2;
    Runtime rt({.worker_threads = 2, .blocking_idle_limit = 50ms, .kept_blocking_threads = kKept});
    // Taken once the runtime exists and before the first blocking job, so its workers are part of
    // the baseline and the growth below is the blocking pool's.
    const std::size_t at_rest = process_threads();
    ASSERT_EQ(blocking_jobs_that_all_meet(rt, kJobs, 10s), kJobs);
    // Counted right after the burst, while the threads are still within their 50ms of idling.
    EXPECT_GE(process_threads(), at_rest + kJobs) << "each job had a thread of its own";

    // Threads end at their own pace, so the count is polled: at most 2 above the baseline may
    // remain, with 10s as the bound.
    const auto until = Clock::now() + 10s;
    while (process_threads() > at_rest + kKept && Clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_LE(process_threads(), at_rest + kKept);

    // The pool still takes jobs, and grows again for them.
    EXPECT_TRUE(rt.block_on(spawn_blocking([] { return 7; })).ok());
    EXPECT_TRUE(rt.shutdown(1s));
}

TEST(Task, ABlockingJobThatThrowsArrivesAsPanic) {
    Runtime rt;
    auto r = rt.block_on(spawn_blocking([]() -> int { throw std::runtime_error("decoder crashed"); }));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "task panicked with message \"decoder crashed\"");
}

TEST(Task, ASlowBlockingJobCanBeAwaitedWithALimit) {
    Runtime rt;
    std::atomic<bool> release{false};
    // The job keeps its thread until release is set, so only the 20ms limit can end the await.
    auto r = rt.block_on(timeout(20ms, spawn_blocking([&] {
                                     while (!release) std::this_thread::sleep_for(1ms);
                                     return 1;
                                 })));
    EXPECT_FALSE(r.has_value());
    release = true;
}

// The application ends the process when jobs outlast the wait; a runtime
// destroyed under such a job must still take the job's late completion.
TEST(Task, ShutdownSaysWhetherBlockingJobsEndedAndAnOutlivingJobEndsSafely) {
    {
        Runtime rt;
        auto r = rt.block_on(spawn_blocking([] { return 1; }));
        EXPECT_TRUE(r.ok());
        EXPECT_TRUE(rt.shutdown(1s));
    }
    // Shared ownership, because the job goes on after the scope that started it and after the
    // runtime itself.
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    {
        auto rt = std::make_unique<Runtime>();
        // The lambda captures nothing and gets its state as parameters: those are stored in the
        // coroutine frame, while the lambda object is gone at the end of this statement.
        rt->spawn([](auto started, auto release, auto ended) -> Task<void> {
            auto job = [started, release, ended] {
                *started = true;
                while (!*release) std::this_thread::sleep_for(1ms);
                *ended = true;
            };
            (void)co_await spawn_blocking(std::move(job));
        }(started, release, ended));
        while (!*started) std::this_thread::sleep_for(1ms);
        // The job is still looping on release, so the 20ms pass and the answer is false.
        EXPECT_FALSE(rt->shutdown(20ms));
        EXPECT_FALSE(rt->shutdown(1s));  // answered again, nothing waited for
    }
    *release = true;  // its completion now posts into the stopped context
    while (!*ended) std::this_thread::sleep_for(1ms);
    // The flag is set inside the job, before the pool reports it as done; this leaves time for
    // that report to arrive while the test still runs.
    std::this_thread::sleep_for(50ms);
}

TEST(Task, TimeoutHandsBackTheValueOrTheException) {
    Runtime rt;
    auto v = rt.block_on(timeout(5s, square_later(3)));
    ASSERT_TRUE(v.has_value());
    // A task with a value comes back as an optional; for one without, as in the last two checks,
    // the result just tells whether it ended in time.
    EXPECT_EQ(*v, 9);
    EXPECT_THROW(rt.block_on(timeout(5s, throw_runtime_error())), std::runtime_error);
    EXPECT_TRUE(rt.block_on(timeout(5s, sleep(1ms))));
    EXPECT_FALSE(rt.block_on(timeout(10ms, sleep(1h))));
}

TEST(Task, TheTimeScaleShrinksSleepsAndLimits) {
    Runtime rt({.time_scale = 0.001});
    auto start = Clock::now();
    rt.block_on(sleep(30s));                           // 30 ms
    EXPECT_FALSE(rt.block_on(timeout(15s, sleep(1h))));  // 15 ms
    // Unscaled, the two waits would take 45s. The 1h sleep shrinks to 3.6s, still far beyond its
    // 15ms limit.
    EXPECT_LT(Clock::now() - start, 3s);
}

// Limit and sleep are equally long, so neither ends the task early and the abort has to reach
// through the timeout to the sleep inside.
Task<bool> long_limit() { co_return co_await timeout(1h, sleep(1h)); }

TEST(Task, AbortReachesATaskInsideATimeLimit) {
    Runtime rt;
    auto h = rt.spawn(long_limit());
    // Lets the task get into the nested wait before it is aborted.
    std::this_thread::sleep_for(10ms);
    h.abort();
    // A limit on the join makes an abort that does not get through show up as a missing result
    // after 5s, not as an hour's wait.
    auto r = rt.block_on(h.join_for(5s));
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->ok());
    EXPECT_TRUE(r->error().is_cancelled());
}

}  // namespace
}  // namespace talvo::runtime
