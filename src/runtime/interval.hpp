#pragma once
// A periodic timer on a fixed grid: the n-th tick falls n periods after the
// timer was made (the first one a whole period after, not at once). A tick
// that fell due while its holder was busy fires as soon as it is asked for,
// one per call, until the grid is caught up; none is skipped. The period is
// scaled by the time scale of the runtime the ticks are awaited on.

#include <chrono>
#include <cstdint>

#include "runtime/task.hpp"

namespace talvo::runtime {

class Interval {
public:
    explicit Interval(Duration period);

    // Waits for the next tick of the grid.
    Task<void> tick();
    // Ticks handed out so far.
    std::uint64_t ticks() const { return ticks_; }

private:
    Duration period_;
    std::chrono::steady_clock::time_point start_;
    std::uint64_t ticks_ = 0;
};

}  // namespace talvo::runtime
