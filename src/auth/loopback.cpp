#include "auth/loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "base/url_encoding.hpp"
#include "base/utf8.hpp"

namespace talvo::auth {
namespace {

constexpr std::string_view kLog = "talvo_lib::auth::loopback";

// Request lines are read in pieces of this size.
constexpr std::size_t kReadChunk = 8192;
// After the answer, what the browser still sends (its headers) is read and
// dropped for at most this long, so closing does not reset the connection
// before the browser has the page.
constexpr auto kDrainLimit = std::chrono::milliseconds(500);
constexpr std::size_t kDrainBytes = 64 * 1024;
// The logged start of a request line, in characters.
constexpr std::size_t kLoggedPrefixChars = 80;

std::string os_message(int error) { return IoError::from_errno(error).text; }

void close_fd(int fd) {
    if (fd >= 0) ::close(fd);
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { close_fd(fd_); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// ---- Parsing -----------------------------------------------------------------

// Bytes that are not UTF-8 leave the value as it came.
std::string decode_value(std::string_view raw) {
    std::string out = form_decode(raw);
    if (!valid_utf8(out)) return std::string(raw);
    return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The second whitespace-separated piece of the line, if any.
std::optional<std::string_view> request_target(std::string_view line) {
    std::size_t i = 0;
    for (int piece = 0; piece < 2; ++piece) {
        while (i < line.size() && is_space(line[i])) ++i;
        if (i == line.size()) return std::nullopt;
        const std::size_t start = i;
        while (i < line.size() && !is_space(line[i])) ++i;
        if (piece == 1) return line.substr(start, i - start);
    }
    return std::nullopt;
}

bool same_bytes(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// ---- The connection ------------------------------------------------------------

// Everything up to and including the first line feed, or up to the end of
// the stream; at most kMaxRequestLineBytes. The whole line must come by the
// deadline, however the peer spreads it out. The cancel flag is looked at
// every poll interval once the first look found no whole line, so a request
// already sent is still served.
Result<std::string> read_request_line(int fd, std::chrono::steady_clock::time_point deadline,
                                      const std::shared_ptr<const std::atomic<bool>>& cancel,
                                      std::chrono::milliseconds poll_interval) {
    std::string data;
    char chunk[kReadChunk];
    for (bool first = true;; first = false) {
        if (!first && cancel && cancel->load()) return fail(AppError::auth("登录已取消"));
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return fail(AppError::auth(fmt::format("读取请求行失败: {}", os_message(EAGAIN))));
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min(left, poll_interval).count()));
        if (ready < 0 && errno != EINTR) {
            return fail(AppError::auth(fmt::format("读取请求行失败: {}", os_message(errno))));
        }
        if (ready <= 0) continue;
        const std::size_t searched = data.size();
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return fail(AppError::auth(fmt::format("读取请求行失败: {}", os_message(errno))));
        }
        data.append(chunk, static_cast<std::size_t>(n));
        const std::size_t lf = data.find('\n', searched);
        const std::size_t end = lf == std::string::npos ? (n == 0 ? data.size() : std::string::npos) : lf + 1;
        if (end != std::string::npos && end <= kMaxRequestLineBytes) {
            data.resize(end);
            if (!valid_utf8(data)) return fail(AppError::auth("读取请求行失败: stream did not contain valid UTF-8"));
            return data;
        }
        if (data.size() > kMaxRequestLineBytes) {
            return fail(AppError::auth(
                fmt::format("读取请求行失败: request line longer than {} bytes", kMaxRequestLineBytes)));
        }
    }
}

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // the browser went away; nothing to tell it
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Ends the sending side and reads what the browser still sends, so the
// close that follows is a clean one.
void finish_gracefully(int fd) {
    ::shutdown(fd, SHUT_WR);
    const auto deadline = std::chrono::steady_clock::now() + kDrainLimit;
    std::size_t drained = 0;
    char sink[4096];
    while (drained < kDrainBytes) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return;
        const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        drained += static_cast<std::size_t>(n);
    }
}

std::string answer(const std::string& page) {
    return fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        page.size(), page);
}

// The method and path: the line up to its first "?", at most 80 characters.
std::string logged_prefix(std::string_view line) {
    line = line.substr(0, line.find('?'));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    std::size_t i = 0;
    for (std::size_t chars = 0; i < line.size() && chars < kLoggedPrefixChars; ++chars) {
        ++i;
        while (i < line.size() && (static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) ++i;
    }
    return std::string(line.substr(0, i));
}

std::string page(std::string_view title, std::string_view box_tint, std::string_view badge_class,
                 std::string_view badge_colour, std::string_view symbol, std::string_view text) {
    return fmt::format(
        "<!DOCTYPE html>\n"
        "<html lang=\"zh-CN\">\n"
        "<head>\n"
        "<meta charset=\"utf-8\">\n"
        "<title>{0}</title>\n"
        "<style>\n"
        "body {{ font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', sans-serif; background: #0f0f13; "
        "color: #fff; display: flex; align-items: center; justify-content: center; height: 100vh; margin: 0; }}\n"
        ".box {{ text-align: center; padding: 48px; border-radius: 16px; background: rgba({1},0.1); "
        "border: 1px solid rgba({1},0.2); }}\n"
        ".{2} {{ width: 64px; height: 64px; border-radius: 50%; background: {3}; display: flex; align-items: center; "
        "justify-content: center; margin: 0 auto 24px; font-size: 32px; }}\n"
        "h1 {{ font-size: 22px; margin: 0 0 8px; }}\n"
        "p {{ opacity: 0.7; margin: 0; font-size: 14px; }}\n"
        "</style>\n"
        "</head>\n"
        "<body>\n"
        "<div class=\"box\">\n"
        "<div class=\"{2}\">{4}</div>\n"
        "<h1>{0}</h1>\n"
        "<p>{5}</p>\n"
        "</div>\n"
        "</body>\n"
        "</html>\n",
        title, box_tint, badge_class, badge_colour, symbol, text);
}

}  // namespace

// ---- Listener ------------------------------------------------------------------

Listener::Listener(Listener&& o) noexcept : fd_(std::exchange(o.fd_, -1)), port_(o.port_) {}

Listener& Listener::operator=(Listener&& o) noexcept {
    if (this != &o) {
        close_fd(fd_);
        fd_ = std::exchange(o.fd_, -1);
        port_ = o.port_;
    }
    return *this;
}

Listener::~Listener() { close_fd(fd_); }

BindAttempt bind_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {{}, errno};
    auto failed = [fd] {
        const int error = errno;
        ::close(fd);
        return BindAttempt{{}, error};
    };
    // A port left in TIME_WAIT by the previous attempt's connection can be
    // bound again at once; on Linux this never lets two listeners share it.
    const int one = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return failed();
    if (::listen(fd, SOMAXCONN) != 0) return failed();
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) return failed();
    return {Listener(fd, ntohs(bound.sin_port)), 0};
}

