#pragma once
// What the sign-in commands take from outside besides the application state:
// the built-in service's address, the clock and the limits of the sign-in
// flows' requests. The application uses the defaults; tests point the
// address at a loopback server, set the clock and shorten the limits.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "platform/http/http_client.hpp"

namespace talvo::auth {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// Every exchange of the sign-in is small and quick: a server that accepts
// and never answers (or drips) ends the call within this, and a longer
// reply is refused.
inline constexpr std::chrono::seconds kSignInCallLimit{30};
inline constexpr std::size_t kSignInReplyBytes = 1024 * 1024;
inline http::Options sign_in_http_options() {
    http::Options options;
    options.total_timeout = kSignInCallLimit;
    options.max_reply_bytes = kSignInReplyBytes;
    return options;
}

struct Environment {
    // The maker's built-in service (the relay's https origin): the Feishu
    // sign-in's configuration and token renewal.
    std::string service_origin = default_service_origin();
    Clock clock = [] { return std::chrono::system_clock::now(); };
    // The HTTP client's limits, kept by every request of the sign-in and of
    // its renewal, so that a server that never answers cannot hold either
    // for long.
    http::Options http = sign_in_http_options();

    static std::string default_service_origin();
};

}  // namespace talvo::auth
