/*
 * Sends requests through the HTTP client to small servers on the loopback address, then checks
 * both what reached the server and what came back. A test queues the server's replies first,
 * builds a request, and passes it to a Client holding the Options under test. Results are read in
 * order: a failed result means no usable reply, while trouble after the head leaves a good result
 * with the partial body and body_error set. A handler or a cancellation that ends the body early
 * leaves body_error empty. Time checks use generous ceilings, so they show that a limit struck
 * without measuring it exactly.
 */
#include "platform/http/http_client.hpp"

#include <utility>  // before Asio's headers (g++ 12)

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "support/fake_chat_server.hpp"
#include "support/fake_upload_service.hpp"
#include "support/loopback_server.hpp"

namespace talvo::http {
namespace {

using test::FakeChatServer;
using namespace std::chrono_literals;

// The fake servers are built with the same key that the requests carry. FakeChatServer answers a
// different key with 401 by itself, which a later test uses.
constexpr const char* kKey = "sk-test";
const std::string kBody = R"({"model":"m","messages":[]})";

// Short limits so the time-limit tests run in about a second. libcurl
// averages the speed over its last few seconds, the request's upload
// included, so the short stall limit asks for more than a byte a second.
Options quick() {
    // Limits not set here, such as total_timeout, max_reply_bytes and max_redirects, keep their
    // defaults. Tests of those start from this value and change the one they need.
    Options o;
    o.connect_timeout = 300ms;
    o.stall_time = 1s;
    o.stall_bytes_per_second = 1000;
    return o;
}

std::string url(const FakeChatServer& s) { return s.base_url() + "/chat/completions"; }

TEST(HttpClient, PostsTheJsonBodyWithBearerKeyAndContentTypeOnly) {
    FakeChatServer server(kKey);
    // The reply has to be queued before the request goes out, because send blocks until the
    // exchange is over.
    server.push(FakeChatServer::Reply::json(R"({"ok":true})"));
    auto r = Client().send(json_post(url(server), kKey, kBody));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, R"({"ok":true})");
    EXPECT_FALSE(r->body_error);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/chat/completions");
    EXPECT_EQ(requests[0].body, kBody);
    const auto& h = requests[0].headers;
    // The fake records header names in lower case, so look-ups must use that form. A missing
    // header makes at() throw, which also fails the test.
    EXPECT_EQ(h.at("authorization"), "Bearer sk-test");
    EXPECT_EQ(h.at("content-type"), "application/json");
    EXPECT_EQ(h.count("expect"), 0u);
    EXPECT_EQ(h.count("accept"), 1u) << "libcurl's own */* only";
    EXPECT_EQ(h.at("accept"), "*/*");
}

TEST(HttpClient, PutAndPostSendTheirBodyWholeWithoutAskingToContinue) {
    // No reply is queued: the service answers these uploads with 200 on its own.
    test::FakeUploadService service(kKey);
    // Large enough that libcurl would otherwise ask first.
    const std::string big = R"({"records":[")" + std::string(2 << 20, 'x') + R"("]})";
    struct Row {
        Request::Method method;
        const char* path;
        const char* name;
    } rows[] = {{Request::Method::Put, "/v1/profile/sync", "PUT"}, {Request::Method::Post, "/v1/data/upload", "POST"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Looping over pointers avoids copying the large string, which a list of std::string
        // values would do.
        for (const std::string* body : {&kBody, &big}) {
            auto r = Client().send(json_request(row.method, service.base_url() + row.path, kKey, *body));
            ASSERT_TRUE(r) << r.error().display();
            EXPECT_EQ(r->status, 200);
            // One service handles all four exchanges, so the latest recorded request is the one
            // just sent.
            const auto got = service.requests().back();
            EXPECT_EQ(got.method, row.name);
            EXPECT_EQ(got.target, row.path);
            EXPECT_EQ(got.body, *body);
            EXPECT_EQ(got.headers.at("content-length"), std::to_string(body->size()));
            EXPECT_EQ(got.headers.at("authorization"), "Bearer sk-test");
            EXPECT_EQ(got.headers.at("content-type"), "application/json");
            EXPECT_EQ(got.headers.count("expect"), 0u);
        }
    }
}

TEST(HttpClient, APutKeepsTheStallLimit) {
    test::FakeUploadService service(kKey);
    service.push(test::FakeUploadService::Reply::stalled());
    const auto started = std::chrono::steady_clock::now();
    // The stall limit strikes before any head has arrived, so the outcome is a failed result and
    // not a reply with body_error.
    auto r = Client(quick()).send(json_request(Request::Method::Put, service.base_url() + "/v1/profile/sync", kKey,
                                               kBody));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().detail().find("too slow"), std::string::npos) << r.error().detail();
}

TEST(HttpClient, AnEventStreamRequestAsksForEventStreams) {
    FakeChatServer server(kKey);
    server.push(FakeChatServer::Reply::events({{0ms, "data: [DONE]\n\n"}}));
    // The last argument marks the request as an event stream and changes the Accept header. The
    // body still comes back raw, with the `data:` prefix and blank line left for the caller to
    // parse.
    auto r = Client().send(json_post(url(server), kKey, kBody, true));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "data: [DONE]\n\n");
    EXPECT_EQ(server.requests().at(0).headers.at("accept"), "text/event-stream");
}

