// The periodic timer on a runtime scaled so a minute takes 120 ms.

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "runtime/interval.hpp"
#include "runtime/runtime.hpp"

namespace talvo::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kScale = 0.002;
constexpr auto kPeriod = 60s;
constexpr auto kScaledPeriod = 120ms;

TEST(Interval, TheFirstTickComesAWholePeriodAfterTheStartAndTheNextOnTheGrid) {
    Runtime rt({.time_scale = kScale});
    auto times = rt.block_on([]() -> Task<std::vector<Clock::duration>> {
        const auto start = Clock::now();
        Interval ticks(kPeriod);
        std::vector<Clock::duration> at;
        for (int i = 0; i < 3; ++i) {
            co_await ticks.tick();
            at.push_back(Clock::now() - start);
        }
        co_return at;
    }());
    ASSERT_EQ(times.size(), 3u);
    for (std::size_t i = 0; i < times.size(); ++i) {
        EXPECT_GE(times[i], kScaledPeriod * static_cast<int>(i + 1)) << "tick " << i + 1 << " came early";
    }
}

TEST(Interval, TicksThatFellDueWhileBusyFireAtOnceThenTheGridGoesOn) {
    Runtime rt({.time_scale = kScale});
    struct Seen {
        Clock::duration burst;  // how long the two overdue ticks took
        Clock::duration fourth;
        std::uint64_t count;
    };
    auto seen = rt.block_on([]() -> Task<Seen> {
        const auto start = Clock::now();
        Interval ticks(kPeriod);
        co_await ticks.tick();
        co_await sleep(kPeriod * 5 / 2);  // busy until 3.5 periods: ticks 2 and 3 are overdue
        const auto before = Clock::now();
        co_await ticks.tick();
        co_await ticks.tick();
        const auto burst = Clock::now() - before;
        co_await ticks.tick();
        co_return Seen{burst, Clock::now() - start, ticks.ticks()};
    }());
    EXPECT_LT(seen.burst, kScaledPeriod / 4) << "overdue ticks must not wait";
    EXPECT_GE(seen.fourth, kScaledPeriod * 4) << "the fourth tick keeps its place on the grid";
    EXPECT_EQ(seen.count, 4u);
}

// A grid resumed 2.5 periods after its start: the next point (3) when the
// last one due (2) was done; that one at once when it was not and fell
// while the holder ran or just after its pause began; the next point after a
// longer pause. Never more than one is made up.
TEST(Interval, AResumedGridMakesUpOnlyTheLastTickDueAndOnlyWhenAShortPauseCutItOff) {
    Runtime rt({.time_scale = kScale});
    struct Row {
        const char* name;
        std::uint64_t done;
        double paused_at;  // periods after the start
        bool at_once;
    };
    const Row rows[] = {
        {"done", 2, 2.4, false},
        {"cut off", 1, 2.4, true},
        {"due just after the pause began", 1, 1.9, true},
        {"several missed while running", 0, 2.4, true},
        {"paused for longer", 1, 0.5, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto waited = rt.block_on([&row]() -> Task<std::pair<Clock::duration, std::uint64_t>> {
            const auto now = Clock::now();
            const auto start = now - kScaledPeriod * 5 / 2;
            const auto paused = start + std::chrono::duration_cast<Clock::duration>(kScaledPeriod * row.paused_at);
            Interval ticks(kPeriod, start, row.done, paused);
            co_await ticks.tick();
            co_return std::pair{Clock::now() - now, ticks.ticks()};
        }());
        if (row.at_once) {
            EXPECT_LT(waited.first, kScaledPeriod / 4);
            EXPECT_EQ(waited.second, 2u);
        } else {
            EXPECT_GE(waited.first, kScaledPeriod / 2 - 5ms);
            EXPECT_EQ(waited.second, 3u);
        }
    }
}

TEST(Interval, AnAbortedWaitEndsTheTask) {
    Runtime rt;
    auto h = rt.spawn([]() -> Task<void> {
        Interval ticks(1h);
        co_await ticks.tick();
    }());
    h.abort();
    auto r = h.blocking_join();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_cancelled());
}

}  // namespace
}  // namespace talvo::runtime
