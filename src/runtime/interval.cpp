#include "runtime/interval.hpp"

#include "runtime/asio_detail.hpp"

namespace talvo::runtime {

Interval::Interval(Duration period) : period_(period), start_(std::chrono::steady_clock::now()) {}

Task<void> Interval::tick() {
    auto ex = co_await detail::asio::this_coro::executor;
    // Counted from the start, so a late tick does not push the later ones.
    const auto due = start_ + detail::scaled(ex, period_) * static_cast<Duration::rep>(ticks_ + 1);
    if (std::chrono::steady_clock::now() < due) {
        detail::asio::steady_timer timer(ex, due);
        co_await timer.async_wait(detail::asio::use_awaitable);
    }
    ++ticks_;
}

}  // namespace talvo::runtime
