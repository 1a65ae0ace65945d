#include "stt/ws_client.hpp"

#include <utility>  // g++ 12 needs it before Asio's coroutine headers

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "base/unique_fd.hpp"

namespace talvo::stt::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Messages read ahead of the read half's consumer; the reader waits beyond.
constexpr std::size_t kQueuedMessages = 16;
// The client masks what it sends through a buffer of this size, one socket
// write per filling: a 200 ms audio frame (6,408 bytes) leaves in one.
constexpr std::size_t kWriteBufferBytes = 8192;
// Room for the operation of one write (Beast's and Asio's, plain or TLS;
// about 1.3 KB), so that sending a message allocates nothing.
constexpr std::size_t kWriteMemoryBytes = 2048;

AppError client_error(std::string text) { return AppError::stt(std::move(text)); }

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Read errors that mean the peer simply went away rather than failed.
bool is_end_of_stream(const error_code& ec) {
    return ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == beast::http::error::end_of_stream;
}

// The connection's strand, over the runtime's executor itself rather than the
// calling task's strand, so that the two are not nested. Over the io_context's
// own executor when there is one: such a strand fits inside the type-erased
// executor Beast is given, where a strand over a type-erased executor is
// copied to the heap by every operation that asks for work tracking.
asio::any_io_executor connection_strand(const asio::any_io_executor& ex) {
    using IoExecutor = asio::io_context::executor_type;
    if (const auto* strand = ex.target<asio::strand<IoExecutor>>()) return asio::make_strand(strand->get_inner_executor());
    asio::any_io_executor base = ex;
    if (const auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) base = strand->get_inner_executor();
    if (const auto* io = base.target<IoExecutor>()) return asio::make_strand(*io);
    return asio::make_strand(base);
}

// One block for the operations of the write in flight, taken and given back
// once per operation; anything else (a second operation alive at the same
// time, a larger one) comes from the heap.
class WriteMemory {
public:
    void* allocate(std::size_t n) {
        if (n <= sizeof block_ && !busy_.exchange(true, std::memory_order_acquire)) return block_;
        return ::operator new(n);
    }
    void deallocate(void* p) {
        if (p == block_) {
            busy_.store(false, std::memory_order_release);
        } else {
            ::operator delete(p);
        }
    }

private:
    alignas(std::max_align_t) unsigned char block_[kWriteMemoryBytes];
    std::atomic<bool> busy_{false};
};

template <class T>
struct WriteAllocator {
    using value_type = T;

    explicit WriteAllocator(WriteMemory& m) noexcept : memory(&m) {}
    template <class U>
    WriteAllocator(const WriteAllocator<U>& other) noexcept : memory(other.memory) {}

    T* allocate(std::size_t n) {
        static_assert(alignof(T) <= alignof(std::max_align_t));
        return static_cast<T*>(memory->allocate(sizeof(T) * n));
    }
    void deallocate(T* p, std::size_t) noexcept { memory->deallocate(p); }
    template <class U>
    bool operator==(const WriteAllocator<U>& other) const noexcept {
        return memory == other.memory;
    }

    WriteMemory* memory;
};

// Sending completes the caller's wait with an exception (the wait was
// cancelled) or the outcome.
using SendSignature = void(std::exception_ptr, SendResult);
using SendHandler = asio::async_result<asio::use_awaitable_t<>, SendSignature>::handler_type;

// Runs the waiting task's handler on its own executor, never inside the call.
void complete_send(SendHandler handler, std::exception_ptr e, SendResult result) {
    auto ex = asio::get_associated_executor(handler);
    auto run = [h = std::move(handler), e = std::move(e), r = std::move(result)]() mutable {
        h(std::move(e), std::move(r));
    };
    asio::defer(ex, std::move(run));
}

// The cancellation types a waiting send gives way to, as a channel's wait does.
constexpr auto kCancelTypes =
    asio::cancellation_type::terminal | asio::cancellation_type::partial | asio::cancellation_type::total;

}  // namespace

