#include "support/loopback_server.hpp"

#include <utility>  // before Asio's headers (g++ 12)

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

namespace talvo::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {
// Test request bodies are small; this only keeps a runaway client bounded.
constexpr std::uint64_t kBodyLimit = 64 * 1024 * 1024;
}  // namespace

struct LoopbackServer::Impl {
    Handler handler;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    unsigned short port = 0;
    std::thread accept_thread;

    std::mutex m;
    std::condition_variable stopped_cv;
    bool stopped = false;
    std::set<int> live_fds;
    std::vector<std::thread> connections;

    struct Socket final : Connection {
        Impl& server;
        tcp::socket& socket;
        Socket(Impl& s, tcp::socket& sock) : server(s), socket(sock) {}

        bool send(std::string_view data) override {
            boost::system::error_code ec;
            asio::write(socket, asio::buffer(data.data(), data.size()), ec);
            return !ec;
        }
        bool pause(std::chrono::milliseconds d) override {
            std::unique_lock lock(server.m);
            return !server.stopped_cv.wait_for(lock, d, [&] { return server.stopped; });
        }
        void hold() override {
            std::unique_lock lock(server.m);
            server.stopped_cv.wait(lock, [&] { return server.stopped; });
        }
        bool peer_left(std::chrono::milliseconds limit) override {
            const auto deadline = std::chrono::steady_clock::now() + limit;
            char scratch[512];
            for (;;) {
                pollfd p{socket.native_handle(), POLLIN | POLLRDHUP, 0};
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) return false;
                if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
                if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
                const ssize_t n = ::recv(socket.native_handle(), scratch, sizeof scratch, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
            }
        }
    };

    void accept_loop() {
        for (;;) {
            boost::system::error_code ec;
            tcp::socket socket(io);
            acceptor.accept(socket, ec);
            std::lock_guard lock(m);
            if (stopped) return;
            if (ec) continue;
            live_fds.insert(socket.native_handle());
            connections.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
        }
    }

    void serve(tcp::socket socket) {
        beast::flat_buffer buffer;
        beast::http::request_parser<beast::http::string_body> parser;
        parser.body_limit(kBodyLimit);
        boost::system::error_code ec;
        beast::http::read(socket, buffer, parser, ec);
        if (!ec) {
            const auto& req = parser.get();
            HttpRequest r;
            r.method = std::string(req.method_string());
            r.target = std::string(req.target());
            for (const auto& f : req) {
                std::string name(f.name_string());
                std::transform(name.begin(), name.end(), name.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                r.headers[name] = std::string(f.value());
            }
            r.body = req.body();
            Socket connection(*this, socket);
            handler(r, connection);
        }
        std::lock_guard lock(m);
        live_fds.erase(socket.native_handle());
        socket.close(ec);
    }
};

LoopbackServer::LoopbackServer(Handler handler) : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    impl_->accept_thread = std::thread([this] { impl_->accept_loop(); });
}

LoopbackServer::~LoopbackServer() { stop(); }

void LoopbackServer::stop() {
    {
        std::lock_guard lock(impl_->m);
        if (impl_->stopped) return;
        impl_->stopped = true;
        // Wakes connections blocked in a read or a write.
        for (int fd : impl_->live_fds) ::shutdown(fd, SHUT_RDWR);
    }
    impl_->stopped_cv.notify_all();
    {
        // Wakes the blocking accept with a connection of our own.
        boost::system::error_code ec;
        tcp::socket wake(impl_->io);
        wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), impl_->port), ec);
    }
    impl_->accept_thread.join();
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(impl_->m);
        connections.swap(impl_->connections);
    }
    for (auto& t : connections) t.join();
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
}

std::string LoopbackServer::base_url() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }
unsigned short LoopbackServer::port() const { return impl_->port; }

}  // namespace talvo::test
