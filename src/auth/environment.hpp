#pragma once
// What the sign-in commands take from outside besides the application state:
// the built-in service's address and the clock. The application uses the
// defaults; tests point the address at a loopback server and set the clock.

#include <chrono>
#include <functional>
#include <string>

namespace talvo::auth {

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct Environment {
    // The maker's built-in service (the relay's https origin): the Feishu
    // sign-in's configuration and token renewal.
    std::string service_origin = default_service_origin();
    Clock clock = [] { return std::chrono::system_clock::now(); };

    static std::string default_service_origin();
};

}  // namespace talvo::auth