Result<Url> parse_url(std::string_view address) {
    for (char c : address) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F) return fail(client_error("invalid character in URL"));
    }
    const auto sep = address.find("://");
    if (sep == std::string_view::npos) return fail(client_error("relative URL without a base"));
    Url url;
    const std::string_view scheme = address.substr(0, sep);
    if (iequals(scheme, "wss")) {
        url.tls = true;
        url.port = 443;
    } else if (iequals(scheme, "ws")) {
        url.port = 80;
    } else {
        return fail(client_error(fmt::format("URL scheme not supported: {}", scheme)));
    }
    std::string_view rest = address.substr(sep + 3);
    if (rest.find('#') != std::string_view::npos) return fail(client_error("URL has a fragment"));
    const auto path_at = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, path_at);
    const std::string_view target = path_at == std::string_view::npos ? std::string_view() : rest.substr(path_at);
    if (authority.find('@') != std::string_view::npos) return fail(client_error("URL with credentials not supported"));

    std::string_view port_text;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return fail(client_error("invalid IPv6 address"));
        url.host = std::string(authority.substr(1, close - 1));
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return fail(client_error("invalid port number"));
            port_text = after.substr(1);
            if (port_text.empty()) return fail(client_error("invalid port number"));
        }
        error_code ec;
        asio::ip::make_address_v6(url.host, ec);
        if (ec) return fail(client_error("invalid IPv6 address"));
    } else {
        const auto colon = authority.rfind(':');
        url.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            port_text = authority.substr(colon + 1);
            if (port_text.empty()) return fail(client_error("invalid port number"));
        }
    }
    if (url.host.empty()) return fail(client_error("empty host"));
    if (!port_text.empty()) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        if (ec != std::errc() || end != port_text.data() + port_text.size() || value == 0 || value > 65535) {
            return fail(client_error("invalid port number"));
        }
        url.port = static_cast<std::uint16_t>(value);
    }
    url.target = target.empty() ? "/" : (target.front() == '?' ? "/" + std::string(target) : std::string(target));
    return url;
}

namespace detail {

// The connection's machinery, behind one strand that every operation runs on,
// whichever task asked for it.
struct Core : std::enable_shared_from_this<Core> {
    explicit Core(asio::any_io_executor ex) : strand(connection_strand(ex)), resolver(strand) {}
    virtual ~Core() = default;

    virtual void start_connect(Url url, ConnectOptions options, runtime::OneshotSender<std::optional<std::string>> done) = 0;
    virtual void start_reading(runtime::Sender<Message> tx) = 0;
    virtual void close(runtime::OneshotSender<std::optional<std::string>> done) = 0;
    // Closes the socket: every pending operation ends with an error.
    virtual void shutdown() = 0;

    // Sending one message, from the waiting task: the message and the task's
    // handler are kept here until the write ends, so a frame costs no
    // allocation of our own. One write at a time: a send that finds an
    // abandoned one still being written fails at once.
    void send(std::vector<std::uint8_t> message, SendHandler handler);
    // On the strand: writes `send_buffer` and then calls finish_send.
    virtual void start_write() = 0;
    void finish_send(const error_code& ec);
    // The waiting task was cancelled; the write goes on without it.
    void abandon_send();

    // Type-erased, so that Beast sees the executor form it expects.
    asio::any_io_executor strand;
    tcp::resolver resolver;
    std::vector<std::pair<std::string, std::string>> response_headers;

