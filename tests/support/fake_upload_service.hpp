#pragma once
// The maker's upload service on loopback for tests: plain HTTP on
// 127.0.0.1, one thread per connection. It offers POST "/v1/data/upload" and
// PUT "/v1/profile/sync" under an optional path prefix, records every request
// whole, and answers each with the next scripted reply: a status and body, a
// slow answer, a stall, or a closed connection without any reply.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback_server.hpp"
#include "support/scripted_reply.hpp"

namespace talvo::test {

class FakeUploadService {
public:
    struct Reply {
        // What is written once it is time to answer.
        ScriptedReply reply;
        // Waits this long after the request before answering.
        std::chrono::milliseconds delay{0};
        // Closes the connection without answering.
        bool refuse = false;

        static Reply json(int status, std::string body);
        static Reply slow(std::chrono::milliseconds delay);
        // Holds the connection without a byte until the service stops.
        static Reply stalled();
        static Reply refused();
    };

    // `token`: when not empty, a request without "Authorization: Bearer
    // <token>" is answered 401 before any scripted reply is used.
    explicit FakeUploadService(std::string token = {}, std::string prefix = {});
    ~FakeUploadService();
    FakeUploadService(const FakeUploadService&) = delete;
    FakeUploadService& operator=(const FakeUploadService&) = delete;

    // "http://127.0.0.1:<port>" and the prefix.
    std::string base_url() const;

    // Scripted replies are used in arrival order. Without one, an upload is
    // answered 200 {"accepted":<records>} and a profile sync 200 {}, after
    // the default delay.
    void push(Reply reply);
    void set_default_delay(std::chrono::milliseconds delay);
    // A body longer than this is answered 413, as a real server's limit
    // would, before any scripted reply is used.
    void set_body_limit(std::size_t bytes);

    std::vector<HttpRequest> requests() const;
    // Off: requests are answered but not kept (a service that runs long).
    void set_recording(bool on);
    // Called with each request as it arrives, before it is answered.
    void on_request(std::function<void(const HttpRequest&)> hook);

    // The "type" of each envelope in an upload's body, in order; the ids of
    // their payloads ("data"."id").
    static std::vector<std::string> record_types(const HttpRequest& request);
    static std::vector<std::string> record_ids(const HttpRequest& request);

    // Closes the listener and every connection, ending held replies.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace talvo::test
