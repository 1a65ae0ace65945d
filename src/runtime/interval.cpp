#include "runtime/interval.hpp"

#include <algorithm>
#include <utility>

#include "runtime/asio_detail.hpp"

namespace talvo::runtime {

Interval::Interval(Duration period) : period_(period), start_(std::chrono::steady_clock::now()) {}

Interval::Interval(Duration period, std::chrono::steady_clock::time_point start, std::uint64_t done,
                   std::chrono::steady_clock::time_point paused)
    : period_(period), start_(start), ticks_(done), paused_(paused) {}

Task<void> Interval::tick() {
    auto ex = co_await detail::asio::this_coro::executor;
    if (const auto paused = std::exchange(paused_, std::nullopt)) {
        const auto period = detail::scaled(ex, period_);
        // Grid points due by `t`.
        auto due_by = [&](std::chrono::steady_clock::time_point t) {
            return t > start_ && period.count() > 0 ? static_cast<std::uint64_t>((t - start_) / period)
                                                    : std::uint64_t{0};
        };
        const std::uint64_t now = due_by(std::chrono::steady_clock::now());
        // The last point due, not done, fell while the task ran or during a
        // pause shorter than a period: made up at once. After a longer
        // pause the grid goes on from the next point.
        const bool make_up = now > ticks_ && due_by(*paused) + 1 >= now;
        ticks_ = make_up ? now - 1 : std::max(ticks_, now);
    }
    // Counted from the start, so a late tick does not push the later ones.
    const auto due = start_ + detail::scaled(ex, period_) * static_cast<Duration::rep>(ticks_ + 1);
    if (std::chrono::steady_clock::now() < due) {
        detail::asio::steady_timer timer(ex, due);
        co_await timer.async_wait(detail::asio::use_awaitable);
    }
    ++ticks_;
}

}  // namespace talvo::runtime
