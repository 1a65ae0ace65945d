// The browser bridge (see bridge_shell.hpp). One network thread runs Asio:
// the HTTP server, the WebSocket sessions and every socket write. The thread
// that calls App::run is the main thread: it runs the setup hook, the command
// handler and whatever run_on_main_thread queues.

#include "platform/shell/bridge_shell.hpp"

#include <utility>  // g++ 12 needs it before Asio's coroutine headers

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "base/logging.hpp"
#include "platform/shell/csp.hpp"
#include "platform/shell/desktopless_shell.hpp"
#include "platform/shell/ipc_texts.hpp"
#include "ui_assets/ui_assets.hpp"

namespace talvo::platform::shell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kLog = "talvo_lib::platform::shell::bridge";
constexpr std::string_view kIpcPath = "/ipc";
// 256 random bits: guessing is out of reach.
constexpr std::size_t kTokenBytes = 32;
// An answer must leave within this.
constexpr auto kHttpTimeout = std::chrono::seconds(30);
// Page and asset requests carry a handful of short headers and no body.
constexpr std::uint32_t kMaxRequestHeaderBytes = 16 * 1024;
// A failing accept (out of descriptors) is retried after this pause rather
// than in a busy loop.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

IoError unsupported(std::string_view what) {
    return IoError::other(std::string(what) + " is not supported by the browser bridge");
}

