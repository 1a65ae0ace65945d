#pragma once
// One scripted HTTP reply of a fake service, and how it is written to a
// connection: JSON, an error status, a body cut short, a stall, or pieces
// written with pauses.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback_server.hpp"

namespace talvo::test {

struct ScriptedReply {
    // One piece of a body written on its own, after a pause.
    struct Piece {
        std::chrono::milliseconds pause{0};
        std::string data;
    };

    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    // Written after `body`, without a Content-Length (the connection
    // closes at the end): event streams and slow bodies.
    std::vector<Piece> pieces;
    // Sends only this many bytes of `body` (its full Content-Length
    // announced), then closes, or holds the connection when `stall`.
    std::optional<std::size_t> cut_after;
    // Holds the connection open without a byte more until the server
    // stops: with nothing sent at all when `head_first` is false.
    bool stall = false;
    bool head_first = true;
    // Sent again and again after `pieces` until the client goes away or
    // the server stops: a stream without end.
    std::optional<std::string> repeat;

    static ScriptedReply json(std::string body, int status = 200);
    static ScriptedReply events(std::vector<Piece> pieces);
};

void send_reply(Connection& c, const ScriptedReply& reply);

// {"error":{"message":...}}
std::string error_body(std::string_view message);

}  // namespace talvo::test
