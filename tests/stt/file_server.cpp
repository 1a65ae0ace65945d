#include "file_server.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "support/loopback_server.hpp"

namespace talvo::test {

namespace http = boost::beast::http;

namespace {

// How often a held body looks whether it may go on.
constexpr std::chrono::milliseconds kHoldPoll{2};

std::string head(const FileServer::File& f) {
    std::string h = fmt::format("HTTP/1.1 {} {}\r\nConnection: close\r\n", f.status,
                                std::string_view(http::obsolete_reason(http::int_to_status(f.status))));
    if (f.location) h += fmt::format("Location: {}\r\n", *f.location);
    if (f.length == FileServer::Length::Announced) h += fmt::format("Content-Length: {}\r\n", f.body.size());
    if (f.length == FileServer::Length::Chunked) h += "Transfer-Encoding: chunked\r\n";
    return h + "\r\n";
}

}  // namespace

struct FileServer::Impl {
    mutable std::mutex m;
    std::map<std::string, std::shared_ptr<const File>> files;  // shared: bodies may be large
    std::vector<std::string> recorded;
    std::atomic<bool> released{false};
    LoopbackServer server{[this](const HttpRequest& r, Connection& c) { handle(r, c); }};

    void handle(const HttpRequest& request, Connection& c) {
        std::shared_ptr<const File> file;
        {
            std::lock_guard lock(m);
            recorded.push_back(request.target);
            if (auto it = files.find(request.target); it != files.end()) file = it->second;
        }
        answer(c, file ? *file : File{.status = 404, .body = "not found"});
    }

    bool wait_release(Connection& c) {
        while (!released) {
            if (!c.pause(kHoldPoll)) return false;
        }
        return true;
    }

    void answer(Connection& c, const File& f) {
        if (!c.send(head(f))) return;
        std::string_view body = f.body;
        const bool cut = f.cut_after && *f.cut_after < body.size();
        if (cut) body = body.substr(0, *f.cut_after);
        const std::size_t piece = f.piece_size == 0 ? std::max<std::size_t>(body.size(), 1) : f.piece_size;
        bool first = true;
        for (std::size_t at = 0; at < body.size(); at += piece) {
            if (!first && !c.pause(f.pause)) return;
            const auto part = body.substr(at, piece);
            const bool sent = f.length == Length::Chunked
                                  ? c.send(fmt::format("{:x}\r\n{}\r\n", part.size(), part))
                                  : c.send(part);
            if (!sent) return;
            if (first && f.hold_after_first_piece && !wait_release(c)) return;
            first = false;
        }
        if (f.length == Length::Chunked && !cut) c.send("0\r\n\r\n");
    }
};

FileServer::FileServer() : impl_(std::make_unique<Impl>()) {}
FileServer::~FileServer() { stop(); }

void FileServer::stop() { impl_->server.stop(); }
std::string FileServer::origin() const { return impl_->server.base_url(); }
unsigned short FileServer::port() const { return impl_->server.port(); }

void FileServer::serve(std::string path, File file) {
    std::lock_guard lock(impl_->m);
    impl_->files[std::move(path)] = std::make_shared<const File>(std::move(file));
}

std::vector<std::string> FileServer::requests() const {
    std::lock_guard lock(impl_->m);
    return impl_->recorded;
}

void FileServer::release() { impl_->released = true; }

}  // namespace talvo::test
