#include "runtime/channel.hpp"

#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <vector>

#include "runtime/asio_detail.hpp"

// The queue is our own rather than Asio's experimental channel: in Boost 1.81
// cancelling a receive that waits on an empty buffered channel leaves that
// channel refusing every later try_send, and closing it discards what is
// queued. Waiting, cancellation and completion follow Asio's rules: handlers
// run on their own executor, never inside the call that completes them.

namespace talvo::runtime::detail {

namespace {

constexpr auto kCancelTypes =
    asio::cancellation_type::terminal | asio::cancellation_type::partial | asio::cancellation_type::total;

// A waiting receive or send; `box` holds a waiting sender's value.
struct Waiter {
    virtual ~Waiter() = default;
    // Hands the outcome to the handler's executor.
    virtual void finish(error_code ec, BoxPtr box) = 0;
    std::uint64_t id = 0;
    BoxPtr box;
    bool interruptible = false;  // a blocking send that interrupt_send() may end
};

// A thread's interruptible blocking send: an interruption hands its value back.
struct BlockingSendWaiter final : Waiter {
    explicit BlockingSendWaiter(std::promise<std::pair<error_code, BoxPtr>> p) : done(std::move(p)) {}
    void finish(error_code ec, BoxPtr back) override { done.set_value({ec, std::move(back)}); }
    std::promise<std::pair<error_code, BoxPtr>> done;
};

template <class Handler, bool kReceive>
struct HandlerWaiter final : Waiter {
    explicit HandlerWaiter(Handler h)
        : handler(std::move(h)),
          work(asio::prefer(asio::get_associated_executor(handler, standalone_executor()),
                            asio::execution::outstanding_work.tracked)) {}

    // A handler without an executor of its own is a thread's blocking wait,
    // which only hands the outcome over: called here, after the lock. Posted,
    // it would start Asio's system thread pool (twice as many threads as
    // cores), which stays for the life of the process.
    static constexpr bool kCalledHere =
        std::is_same_v<asio::associated_executor_t<Handler, asio::system_executor>, asio::system_executor>;

    void finish(error_code ec, BoxPtr b) override {
        if constexpr (kCalledHere) {
            if constexpr (kReceive) {
                std::move(handler)(ec, std::move(b));
            } else {
                std::move(handler)(ec);
            }
        } else if constexpr (kReceive) {
            asio::post(work, [h = std::move(handler), ec, b = std::move(b)]() mutable { std::move(h)(ec, std::move(b)); });
        } else {
            asio::post(work, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
        }
    }

    Handler handler;
    Executor work;
};

// Completions gathered under the lock and delivered after it is released.
class Finished {
public:
    void add(Waiter* w, error_code ec, BoxPtr box = nullptr) { list_.emplace_back(w, ec, std::move(box)); }
    ~Finished() {
        for (auto& [w, ec, box] : list_) {
            w->finish(ec, std::move(box));
            delete w;
        }
    }

private:
    std::vector<std::tuple<Waiter*, error_code, BoxPtr>> list_;
};

}  // namespace

struct ChannelCore::Impl {
    explicit Impl(std::size_t capacity) : capacity(capacity) {}

    std::mutex m;
    const std::size_t capacity;
    std::deque<BoxPtr> items;
    std::deque<Waiter*> receivers;  // wait only while nothing is queued
    std::deque<Waiter*> senders;    // wait only while the queue is full
    std::size_t sender_count = 1;
    bool senders_gone = false;
    bool ended = false;  // the receiver has seen the end
    bool interrupt_pending = false;  // the next waiting receive ends at once
    bool send_interrupt_pending = false;  // the next interruptible send that would wait ends at once
    std::atomic<bool> receiver_gone{false};
    std::atomic<std::uint64_t> next_id{1};

    ~Impl() {
        for (Waiter* w : receivers) delete w;
        for (Waiter* w : senders) delete w;
    }

    // The front value, refilling the queue from the first waiting sender.
    BoxPtr pop_front(Finished& done) {
        BoxPtr b = std::move(items.front());
        items.pop_front();
        if (!senders.empty()) {
            Waiter* s = senders.front();
            senders.pop_front();
            items.push_back(std::move(s->box));
            done.add(s, {});
        }
        return b;
    }

