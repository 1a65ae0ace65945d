#pragma once
// What the sign-in commands take from outside besides the application state:
// the built-in service's address, the clock and the limits of the sign-in
// flows' requests. The application uses the defaults; tests point the
// address at a loopback server, set the clock and shorten the limits.

#include <chrono>
#include <functional>
#include <string>

#include "platform/http/http_client.hpp"

namespace talvo::auth {

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct Environment {
    // The maker's built-in service (the relay's https origin): the Feishu
    // sign-in's configuration and token renewal.
    std::string service_origin = default_service_origin();
    Clock clock = [] { return std::chrono::system_clock::now(); };
    // The HTTP client's connect and stall limits, kept by every request of
    // a sign-in so that a server that never answers cannot hold it forever.
    http::Options http;

    static std::string default_service_origin();
};

}  // namespace talvo::auth
