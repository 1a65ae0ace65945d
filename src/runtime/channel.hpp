#pragma once
// Multi-producer, single-consumer channels (bounded and unbounded) and the
// one-shot channel.
//
// Ownership decides the end of a channel: when the last Sender is gone the
// receiver still gets everything queued and then an empty optional; when the
// Receiver is gone every send fails (returns false), waiting ones included.
// Values travel type-erased through one queue type, so the queue is compiled
// once, in channel.cpp.

#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/task.hpp"

namespace talvo::runtime {

enum class TrySend { Sent, Full, Closed };
enum class BlockingSend { Sent, Closed, Interrupted };

namespace detail {

struct BoxBase {
    virtual ~BoxBase() = default;
};
template <class T>
struct Box final : BoxBase {
    explicit Box(T v) : value(std::move(v)) {}
    T value;
};
using BoxPtr = std::unique_ptr<BoxBase>;
// A value-less box, for channels that carry bare wake-ups.
inline BoxPtr token() { return std::make_unique<BoxBase>(); }

template <class T>
std::optional<T> unbox(BoxPtr b) {
    if (!b) return std::nullopt;
    return std::move(static_cast<Box<T>&>(*b).value);
}

class ChannelCore : public std::enable_shared_from_this<ChannelCore> {
public:
    explicit ChannelCore(std::size_t capacity);
    ~ChannelCore();

    void add_sender();
    void drop_sender();
    Task<bool> send(BoxPtr box);
    // Leaves `box` untouched unless the value was sent.
    TrySend try_send(BoxPtr& box);
    bool blocking_send(BoxPtr box);
    // Leaves `box` with the caller when interrupted.
    BlockingSend blocking_send_interruptible(BoxPtr& box);
    // Ends the interruptible blocking send waiting now, or else the next one
    // that would wait.
    void interrupt_send();
    bool receiver_alive() const;
    // How many receives wait for a value right now.
    std::size_t waiting_receivers() const;

    // A null box marks the end of the stream.
    Task<BoxPtr> recv();
    // Empty: nothing queued right now (or the stream has ended).
    std::optional<BoxPtr> try_recv();
    // Empty when the limit passed first or at the end of the stream.
    // Duration::max() waits without a limit.
    std::optional<BoxPtr> blocking_recv_for(Duration limit);
    bool ended() const;
    void drop_receiver();
    // Ends the receive waiting now, or else the next one that would wait.
    void interrupt_receive();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace detail

template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::ChannelCore> core) : core_(std::move(core)) {}
    Sender(const Sender& o) : core_(o.core_) {
        if (core_) core_->add_sender();
    }
    Sender(Sender&& o) noexcept = default;
    Sender& operator=(Sender o) noexcept {
        std::swap(core_, o.core_);
        return *this;
    }
    ~Sender() {
        if (core_) core_->drop_sender();
    }

    // Waits while the channel is full. False when the receiver is gone.
    Task<bool> send(T value) const { return core_->send(std::make_unique<detail::Box<T>>(std::move(value))); }

    // Never waits. On Full or Closed `value` is left as it was.
    TrySend try_send(T& value) const {
        detail::BoxPtr box = std::make_unique<detail::Box<T>>(std::move(value));
        TrySend r = core_->try_send(box);
        if (r != TrySend::Sent) value = std::move(static_cast<detail::Box<T>&>(*box).value);
        return r;
    }
    TrySend try_send(T&& value) const { return try_send(value); }

    // For threads outside the runtime (an audio thread): blocks while the
    // channel is full. False when the receiver is gone.
    bool blocking_send(T value) const {
        return core_->blocking_send(std::make_unique<detail::Box<T>>(std::move(value)));
    }

    // As blocking_send, for a thread that must also answer a stop while it
    // waits for room: send_interrupter() ends that wait (or the next one's),
    // and `value` then stays with the caller. Sent and Closed consume it.
    BlockingSend blocking_send_interruptible(T& value) const {
        detail::BoxPtr box = std::make_unique<detail::Box<T>>(std::move(value));
        const BlockingSend r = core_->blocking_send_interruptible(box);
        if (r == BlockingSend::Interrupted) value = std::move(static_cast<detail::Box<T>&>(*box).value);
        return r;
    }
    // Safe from any thread, also after the channel is gone.
    std::function<void()> send_interrupter() const {
        return [core = core_] { core->interrupt_send(); };
    }

    bool is_closed() const { return !core_->receiver_alive(); }

private:
    std::shared_ptr<detail::ChannelCore> core_;
};

template <class T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::ChannelCore> core) : core_(std::move(core)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver o) noexcept {
        std::swap(core_, o.core_);
        return *this;
    }
    ~Receiver() {
        if (core_) core_->drop_receiver();
    }

    // The next value; empty once every sender is gone and nothing is queued.
    Task<std::optional<T>> recv() {
        auto core = core_;
        co_return detail::unbox<T>(co_await core->recv());
    }

    // Empty when nothing is queued right now.
    std::optional<T> try_recv() {
        auto b = core_->try_recv();
        if (!b) return std::nullopt;
        return detail::unbox<T>(std::move(*b));
    }

    // For threads outside the runtime. Empty when the limit passed first or
    // the stream has ended (see ended()). The limit is not scaled.
    std::optional<T> blocking_recv_for(Duration limit) {
        auto b = core_->blocking_recv_for(limit);
        if (!b) return std::nullopt;
        return detail::unbox<T>(std::move(*b));
    }

    // True once the end of the stream has been received.
    bool ended() const { return core_->ended(); }

    // A wake-up for a thread that polls this receiver with blocking_recv_for
    // and a flag: the call ends the receive that waits now, or else the next
    // one that would wait, which then answers empty as a time-out does (not
    // ended). An asynchronous recv() is not ended by it. Safe from any
    // thread, also after the receiver is gone.
    std::function<void()> interrupter() const {
        return [core = core_] { core->interrupt_receive(); };
    }

private:
    std::shared_ptr<detail::ChannelCore> core_;
};

// A channel holding at most `capacity` (at least 1) queued values.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    auto core = std::make_shared<detail::ChannelCore>(capacity < 1 ? 1 : capacity);
    return {Sender<T>(core), Receiver<T>(core)};
}

// A channel without a limit: sends never wait (try_send never reports Full).
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
    auto core = std::make_shared<detail::ChannelCore>(std::numeric_limits<std::size_t>::max());
    return {Sender<T>(core), Receiver<T>(core)};
}

// One value, once.
template <class T>
class OneshotSender {
public:
    explicit OneshotSender(std::shared_ptr<detail::ChannelCore> core) : tx_(std::move(core)) {}
    // False when the receiver is gone. Consumes the sender.
    bool send(T value) && {
        Sender<T> tx = std::move(tx_);
        return tx.try_send(value) == TrySend::Sent;
    }
    bool is_closed() const { return tx_.is_closed(); }

private:
    Sender<T> tx_;
};

template <class T>
class OneshotReceiver {
public:
    explicit OneshotReceiver(std::shared_ptr<detail::ChannelCore> core) : rx_(std::move(core)) {}
    // The value; empty when the sender was dropped without sending.
    Task<std::optional<T>> recv() { return rx_.recv(); }
    std::optional<T> try_recv() { return rx_.try_recv(); }
    // For threads outside the runtime; empty on time-out or a dropped sender.
    std::optional<T> blocking_recv_for(Duration limit) { return rx_.blocking_recv_for(limit); }

private:
    Receiver<T> rx_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto core = std::make_shared<detail::ChannelCore>(1);
    return {OneshotSender<T>(core), OneshotReceiver<T>(core)};
}

}  // namespace talvo::runtime
