/*
 * Gives the tests blocking calls over one Beast WebSocket. Reads start an asynchronous operation
 * and then run the io_context on the calling thread, so handlers fire only inside a read and need
 * no locking. Open must come before any send or read. A read that times out cancels the socket
 * operation, which ends the WebSocket stream for later use too.
 */
#include "support/bridge_client.hpp"

#include <utility>  // g++ 12 needs it before Asio's coroutine headers

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <regex>

namespace talvo::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct BridgeClient::Impl {
    // Declared before ws, which is built on it and must be destroyed first.
    asio::io_context io;
    websocket::stream<beast::tcp_stream> ws{io};
};

BridgeClient::BridgeClient() : impl_(std::make_unique<Impl>()) {}
BridgeClient::~BridgeClient() = default;

int BridgeClient::open(std::uint16_t port, const std::string& target, std::optional<std::string> origin) {
    auto& ws = impl_->ws;
    beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    if (origin) {
        // Has to be set before the handshake, since the decorator edits the upgrade request. The
        // stream keeps the lambda, so it holds its own copy of the origin.
        ws.set_option(websocket::stream_base::decorator(
            [o = *origin](websocket::request_type& req) { req.set(http::field::origin, o); }));
    }
    websocket::response_type res;
    error_code ec;
    // With ec passed, a refused upgrade does not throw and its status, such as 403, is still read
    // from res. The connect above has no ec and throws.
    ws.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
    return static_cast<int>(res.result_int());
}

void BridgeClient::send(const std::string& text) {
    impl_->ws.text(true);
    impl_->ws.write(asio::buffer(text));
}

std::optional<std::string> BridgeClient::read(std::chrono::milliseconds limit) {
    beast::flat_buffer buffer;
    std::optional<std::string> out;
    bool done = false;
    impl_->ws.async_read(buffer, [&](error_code ec, std::size_t) {
        done = true;
        if (!ec) out = beast::buffers_to_string(buffer.data());
    });
    // A context that ran out of work stays stopped, and without a restart the next run would
    // return at once.
    impl_->io.restart();
    impl_->io.run_for(limit);
    if (!done) {
        // The pending handler refers to this function's locals, so it must finish before they go.
        // Cancelling completes it with an error, and the run delivers that.
        beast::get_lowest_layer(impl_->ws).cancel();
        impl_->io.restart();
        impl_->io.run();
    }
    return out;
}

std::optional<std::string> BridgeClient::read_or_end() {
    beast::flat_buffer buffer;
    std::optional<std::string> out;
    impl_->ws.async_read(buffer, [&](error_code ec, std::size_t) {
        if (!ec) out = beast::buffers_to_string(buffer.data());
    });
    impl_->io.restart();
    impl_->io.run();
    return out;
}

std::map<std::string, std::string> BridgeClient::read_answers(std::size_t n) {
    std::map<std::string, std::string> out;
    for (std::size_t i = 0; i < n; ++i) {
        auto m = read();
        if (!m) break;
        static const std::regex kId(R"(^\{"id":(\d+),)");
        std::smatch id;
        // The key is the digits as text: {"id":7,"ok":true} is stored under "7". Messages that
        // don't begin with an id still use up one of the n reads, and a repeated id replaces the
        // earlier answer.
        if (std::regex_search(*m, id, kId)) out[id[1]] = *m;
    }
    return out;
}

}  // namespace talvo::test
