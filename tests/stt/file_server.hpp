#pragma once
// A file server on loopback for the download tests: plain HTTP on
// 127.0.0.1, one thread per connection, one request per connection. Each
// path answers as scripted: a body with or without a Content-Length
// (chunked, or ended by closing), an error status, a redirect, a body cut
// short, pieces written with pauses, or a body held after its first piece
// until the test lets it go. It records every request target.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace talvo::test {

class FileServer {
public:
    enum class Length {
        Announced,       // Content-Length
        Chunked,         // Transfer-Encoding: chunked
        UntilClose,      // neither: the body ends when the connection closes
    };

    struct File {
        int status = 200;
        std::string body = {};
        Length length = Length::Announced;
        std::optional<std::string> location = {};  // a Location header
        // Sends only this many bytes of the body (the full length still
        // announced), then closes.
        std::optional<std::size_t> cut_after = {};
        // The body in pieces of this size, each after `pause`; 0: at once.
        std::size_t piece_size = 0;
        std::chrono::milliseconds pause{0};
        // After the first piece, waits until release() (or stop).
        bool hold_after_first_piece = false;
    };

    FileServer();
    ~FileServer();
    FileServer(const FileServer&) = delete;
    FileServer& operator=(const FileServer&) = delete;

    // "http://127.0.0.1:<port>"
    std::string origin() const;
    unsigned short port() const;

    // Paths without a file are answered 404.
    void serve(std::string path, File file);
    // The targets requested so far, in order.
    std::vector<std::string> requests() const;
    // Lets held bodies go on.
    void release();
    // Closes the listener and every connection.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace talvo::test