Result<Listener> bind_listener(std::uint16_t port) {
    BindAttempt attempt = bind_loopback(port);
    if (attempt.error == 0) return std::move(attempt.listener);
    const std::string shown = port == 0 ? std::string("(any)") : std::to_string(port);
    return fail(AppError::auth(fmt::format("无法启动本地回调监听，端口 {}（{}）。", shown, os_message(attempt.error))));
}

Result<Listener> bind_listener_on_ports(std::span<const std::uint16_t> ports) {
    return bind_listener_on_ports(ports, bind_loopback);
}

Result<Listener> bind_listener_on_ports(std::span<const std::uint16_t> ports,
                                        const std::function<BindAttempt(std::uint16_t)>& bind) {
    std::vector<std::string> attempts;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        BindAttempt attempt = bind(ports[i]);
        if (attempt.error == 0) return std::move(attempt.listener);
        const bool in_use = attempt.error == EADDRINUSE;
        const std::string message = os_message(attempt.error);
        log::warn(kLog, "loopback: callback listener failed",
                  {{"port", ports[i]}, {"error", message}, {"retry", in_use && i + 1 < ports.size()}});
        attempts.push_back(fmt::format("{}: {}", ports[i], message));
        if (!in_use) {
            return fail(AppError::auth(fmt::format(
                "无法启动飞书回调监听，已停止重试。已尝试：{}。请检查本机权限或网络配置。", fmt::join(attempts, "; "))));
        }
    }
    return fail(AppError::auth(fmt::format("所有飞书回调候选端口 [{}] 均不可用。请关闭占用程序后重试。详情：{}",
                                           fmt::join(ports, ", "), fmt::join(attempts, "; "))));
}

// ---- The wait ------------------------------------------------------------------

AcceptTiming AcceptTiming::scaled(double scale) const {
    auto times = [scale](std::chrono::milliseconds d) {
        return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(static_cast<double>(d.count()) * scale));
    };
    // A poll of 0 ms would spin; the other limits may shrink to nothing.
    return AcceptTiming{std::max(times(poll_interval), std::chrono::milliseconds(1)), times(connection_limit),
                        times(read_limit)};
}

