#pragma once
// A stand-in for the default web browser, given to code that opens a
// sign-in address. It records every address and, on its own thread, does
// what the test asked: follows the authorization address through the
// server's redirect to the loopback listener (as a browser would), does the
// same with a forged state, acts as a page it is given without fetching it
// (the page names where the browser goes next), sends one scripted request
// line to the redirect address's port, or does nothing. The listener's
// answer is kept.
//
// Only plain-HTTP addresses on 127.0.0.1 are visited.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/opener/opener.hpp"

namespace talvo::test {

class FakeBrowser final : public platform::opener::Opener {
public:
    enum class Mode { Follow, ForgeState, Page, SendLine, Nothing };
    // A page that is not fetched: given the opened address, the address the
    // browser is sent on to (empty: the page stops it).
    using Page = std::function<std::string(const std::string& url)>;

    FakeBrowser() = default;
    ~FakeBrowser() override;

    void follow() { set(Mode::Follow, {}); }
    void forge_state() { set(Mode::ForgeState, {}); }
    void act_as(Page page);
    // Sends `bytes` as they are (the request line and whatever follows).
    void send_line(std::string bytes) { set(Mode::SendLine, std::move(bytes)); }
    void do_nothing() { set(Mode::Nothing, {}); }

    Result<void> open(const std::string& url) override;

    std::vector<std::string> opened() const;
    // What the listener sent back to the last visit (empty: closed without
    // an answer); none when the visit did not end within `limit` or did not
    // reach the listener.
    std::optional<std::string> answer(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // What went wrong on the way, if anything (for test messages).
    std::string trouble() const;

private:
    void set(Mode mode, std::string line);
    void visit(std::string url, Mode mode, std::string line, Page page);

    mutable std::mutex m_;
    std::condition_variable done_;
    Mode mode_ = Mode::Follow;
    std::string line_;
    Page page_;
    std::vector<std::string> opened_;
    std::vector<std::thread> visits_;
    bool finished_ = false;
    std::optional<std::string> answer_;
    std::string trouble_;
};

// Plain HTTP on 127.0.0.1 for tests: sends `request` to the port and returns
// everything received until the peer closes (none when the connection
// fails or `limit` passes first).
std::optional<std::string> exchange_raw(unsigned short port, std::string_view request,
                                        std::chrono::milliseconds limit = std::chrono::seconds(10));

// Holds listening sockets on 127.0.0.1 ports for as long as it lives.
class PortOccupier {
public:
    explicit PortOccupier(std::vector<unsigned short> ports);
    ~PortOccupier();
    PortOccupier(const PortOccupier&) = delete;
    PortOccupier& operator=(const PortOccupier&) = delete;

    // False when one of the ports was taken already (the reason in why()).
    bool ok() const { return why_.empty(); }
    const std::string& why() const { return why_; }

private:
    std::vector<int> fds_;
    std::string why_;
};

}  // namespace talvo::test