    void start_receive(Waiter* w) {
        Finished done;
        std::lock_guard lock(m);
        if (!items.empty()) {
            done.add(w, {}, pop_front(done));
        } else if (senders_gone) {
            ended = true;
            done.add(w, asio::error::eof);
        } else if (interrupt_pending) {
            interrupt_pending = false;
            done.add(w, asio::error::interrupted);
        } else {
            receivers.push_back(w);
        }
    }

    void start_send(Waiter* w) {
        Finished done;
        std::lock_guard lock(m);
        if (receiver_gone) {
            done.add(w, asio::error::broken_pipe);
        } else if (!receivers.empty()) {
            Waiter* r = receivers.front();
            receivers.pop_front();
            done.add(r, {}, std::move(w->box));
            done.add(w, {});
        } else if (items.size() < capacity) {
            items.push_back(std::move(w->box));
            done.add(w, {});
        } else if (w->interruptible && send_interrupt_pending) {
            send_interrupt_pending = false;
            done.add(w, asio::error::interrupted, std::move(w->box));
        } else {
            senders.push_back(w);
        }
    }

    void cancel(std::uint64_t id) {
        Finished done;
        std::lock_guard lock(m);
        for (auto* line : {&receivers, &senders}) {
            for (auto it = line->begin(); it != line->end(); ++it) {
                if ((*it)->id == id) {
                    done.add(*it, asio::error::operation_aborted);
                    line->erase(it);
                    return;
                }
            }
        }
    }
};

namespace {

// Lives in the caller's cancellation slot. It names its waiter by a number,
// so a stale one (its waiter long finished) finds nothing to cancel.
struct CancelWaiter {
    std::shared_ptr<ChannelCore> core;
    ChannelCore::Impl* impl;
    std::uint64_t id;
    void operator()(asio::cancellation_type_t type) {
        if (!!(type & kCancelTypes)) impl->cancel(id);
    }
};

template <bool kReceive, class Handler>
Waiter* make_waiter(const std::shared_ptr<ChannelCore>& core, ChannelCore::Impl& impl, Handler handler,
                    BoxPtr box) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto* w = new HandlerWaiter<Handler, kReceive>(std::move(handler));
    w->id = impl.next_id++;
    w->box = std::move(box);
    if (slot.is_connected()) slot.template emplace<CancelWaiter>(CancelWaiter{core, &impl, w->id});
    return w;
}

// Completes with (error_code, BoxPtr): eof at the end of the stream.
template <class Token>
auto async_receive(std::shared_ptr<ChannelCore> core, ChannelCore::Impl& impl, Token&& token) {
    return asio::async_initiate<Token, void(error_code, BoxPtr)>(
        [core, &impl](auto handler) { impl.start_receive(make_waiter<true>(core, impl, std::move(handler), {})); },
        token);
}

// Completes with (error_code): broken_pipe when the receiver is gone.
template <class Token>
auto async_send(std::shared_ptr<ChannelCore> core, ChannelCore::Impl& impl, BoxPtr box, Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [core, &impl, box = std::move(box)](auto handler) mutable {
            impl.start_send(make_waiter<false>(core, impl, std::move(handler), std::move(box)));
        },
        token);
}

}  // namespace

ChannelCore::ChannelCore(std::size_t capacity) : impl_(std::make_unique<Impl>(capacity)) {}
ChannelCore::~ChannelCore() = default;

void ChannelCore::add_sender() {
    std::lock_guard lock(impl_->m);
    ++impl_->sender_count;
}

void ChannelCore::drop_sender() {
    Finished done;
    std::lock_guard lock(impl_->m);
    if (--impl_->sender_count > 0) return;
    impl_->senders_gone = true;
    if (!impl_->receivers.empty()) impl_->ended = true;
    for (Waiter* r : impl_->receivers) done.add(r, asio::error::eof);
    impl_->receivers.clear();
}

bool ChannelCore::receiver_alive() const { return !impl_->receiver_gone; }

Task<bool> ChannelCore::send(BoxPtr box) {
    auto [ec] = co_await async_send(shared_from_this(), *impl_, std::move(box), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::broken_pipe) co_return false;
    if (ec) throw boost::system::system_error(ec);
    co_return true;
}