// ---- Request details --------------------------------------------------------

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Form decoding as the page's URLSearchParams encodes: %XX and '+'.
std::string form_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The first value of `key` in the query of `target`.
std::optional<std::string> query_param(std::string_view target, std::string_view key) {
    const auto q = target.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    std::string_view query = target.substr(q + 1);
    query = query.substr(0, query.find('#'));
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const auto eq = pair.find('=');
        if (form_decode(pair.substr(0, eq)) == key) {
            return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

std::string_view path_of(std::string_view target) { return target.substr(0, target.find_first_of("?#")); }

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Whether an Accept-Encoding value lets Brotli through: "br" or "*" listed
// without q=0.
bool accepts_brotli(std::string_view header) {
    while (!header.empty()) {
        const auto comma = header.find(',');
        std::string_view item = header.substr(0, comma);
        const auto semi = item.find(';');
        const std::string_view coding = trim(item.substr(0, semi));
        if (iequals(coding, "br") || coding == "*") {
            bool refused = false;
            if (semi != std::string_view::npos) {
                const std::string_view params = trim(item.substr(semi + 1));
                if (params.size() > 2 && (params[0] == 'q' || params[0] == 'Q') && params[1] == '=') {
                    const std::string_view q = trim(params.substr(2));
                    refused = !q.empty() && q.find_first_not_of("0.") == std::string_view::npos;
                }
            }
            if (!refused) return true;
        }
        if (comma == std::string_view::npos) break;
        header.remove_prefix(comma + 1);
    }
    return false;
}

bool same_token(std::string_view given, std::string_view expected) {
    return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

Result<std::string> random_token() {
    std::array<unsigned char, kTokenBytes> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        return IoError::other("no random bytes for the bridge token");
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

// ---- The main thread --------------------------------------------------------

class MainLoop {
public:
    // False once the loop has stopped: the function is dropped.
    bool post(std::function<void()> fn) {
        {
            std::lock_guard lock(m_);
            if (stopped_) return false;
            queue_.push_back(std::move(fn));
        }
        cv_.notify_one();
        return true;
    }
    // The first stop's status wins.
    void stop(int code) {
        {
            std::lock_guard lock(m_);
            if (stopped_) return;
            stopped_ = true;
            code_ = code;
        }
        cv_.notify_all();
    }
    // Runs queued functions until stop(); answers the status given to it.
    int run() {
        std::unique_lock lock(m_);
        for (;;) {
            cv_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
            if (stopped_) break;
            auto fn = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            fn();
            fn = nullptr;
            lock.lock();
        }
        auto dropped = std::move(queue_);
        const int code = code_;
        lock.unlock();
        return code;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool stopped_ = false;
    int code_ = 0;
};

// ---- The network side -------------------------------------------------------

// What the network thread asks of the application.
struct NetworkHooks {
    std::function<bool(std::string_view label)> has_window;
    std::function<void(CommandCall call)> dispatch;  // from the network thread
    std::function<void()> on_signal;
};

// One window's socket. Touched only on the network thread.
class WsSession : public std::enable_shared_from_this<WsSession> {
public:
    WsSession(beast::tcp_stream stream, std::string label, std::size_t max_queued_bytes)
        : ws_(std::move(stream)), label_(std::move(label)), max_queued_bytes_(max_queued_bytes) {}

    websocket::stream<beast::tcp_stream>& ws() { return ws_; }
    const std::string& label() const { return label_; }
    bool closed() const { return closed_; }

    void send(std::string text) {
        if (closed_) return;
        if (queued_bytes_ + text.size() > max_queued_bytes_) {
            log::warn(kLog, "Closing a window connection that stopped reading", {{"window", label_}});
            close();
            return;
        }
        queued_bytes_ += text.size();
        queue_.push_back(std::move(text));
        if (open_ && !writing_) write_next();
    }

    // The handshake is done: what was queued during it goes out.
    void opened() {
        open_ = true;
        if (!queue_.empty() && !writing_ && !closed_) write_next();
    }

    void close() {
        closed_ = true;
        error_code ec;
        beast::get_lowest_layer(ws_).socket().close(ec);
    }

private:
    void write_next() {
        writing_ = true;
        ws_.text(true);
        auto self = shared_from_this();
        ws_.async_write(asio::buffer(queue_.front()), [self](error_code ec, std::size_t) { self->written(ec); });
    }

    void written(error_code ec) {
        queued_bytes_ -= queue_.front().size();
        queue_.pop_front();
        if (ec) {
            writing_ = false;
            if (!closed_) close();
            return;
        }
        if (queue_.empty() || closed_) {
            writing_ = false;
            return;
        }
        write_next();
    }

    websocket::stream<beast::tcp_stream> ws_;
    const std::string label_;
    const std::size_t max_queued_bytes_;
    std::deque<std::string> queue_;
    std::size_t queued_bytes_ = 0;
    bool open_ = false;
    bool writing_ = false;
    bool closed_ = false;
};

// Refusals come as fast as a local process can connect: the first is logged
// with its reason, later ones only counted, and the count logged once an
// interval has passed since the last line.
class RefusalLog {
public:
    explicit RefusalLog(std::chrono::milliseconds interval) : interval_(interval) {}

    void refused(std::string_view reason) {
        const auto now = std::chrono::steady_clock::now();
        if (last_line_ && now - *last_line_ < interval_) {
            ++unlogged_;
            return;
        }
        if (unlogged_ > 0) {
            log::warn(kLog, "Refused more bridge connections", {{"count", unlogged_}});
            unlogged_ = 0;
        }
        log::warn(kLog, "Refused a bridge connection", {{"reason", reason}});
        last_line_ = now;
    }

private:
    const std::chrono::milliseconds interval_;
    std::optional<std::chrono::steady_clock::time_point> last_line_;
    std::size_t unlogged_ = 0;
};

class Network : public std::enable_shared_from_this<Network> {
public:
    static Result<std::shared_ptr<Network>> listen(const BridgeOptions& options, std::string token,
                                                   NetworkHooks hooks) {
        const auto port = options.port;
        auto net = std::shared_ptr<Network>(new Network(options, std::move(token), std::move(hooks)));
        error_code ec;
        const tcp::endpoint at(asio::ip::address_v4::loopback(), port);
        // Made close-on-exec from the start: a program we start (a browser
        // the opener runs, a command of the assistant) must never hold the
        // socket windows connect to, nor keep the port after we are gone.
        if (const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); fd < 0) {
            ec.assign(errno, boost::system::system_category());
        } else {
            net->acceptor_.assign(at.protocol(), fd, ec);
            if (ec) ::close(fd);
        }
        if (!ec) net->acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) net->acceptor_.bind(at, ec);
        if (!ec) net->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return IoError::other("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
        net->port_ = net->acceptor_.local_endpoint().port();
        net->host_ = "127.0.0.1:" + std::to_string(net->port_);
        net->origin_ = "http://" + net->host_;
        return net;
    }

    ~Network() { stop(); }

    std::uint16_t port() const { return port_; }
    const std::string& token() const { return token_; }
    const std::string& host() const { return host_; }
    // Sent with every file; set before start.
    void set_policy(std::string policy) { policy_ = std::move(policy); }

    void start(bool handle_signals) {
        if (handle_signals) {
            // SIGHUP: the session ends (a logout), which ends talvo as a quit does.
            signals_.emplace(io_, SIGINT, SIGTERM, SIGHUP);
            signals_->async_wait([this](error_code ec, int) {
                if (!ec && hooks_.on_signal) hooks_.on_signal();
            });
        }
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }

    // Ends every connection: pages see their socket close.
    void stop() {
        io_.stop();
        if (thread_.joinable()) thread_.join();
    }

    // From any thread.
    void broadcast(std::string text) {
        auto net = weak_from_this();
        asio::post(io_, [net, text = std::move(text)]() mutable {
            auto self = net.lock();
            if (!self) return;
            std::erase_if(self->sessions_, [](const auto& s) { return s.expired() || s.lock()->closed(); });
            for (auto& weak : self->sessions_) {
                if (auto s = weak.lock()) s->send(text);
            }
        });
    }

private:
    Network(const BridgeOptions& options, std::string token, NetworkHooks hooks)
        : token_(std::move(token)),
          hooks_(std::move(hooks)),
          max_message_bytes_(options.max_message_bytes),
          max_queued_bytes_(options.max_queued_bytes),
          header_timeout_(options.header_timeout),
          refusals_(kBridgeRefusalLogInterval),
          acceptor_(io_) {}

    // Keeps a connection in the pending list, oldest first, until it leaves
    // it: by ending, by becoming a window socket, or by being made room for.
    class PendingEntry {
    public:
        PendingEntry(Network& net, beast::tcp_stream& stream) : net_(net), id_(net.next_pending_id_++) {
            net_.pending_.emplace(id_, &stream);
        }
        ~PendingEntry() { leave(); }
        PendingEntry(const PendingEntry&) = delete;
        PendingEntry& operator=(const PendingEntry&) = delete;
        void leave() { net_.pending_.erase(id_); }

    private:
        Network& net_;
        const std::uint64_t id_;
    };

    // Counts a window socket for its whole life.
    struct WindowSlot {
        explicit WindowSlot(std::size_t& n) : n_(n) { ++n_; }
        ~WindowSlot() { --n_; }
        WindowSlot(const WindowSlot&) = delete;
        WindowSlot& operator=(const WindowSlot&) = delete;
        std::size_t& n_;
    };

    // One connection, close-on-exec from the moment it exists (Asio's own
    // accept leaves that to a later call).
    asio::awaitable<std::tuple<error_code, tcp::socket>> accept_one() {
        for (;;) {
            const int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                tcp::socket socket(io_);
                error_code ec;
                socket.assign(tcp::v4(), fd, ec);
                if (ec) ::close(fd);
                co_return std::tuple{ec, std::move(socket)};
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                co_return std::tuple{error_code(errno, boost::system::system_category()), tcp::socket(io_)};
            }
            if (errno == EINTR) continue;
            auto [ec] = co_await acceptor_.async_wait(tcp::acceptor::wait_read, kTuple);
            if (ec) co_return std::tuple{ec, tcp::socket(io_)};
        }
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await accept_one();
            if (ec) {
                if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
                asio::steady_timer pause(io_, kAcceptRetryPause);
                co_await pause.async_wait(kTuple);
                continue;
            }
            if (pending_.size() >= kBridgeMaxPendingConnections) make_room();
            asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
        }
    }

    // Closes the oldest connection that has not become a window socket; its
    // coroutine sees the close and ends.
    void make_room() {
        auto oldest = pending_.begin();
        beast::tcp_stream* stream = oldest->second;
        pending_.erase(oldest);
        refusals_.refused("too many connections without a window; closed the oldest");
        error_code ec;
        stream->socket().shutdown(tcp::socket::shutdown_both, ec);
        stream->socket().close(ec);
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        beast::tcp_stream stream(std::move(socket));
        PendingEntry pending(*this, stream);
        beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::empty_body> parser;
            parser.header_limit(kMaxRequestHeaderBytes);
            stream.expires_after(header_timeout_);
            auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
            if (ec) co_return;
            http::request<http::empty_body> req = parser.release();

            if (!names_this_bridge(req)) {
                refusals_.refused("a request for another host");
                co_await refuse(stream, req, http::status::misdirected_request, "wrong host");
                co_return;
            }
            if (websocket::is_upgrade(req)) {
                pending.leave();
                co_await upgrade(std::move(stream), std::move(req));
                co_return;
            }
            auto res = answer_http(req);
            const bool keep_alive = res.keep_alive();
            stream.expires_after(kHttpTimeout);
            auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
            if (wec || !keep_alive) break;
        }
        error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    }

    // The Host header, exactly as a browser sends it for this address.
    bool names_this_bridge(const http::request<http::empty_body>& req) const {
        const auto host = req.find(http::field::host);
        return host != req.end() && std::string_view(host->value().data(), host->value().size()) == host_;
    }

    // Answers a refusal with its status and reason, then ends the connection.
    asio::awaitable<void> refuse(beast::tcp_stream& stream, const http::request<http::empty_body>& req,
                                 http::status status, std::string_view reason) {
        http::response<http::string_body> res{status, req.version()};
        res.set(http::field::server, "talvo");
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.body() = std::string(reason) + "\n";
        res.keep_alive(false);
        res.prepare_payload();
        stream.expires_after(kHttpTimeout);
        co_await http::async_write(stream, res, kTuple);
        error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    }

    // The reason to refuse an upgrade, if any.
    std::optional<std::string_view> refusal(const http::request<http::empty_body>& req, std::string& label) const {
        const std::string_view target(req.target().data(), req.target().size());
        if (path_of(target) != kIpcPath) return "no such endpoint";
        const auto token = query_param(target, "token");
        if (!token || !same_token(*token, token_)) return "missing or wrong token";
        if (const auto origin = req.find(http::field::origin); origin != req.end()) {
            if (std::string_view(origin->value().data(), origin->value().size()) != origin_) {
                return "origin not allowed";
            }
        }
        auto window = query_param(target, "window");
        if (!window || !hooks_.has_window(*window)) return "unknown window";
        label = std::move(*window);
        return std::nullopt;
    }

    asio::awaitable<void> upgrade(beast::tcp_stream stream, http::request<http::empty_body> req) {
        std::string label;
        if (const auto reason = refusal(req, label)) {
            refusals_.refused(*reason);
            co_await refuse(stream, req, http::status::forbidden, *reason);
            co_return;
        }
        if (windows_ >= kBridgeMaxWindowSockets) {
            refusals_.refused("too many window sockets");
            co_await refuse(stream, req, http::status::service_unavailable, "too many window sockets");
            co_return;
        }
        WindowSlot slot(windows_);

        stream.expires_never();
        auto session = std::make_shared<WsSession>(std::move(stream), label, max_queued_bytes_);
        auto& ws = session->ws();
        ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& res) { res.set(http::field::server, "talvo"); }));
        ws.read_message_max(max_message_bytes_);
        // Listed before the handshake ends, so an event emitted once the page
        // sees its socket open cannot miss it.
        sessions_.push_back(session);
        auto [aec] = co_await ws.async_accept(req, kTuple);
        if (aec) {
            session->close();
            co_return;
        }
        session->opened();
        log::debug(kLog, "Window connected", {{"window", label}});

        beast::flat_buffer buffer;
        for (;;) {
            auto [ec, n] = co_await ws.async_read(buffer, kTuple);
            if (ec) break;
            if (ws.got_text()) on_message(session, beast::buffers_to_string(buffer.data()));
            buffer.consume(buffer.size());
        }
        if (!session->closed()) session->close();
        log::debug(kLog, "Window disconnected", {{"window", label}});
    }

    void on_message(const std::shared_ptr<WsSession>& session, const std::string& text) {
        auto read = read_call_text(text);
        if (auto* refusal = std::get_if<CallRefusal>(&read)) {
            if (refusal->id) {
                session->send(answer_text(*refusal->id, false, refusal->reason));
            } else {
                log::warn(kLog, "Dropped a message that cannot be answered",
                          {{"reason", refusal->reason}, {"window", session->label()}});
            }
            return;
        }
        auto& parsed = std::get<CallText>(read);
        const std::string id_text = parsed.id;

        CommandCall call;
        call.name = std::move(parsed.cmd);
        call.payload_json = std::move(parsed.args_json);
        call.window = session->label();
        call.respond = [net = weak_from_this(), weak = std::weak_ptr<WsSession>(session), id_text,
                        answered = std::make_shared<std::atomic<bool>>(false)](bool ok, std::string body) {
            if (answered->exchange(true)) return;  // one answer per call
            auto self = net.lock();
            if (!self) return;
            asio::post(self->io_, [weak, text = answer_text(id_text, ok, body)]() mutable {
                if (auto s = weak.lock()) s->send(std::move(text));
            });
        };
        hooks_.dispatch(std::move(call));
    }

    http::response<http::string_body> answer_http(const http::request<http::empty_body>& req) const {
        http::response<http::string_body> res{http::status::ok, req.version()};
        res.set(http::field::server, "talvo");
        res.keep_alive(req.keep_alive());
        if (req.method() != http::verb::get && req.method() != http::verb::head) {
            res.result(http::status::method_not_allowed);
            res.set(http::field::allow, "GET, HEAD");
            res.prepare_payload();
            return res;
        }
        const std::string_view target(req.target().data(), req.target().size());
        const auto& asset = ui_assets::find_embedded_asset(target);
        if (const auto ae = req.find(http::field::accept_encoding);
            ae != req.end() && accepts_brotli(std::string_view(ae->value().data(), ae->value().size()))) {
            res.set(http::field::content_encoding, "br");
            res.body().assign(reinterpret_cast<const char*>(asset.compressed.data()), asset.compressed.size());
        } else if (auto plain = ui_assets::decompress_asset(asset)) {
            res.body() = std::move(*plain);
        } else {
            log::error(kLog, "Cannot serve an embedded file: {}", plain.error().display());
            res.result(http::status::internal_server_error);
            res.prepare_payload();
            return res;
        }
        res.set(http::field::content_type, asset.content_type);
        res.set(http::field::vary, "Accept-Encoding");
        res.set(http::field::cache_control, "no-cache");
        // The page address carries the token: never hand it on as a referrer.
        res.set("Referrer-Policy", "no-referrer");
        res.set("X-Content-Type-Options", "nosniff");
        if (!policy_.empty()) res.set("Content-Security-Policy", policy_);
        res.prepare_payload();
        if (req.method() == http::verb::head) res.body().clear();  // Content-Length stays
        return res;
    }

    const std::string token_;
    std::string policy_;
    NetworkHooks hooks_;
    const std::size_t max_message_bytes_;
    const std::size_t max_queued_bytes_;
    const std::chrono::milliseconds header_timeout_;
    std::uint16_t port_ = 0;
    std::string host_;
    std::string origin_;
    // Network thread only; declared before io_ so that connections ended by
    // its destruction can still count themselves out.
    RefusalLog refusals_;
    std::map<std::uint64_t, beast::tcp_stream*> pending_;  // by age
    std::uint64_t next_pending_id_ = 0;
    std::size_t windows_ = 0;
    std::vector<std::weak_ptr<WsSession>> sessions_;
    asio::io_context io_{1};
    tcp::acceptor acceptor_;
    std::optional<asio::signal_set> signals_;
    std::thread thread_;
};