    std::mutex send_mutex;
    bool writing = false;                     // under send_mutex
    std::optional<SendHandler> send_waiter;   // under send_mutex
    std::vector<std::uint8_t> send_buffer;    // set while not writing, under send_mutex
    WriteMemory write_memory;
};

void Core::send(std::vector<std::uint8_t> message, SendHandler handler) {
    std::unique_lock lock(send_mutex);
    if (writing) {
        lock.unlock();
        complete_send(std::move(handler), nullptr,
                      SendResult{"an abandoned message is still being written", std::move(message)});
        return;
    }
    writing = true;
    send_buffer = std::move(message);
    auto slot = asio::get_associated_cancellation_slot(handler);
    send_waiter.emplace(std::move(handler));
    lock.unlock();
    // The slot belongs to the waiting task, whose strand runs this call, so no
    // cancellation can arrive before the handler is in place.
    if (slot.is_connected()) {
        slot.assign([weak = weak_from_this()](asio::cancellation_type type) {
            if (!(type & kCancelTypes)) return;
            if (auto core = weak.lock()) core->abandon_send();
        });
    }
    asio::defer(strand, [self = shared_from_this()] { self->start_write(); });
}

void Core::finish_send(const error_code& ec) {
    std::optional<SendHandler> waiter;
    SendResult result;
    {
        std::lock_guard lock(send_mutex);
        writing = false;
        if (!send_waiter) return;  // abandoned; its buffer stays until the next send
        waiter.emplace(std::move(*send_waiter));
        send_waiter.reset();
        result.buffer = std::move(send_buffer);
    }
    if (ec) result.error = ec.message();
    complete_send(std::move(*waiter), nullptr, std::move(result));
}

void Core::abandon_send() {
    std::optional<SendHandler> waiter;
    {
        std::lock_guard lock(send_mutex);
        if (!send_waiter) return;
        waiter.emplace(std::move(*send_waiter));
        send_waiter.reset();
    }
    complete_send(std::move(*waiter),
                  std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)), {});
}

// Shared by the connection and its halves; the last one to go closes the socket.
struct Owner {
    explicit Owner(std::shared_ptr<Core> c) : core(std::move(c)) {}
    ~Owner() { core->shutdown(); }
    std::shared_ptr<Core> core;
};

}  // namespace detail

namespace {

using detail::Core;

std::string handshake_error(const error_code& ec, const websocket::response_type& res) {
    if (ec == websocket::error::upgrade_declined) {
        return fmt::format("HTTP error: {} {}", res.result_int(), std::string_view(res.reason()));
    }
    return ec.message();
}

std::string tls_error(const error_code& ec, SSL* ssl) {
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
        return fmt::format("TLS handshake: {} ({})", ec.message(), X509_verify_cert_error_string(verify));
    }
    return "TLS handshake: " + ec.message();
}

// The completion of a message's write: runs on the connection's strand, and
// Beast's and Asio's operations for the write take their memory from the
// connection's block.
struct WriteDone {
    std::shared_ptr<Core> core;

    using executor_type = asio::any_io_executor;
    executor_type get_executor() const noexcept { return core->strand; }
    using allocator_type = WriteAllocator<void>;
    allocator_type get_allocator() const noexcept { return allocator_type(core->write_memory); }

    void operator()(const error_code& ec, std::size_t) const { core->finish_send(ec); }

    // The write carries on the send that the waiting task just started, so
    // its steps may run on the same thread instead of waking another one.
    friend bool asio_handler_is_continuation(WriteDone*) { return true; }
};

template <class Ws>
struct CoreT final : Core {
    template <class... A>
    explicit CoreT(asio::any_io_executor ex, std::shared_ptr<ssl::context> tls, A&&... layer_args)
        : Core(std::move(ex)), tls_context(std::move(tls)), ws(strand, std::forward<A>(layer_args)...) {}

    static constexpr bool kTls = !std::is_same_v<typename Ws::next_layer_type, beast::tcp_stream>;

    std::shared_ptr<ssl::context> tls_context;  // must outlive the stream
    Ws ws;

    std::shared_ptr<CoreT> self() { return std::static_pointer_cast<CoreT>(shared_from_this()); }

    static asio::awaitable<std::optional<std::string>> connect_steps(std::shared_ptr<CoreT> c, Url url,
                                                                     ConnectOptions options) {
        auto tuple = asio::as_tuple(asio::use_awaitable);
        auto [rec, endpoints] = co_await c->resolver.async_resolve(url.host, std::to_string(url.port), tuple);
        if (rec) co_return "resolve: " + rec.message();
        auto [cec, endpoint] = co_await beast::get_lowest_layer(c->ws).async_connect(endpoints, tuple);
        if (cec) co_return "connect: " + cec.message();
        beast::get_lowest_layer(c->ws).socket().set_option(tcp::no_delay(true));
        set_close_on_exec(beast::get_lowest_layer(c->ws).socket().native_handle());

        if constexpr (kTls) {
            SSL* ssl = c->ws.next_layer().native_handle();
            error_code ip_ec;
            asio::ip::make_address(url.host, ip_ec);
            if (ip_ec) {
                // A name: offered for SNI and matched against the certificate.
                if (!SSL_set_tlsext_host_name(ssl, url.host.c_str()) || !SSL_set1_host(ssl, url.host.c_str())) {
                    co_return "TLS set-up: cannot set the host name";
                }
                SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            } else if (!X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str())) {
                co_return "TLS set-up: cannot set the address";
            }
            auto [hec] = co_await c->ws.next_layer().async_handshake(ssl::stream_base::client, tuple);
            if (hec) co_return tls_error(hec, ssl);
        }

