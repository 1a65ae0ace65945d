#pragma once
// The maker's built-in service on loopback for tests: plain HTTP on
// 127.0.0.1, one thread per connection. Every request must carry the bearer
// token the service was given (else 401); each path answers the replies
// scripted for it, in order (none left: 500; a path never scripted: 404).
// It records every request, and counts the stalled replies whose client
// went away, so a test can see a transfer end.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/loopback_server.hpp"
#include "support/scripted_reply.hpp"

namespace talvo::test {

class FakeBuiltinService {
public:
    using Reply = ScriptedReply;

    explicit FakeBuiltinService(std::string token);
    ~FakeBuiltinService();
    FakeBuiltinService(const FakeBuiltinService&) = delete;
    FakeBuiltinService& operator=(const FakeBuiltinService&) = delete;

    // The origin, "http://127.0.0.1:<port>", without a trailing "/".
    std::string origin() const;

    // The next request to `path` gets this reply; a stalled one is held
    // until its client leaves or the service stops.
    void push(const std::string& path, Reply reply);
    std::vector<HttpRequest> requests() const;
    // Called with each request as it arrives, before it is answered.
    void on_request(std::function<void(const HttpRequest&)> hook);
    // Waits until this many stalled replies have seen their client leave.
    bool wait_for_departures(std::size_t count, std::chrono::milliseconds limit) const;

    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace talvo::test