TEST(HttpClient, AnErrorStatusIsAReplyNotAFailure) {
    FakeChatServer server(kKey);
    // Nothing is queued, since the server turns the wrong key away itself. The client hands over
    // any status with its body, so callers must check status even when the result is good.
    auto r = Client().send(json_post(url(server), "wrong-key", kBody));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->body, R"({"error":{"message":"invalid api key"}})");
}

// The last row has no standard phrase, so a fixed placeholder follows the number instead of an
// empty text.
TEST(HttpClient, StatusDisplayUsesTheStandardReasonPhrase) {
    const std::pair<int, const char*> cases[] = {
        {200, "200 OK"},
        {401, "401 Unauthorized"},
        {404, "404 Not Found"},
        {429, "429 Too Many Requests"},
        {500, "500 Internal Server Error"},
        {503, "503 Service Unavailable"},
        {599, "599 <unknown status code>"},
    };
    for (const auto& [status, text] : cases) EXPECT_EQ(status_display(status), text);
}

// A key is sent as typed: a line break in it would add a header of its own, a
// NUL would cut it short, a character past ASCII would go out as raw bytes.
// Such a request is never sent.
TEST(HttpClient, AHeaderValueWithALineBreakNulOrACharacterPastAsciiIsRefusedAndNothingIsSent) {
    // The server's key is the part before the line break in the first rows. If such a key were
    // split into two headers, the server would accept `Bearer sk-a` and record the request, so the
    // check for no requests would notice it.
    FakeChatServer server("sk-a");
    const struct {
        const char* name;
        // A std::string with an explicit length is needed for the NUL rows, because building from
        // the literal alone would stop at the NUL. The 20 is 4 for `sk-a`, 1 for the NUL and 15
        // for `X-Injected: yes`.
        std::string key;
    } rows[] = {
        {"CR LF", "sk-a\r\nX-Injected: yes"},
        {"LF", "sk-a\nX-Injected: yes"},
        {"CR", "sk-a\rX-Injected: yes"},
        {"NUL", std::string("sk-a\0X-Injected: yes", 20)},
        {"NUL at the end", std::string("sk-a\0", 5)},
        {"a Hangul filler", "sk-a\u3164"},
        {"a blank braille pattern", "sk\u2800-a"},
        {"a variation selector", "sk-a\ufe0f"},
        {"a combining grapheme joiner", "sk-\u034fa"},
        {"a Hangul choseong filler", "\u115fsk-a"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        for (const bool streamed : {false, true}) {
            const Request request = json_post(url(server), row.key, kBody, streamed);
            // send and stream return their results inside separate scopes, so the error is copied
            // out here and one set of checks covers both paths.
            std::optional<AppError> error;
            if (streamed) {
                // Empty handlers are allowed: the request is refused before there would be
                // anything to hand to them.
                if (auto r = Client().stream(request, {}); !r) error = r.error();
            } else {
                if (auto r = Client().send(request); !r) error = r.error();
            }
            ASSERT_TRUE(error) << (streamed ? "streamed" : "whole");
            // The error names the header but does not repeat its value, which here would put the
            // key into logs and messages.
            EXPECT_EQ(error->detail(), "error building request: the value of header Authorization holds a character "
                                       "that is not printable ASCII");
            EXPECT_EQ(error->detail().find("sk-a"), std::string::npos) << "the key stays out of the error";
        }
    }
    // Any header, not only the key's.
    Request other = json_post(url(server), "sk-a", kBody);
    other.headers.push_back({"X-Note", "a\r\nX-Injected: yes"});
    auto r = Client().send(other);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail(),
              "error building request: the value of header X-Note holds a character that is not printable ASCII");
    // Checked once for all 21 attempts: ten keys, each sent both ways, and the extra header. A
    // single one getting through would leave a recorded request.
    EXPECT_TRUE(server.requests().empty());

    // The server would have taken them: a clean request arrives, alone.
    server.push(FakeChatServer::Reply::json(R"({"ok":true})"));
    ASSERT_TRUE(Client().send(json_post(url(server), "sk-a", kBody)));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer sk-a");
    EXPECT_EQ(requests[0].headers.count("x-injected"), 0u);
}

