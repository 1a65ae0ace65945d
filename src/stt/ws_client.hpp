#pragma once
// The WebSocket client of the streaming recognizer: "wss" with the peer's
// certificate and host name checked before anything is sent, "ws" for
// loopback peers, extra opening-handshake headers, the handshake response's
// headers, and a connection split into a sending and a receiving half that
// two tasks use at once. Beast and OpenSSL stay in ws_client.cpp.
//
// Every operation is safe to abandon: a cancelled wait leaves the operation
// to finish on its own, and once the connection and both halves are gone the
// socket is closed, which ends whatever is still pending.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/error.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"

namespace talvo::stt::ws {

struct Url {
    bool tls = false;
    std::string host;  // an IPv6 address without its brackets
    std::uint16_t port = 0;
    std::string target;  // path and query, at least "/"
};

// "ws://" and "wss://" addresses; the port defaults to 80 and 443. An
// address the client cannot use fails with a Stt error whose detail says why.
Result<Url> parse_url(std::string_view address);

struct ConnectOptions {
    // Sent in the opening handshake in this order; values are not checked here.
    std::vector<std::pair<std::string, std::string>> headers;
    // PEM certificates trusted instead of the system's store. Only tests set
    // it, to reach a loopback peer with a certificate made on the spot.
    std::optional<std::string> trusted_ca_pem;
    // A larger incoming message fails the read ("message too big").
    std::size_t max_message_bytes = 1u << 20;
};

enum class MessageKind { Binary, Text, Ping, Pong, Close, Error, End };

// One event of the receiving half. After Close, Error or End nothing follows.
struct Message {
    MessageKind kind = MessageKind::End;
    std::vector<std::uint8_t> data;  // Binary and Text
    std::string error;               // Error: the client's text
};

struct SendResult {
    std::optional<std::string> error;
    // The sent message's storage, handed back for reuse.
    std::vector<std::uint8_t> buffer;
};

namespace detail {
struct Owner;
}

class WriteHalf {
public:
    // Sends one binary message; completes once it has been written out.
    // Allocates nothing of its own after the connection's first message. One
    // message at a time: while an abandoned send is still being written, the
    // next fails with "an abandoned message is still being written".
    runtime::Task<SendResult> send_binary(std::vector<std::uint8_t> message);
    // The closing handshake, waiting at most `limit` (scaled by the runtime)
    // for the peer's answer; the socket is closed afterwards either way.
    runtime::Task<std::optional<std::string>> close(runtime::Duration limit);

private:
    friend class Connection;
    explicit WriteHalf(std::shared_ptr<detail::Owner> o) : owner_(std::move(o)) {}
    std::shared_ptr<detail::Owner> owner_;
};

class ReadHalf {
public:
    // The next message; End once the connection has nothing more to give.
    runtime::Task<Message> next();

private:
    friend class Connection;
    ReadHalf(std::shared_ptr<detail::Owner> o, runtime::Receiver<Message> rx)
        : owner_(std::move(o)), rx_(std::move(rx)) {}
    std::shared_ptr<detail::Owner> owner_;
    runtime::Receiver<Message> rx_;
};

class Connection {
public:
    // A header of the handshake response (the first of that name).
    std::optional<std::string> response_header(std::string_view name) const;
    // Reading starts here: messages queue up for the read half.
    std::pair<WriteHalf, ReadHalf> split() &&;

private:
    friend runtime::Task<Result<Connection>> connect(Url url, ConnectOptions options);
    explicit Connection(std::shared_ptr<detail::Owner> o) : owner_(std::move(o)) {}
    std::shared_ptr<detail::Owner> owner_;
};

// Opens a connection: name lookup, TCP, TLS for "wss", the opening
// handshake. No time limit of its own; a cancelled wait closes the socket.
// Errors are Stt errors whose detail is the client's text.
runtime::Task<Result<Connection>> connect(Url url, ConnectOptions options);

}  // namespace talvo::stt::ws