// ---- The shell --------------------------------------------------------------

class BridgeShell final : public DesktoplessShell {
public:
    BridgeShell(const Context& ctx, MainLoop& main, std::optional<std::filesystem::path> data_dir)
        : DesktoplessShell(ctx, unsupported), main_(main), data_dir_(std::move(data_dir)) {}

    void attach(std::shared_ptr<Network> net) { net_ = std::move(net); }

    Result<void> emit(std::string_view event, std::string_view payload_json) override {
        net_->broadcast(event_text(event, payload_json));
        return {};
    }

    // Nothing is ever registered, so there is nothing to remove.
    Result<void> unregister_all_shortcuts() override { return {}; }
    Result<void> register_shortcut(const Shortcut&, ShortcutHandler) override {
        return missing("global shortcuts");
    }

    // The bridge's own clipboard, shared by its windows and the back end.
    Result<std::string> read_clipboard_text() override {
        std::lock_guard lock(m_);
        if (!clipboard_) return IoError::other("the clipboard holds no text");
        return *clipboard_;
    }
    Result<void> write_clipboard_text(std::string_view text) override {
        std::lock_guard lock(m_);
        clipboard_ = std::string(text);
        return {};
    }

    // No dialog can be shown in a browser tab: answered as cancelled.
    void save_file_dialog(const SaveDialogOptions&,
                          std::function<void(std::optional<std::filesystem::path>)> answer) override {
        log::info(kLog, "The browser bridge shows no save dialog; answering as cancelled");
        main_.post([answer = std::move(answer)] { answer(std::nullopt); });
    }