TEST(HttpClient, ARefusedConnectionFailsAsASendError) {
    unsigned short port;
    {
        // The server lives only for this block. Its port was valid a moment ago and is closed once
        // the destructor has run, so connecting to it is expected to be refused at once.
        FakeChatServer server(kKey);
        port = server.port();
    }
    auto r = Client(quick()).send(json_post("http://127.0.0.1:" + std::to_string(port) + "/chat/completions", kKey, kBody));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::Http);
    EXPECT_TRUE(r.error().detail().starts_with("error sending request: ")) << r.error().detail();
}

TEST(HttpClient, AConnectionThatCannotBeMadeFailsWithinTheConnectLimit) {
    // A listener whose accept queue is full: the kernel drops further
    // handshakes, so a connect neither succeeds nor is refused.
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::acceptor listener(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // A backlog of 0 asks for the shortest queue, and nothing here calls accept, so connections
    // that get in stay in it.
    listener.listen(0);
    const auto endpoint = listener.local_endpoint();
    // Handshakes left in progress on non-blocking sockets of our own.
    sockaddr_in address{};
    // Port and address must be in network byte order, hence htons and htonl.
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        // SOCK_NONBLOCK makes connect return at once instead of waiting for a handshake that may
        // never finish. Its result is ignored because an attempt still in progress is as useful
        // here as a completed one.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        (void)::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        // The sockets are kept open until the client's attempt is over, so that they go on
        // occupying the listener's queue.
        fillers.push_back(fd);
    }
    const auto started = std::chrono::steady_clock::now();
    auto r = Client(quick()).send(json_post("http://" + endpoint.address().to_string() + ":" +
                                                std::to_string(endpoint.port()) + "/chat/completions",
                                            kKey, kBody));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().detail().starts_with("error sending request: ")) << r.error().detail();
    // libcurl words the same time-out either way, depending on where the
    // handshake was when the limit struck.
    const auto& detail = r.error().detail();
    EXPECT_TRUE(detail.find("Timeout was reached") != std::string::npos ||
                detail.find("Connection timeout after") != std::string::npos)
        << detail;
    // The connect limit in quick() is 300 ms. Five seconds leaves room for a slow machine yet is
    // far below what the system's own connect retries would take.
    EXPECT_LT(elapsed, 5s);
    for (int fd : fillers) ::close(fd);
}

TEST(HttpClient, APeerThatNeverAnswersIsCutOffByTheStallLimit) {
    FakeChatServer server(kKey);
    // The connection itself succeeds, so the connect limit no longer applies. With head_first off
    // and stall on, the server takes the request and sends not even a status line, which leaves
    // the stall limit to end the wait.
    FakeChatServer::Reply silent;
    silent.stall = true;
    silent.head_first = false;
    server.push(silent);
    const auto started = std::chrono::steady_clock::now();
    auto r = Client(quick()).send(json_post(url(server), kKey, kBody));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().detail().starts_with("error sending request: ")) << r.error().detail();
    EXPECT_NE(r.error().detail().find("too slow"), std::string::npos) << r.error().detail();
}

