#pragma once
// Asio pieces shared by the runtime's own .cpp files. Never include this from
// a header: it pulls in the whole of Asio.

#include <utility>  // g++ 12 needs it before Asio's coroutine headers

#include <boost/asio.hpp>

#include <chrono>

#include "runtime/channel.hpp"
#include "runtime/task.hpp"

namespace talvo::runtime::detail {

namespace asio = boost::asio;
using boost::system::error_code;

inline Executor standalone_executor() { return asio::system_executor(); }

// Set once, waited for by any number of tasks or threads.
class Latch {
public:
    void set() {
        BoxPtr t = token();
        ch_->try_send(t);
    }
    Task<void> wait() {
        auto ch = ch_;
        co_await ch->recv();
        BoxPtr t = token();
        ch->try_send(t);  // pass the token on to the next waiter
    }
    void blocking_wait() {
        ch_->blocking_recv_for(Duration::max());
        BoxPtr t = token();
        ch_->try_send(t);
    }

private:
    std::shared_ptr<ChannelCore> ch_ = std::make_shared<ChannelCore>(1);
};

// `d` multiplied by the time scale of the runtime behind `ex` (1 elsewhere).
Duration scaled(const Executor& ex, Duration d);

}  // namespace talvo::runtime::detail