    Result<std::filesystem::path> app_data_dir() override {
        if (data_dir_) return *data_dir_;
        return DesktoplessShell::app_data_dir();
    }

    Result<void> run_on_main_thread(std::function<void()> fn) override {
        if (!main_.post(std::move(fn))) return IoError::other("the application is ending");
        return {};
    }

    void exit(int code) override { main_.stop(code); }

private:
    MainLoop& main_;
    const std::optional<std::filesystem::path> data_dir_;
    std::shared_ptr<Network> net_;
    std::mutex m_;
    std::optional<std::string> clipboard_;
};

// ---- The application --------------------------------------------------------

void announce_on_stdout(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The front end's policy as the bridge sends it: the page's inline scripts
// allowed by digest, and its socket reachable.
std::string bridge_policy(const std::string& policy, const std::string& host) {
    std::string out = policy;
    if (auto page = ui_assets::decompress_asset(ui_assets::find_embedded_asset("/"))) {
        out = policy_with_inline_scripts(out, *page);
    }
    return policy_with_sources(out, "connect-src", "'self'", "ws://" + host);
}

class BridgeApp final : public App {
public:
    BridgeApp(Context ctx, BridgeOptions options, SetupHook setup, CommandHandler commands)
        : options_(std::move(options)),
          setup_(std::move(setup)),
          commands_(std::move(commands)),
          policy_(ctx.content_security_policy),
          shell_(ctx, main_, options_.app_data_dir) {}

    ~BridgeApp() override {
        if (net_) net_->stop();
    }

    Result<void> listen() {
        auto permissions = PagePermissions::from_permission_set(
            options_.permission_set_json ? *options_.permission_set_json : ui_assets::permission_set_json());
        if (!permissions) return permissions.take_error();
        permissions_ = std::move(*permissions);
        auto token = random_token();
        if (!token) return token.take_error();
        NetworkHooks hooks;
        hooks.has_window = [this](std::string_view label) { return shell_.window(label) != nullptr; };
        hooks.dispatch = [this](CommandCall call) { dispatch(std::move(call)); };
        hooks.on_signal = [this] { shell_.exit(0); };
        auto net = Network::listen(options_, std::move(*token), std::move(hooks));
        if (!net) return net.take_error();
        net_ = std::move(*net);
        if (policy_) net_->set_policy(bridge_policy(*policy_, net_->host()));
        shell_.attach(net_);
        return {};
    }

    Shell& shell() override { return shell_; }

    Result<int> run(RunEventHandler on_event) override {
        net_->start(options_.exit_on_signals);
        log::info(kLog, "Browser bridge serving the front end", {{"port", net_->port()}});
        const std::string line =
            "talvo bridge: http://127.0.0.1:" + std::to_string(net_->port()) + "/?token=" + net_->token();
        (options_.announce ? options_.announce : announce_on_stdout)(line);

        if (setup_) {
            auto r = setup_(shell_);
            if (!r) {
                net_->stop();
                return r.take_error();
            }
        }
        if (on_event) on_event(shell_, RunEvent::Ready);
        const int code = main_.run();
        if (on_event) on_event(shell_, RunEvent::ExitRequested);
        net_->stop();
        if (on_event) on_event(shell_, RunEvent::Exit);
        return code;
    }

private:
    // Every command runs on the main thread, as in a web-view shell.
    void dispatch(CommandCall call) {
        main_.post([this, call = std::move(call)]() mutable {
            auto respond = call.respond;
            const std::string name = call.name;
            if (is_page_operation(name)) {
                run_operation(call);
                return;
            }
            if (!commands_ || !commands_(std::move(call))) respond(false, "Command " + name + " not found");
        });
    }

    // A page's operation on its own window, checked for the calling window.
    void run_operation(const CommandCall& call) {
        if (!permissions_.allows(call.window, call.name)) {
            log::warn(kLog, "Refused a page operation", {{"operation", call.name}, {"window", call.window}});
            call.respond(false, PagePermissions::refusal(call.window, call.name));
            return;
        }
        auto op = read_page_operation(call.name, call.payload_json.value_or("{}"));
        if (!op) return call.respond(false, op.error().detail());
        if (!*op) return call.respond(false, unavailable_operation(call.name));
        auto window = shell_.recorded_window(call.window);
        if (!window) return call.respond(false, "window `" + call.window + "` does not exist");
        auto value = window->apply(**op);
        if (!value) return call.respond(false, value.error().detail());
        call.respond(true, std::move(*value));
    }

    BridgeOptions options_;
    SetupHook setup_;
    CommandHandler commands_;
    std::optional<std::string> policy_;
    PagePermissions permissions_;
    MainLoop main_;
    BridgeShell shell_;
    std::shared_ptr<Network> net_;
};

class BridgeBuilder final : public Builder {
public:
    explicit BridgeBuilder(BridgeOptions options) : options_(std::move(options)) {}

    // The plug-ins' facilities are the shell's own here.
    void add_plugin(Plugin) override {}
    void on_setup(SetupHook hook) override { setup_ = std::move(hook); }
    void on_command(CommandHandler handler) override { commands_ = std::move(handler); }

    Result<std::unique_ptr<App>> build(Context context) override {
        auto app = std::make_unique<BridgeApp>(std::move(context), options_, std::move(setup_), std::move(commands_));
        if (auto r = app->listen(); !r) return r.take_error();
        return std::unique_ptr<App>(std::move(app));
    }

private:
    BridgeOptions options_;
    SetupHook setup_;
    CommandHandler commands_;
};

}  // namespace

std::unique_ptr<Builder> make_bridge_builder(BridgeOptions options) {
    return std::make_unique<BridgeBuilder>(std::move(options));
}

bool bridge_selected(std::span<const std::string_view> arguments, std::optional<std::string_view> display,
                     std::optional<std::string_view> wayland_display) {
    for (auto a : arguments) {
        if (a == "--bridge") return true;
    }
    const auto none = [](const std::optional<std::string_view>& v) { return !v || v->empty(); };
    return none(display) && none(wayland_display);
}

bool bridge_selected(int argc, char** argv) {
    std::vector<std::string_view> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    const auto env = [](const char* name) -> std::optional<std::string_view> {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string_view>(v) : std::nullopt;
    };
    return bridge_selected(arguments, env("DISPLAY"), env("WAYLAND_DISPLAY"));
}

}  // namespace talvo::platform::shell