TEST(HttpClient, ABodyThatStallsMidwayIsABodyError) {
    FakeChatServer server(kKey);
    FakeChatServer::Reply stalled = FakeChatServer::Reply::json(R"({"choices":[]})");
    // The server sends the head and the first five bytes of the body, `{"cho`, then keeps the
    // connection open and silent. The head has arrived, so the result is good and the partial body
    // is kept beside the error.
    stalled.cut_after = 5;
    stalled.stall = true;
    server.push(stalled);
    const auto started = std::chrono::steady_clock::now();
    auto r = Client(quick()).send(json_post(url(server), kKey, kBody));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, R"({"cho)");
    ASSERT_TRUE(r->body_error);
    EXPECT_NE(r->body_error->find("too slow"), std::string::npos) << *r->body_error;
}

TEST(HttpClient, ABodyCutShortIsABodyError) {
    FakeChatServer server(kKey);
    FakeChatServer::Reply cut = FakeChatServer::Reply::json(R"({"choices":[]})");
    // Here stall is not set, so the connection ends after three bytes instead of hanging. The
    // client has to notice that the body is shorter than announced, without help from a time
    // limit.
    cut.cut_after = 3;
    server.push(cut);
    auto r = Client(quick()).send(json_post(url(server), kKey, kBody));
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->body_error);
    EXPECT_EQ(r->body, R"({"c)");
}

TEST(HttpClient, AStreamThatKeepsSendingHasNoTotalTimeLimit) {
    FakeChatServer server(kKey);
    // Longer in total than the stall limit, but never silent for that long.
    server.push(FakeChatServer::Reply::events(
        {{0ms, "data: 1\n\n"}, {600ms, "data: 2\n\n"}, {600ms, "data: 3\n\n"}}));
    std::vector<std::string> seen;
    int head = 0;
    Client::Handlers handlers;
    // A handler returns true to let the transfer go on; returning false stops it.
    handlers.on_head = [&](int status) {
        head = status;
        return true;
    };
    handlers.on_data = [&](std::string_view d) {
        // A string_view does not own its bytes, so each piece is copied before the handler
        // returns.
        seen.emplace_back(d);
        return true;
    };
    Options steady = quick();
    // Each event is only 9 bytes, 27 in about 1.2 seconds. Under the 1000 bytes a second set by
    // quick() this stream would count as stalled, so the threshold drops to one byte a second.
    steady.stall_bytes_per_second = 1;
    auto r = Client(steady).stream(json_post(url(server), kKey, kBody, true), handlers);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(head, 200);
    EXPECT_FALSE(r->body_error);
    // The pieces are joined before comparing because the transport may split an event. For the
    // same reason the count below is a minimum, not an exact number.
    std::string all;
    for (const auto& s : seen) all += s;
    EXPECT_EQ(all, "data: 1\n\ndata: 2\n\ndata: 3\n\n");
    EXPECT_GE(seen.size(), 3u) << "each piece arrives as it is sent";
}

TEST(HttpClient, AHandlerCanStopTheStreamWithoutAnError) {
    FakeChatServer server(kKey);
    FakeChatServer::Reply endless = FakeChatServer::Reply::events({{0ms, "data: 1\n\n"}});
    // The server holds the connection open after the first event, so a prompt and clean end can
    // come only from the handler returning false.
    endless.stall = true;
    server.push(endless);
    int chunks = 0;
    Client::Handlers handlers;
    // on_head is left unset, so a caller may supply just the handlers it needs.
    handlers.on_data = [&](std::string_view) {
        ++chunks;
        return false;
    };
    auto r = Client(quick()).stream(json_post(url(server), kKey, kBody, true), handlers);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->stopped);
    EXPECT_FALSE(r->body_error);
    // Once it has returned false the handler is not called again.
    EXPECT_EQ(chunks, 1);
}

TEST(HttpClient, OnlyHttpAndHttpsAddressesAreUsed) {
    // A file address would otherwise be read from the local disk by libcurl, whose support for
    // other schemes is broader than HTTP.
    auto r = Client(quick()).send(json_post("file:///etc/passwd", kKey, kBody));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().detail().starts_with("error sending request: ")) << r.error().detail();
}

// ---- Redirects, a limit on the whole transfer, https only ---------------------