        const bool default_port = url.port == (url.tls ? 443 : 80);
        const bool v6 = url.host.find(':') != std::string::npos;
        std::string host = v6 ? "[" + url.host + "]" : url.host;
        if (!default_port) host += ":" + std::to_string(url.port);

        auto headers = std::make_shared<std::vector<std::pair<std::string, std::string>>>(std::move(options.headers));
        c->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
            for (const auto& [name, value] : *headers) req.insert(name, value);
        }));
        c->ws.read_message_max(options.max_message_bytes);
        c->ws.auto_fragment(false);
        c->ws.write_buffer_bytes(kWriteBufferBytes);
        websocket::response_type res;
        auto [wec] = co_await c->ws.async_handshake(res, host, url.target, tuple);
        if (wec) co_return handshake_error(wec, res);
        for (const auto& field : res) {
            c->response_headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        c->ws.binary(true);
        co_return std::nullopt;
    }

    void start_connect(Url url, ConnectOptions options,
                       runtime::OneshotSender<std::optional<std::string>> done) override {
        auto on_done = [done = std::move(done)](std::exception_ptr e, std::optional<std::string> error) mutable {
            if (e) error = "connection set-up failed";
            std::move(done).send(std::move(error));
        };
        asio::co_spawn(strand, connect_steps(self(), std::move(url), std::move(options)), std::move(on_done));
    }

    static Message read_outcome(const error_code& ec) {
        Message m;
        if (ec == websocket::error::closed) {
            m.kind = MessageKind::Close;
        } else if (is_end_of_stream(ec)) {
            m.kind = MessageKind::End;
        } else {
            m.kind = MessageKind::Error;
            m.error = ec.message();
        }
        return m;
    }

    static asio::awaitable<void> read_loop(std::shared_ptr<CoreT> c, runtime::Sender<Message> tx) {
        beast::flat_buffer buffer;
        for (;;) {
            auto [ec, n] = co_await c->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
            Message m;
            if (ec) {
                m = read_outcome(ec);
            } else {
                m.kind = c->ws.got_text() ? MessageKind::Text : MessageKind::Binary;
                const auto data = buffer.cdata();
                const auto* p = static_cast<const std::uint8_t*>(data.data());
                m.data.assign(p, p + data.size());
                buffer.consume(buffer.size());
            }
            // Nobody reads any longer once the read half is gone.
            if (!co_await tx.send(std::move(m)) || ec) break;
        }
        // The callback holds a sender too; the queue ends only without it.
        c->ws.control_callback();
    }

    void start_reading(runtime::Sender<Message> tx) override {
        auto c = self();
        asio::dispatch(strand, [c, tx = std::move(tx)]() mutable {
            // Pings and pongs are answered by the client itself; they are
            // passed on in order with the data messages, dropped when the
            // queue is full.
            runtime::Sender<Message> control = tx;
            c->ws.control_callback([control](websocket::frame_type kind, beast::string_view) {
                if (kind == websocket::frame_type::close) return;
                Message m;
                m.kind = kind == websocket::frame_type::ping ? MessageKind::Ping : MessageKind::Pong;
                control.try_send(m);
            });
            asio::co_spawn(c->strand, read_loop(c, std::move(tx)), asio::detached);
        });
    }

    void start_write() override {
        ws.async_write(asio::buffer(send_buffer), WriteDone{self()});
    }

    void close(runtime::OneshotSender<std::optional<std::string>> done) override {
        auto c = self();
        asio::dispatch(strand, [c, done = std::move(done)]() mutable {
            auto on_closed = [done = std::move(done)](const error_code& ec) mutable {
                std::move(done).send(ec ? std::optional<std::string>(ec.message()) : std::nullopt);
            };
            c->ws.async_close(websocket::close_code::normal, asio::bind_executor(c->strand, std::move(on_closed)));
        });
    }

    void shutdown() override {
        auto c = self();
        asio::dispatch(strand, [c] {
            c->resolver.cancel();
            beast::get_lowest_layer(c->ws).close();
        });
    }
};

