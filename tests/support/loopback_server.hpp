#pragma once
// A plain-HTTP server on 127.0.0.1 for tests: one thread per connection, one
// request per connection, answered by a handler that writes raw bytes (so it
// can send broken, slow or endless replies). stop() ends every connection,
// including those a handler holds open.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace talvo::test {

struct HttpRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// The reply side of one connection.
class Connection {
public:
    virtual ~Connection() = default;
    // False once the peer or the server has gone.
    virtual bool send(std::string_view data) = 0;
    // Waits; false when the server stopped meanwhile.
    virtual bool pause(std::chrono::milliseconds d) = 0;
    // Keeps the connection open without a byte more until the server stops.
    virtual void hold() = 0;
    // Waits at most `limit` for the peer to close its side; true when it
    // has (whatever else it sent is dropped).
    virtual bool peer_left(std::chrono::milliseconds limit) = 0;
};

class LoopbackServer {
public:
    using Handler = std::function<void(const HttpRequest&, Connection&)>;

    explicit LoopbackServer(Handler handler);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // "http://127.0.0.1:<port>".
    std::string base_url() const;
    unsigned short port() const;
    // Closes the listener and every connection; later calls do nothing.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace talvo::test