// Answers /hop/N with a redirect to /hop/N-1 and /hop/0 with "arrived";
// /loop redirects to itself; /slow sends its head and then nothing.
class Hops {
public:
    Hops()
        : server_([](const test::HttpRequest& r, test::Connection& c) {
              if (r.target == "/loop") {
                  c.send("HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n");
              } else if (r.target == "/slow") {
                  // The head promises ten bytes but two are sent, and hold() then keeps the
                  // connection open. The client is left waiting for the other eight.
                  c.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab");
                  c.hold();
              } else if (r.target == "/hop/0") {
                  c.send("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\narrived");
              } else {
                  // Any target not matched above must be `/hop/` followed by a number, or stoi
                  // throws. For `/hop/3`, substr(5) drops the five characters of the prefix and
                  // leaves `3`, so Location becomes `/hop/2`.
                  const int n = std::stoi(r.target.substr(5));
                  c.send("HTTP/1.1 301 Moved Permanently\r\nLocation: /hop/" + std::to_string(n - 1) +
                         "\r\nContent-Length: 5\r\n\r\nmoved");
              }
          }) {}
    std::string url(const std::string& path) const { return server_.base_url() + path; }

private:
    test::LoopbackServer server_;
};

// Sets no key, extra header or body, unlike json_post, so these requests carry no Authorization.
Request get(std::string url) {
    Request r;
    r.method = Request::Method::Get;
    r.url = std::move(url);
    return r;
}

TEST(HttpClient, RedirectsAreTheReplyUnlessFollowingIsAskedAndThenOnlyUpToTheLimit) {
    Hops hops;
    // quick() does not touch max_redirects, so this shows the default: the 301 and its own body
    // are returned and Location is not followed.
    auto unfollowed = Client(quick()).send(get(hops.url("/hop/2")));
    ASSERT_TRUE(unfollowed);
    EXPECT_EQ(unfollowed->status, 301);
    EXPECT_EQ(unfollowed->body, "moved");

    Options follow = quick();
    // The limit is inclusive: `/hop/3` needs exactly three redirects, through 2 and 1 to 0, and
    // still arrives.
    follow.max_redirects = 3;
    auto followed = Client(follow).send(get(hops.url("/hop/3")));
    ASSERT_TRUE(followed);
    EXPECT_EQ(followed->status, 200);
    EXPECT_EQ(followed->body, "arrived");

    // The loop can never reach a final reply. Running over the limit is a failed result, not the
    // last 302 handed back.
    auto too_many = Client(follow).send(get(hops.url("/loop")));
    ASSERT_FALSE(too_many);
    EXPECT_TRUE(too_many.error().detail().starts_with("error sending request: ")) << too_many.error().detail();
}

TEST(HttpClient, TheWholeTransferLimitCutsABodyThatNeverEnds) {
    Hops hops;
    Options limited = quick();
    // This must stay below the one-second stall time. Otherwise the stall limit could strike first
    // and the error would read `too slow` instead of `timed out`.
    limited.total_timeout = 300ms;
    const auto started = std::chrono::steady_clock::now();
    auto r = Client(limited).send(get(hops.url("/slow")));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    ASSERT_TRUE(r->body_error);
    EXPECT_NE(r->body_error->find("timed out"), std::string::npos) << *r->body_error;
}

// A call whose kind sets no limits of its own still ends, and holds a
// bounded reply.
TEST(HttpClient, EveryCallHasAnOverallLimitAndAReplyBoundByDefault) {
    const Options defaults;
    // Checked as being above zero because libcurl takes a timeout of zero to mean no limit.
    EXPECT_GT(defaults.total_timeout.count(), 0);
    EXPECT_GT(defaults.max_reply_bytes, 0u);
}

