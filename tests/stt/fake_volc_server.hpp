#pragma once
// A stand-in for the cloud recognizer on 127.0.0.1: a WebSocket server (plain
// or TLS) that records the client's opening handshake and every frame it
// sends, decoding the start request and the audio frames, and answers with a
// script of results, error frames, closes and silence.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace talvo::stt::testing {

struct TestCertificate {
    std::string cert_pem;
    std::string key_pem;
};

// A self-signed certificate, made with OpenSSL at test time, for the given
// host names and IP addresses.
TestCertificate make_test_certificate(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips);

// A server result frame carrying `json` (gzip-compressed when asked).
std::vector<std::uint8_t> result_frame(std::int32_t sequence, const std::string& json, bool gzip = false);
// A result frame whose document carries `result.text`.
std::vector<std::uint8_t> text_frame(std::int32_t sequence, const std::string& text);
// A server error frame.
std::vector<std::uint8_t> error_frame(std::uint32_t code, const std::string& message);

// One step of the server's script, after the opening handshake. When the
// script ends the server stays silent and reads until the client leaves.
struct Step {
    enum class Kind {
        ReadStart,      // one message: the start request
        ReadAudio,      // `count` audio frames
        ReadUntilLast,  // audio frames up to and including the last one
        SendBinary,
        SendText,
        Ping,
        Close,  // closing handshake
        Drop,   // the TCP connection goes without a closing handshake
        Pause,  // `count` milliseconds
        StopReading,  // reads nothing more, until the connection is ended
    };
    Kind kind;
    std::vector<std::uint8_t> bytes{};
    std::size_t count = 0;

    static Step read_start() { return {Kind::ReadStart}; }
    static Step read_audio(std::size_t n) { return {Kind::ReadAudio, {}, n}; }
    static Step read_until_last() { return {Kind::ReadUntilLast}; }
    static Step send(std::vector<std::uint8_t> b) { return {Kind::SendBinary, std::move(b)}; }
    static Step send_text(const std::string& t) { return {Kind::SendText, {t.begin(), t.end()}}; }
    static Step ping() { return {Kind::Ping}; }
    static Step close() { return {Kind::Close}; }
    static Step drop() { return {Kind::Drop}; }
    static Step pause(std::size_t ms) { return {Kind::Pause, {}, ms}; }
    static Step stop_reading() { return {Kind::StopReading}; }
};

// A stream that breaks while the user speaks, after it recognised `text`:
// the start, a first result, one audio frame, the text, then the server's
// error 55000000 "internal error".
std::vector<Step> broken_after_text(const std::string& text);

enum class FrameKind { Start, Audio, LastAudio, Other };

struct ClientFrame {
    FrameKind kind = FrameKind::Other;
    std::vector<std::uint8_t> bytes;  // the whole message
    std::string json;                 // Start: the decompressed request
    std::size_t samples = 0;          // Audio and LastAudio
};

struct Recorded {
    bool got_request = false;  // an HTTP request arrived (after TLS, if any)
    std::string raw_request;   // the request head as sent
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string sni;  // the TLS server name the client offered
    std::vector<ClientFrame> frames;
    bool client_closed = false;  // the client's closing handshake arrived
    std::vector<std::string> problems;  // malformed frames and failed steps

    std::optional<std::string> header(const std::string& name) const;
};

class FakeVolcServer {
public:
    enum class Handshake { Accept, Reject401, Stall };

    struct Options {
        std::optional<TestCertificate> tls{};  // serve "wss" with this certificate
        Handshake handshake = Handshake::Accept;
        std::optional<std::string> log_id{};  // X-Tt-Logid of the handshake response
        std::vector<Step> script{};
        // The connection's receive buffer in bytes (none: the system's), so a
        // server that stops reading soon leaves the client unable to send.
        std::optional<int> receive_buffer{};
        // The port to listen on; 0: one the system picks.
        std::uint16_t port = 0;
    };

    explicit FakeVolcServer(Options options);
    // Ends the connection if it is still open and waits for the server.
    ~FakeVolcServer();
    FakeVolcServer(const FakeVolcServer&) = delete;
    FakeVolcServer& operator=(const FakeVolcServer&) = delete;

    std::uint16_t port() const;
    // "ws://127.0.0.1:<port>/api" or "wss://...".
    std::string url(const std::string& host = "127.0.0.1") const;

    // Waits for the connection to end (at most `limit`, then ends it) and
    // returns what was recorded.
    Recorded finish(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // What has been recorded so far.
    Recorded snapshot() const;
    // True once the connection has ended.
    bool finished() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace talvo::stt::testing
