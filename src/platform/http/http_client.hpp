#pragma once
// The one HTTP client of the services the system calls (the chat-completions
// service first of all). One transfer per call, TLS verified against the
// system's CA store, redirects not followed unless the options ask for them.
// The request's headers may carry keys: nothing here logs a request, its
// headers or its address.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/error.hpp"

namespace talvo::http {

// A peer that cannot be reached must not leave a dictation waiting forever.
inline constexpr std::chrono::milliseconds kConnectTimeout = std::chrono::seconds(10);
// A reply that has stalled: fewer than kStallBytesPerSecond bytes per second
// over kStallTime. Long enough for a slow model to produce a whole plain
// reply; a streamed reply that keeps sending is never cut off.
inline constexpr std::chrono::seconds kStallTime{120};
inline constexpr long kStallBytesPerSecond = 1;

// The ceilings of a call whose kind sets none of its own: a peer that drips
// a byte a second never trips the stall limit, and a reply must not fill the
// memory. Callers of shorter exchanges set tighter ones.
inline constexpr std::chrono::milliseconds kTotalTimeout = std::chrono::minutes(10);
inline constexpr std::size_t kMaxReplyBytes = 64 * 1024 * 1024;

struct Options {
    std::chrono::milliseconds connect_timeout = kConnectTimeout;
    std::chrono::seconds stall_time = kStallTime;  // whole seconds: libcurl's unit
    long stall_bytes_per_second = kStallBytesPerSecond;
    // The whole transfer, body included; 0: no limit.
    std::chrono::milliseconds total_timeout = kTotalTimeout;
    // A reply body longer than this ends the transfer as a body error; 0: no
    // limit.
    std::size_t max_reply_bytes = kMaxReplyBytes;
    // Redirects followed in a row; 0: a redirect is the reply.
    long max_redirects = 0;
    // https only, redirects included; plain http only for a first address
    // whose host is the loopback address 127.0.0.1 or ::1 (tests' servers).
    bool https_only = false;
};

struct Header {
    std::string name;
    std::string value;  // empty: the header is not sent, nor one of libcurl's own of that name
};

struct Request {
    enum class Method { Get, Post, Put };
    Method method = Method::Post;
    std::string url;
    std::vector<Header> headers;
    std::string body;
    // Set to true from any thread to end the transfer: libcurl's progress
    // check reads it, several times a second while data flows and about once
    // a second while the peer is silent. A transfer ended before the reply's
    // head arrived fails; one ended later completes as stopped.
    std::shared_ptr<const std::atomic<bool>> cancel;
};

// POST of a JSON body with "Authorization: Bearer <key>"; an event-stream
// request also asks for "text/event-stream".
Request json_post(std::string url, std::string_view bearer_key, std::string body, bool event_stream = false);
// The same JSON body and key with another method (POST or PUT).
Request json_request(Request::Method method, std::string url, std::string_view bearer_key, std::string body);

// POST without a body and without a Content-Type header.
Request bare_post(std::string url);

// What a transfer ended with once the reply's head had arrived.
struct Completion {
    int status = 0;
    // Set when the body could not be read to its end (cut connection, stall).
    std::optional<std::string> body_error;
    // The data handler asked to stop, or the request was cancelled.
    bool stopped = false;
    // The reply's Content-Type header, as sent.
    std::optional<std::string> content_type;
};

struct Response {
    int status = 0;
    std::string body;  // what arrived, also when body_error is set
    std::optional<std::string> body_error;
    std::optional<std::string> content_type;
};

class Client {
public:
    explicit Client(Options options = {});

    // The whole reply. Fails (HttpError) only when no reply head arrived:
    // the request could not be built (a header value that `is_header_value`
    // refuses: nothing is sent), sent or answered.
    Result<Response> send(const Request& request) const;

    // Hands the body to `on_data` as it arrives, after `on_head` saw the
    // status. Either handler returns false to end the transfer early.
    struct Handlers {
        std::function<bool(int status)> on_head;
        std::function<bool(std::string_view data)> on_data;
    };
    Result<Completion> stream(const Request& request, const Handlers& handlers) const;

    const Options& options() const { return options_; }

private:
    Options options_;
};

// The charset a Content-Type value names ("text/html; charset=GBK" gives
// "GBK"), without quotes; none when it names none.
std::optional<std::string> content_type_charset(std::string_view content_type);

// A body as UTF-8 text, decoded from the charset its Content-Type names:
// UTF-8 when it names none or one this system does not know; a byte
// sequence that is not valid in the charset becomes U+FFFD.
std::string decode_text(std::string_view body, const std::optional<std::string>& content_type);

// Whether `url` is plain http to the literal loopback address 127.0.0.1 or ::1.
bool is_loopback_http(const std::string& url);

// Has the library's transfer `easy` (a CURL handle) make its sockets
// close-on-exec, so no program we start holds a connection of ours.
void close_sockets_on_exec(void* easy);

// At most `bound` bytes of a text for a log line or an error, cut at a
// character's start, with how much was left out: a refused reply's body may
// be a whole page.
std::string excerpt(std::string_view text, std::size_t bound);

// "401 Unauthorized": the number and the standard reason phrase;
// "<unknown status code>" in place of a phrase the standard does not name.
std::string status_display(int status);

}  // namespace talvo::http
