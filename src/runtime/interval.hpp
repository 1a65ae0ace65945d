#pragma once
// A periodic timer on a fixed grid: the n-th tick falls n periods after the
// timer was made (the first one a whole period after, not at once). A tick
// that fell due while its holder was busy fires as soon as it is asked for,
// one per call, until the grid is caught up; none is skipped. The period is
// scaled by the time scale of the runtime the ticks are awaited on.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "runtime/task.hpp"

namespace talvo::runtime {

class Interval {
public:
    explicit Interval(Duration period);
    // The same grid resumed after a pause that began at `paused`: `start` is
    // the grid's, and `done` ticks had their work finished. The first tick is
    // the next grid point to come, or at once when the last one that fell due
    // was not done and fell while the holder ran or less than a period into
    // the pause (a pause cut its work off, or came just before it).
    Interval(Duration period, std::chrono::steady_clock::time_point start, std::uint64_t done,
             std::chrono::steady_clock::time_point paused);

    // Waits for the next tick of the grid.
    Task<void> tick();
    // Ticks handed out so far.
    std::uint64_t ticks() const { return ticks_; }

private:
    Duration period_;
    std::chrono::steady_clock::time_point start_;
    std::uint64_t ticks_ = 0;
    std::optional<std::chrono::steady_clock::time_point> paused_;
};

// A periodic task stopped and started again on one grid (a watcher whose
// window restarts it): the running task, the grid's start (none before the
// first start), when it was last stopped and the ticks whose work the task
// finished.
struct PeriodicTask {
    std::optional<JoinHandle<void>> running;
    std::optional<std::chrono::steady_clock::time_point> grid;
    std::chrono::steady_clock::time_point stopped;
    std::shared_ptr<std::atomic<std::uint64_t>> done = std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace talvo::runtime