TrySend ChannelCore::try_send(BoxPtr& box) {
    Finished done;
    std::lock_guard lock(impl_->m);
    if (impl_->receiver_gone) return TrySend::Closed;
    if (!impl_->receivers.empty()) {
        Waiter* r = impl_->receivers.front();
        impl_->receivers.pop_front();
        done.add(r, {}, std::move(box));
        return TrySend::Sent;
    }
    if (impl_->items.size() >= impl_->capacity) return TrySend::Full;
    impl_->items.push_back(std::move(box));
    return TrySend::Sent;
}

bool ChannelCore::blocking_send(BoxPtr box) {
    std::promise<error_code> done;
    auto fut = done.get_future();
    async_send(shared_from_this(), *impl_, std::move(box),
               [done = std::move(done)](error_code ec) mutable { done.set_value(ec); });
    return !fut.get();
}

std::size_t ChannelCore::waiting_receivers() const {
    std::lock_guard lock(impl_->m);
    return impl_->receivers.size();
}

Task<BoxPtr> ChannelCore::recv() {
    for (;;) {
        auto [ec, box] = co_await async_receive(shared_from_this(), *impl_, asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::interrupted) continue;  // meant for a polling thread
        if (ec == asio::error::eof) co_return nullptr;
        if (ec) throw boost::system::system_error(ec);
        co_return std::move(box);
    }
}

BlockingSend ChannelCore::blocking_send_interruptible(BoxPtr& box) {
    std::promise<std::pair<error_code, BoxPtr>> done;
    auto fut = done.get_future();
    auto* w = new BlockingSendWaiter(std::move(done));
    w->id = impl_->next_id++;
    w->box = std::move(box);
    w->interruptible = true;
    impl_->start_send(w);
    auto [ec, back] = fut.get();
    if (!ec) return BlockingSend::Sent;
    if (ec == asio::error::interrupted) {
        box = std::move(back);
        return BlockingSend::Interrupted;
    }
    return BlockingSend::Closed;
}

void ChannelCore::interrupt_send() {
    Finished done;
    std::lock_guard lock(impl_->m);
    for (auto it = impl_->senders.begin(); it != impl_->senders.end(); ++it) {
        if ((*it)->interruptible) {
            Waiter* w = *it;
            impl_->senders.erase(it);
            done.add(w, asio::error::interrupted, std::move(w->box));
            return;
        }
    }
    impl_->send_interrupt_pending = true;
}

std::optional<BoxPtr> ChannelCore::try_recv() {
    Finished done;
    std::lock_guard lock(impl_->m);
    if (!impl_->items.empty()) return impl_->pop_front(done);
    if (impl_->senders_gone) impl_->ended = true;
    return std::nullopt;
}

std::optional<BoxPtr> ChannelCore::blocking_recv_for(Duration limit) {
    asio::cancellation_signal cancel;
    std::promise<std::pair<error_code, BoxPtr>> done;
    auto fut = done.get_future();
    async_receive(shared_from_this(), *impl_,
                  asio::bind_cancellation_slot(cancel.slot(), [done = std::move(done)](error_code ec, BoxPtr b) mutable {
                      done.set_value({ec, std::move(b)});
                  }));
    if (limit != Duration::max() && fut.wait_for(limit) != std::future_status::ready) {
        // A value that arrives just now still completes the receive, and is
        // returned; otherwise the receive ends as cancelled.
        cancel.emit(asio::cancellation_type::terminal);
    }
    auto [ec, box] = fut.get();
    if (ec) return std::nullopt;
    return std::move(box);
}

bool ChannelCore::ended() const {
    std::lock_guard lock(impl_->m);
    return impl_->ended;
}

void ChannelCore::interrupt_receive() {
    Finished done;
    std::lock_guard lock(impl_->m);
    if (impl_->receivers.empty()) {
        impl_->interrupt_pending = true;
        return;
    }
    for (Waiter* r : impl_->receivers) done.add(r, asio::error::interrupted);
    impl_->receivers.clear();
}

void ChannelCore::drop_receiver() {
    std::deque<BoxPtr> dropped;  // destroyed after the lock is released
    Finished done;
    std::lock_guard lock(impl_->m);
    impl_->receiver_gone = true;
    dropped.swap(impl_->items);
    for (Waiter* s : impl_->senders) done.add(s, asio::error::broken_pipe);
    impl_->senders.clear();
}

}  // namespace talvo::runtime::detail