TEST(HttpClient, AReplyLongerThanItsBoundEndsAsABodyErrorHoldingNoMore) {
    test::LoopbackServer endless([](const test::HttpRequest&, test::Connection& c) {
        // With no Content-Length the body has no announced end, so the client cannot refuse it
        // from the head and has to count bytes as they come.
        if (!c.send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n")) return;
        const std::string chunk(16 * 1024, 'x');
        // send returns false once the client has closed its side, which is what ends this
        // otherwise endless loop.
        while (c.send(chunk)) {
        }
    });
    Options bounded = quick();
    // Six chunks of 16,384 bytes make 98,304 and still fit; the seventh crosses 100,000. The bound
    // does not fall on a chunk's edge, so a check made only after storing a piece would show up in
    // the size test below.
    bounded.max_reply_bytes = 100 * 1000;
    auto r = Client(bounded).send(get(endless.base_url() + "/big"));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->status, 200);
    ASSERT_TRUE(r->body_error);
    EXPECT_EQ(*r->body_error, "the reply is longer than 100000 bytes");
    EXPECT_LE(r->body.size(), bounded.max_reply_bytes);
    endless.stop();
}

TEST(HttpClient, AnExcerptIsCutAtACharactersStartAndSaysHowMuchIsLeftOut) {
    EXPECT_EQ(excerpt("short", 10), "short");
    EXPECT_EQ(excerpt("abcdef", 4), "abcd… (2 more bytes)");
    // Lengths are in bytes: `a` is one and each Chinese character three, seven in all. A limit of
    // 3 falls inside the first of them, so the cut moves back to 1 byte and 6 are left out.
    EXPECT_EQ(excerpt("a你好", 3), "a… (6 more bytes)");
}

TEST(HttpClient, HttpsOnlyRefusesPlainHttpExceptToTheLoopbackAddressAndNeverOnARedirect) {
    Options https = quick();
    https.https_only = true;
    https.max_redirects = 3;
    Hops hops;
    // Plain http is let through here because the address is a literal loopback one.
    auto local = Client(https).send(get(hops.url("/hop/0")));
    ASSERT_TRUE(local);
    EXPECT_EQ(local->body, "arrived");
    // The redirect leads to plain http on the same loopback server.
    auto redirected = Client(https).send(get(hops.url("/hop/1")));
    ASSERT_FALSE(redirected);
    EXPECT_TRUE(redirected.error().detail().starts_with("error sending request: ")) << redirected.error().detail();

    // None of these qualifies: a foreign host, a loopback name that is not a literal address, and
    // a loopback address under another scheme. Looking for `not supported` shows that the scheme
    // was refused, since a failed look-up or connection would be worded differently.
    for (const char* url : {"http://example.invalid/x", "http://localhost:1/x", "ftp://127.0.0.1/x"}) {
        SCOPED_TRACE(url);
        auto refused = Client(https).send(get(url));
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().detail().find("not supported"), std::string::npos) << refused.error().detail();
    }
}

TEST(HttpClient, OnlyLiteralLoopbackAddressesCountAsLoopback) {
    EXPECT_TRUE(is_loopback_http("http://127.0.0.1:8080/a"));
    EXPECT_TRUE(is_loopback_http("http://[::1]/a"));
    EXPECT_FALSE(is_loopback_http("http://localhost/a"));
    EXPECT_FALSE(is_loopback_http("https://127.0.0.1/a"));
    EXPECT_FALSE(is_loopback_http("http://127.0.0.1.example.com/a"));
    EXPECT_FALSE(is_loopback_http("not a url"));
}

}  // namespace
}  // namespace talvo::http

