/*
 * Free permits are tokens in a channel: acquiring receives one, and the resulting Permit sends one
 * back when released.
 */
#include "runtime/semaphore.hpp"

#include <algorithm>

#include "runtime/channel.hpp"

namespace talvo::runtime {

// With 0 permits the channel has one place but no token, so try_acquire() yields nothing.
Semaphore::Semaphore(std::size_t permits)
    : core_(std::make_shared<detail::ChannelCore>(std::max<std::size_t>(1, permits))) {
    for (std::size_t i = 0; i < permits; ++i) {
        detail::BoxPtr t = detail::token();
        core_->try_send(t);
    }
}

Semaphore::~Semaphore() = default;

Task<Semaphore::Permit> Semaphore::acquire() {
    // The coroutine's own reference keeps the channel alive while it waits.
    auto core = core_;
    co_await core->recv();
    co_return Permit(std::move(core));
}

Semaphore::Permit Semaphore::blocking_acquire() {
    core_->blocking_recv_for(Duration::max());
    return Permit(core_);
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
    if (!core_->try_recv()) return std::nullopt;
    return Permit(core_);
}

std::size_t Semaphore::waiting() const { return core_->waiting_receivers(); }

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& o) noexcept {
    if (this != &o) {
        // Overwriting core_ without this would lose the held permit's token.
        release();
        core_ = std::move(o.core_);
    }
    return *this;
}

Semaphore::Permit::~Permit() { release(); }

void Semaphore::Permit::release() {
    // Null after a move or an earlier release, so no token goes back twice.
    if (!core_) return;
    detail::BoxPtr t = detail::token();
    core_->try_send(t);
    core_.reset();
}

}  // namespace talvo::runtime
