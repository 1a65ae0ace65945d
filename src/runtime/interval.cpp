#include "runtime/interval.hpp"

#include <utility>

#include "runtime/asio_detail.hpp"

namespace talvo::runtime {

Interval::Interval(Duration period) : period_(period), start_(std::chrono::steady_clock::now()) {}

Interval::Interval(Duration period, std::chrono::steady_clock::time_point start, std::uint64_t done)
    : period_(period), start_(start), ticks_(done), resumed_(true) {}

Task<void> Interval::tick() {
    auto ex = co_await detail::asio::this_coro::executor;
    if (std::exchange(resumed_, false)) {
        // Grid points passed during the pause are not made up, but for the
        // last one when its work was not done.
        const auto period = detail::scaled(ex, period_);
        const auto now = std::chrono::steady_clock::now();
        const auto passed = now > start_ && period.count() > 0
                                ? static_cast<std::uint64_t>((now - start_) / period)
                                : std::uint64_t{0};
        if (passed > 0 && ticks_ < passed - 1) ticks_ = passed - 1;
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