namespace talvo::http {
namespace {

TEST(HttpClient, TheReplyCarriesItsContentType) {
    FakeChatServer server(kKey);
    FakeChatServer::Reply reply = FakeChatServer::Reply::json("oops", 503);
    reply.content_type = "text/plain; charset=GBK";
    // Replies are handed out in the order queued, one per request, so the first send gets the 503
    // and the second the ordinary JSON reply.
    server.push(reply);
    server.push(FakeChatServer::Reply::json("{}"));
    auto r = Client(quick()).send(json_post(url(server), kKey, kBody));
    ASSERT_TRUE(r) << r.error().display();
    // The header value is passed on unchanged, parameters included, and on an error status too.
    // decode_text needs the charset part to read such a body.
    EXPECT_EQ(r->content_type, "text/plain; charset=GBK");
    auto plain = Client(quick()).send(json_post(url(server), kKey, kBody));
    ASSERT_TRUE(plain) << plain.error().display();
    EXPECT_EQ(plain->content_type, "application/json");
}

TEST(HttpClient, ACancelledTransferEndsWhileThePeerIsSilent) {
    // Once before the head (a failure) and once in the body (stopped).
    for (const bool head_first : {false, true}) {
        SCOPED_TRACE(head_first ? "in the body" : "before the head");
        FakeChatServer server(kKey);
        FakeChatServer::Reply silent = FakeChatServer::Reply::json(R"({"choices":[]})");
        // With the head sent first, the body stops after two bytes, `{"`. Without it nothing is
        // sent at all, and the cut has no visible effect.
        silent.cut_after = 2;
        silent.stall = true;
        silent.head_first = head_first;
        server.push(silent);
        // The flag is shared by the request and the cancelling thread. It is atomic because one
        // thread sets it while the transfer polls it on another.
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        Request request = json_post(url(server), kKey, kBody);
        request.cancel = cancel;
        std::thread canceller([&] {
            // The delay lets the transfer get under way, so the flag interrupts a waiting request
            // and not one that has yet to start.
            std::this_thread::sleep_for(200ms);
            cancel->store(true);
        });
        const auto started = std::chrono::steady_clock::now();
        auto r = Client().send(request);  // the default limits would wait 120 s
        // Must come before the ASSERTs, which return from the test on failure: destroying a
        // std::thread that is still joinable terminates the program.
        canceller.join();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
        if (head_first) {
            ASSERT_TRUE(r) << r.error().display();
            // What arrived before the cancellation is kept, and the caller's own request to stop
            // is not reported as a body error.
            EXPECT_EQ(r->body, R"({")");
            EXPECT_FALSE(r->body_error);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().detail(), "error sending request: the request was cancelled");
        }
    }
}

// The parameter name matches in any letter case, while its value keeps its own. Surrounding spaces
// and quotes are removed, and an empty value counts as no charset, so callers have one case to
// handle.
TEST(HttpCharset, TheContentTypeNamesTheCharset) {
    struct Row {
        const char* content_type;
        std::optional<std::string> charset;
    } rows[] = {
        {"text/plain; charset=GBK", "GBK"},
        {"text/plain;charset=\"utf-8\"", "utf-8"},
        {"text/html; level=1; CharSet = Shift_JIS ", "Shift_JIS"},
        {"application/json", std::nullopt},
        {"text/plain; charset=", std::nullopt},
        {"text/plain; format=flowed", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.content_type);
        EXPECT_EQ(content_type_charset(row.content_type), row.charset);
    }
}

TEST(HttpCharset, BodiesAreDecodedFromTheirCharsetAndWhatIsNotValidThereIsReplaced) {
    // Each character is two bytes in GBK: C4 E3 and BA C3. The broken rows below cut such a pair.
    // In `a\xC4 b` the space cannot complete it, so C4 alone becomes the replacement character, EF
    // BF BD in UTF-8, and the space survives.
    const std::string gbk_nihao = "\xC4\xE3\xBA\xC3";  // 你好 in GBK
    struct Row {
        const char* name;
        std::string body;
        std::optional<std::string> content_type;
        std::string text;
    } rows[] = {
        {"GBK", "token " + gbk_nihao, "text/plain; charset=GBK", "token 你好"},
        {"GBK, lower case and quoted", gbk_nihao, "text/plain; charset=\"gbk\"", "你好"},
        {"GBK with a broken pair", "a\xC4 b", "text/plain; charset=GBK", "a\xEF\xBF\xBD b"},
        {"GBK cut at the end", "a\xC4", "text/plain; charset=GBK", "a\xEF\xBF\xBD"},
        {"Latin-1", "caf\xE9", "text/plain; charset=ISO-8859-1", "café"},
        {"no charset: UTF-8", "你好", "application/json", "你好"},
        {"no content type: UTF-8", "\xFF" "ok", std::nullopt, "\xEF\xBF\xBD" "ok"},
        {"an unknown charset: UTF-8", "x\xC3", "text/plain; charset=no-such-charset", "x\xEF\xBF\xBD"},
        {"empty", "", "text/plain; charset=GBK", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Decoding has no failure result. A missing or unknown charset falls back to UTF-8, where
        // a lone C3 or FF is replaced in the same way.
        EXPECT_EQ(decode_text(row.body, row.content_type), row.text);
    }
}

}  // namespace
}  // namespace talvo::http
