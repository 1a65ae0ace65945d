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
// Connections read at the same time; beyond it the oldest is closed.
constexpr std::size_t kMaxOpenConnections = 32;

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

// One connection being read: what came so far, and until when the rest may
// come. Its descriptor is closed by whoever takes it out of the list.
struct Incoming {
    int fd = -1;
    std::string data;
    std::chrono::steady_clock::time_point deadline;
};

enum class ReadState { More, Line, Unusable };

// Reads what the connection has now. A line is everything up to and
// including the first line feed, or up to the end of the stream, at most
// kMaxRequestLineBytes and valid UTF-8; anything else makes the connection
// unusable (it is closed unanswered).
ReadState read_available(Incoming& c, std::string& line) {
    char chunk[kReadChunk];
    for (;;) {
        const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? ReadState::More : ReadState::Unusable;
        }
        const std::size_t searched = c.data.size();
        c.data.append(chunk, static_cast<std::size_t>(n));
        const std::size_t lf = c.data.find('\n', searched);
        const std::size_t end = lf == std::string::npos ? (n == 0 ? c.data.size() : std::string::npos) : lf + 1;
        if (end != std::string::npos && end <= kMaxRequestLineBytes) {
            if (end == 0) return ReadState::Unusable;
            line = c.data.substr(0, end);
            return valid_utf8(line) ? ReadState::Line : ReadState::Unusable;
        }
        if (c.data.size() > kMaxRequestLineBytes || n == 0) return ReadState::Unusable;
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

namespace {

// The four values of a callback's query, percent-decoded; the last of each
// key wins.
struct CallbackQuery {
    std::optional<std::string> code, state, error, description;
};

Result<CallbackQuery> parse_query(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    const auto target = request_target(line);
    if (!target) return fail(AppError::auth("回调请求缺少 path"));
    const std::size_t mark = target->find('?');
    std::string_view query = mark == std::string_view::npos ? std::string_view() : target->substr(mark + 1);

    CallbackQuery out;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (piece.empty()) continue;
        const std::size_t eq = piece.find('=');
        const std::string_view key = piece.substr(0, eq);
        const std::string_view raw = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
        if (key == "code") out.code = decode_value(raw);
        else if (key == "state") out.state = decode_value(raw);
        else if (key == "error") out.error = decode_value(raw);
        else if (key == "error_description") out.description = decode_value(raw);
    }
    return out;
}

Result<CallbackParams> callback_of(CallbackQuery q) {
    if (q.error) {
        const std::string detail = q.description && !q.description->empty() ? fmt::format(" ({})", *q.description) : "";
        return fail(AppError::auth(fmt::format("授权失败: {}{}", *q.error, detail)));
    }
    if (!q.code) return fail(AppError::auth("回调缺少 code 参数"));
    if (!q.state) return fail(AppError::auth("回调缺少 state 参数"));
    return CallbackParams{std::move(*q.code), std::move(*q.state)};
}

}  // namespace

Result<CallbackParams> loopback_parse_callback(std::string_view line) {
    auto query = parse_query(line);
    if (!query) return query.take_error();
    return callback_of(std::move(*query));
}

namespace {

// Answers one whole request line. The callback with the expected state ends
// the wait with its outcome; any other line gets the failure page and the
// wait goes on (none).
std::optional<Result<CallbackParams>> serve_line(int fd, const std::string& line, const std::string& expected_state,
                                                 bool& mismatch_seen) {
    auto query = parse_query(line);
    const bool ours = query && query->state && same_bytes(*query->state, expected_state);
    Result<CallbackParams> parsed = query ? callback_of(*query) : Result<CallbackParams>(query.take_error());
    log::info(kLog, "loopback: parsed request", {{"ok", parsed.ok()}, {"request_line_prefix", logged_prefix(line)}});
    write_all(fd, answer(ours && parsed ? callback_success_page() : callback_failure_page()));
    finish_gracefully(fd);
    if (ours) return parsed;
    if (query && query->state) {
        log::warn(kLog, fmt::format("loopback: state mismatch — expected_len={} got_len={}", expected_state.size(),
                                    query->state->size()));
        mismatch_seen = true;
    }
    return std::nullopt;
}

// The connections being read; every one still in it is closed with it.
struct OpenConnections {
    std::vector<Incoming> list;
    ~OpenConnections() {
        for (const Incoming& c : list) close_fd(c.fd);
    }
};

}  // namespace

Result<CallbackParams> loopback_accept(Listener listener,
                                       std::string expected_state,
                                       std::shared_ptr<const std::atomic<bool>> cancel,
                                       const AcceptTiming& timing) {
    log::info(kLog, "loopback: listening for callback", {{"port", listener.port()}});
    const int flags = ::fcntl(listener.fd(), F_GETFL);
    if (flags < 0 || ::fcntl(listener.fd(), F_SETFL, flags | O_NONBLOCK) != 0) {
        return fail(AppError::auth(fmt::format("listener 配置失败: {}", os_message(errno))));
    }

    // Every connection is read at once, each with a short limit of its own:
    // a browser's preconnect, or any local program that connects and sends
    // nothing (or something else), never holds back the real redirect.
    const auto deadline = std::chrono::steady_clock::now() + timing.connection_limit;
    OpenConnections open;
    bool mismatch_seen = false;
    for (;;) {
        for (;;) {
            const int accepted = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (accepted < 0) {
                const int error = errno;
                if (error == EINTR) continue;
                if (error == EAGAIN || error == EWOULDBLOCK) break;
                return fail(AppError::auth(fmt::format("accept 失败: {}", os_message(error))));
            }
            if (open.list.size() == kMaxOpenConnections) {
                close_fd(open.list.front().fd);  // the oldest: the redirect comes last
                open.list.erase(open.list.begin());
            }
            open.list.push_back({accepted, {}, std::chrono::steady_clock::now() + timing.read_limit});
        }

        // A connection already queued, its line sent, is served even when
        // the wait has been cancelled or has run out meanwhile.
        for (std::size_t i = 0; i < open.list.size();) {
            std::string line;
            ReadState got = read_available(open.list[i], line);
            if (got == ReadState::More && std::chrono::steady_clock::now() >= open.list[i].deadline)
                got = ReadState::Unusable;
            if (got == ReadState::More) {
                ++i;
                continue;
            }
            const Fd connection(open.list[i].fd);
            open.list.erase(open.list.begin() + static_cast<std::ptrdiff_t>(i));
            if (got == ReadState::Unusable) {
                log::info(kLog, "loopback: a connection without a request line was closed unanswered");
                continue;
            }
            if (auto outcome = serve_line(connection.get(), line, expected_state, mismatch_seen)) {
                listener = Listener();
                return std::move(*outcome);
            }
        }

        if (cancel && cancel->load()) return fail(AppError::auth("登录已取消"));
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            if (mismatch_seen) return fail(AppError::auth("state 校验失败（CSRF 防护）。请重试登录。"));
            return fail(AppError::auth("等待浏览器回调超时（5 分钟），请重试登录。"));
        }
        auto next = deadline;
        for (const Incoming& c : open.list) next = std::min(next, c.deadline);
        const auto wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(next - now),
                                     std::chrono::milliseconds(1), timing.poll_interval);
        std::vector<pollfd> watched{{listener.fd(), POLLIN, 0}};
        for (const Incoming& c : open.list) watched.push_back({c.fd, POLLIN, 0});
        (void)::poll(watched.data(), watched.size(), static_cast<int>(wait.count()));
    }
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
