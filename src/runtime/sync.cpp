#include "runtime/sync.hpp"

#include <list>

#include "runtime/channel.hpp"

namespace talvo::runtime {

// Each waiter waits on a one-place channel of its own; a notification drops
// a token into every channel in line and empties the line.
struct Notify::Waiter::Slot {
    std::shared_ptr<detail::ChannelCore> ch = std::make_shared<detail::ChannelCore>(1);
};

struct Notify::Impl {
    std::mutex m;
    std::list<std::shared_ptr<Waiter::Slot>> line;

    void leave(const std::shared_ptr<Waiter::Slot>& slot) {
        std::lock_guard lock(m);
        line.remove(slot);
    }
};

Notify::Waiter::Waiter(std::shared_ptr<Impl> owner, std::shared_ptr<Slot> slot)
    : owner_(std::move(owner)), slot_(std::move(slot)) {}
Notify::Waiter::Waiter(Waiter&&) noexcept = default;

Notify::Waiter& Notify::Waiter::operator=(Waiter&& o) noexcept {
    if (this != &o) {
        if (slot_) owner_->leave(slot_);
        owner_ = std::move(o.owner_);
        slot_ = std::move(o.slot_);
    }
    return *this;
}

Notify::Waiter::~Waiter() {
    if (slot_) owner_->leave(slot_);
}

Task<void> Notify::Waiter::wait() {
    auto slot = slot_;
    co_await slot->ch->recv();
}

Notify::Notify() : impl_(std::make_shared<Impl>()) {}
Notify::~Notify() = default;

Notify::Waiter Notify::waiter() {
    auto slot = std::make_shared<Waiter::Slot>();
    {
        std::lock_guard lock(impl_->m);
        impl_->line.push_back(slot);
    }
    return Waiter(impl_, std::move(slot));
}

Task<void> Notify::notified() {
    Waiter w = waiter();
    co_await w.wait();
}

void Notify::notify_waiters() {
    std::list<std::shared_ptr<Waiter::Slot>> woken;
    {
        std::lock_guard lock(impl_->m);
        woken.swap(impl_->line);
    }
    for (auto& slot : woken) {
        detail::BoxPtr t = detail::token();
        slot->ch->try_send(t);
    }
}

namespace detail {

// The lock is a single token in a one-place channel: acquiring takes it,
// releasing puts it back. Waiting receivers are served in order, and a
// cancelled receive takes nothing.
struct MutexCore::Impl {
    Impl() {
        BoxPtr t = token();
        ch->try_send(t);
    }
    std::shared_ptr<ChannelCore> ch = std::make_shared<ChannelCore>(1);
};

MutexCore::MutexCore() : impl_(std::make_unique<Impl>()) {}
MutexCore::~MutexCore() = default;

Task<void> MutexCore::acquire() {
    auto ch = impl_->ch;
    co_await ch->recv();
}

bool MutexCore::try_acquire() { return impl_->ch->try_recv().has_value(); }

void MutexCore::blocking_acquire() { impl_->ch->blocking_recv_for(Duration::max()); }

void MutexCore::release() {
    BoxPtr t = token();
    impl_->ch->try_send(t);
}

}  // namespace detail
}  // namespace talvo::runtime
