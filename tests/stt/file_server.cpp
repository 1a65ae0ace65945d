#include "file_server.hpp"

#include <utility>  // before Asio's headers (g++ 12)

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

namespace talvo::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

struct FileServer::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    unsigned short port = 0;
    std::thread accept_thread;

    mutable std::mutex m;
    std::condition_variable wake;
    bool stopped = false;
    bool released = false;
    std::map<std::string, std::shared_ptr<const File>> files;  // shared: bodies may be large
    std::vector<std::string> recorded;
    std::set<int> live_fds;
    std::vector<std::thread> connections;

    void accept_loop() {
        for (;;) {
            boost::system::error_code ec;
            tcp::socket socket(io);
            acceptor.accept(socket, ec);
            std::lock_guard lock(m);
            if (stopped) return;
            if (ec) continue;
            live_fds.insert(socket.native_handle());
            connections.emplace_back([this, s = std::move(socket)]() mutable { handle(std::move(s)); });
        }
    }

    // False when the server stopped during the pause.
    bool pause(std::chrono::milliseconds d) {
        std::unique_lock lock(m);
        return !wake.wait_for(lock, d, [&] { return stopped; });
    }
    bool wait_release() {
        std::unique_lock lock(m);
        wake.wait(lock, [&] { return stopped || released; });
        return !stopped;
    }

    static bool send(tcp::socket& s, std::string_view data) {
        boost::system::error_code ec;
        asio::write(s, asio::buffer(data.data(), data.size()), ec);
        return !ec;
    }

    static std::string head(const File& f) {
        std::string h = fmt::format("HTTP/1.1 {} {}\r\nConnection: close\r\n", f.status,
                                    std::string_view(beast::http::obsolete_reason(beast::http::int_to_status(f.status))));
        if (f.location) h += fmt::format("Location: {}\r\n", *f.location);
        if (f.length == Length::Announced) h += fmt::format("Content-Length: {}\r\n", f.body.size());
        if (f.length == Length::Chunked) h += "Transfer-Encoding: chunked\r\n";
        return h + "\r\n";
    }

    void answer(tcp::socket& s, const File& f) {
        if (!send(s, head(f))) return;
        std::string_view body = f.body;
        const bool cut = f.cut_after && *f.cut_after < body.size();
        if (cut) body = body.substr(0, *f.cut_after);
        const std::size_t piece = f.piece_size == 0 ? std::max<std::size_t>(body.size(), 1) : f.piece_size;
        bool first = true;
        for (std::size_t at = 0; at < body.size(); at += piece) {
            if (!first && !pause(f.pause)) return;
            const auto part = body.substr(at, piece);
            const std::string framed =
                f.length == Length::Chunked ? fmt::format("{:x}\r\n{}\r\n", part.size(), part) : std::string(part);
            if (!send(s, framed)) return;
            if (first && f.hold_after_first_piece && !wait_release()) return;
            first = false;
        }
        if (f.length == Length::Chunked && !cut) send(s, "0\r\n\r\n");
    }

    void handle(tcp::socket socket) {
        beast::flat_buffer buffer;
        beast::http::request<beast::http::empty_body> req;
        boost::system::error_code ec;
        beast::http::read(socket, buffer, req, ec);
        if (!ec) {
            const std::string target(req.target());
            std::shared_ptr<const File> file;
            {
                std::lock_guard lock(m);
                recorded.push_back(target);
                if (auto it = files.find(target); it != files.end()) file = it->second;
            }
            answer(socket, file ? *file : File{.status = 404, .body = "not found"});
        }
        socket.shutdown(tcp::socket::shutdown_send, ec);
        std::lock_guard lock(m);
        live_fds.erase(socket.native_handle());
        socket.close(ec);
    }
};

FileServer::FileServer() : impl_(std::make_unique<Impl>()) {
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    impl_->accept_thread = std::thread([this] { impl_->accept_loop(); });
}

FileServer::~FileServer() { stop(); }

void FileServer::stop() {
    {
        std::lock_guard lock(impl_->m);
        if (impl_->stopped) return;
        impl_->stopped = true;
        for (int fd : impl_->live_fds) ::shutdown(fd, SHUT_RDWR);
    }
    impl_->wake.notify_all();
    {
        // Wakes the blocking accept with a connection of our own.
        boost::system::error_code ec;
        tcp::socket poke(impl_->io);
        poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), impl_->port), ec);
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

std::string FileServer::origin() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }
unsigned short FileServer::port() const { return impl_->port; }

void FileServer::serve(std::string path, File file) {
    std::lock_guard lock(impl_->m);
    impl_->files[std::move(path)] = std::make_shared<const File>(std::move(file));
}

std::vector<std::string> FileServer::requests() const {
    std::lock_guard lock(impl_->m);
    return impl_->recorded;
}

void FileServer::release() {
    {
        std::lock_guard lock(impl_->m);
        impl_->released = true;
    }
    impl_->wake.notify_all();
}

}  // namespace talvo::test