using PlainCore = CoreT<websocket::stream<beast::tcp_stream>>;
using TlsCore = CoreT<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>;

Result<std::shared_ptr<ssl::context>> tls_context(const ConnectOptions& options) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    error_code ec;
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                     ec);
    if (!ec) ctx->set_verify_mode(ssl::verify_peer, ec);
    if (!ec) {
        if (options.trusted_ca_pem) {
            ctx->add_certificate_authority(asio::buffer(*options.trusted_ca_pem), ec);
        } else {
            ctx->set_default_verify_paths(ec);
        }
    }
    if (ec) return fail(client_error("TLS set-up: " + ec.message()));
    return ctx;
}

// Closes the socket of a connection that is being given up.
struct ShutdownUnlessKept {
    std::shared_ptr<Core> core;
    ~ShutdownUnlessKept() {
        if (core) core->shutdown();
    }
};

}  // namespace

runtime::Task<Result<Connection>> connect(Url url, ConnectOptions options) {
    const auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<Core> core;
    if (url.tls) {
        auto ctx = tls_context(options);
        if (!ctx) co_return fail(ctx.take_error());
        auto& ref = **ctx;
        core = std::make_shared<TlsCore>(ex, std::move(*ctx), ref);
    } else {
        core = std::make_shared<PlainCore>(ex, nullptr);
    }
    auto [tx, rx] = runtime::oneshot<std::optional<std::string>>();
    core->start_connect(std::move(url), std::move(options), std::move(tx));
    ShutdownUnlessKept guard{core};
    std::optional<std::optional<std::string>> outcome = co_await rx.recv();
    if (!outcome) co_return fail(client_error("connection set-up ended without an answer"));
    if (*outcome) co_return fail(client_error(std::move(**outcome)));
    guard.core.reset();
    co_return Connection(std::make_shared<detail::Owner>(std::move(core)));
}

std::optional<std::string> Connection::response_header(std::string_view name) const {
    for (const auto& [n, v] : owner_->core->response_headers) {
        if (iequals(n, name)) return v;
    }
    return std::nullopt;
}

std::pair<WriteHalf, ReadHalf> Connection::split() && {
    auto [tx, rx] = runtime::channel<Message>(kQueuedMessages);
    owner_->core->start_reading(std::move(tx));
    auto owner = std::move(owner_);
    return {WriteHalf(owner), ReadHalf(owner, std::move(rx))};
}

namespace {

// Holds the connection only until the send has started; from then on the
// write itself does, and the waiting task's frames hold nothing that holds
// them back.
struct StartSend {
    std::shared_ptr<detail::Owner> owner;
    void operator()(SendHandler handler, std::vector<std::uint8_t> message) && {
        auto keep = std::move(owner);
        keep->core->send(std::move(message), std::move(handler));
    }
};

}  // namespace

runtime::Task<SendResult> WriteHalf::send_binary(std::vector<std::uint8_t> message) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, SendSignature>(StartSend{owner_}, asio::use_awaitable,
                                                                                 std::move(message));
}

runtime::Task<std::optional<std::string>> WriteHalf::close(runtime::Duration limit) {
    auto owner = owner_;
    auto [tx, rx] = runtime::oneshot<std::optional<std::string>>();
    owner->core->close(std::move(tx));
    auto answer = co_await runtime::timeout(limit, rx.recv());
    owner->core->shutdown();
    if (!answer) co_return "closing handshake timed out";
    if (!*answer) co_return "closing handshake ended without an answer";
    co_return std::move(**answer);
}

runtime::Task<Message> ReadHalf::next() {
    std::optional<Message> m = co_await rx_.recv();
    if (!m) co_return Message{};
    co_return std::move(*m);
}

}  // namespace talvo::stt::ws
