#pragma once
// Waiting primitives for tasks: a wake-all notification, an asynchronous
// mutex guarding a value, and the watch channel (latest value plus change
// notification). All are safe to use from any thread and can be created
// before the runtime exists.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/task.hpp"

namespace talvo::runtime {

// Wakes the tasks that wait at the moment of notify_waiters(); stores
// nothing, so a task that starts waiting afterwards waits for the next one.
class Notify {
public:
    struct Impl;

    // A place in the current waiting line, taken when it is created: a
    // notification that comes between creation and wait() is not missed.
    // One wait per waiter.
    class Waiter {
    public:
        Waiter(Waiter&&) noexcept;
        Waiter& operator=(Waiter&&) noexcept;
        ~Waiter();
        Task<void> wait();

    private:
        friend class Notify;
        struct Slot;
        Waiter(std::shared_ptr<Impl> owner, std::shared_ptr<Slot> slot);
        std::shared_ptr<Impl> owner_;
        std::shared_ptr<Slot> slot_;
    };

    Notify();
    ~Notify();
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    Waiter waiter();
    // Waits for the next notification.
    Task<void> notified();
    void notify_waiters();

private:
    std::shared_ptr<Impl> impl_;
};

namespace detail {

// A first-come, first-served lock; a cancelled lock() takes nothing.
class MutexCore {
public:
    MutexCore();
    ~MutexCore();
    Task<void> acquire();
    bool try_acquire();
    void blocking_acquire();
    void release();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace detail

// A value behind an asynchronous lock. Hold the guard only as long as needed;
// copy the value out before slow work.
template <class T>
class AsyncMutex {
public:
    class Guard {
    public:
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (m_) m_->core_.release();
        }
        T& operator*() const { return m_->value_; }
        T* operator->() const { return &m_->value_; }

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* m) : m_(m) {}
        AsyncMutex* m_;
    };

    template <class... A>
    explicit AsyncMutex(A&&... args) : value_(std::forward<A>(args)...) {}

    Task<Guard> lock() {
        co_await core_.acquire();
        co_return Guard(this);
    }

    std::optional<Guard> try_lock() {
        if (!core_.try_acquire()) return std::nullopt;
        return Guard(this);
    }

    // For threads outside the runtime; never call it from a runtime thread.
    Guard blocking_lock() {
        core_.blocking_acquire();
        return Guard(this);
    }

private:
    detail::MutexCore core_;
    T value_;
};

// The watch channel: one sender publishes values, any number of receivers
// read the latest one and wait for changes.
namespace detail {
template <class T>
struct WatchState {
    explicit WatchState(T v) : value(std::move(v)) {}
    std::mutex m;
    T value;
    std::uint64_t version = 0;
    bool sender_alive = true;
    Notify changed;
};
}  // namespace detail

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
public:
    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> st) : st_(std::move(st)) {}
    WatchSender(WatchSender&&) noexcept = default;
    ~WatchSender() {
        if (!st_) return;
        {
            std::lock_guard lock(st_->m);
            st_->sender_alive = false;
        }
        st_->changed.notify_waiters();
    }

    void send(T value) const {
        {
            std::lock_guard lock(st_->m);
            st_->value = std::move(value);
            ++st_->version;
        }
        st_->changed.notify_waiters();
    }

    // Changes the value in place under the channel's lock and wakes every
    // waiter, even when `f` changed nothing: a read-modify-write that no
    // other send can split.
    template <class F>
    void send_modify(F&& f) const {
        {
            std::lock_guard lock(st_->m);
            f(st_->value);
            ++st_->version;
        }
        st_->changed.notify_waiters();
    }

    T borrow() const {
        std::lock_guard lock(st_->m);
        return st_->value;
    }

    // A new receiver that counts the current value as seen.
    WatchReceiver<T> subscribe() const;

private:
    std::shared_ptr<detail::WatchState<T>> st_;
};

// Each copy remembers on its own which version it has seen.
template <class T>
class WatchReceiver {
public:
    explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> st) : st_(std::move(st)) {}

    T borrow() const {
        std::lock_guard lock(st_->m);
        return st_->value;
    }

    // The current value, now counted as seen.
    T borrow_and_update() {
        std::lock_guard lock(st_->m);
        seen_ = st_->version;
        return st_->value;
    }

    bool has_changed() const {
        std::lock_guard lock(st_->m);
        return st_->version != seen_;
    }

    // Waits for a value newer than the last seen one and marks it seen.
    // False when the sender is gone and nothing new is left.
    Task<bool> changed() {
        auto st = st_;
        for (;;) {
            auto waiter = st->changed.waiter();  // in line before looking
            {
                std::lock_guard lock(st->m);
                if (st->version != seen_) {
                    seen_ = st->version;
                    co_return true;
                }
                if (!st->sender_alive) co_return false;
            }
            co_await waiter.wait();
        }
    }

private:
    friend class WatchSender<T>;
    std::shared_ptr<detail::WatchState<T>> st_;
    std::uint64_t seen_ = 0;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
    WatchReceiver<T> rx(st_);
    std::lock_guard lock(st_->m);
    rx.seen_ = st_->version;
    return rx;
}

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
    auto st = std::make_shared<detail::WatchState<T>>(std::move(initial));
    return {WatchSender<T>(st), WatchReceiver<T>(st)};
}

}  // namespace talvo::runtime
