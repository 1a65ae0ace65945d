#pragma once
// The HTTP listener on 127.0.0.1 that takes the browser's redirect back
// from an authorization page: raw POSIX sockets, each connection's request
// line read and answered with a page, closed once the callback came. Only
// the request line is read; any method and path are accepted. The query
// (code and state) is never logged.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "config/error.hpp"

namespace talvo::auth {

// The ports registered for the Feishu sign-in's redirect, tried in order.
inline constexpr std::array<std::uint16_t, 3> kFeishuCallbackPorts = {37841, 42863, 46897};

// A request line longer than this (its line feed included) is refused
// unanswered: a browser's redirect is far shorter, and nothing unbounded is
// held in memory for a local peer.
inline constexpr std::size_t kMaxRequestLineBytes = 16 * 1024;

// A listening socket on 127.0.0.1 and its bound port; closed with the object.
class Listener {
public:
    Listener() = default;
    Listener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
    Listener(Listener&& o) noexcept;
    Listener& operator=(Listener&& o) noexcept;
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener();

    int fd() const { return fd_; }
    std::uint16_t port() const { return port_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// The redirect's `code` and `state`, percent-decoded.
struct CallbackParams {
    std::string code;
    std::string state;

    bool operator==(const CallbackParams&) const = default;
};

// One bind of 127.0.0.1:port (0: any free port): the listener, or the
// system's error number.
struct BindAttempt {
    Listener listener;
    int error = 0;
};
BindAttempt bind_loopback(std::uint16_t port);

// A listener on `port` (0: any free port). Auth "无法启动本地回调监听，端口
// {port or (any)}（{system message}）。" on failure.
Result<Listener> bind_listener(std::uint16_t port);

// The first of `ports` that can be bound. Only "address in use" moves on to
// the next port; each failed port is logged as a WARN.
Result<Listener> bind_listener_on_ports(std::span<const std::uint16_t> ports);
// The same over another bind (tests script the system's answers).
Result<Listener> bind_listener_on_ports(std::span<const std::uint16_t> ports,
                                        const std::function<BindAttempt(std::uint16_t)>& bind);

// The limits of one wait. The browser gets 300 s to come back with the
// callback; each connection gets 10 s to send its whole request line (a
// browser sends it at once), then it is closed unanswered and the wait goes
// on. The cancel flag and the deadlines are looked at every 100 ms.
struct AcceptTiming {
    std::chrono::milliseconds poll_interval{100};
    std::chrono::milliseconds connection_limit{std::chrono::seconds(300)};
    std::chrono::milliseconds read_limit{std::chrono::seconds(10)};

    // Every limit multiplied by `scale` (tests run them in milliseconds).
    AcceptTiming scaled(double scale) const;
};

// Waits for the callback: reads every connection that comes, answers each
// whole request line (the success page only for a code with the expected
// state, the failure page otherwise), closes it gracefully, and returns the
// code and state of the one with the expected state, or its refusal
// ("授权失败: …", "回调缺少 code 参数"). A line with another state or none,
// or a connection that sends no line in time, does not end the wait. Ends
// with "登录已取消" once cancelled and at the connection limit with the
// time-out text (the state error when a wrong state came). Blocks its
// thread: run it on the blocking pool. Every failure is an Auth error with
// its fixed text.
Result<CallbackParams> loopback_accept(Listener listener,
                                       std::string expected_state,
                                       std::shared_ptr<const std::atomic<bool>> cancel,
                                       const AcceptTiming& timing = {});

// The code and state of one request line, or the reason there are none.
Result<CallbackParams> loopback_parse_callback(std::string_view line);

// The two answer pages (complete HTML documents).
const std::string& callback_success_page();
const std::string& callback_failure_page();

}  // namespace talvo::auth