Result<CallbackParams> loopback_accept(Listener listener,
                                       std::string expected_state,
                                       std::shared_ptr<const std::atomic<bool>> cancel,
                                       const AcceptTiming& timing) {
    log::info(kLog, "loopback: listening for callback", {{"port", listener.port()}});
    const int flags = ::fcntl(listener.fd(), F_GETFL);
    if (flags < 0 || ::fcntl(listener.fd(), F_SETFL, flags | O_NONBLOCK) != 0) {
        return fail(AppError::auth(fmt::format("listener 配置失败: {}", os_message(errno))));
    }

    const auto deadline = std::chrono::steady_clock::now() + timing.connection_limit;
    int accepted = -1;
    for (;;) {
        accepted = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted >= 0) break;
        const int error = errno;
        if (error == EINTR) continue;
        if (error != EAGAIN && error != EWOULDBLOCK) {
            return fail(AppError::auth(fmt::format("accept 失败: {}", os_message(error))));
        }
        if (cancel && cancel->load()) return fail(AppError::auth("登录已取消"));
        if (std::chrono::steady_clock::now() >= deadline) {
            return fail(AppError::auth("等待浏览器回调超时（5 分钟），请重试登录。"));
        }
        std::this_thread::sleep_for(timing.poll_interval);
    }
    const Fd connection(accepted);
    listener = Listener();  // exactly one connection is ever served

    // The answer is written blocking, whatever the listener's mode.
    const int connection_flags = ::fcntl(connection.get(), F_GETFL);
    if (connection_flags < 0 || ::fcntl(connection.get(), F_SETFL, connection_flags & ~O_NONBLOCK) != 0) {
        return fail(AppError::auth(fmt::format("stream 配置失败: {}", os_message(errno))));
    }

    const auto read_deadline = std::chrono::steady_clock::now() + timing.read_limit;
    auto line = read_request_line(connection.get(), read_deadline, cancel, timing.poll_interval);
    if (!line) return line.take_error();

    auto parsed = loopback_parse_callback(*line);
    log::info(kLog, "loopback: parsed request", {{"ok", parsed.ok()}, {"request_line_prefix", logged_prefix(*line)}});
    // The state is compared before answering, so a browser whose state does
    // not match is told that the sign-in failed.
    const bool state_matches = parsed && same_bytes(parsed->state, expected_state);
    write_all(connection.get(), answer(state_matches ? callback_success_page() : callback_failure_page()));
    finish_gracefully(connection.get());

    if (!parsed) return parsed.take_error();
    if (!state_matches) {
        log::warn(kLog, fmt::format("loopback: state mismatch — expected_len={} got_len={}", expected_state.size(),
                                    parsed->state.size()));
        return fail(AppError::auth("state 校验失败（CSRF 防护）。请重试登录。"));
    }
    return std::move(parsed).value();
}

Result<CallbackParams> loopback_parse_callback(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    const auto target = request_target(line);
    if (!target) return fail(AppError::auth("回调请求缺少 path"));
    const std::size_t mark = target->find('?');
    std::string_view query = mark == std::string_view::npos ? std::string_view() : target->substr(mark + 1);

    std::optional<std::string> code, state, error, description;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (piece.empty()) continue;
        const std::size_t eq = piece.find('=');
        const std::string_view key = piece.substr(0, eq);
        const std::string_view raw = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
        if (key == "code") code = decode_value(raw);
        else if (key == "state") state = decode_value(raw);
        else if (key == "error") error = decode_value(raw);
        else if (key == "error_description") description = decode_value(raw);
    }

    if (error) {
        const std::string detail = description && !description->empty() ? fmt::format(" ({})", *description) : "";
        return fail(AppError::auth(fmt::format("授权失败: {}{}", *error, detail)));
    }
    if (!code) return fail(AppError::auth("回调缺少 code 参数"));
    if (!state) return fail(AppError::auth("回调缺少 state 参数"));
    return CallbackParams{std::move(*code), std::move(*state)};
}

const std::string& callback_success_page() {
    static const std::string text =
        page("登录成功", "99,102,241", "check", "#10b981", "✓", "请关闭此页面，回到 talvo 继续。");
    return text;
}

const std::string& callback_failure_page() {
    static const std::string text = page("登录失败", "239,68,68", "x", "#ef4444", "✕", "请回到 talvo 重试。");
    return text;
}

}  // namespace talvo::auth
