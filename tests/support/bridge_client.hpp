#pragma once
// A window's socket to the browser bridge, as a page or a tool opens it:
// a plain WebSocket client on loopback (Beast stays in the .cpp file).

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace talvo::test {

class BridgeClient {
public:
    BridgeClient();
    ~BridgeClient();
    BridgeClient(const BridgeClient&) = delete;
    BridgeClient& operator=(const BridgeClient&) = delete;

    // The HTTP status of the handshake: 101 when upgraded.
    int open(std::uint16_t port, const std::string& target, std::optional<std::string> origin = std::nullopt);
    void send(const std::string& text);
    // The next message, or none when the connection ended or nothing came in time.
    std::optional<std::string> read(std::chrono::milliseconds limit = std::chrono::seconds(5));
    // The next message, or none once the connection ended, however long the
    // other end works on it: for an answer whose time is the machine's, not
    // the code's, and whose failure ends the connection.
    std::optional<std::string> read_or_end();
    // Answers by call id, for calls answered in any order.
    std::map<std::string, std::string> read_answers(std::size_t n);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace talvo::test
