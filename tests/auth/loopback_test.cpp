// The loopback callback listener on real sockets: the parse rules, the exact
// answer, the state check, cancelling, time limits on a scaled clock, and the
// whole road from the authorization address through the fake account
// server's redirect to the listener and the code exchange.

#include "auth/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

#include "auth/client.hpp"
#include "auth/pkce.hpp"
#include "base/logging.hpp"
#include "support/fake_browser.hpp"
#include "support/fake_sign_in_servers.hpp"

namespace talvo::auth {
namespace {

using namespace std::chrono_literals;
using test::exchange_raw;

using Cancel = std::shared_ptr<std::atomic<bool>>;
// Each call makes a new flag, so cancelling one wait cannot end another. The caller's copy and the
// wait's copy share it, and a test that wants to cancel keeps its own.
Cancel no_cancel() { return std::make_shared<std::atomic<bool>>(false); }

// Builds the whole expected answer, so that tests compare the reply byte for byte, headers
// included. Content-Length comes from size(), which counts UTF-8 bytes and not characters: a page
// of 登录 alone would give 6.
std::string answer_for(const std::string& page) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(page.size()) +
           "\r\nConnection: close\r\n\r\n" + page;
}

// The wait on its own thread, as the sign-in runs it on the blocking pool.
std::future<Result<CallbackParams>> wait_for_callback(Listener listener, std::string state, Cancel cancel,
                                                      AcceptTiming timing = {}) {
    // std::launch::async forces a thread of its own; a deferred wait would not start until get(),
    // and a client talking to it first would hang. The lambda is mutable because the listener is
    // moved out of its capture. The future's destructor also blocks until the wait ends, so a test
    // that stops early still waits for it here.
    return std::async(std::launch::async, [l = std::move(listener), state, cancel, timing]() mutable {
        return loopback_accept(std::move(l), state, cancel, timing);
    });
}

// A connection to 127.0.0.1:port, or -1.
int connect_loopback(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    // close() may overwrite errno, and callers print it after a -1, so the error of connect() is
    // kept across the close.
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
}

// Sets the cancel flag; the wait must end with the cancellation within
// about one poll (100 ms), with a generous margin for a loaded machine.
void cancel_and_expect_a_prompt_end(const Cancel& cancel, std::future<Result<CallbackParams>>& waiting) {
    // The clock starts before the flag is set, so the measured time can come out a little long but
    // not too short.
    const auto cancelled_at = std::chrono::steady_clock::now();
    cancel->store(true);
    auto result = waiting.get();
    const auto took = std::chrono::steady_clock::now() - cancelled_at;
    // ASSERT returns from this helper and not from the test, so the callers make it their last
    // step.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "Auth error: 登录已取消");
    // 600 ms is one poll of 100 ms plus 500 ms of slack.
    EXPECT_LT(took, 600ms);
}

// Port 0 lets the kernel pick a free port, so tests running side by side do not collide. The
// function returns a value, which rules out ASSERT; hence the EXPECT.
Listener any_port() {
    auto listener = bind_listener(0);
    EXPECT_TRUE(listener) << listener.error().display();
    return std::move(listener).value();
}

// One wait that a client sends `request` to: what the wait returned, and
// what the client received until the connection closed.
struct Served {
    Result<CallbackParams> result;
    // None means that no connection could be made. An empty string means that the listener took
    // the connection and closed it without sending a byte; several tests depend on telling the two
    // apart.
    std::optional<std::string> reply;
};
Served serve(std::string_view request, std::string state = "s", AcceptTiming timing = {}) {
    Listener listener = any_port();
    // The port is read before the listener is moved away. The socket is already listening by then,
    // so a client that connects before the wait's thread runs is queued by the kernel and not
    // refused.
    const auto port = listener.port();
    auto waiting = wait_for_callback(std::move(listener), std::move(state), no_cancel(), timing);
    // The exchange comes before waiting.get(): the wait needs this client's request, so getting
    // the result first would block until the time limit.
    auto reply = exchange_raw(port, request);
    return Served{waiting.get(), std::move(reply)};
}

// A wait that ends soon when no callback comes: for the requests that do
// not end it.
AcceptTiming short_wait() {
    AcceptTiming timing;
    // The whole wait ends after 600 ms, while one connection has 300 ms to deliver its line. A
    // client dropped at its read limit therefore leaves time in which the wait is seen to go on.
    timing.connection_limit = 600ms;
    timing.read_limit = 300ms;
    return timing;
}
// The text names five minutes whatever limits a test sets, so the shortened waits end with this
// same message.
constexpr const char* kTimedOut = "等待浏览器回调超时（5 分钟），请重试登录。";

// ---- Parsing ------------------------------------------------------------------------

TEST(LoopbackParse, RequestLinesTable) {
    struct Row {
        // The line is given with or without its line ending; the parser accepts both.
        std::string_view line;
        std::optional<CallbackParams> params;  // none: fails with `error`
        std::string_view error;
    };
    // Decoding by example: in %2B+%e4%bd%a0 the %2B gives a plus, the bare plus a space and the
    // last three bytes 你. An escape without two hex digits stays as written (100%, %4, %zz), and a
    // value whose bytes are not UTF-8 stays undecoded as a whole (%ff%fe). Of repeated names the
    // last wins, so code=a&code=b gives b; empty pairs and unknown names are skipped, and names
    // are case-sensitive. A present but empty value counts as given. An error parameter wins even
    // when code and state are there too.
    const Row rows[] = {
        {"GET /callback?code=abc&state=xyz HTTP/1.1\r\n", CallbackParams{"abc", "xyz"}, ""},
        {"GET /?code=abc&state=xyz HTTP/1.1", CallbackParams{"abc", "xyz"}, ""},
        {"POST /elsewhere?state=s&code=c HTTP/1.0\n\r\n", CallbackParams{"c", "s"}, ""},
        {"  GET \t /callback?code=a&state=b   HTTP/1.1", CallbackParams{"a", "b"}, ""},
        {"GET /cb?code=%2B+%e4%bd%a0&state=%41%4a HTTP/1.1", CallbackParams{"+ 你", "AJ"}, ""},
        {"GET /cb?code=100%&state=%4 HTTP/1.1", CallbackParams{"100%", "%4"}, ""},
        {"GET /cb?code=%zz%2&state=x HTTP/1.1", CallbackParams{"%zz%2", "x"}, ""},
        {"GET /cb?code=%ff%fe&state=x HTTP/1.1", CallbackParams{"%ff%fe", "x"}, ""},
        {"GET /cb?code=a&code=b&&state=s&other=1 HTTP/1.1", CallbackParams{"b", "s"}, ""},
        {"GET /cb?code&state= HTTP/1.1", CallbackParams{"", ""}, ""},
        {"GET /cb?Code=a&state=s HTTP/1.1", std::nullopt, "回调缺少 code 参数"},
        {"GET /callback HTTP/1.1", std::nullopt, "回调缺少 code 参数"},
        {"GET /cb?code=a HTTP/1.1", std::nullopt, "回调缺少 state 参数"},
        {"GET", std::nullopt, "回调请求缺少 path"},
        {"", std::nullopt, "回调请求缺少 path"},
        {"GET /cb?error=access_denied&error_description=User+denied&code=a&state=s HTTP/1.1", std::nullopt,
         "授权失败: access_denied (User denied)"},
        {"GET /cb?error=access_denied&error_description= HTTP/1.1", std::nullopt, "授权失败: access_denied"},
        {"GET /cb?error=access_denied HTTP/1.1", std::nullopt, "授权失败: access_denied"},
    };
    for (const auto& r : rows) {
        auto parsed = loopback_parse_callback(r.line);
        if (r.params) {
            ASSERT_TRUE(parsed) << r.line << ": " << parsed.error().display();
            EXPECT_EQ(*parsed, *r.params) << r.line;
        } else {
            ASSERT_FALSE(parsed) << r.line;
            EXPECT_EQ(parsed.error().kind(), AppError::Kind::Auth);
            // detail() is the bare text, while display() puts "Auth error: " in front of it.
            EXPECT_EQ(parsed.error().detail(), r.error) << r.line;
        }
    }
}

TEST(LoopbackPages, BothPagesAreCompleteChineseDocuments) {
    for (const auto& [page, title, text] :
         {std::tuple{callback_success_page(), "登录成功", "请关闭此页面，回到 talvo 继续。"},
          std::tuple{callback_failure_page(), "登录失败", "请回到 talvo 重试。"}}) {
        // rfind with position 0 can match at the very start alone, which makes it a starts-with
        // check.
        EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
        EXPECT_NE(page.find("<html lang=\"zh-CN\">"), std::string::npos);
        EXPECT_NE(page.find("<meta charset=\"utf-8\">"), std::string::npos);
        EXPECT_NE(page.find(std::string("<title>") + title + "</title>"), std::string::npos);
        EXPECT_NE(page.find(std::string("<h1>") + title + "</h1>"), std::string::npos);
        EXPECT_NE(page.find(text), std::string::npos);
    }
    EXPECT_NE(callback_success_page().find("<div class=\"check\">✓</div>"), std::string::npos);
    EXPECT_NE(callback_failure_page().find("<div class=\"x\">✕</div>"), std::string::npos);
}

// ---- Binding ------------------------------------------------------------------------

TEST(LoopbackBind, AnyPortIsANonZeroPortOn127001Only) {
    // Zero was asked for, so port() has to report the number the kernel chose; the redirect
    // address is built from it.
    Listener listener = any_port();
    ASSERT_TRUE(listener.valid());
    EXPECT_NE(listener.port(), 0);
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ASSERT_EQ(::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&bound), &len), 0);
    EXPECT_EQ(ntohl(bound.sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_EQ(ntohs(bound.sin_port), listener.port());
}

TEST(LoopbackBind, ATakenPortIsNamedInTheFailure) {
    // This listener has to stay alive through the second bind; once its socket closed, the port
    // would be free again.
    Listener taken = any_port();
    auto again = bind_listener(taken.port());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "Auth error: 无法启动本地回调监听，端口 " + std::to_string(taken.port()) +
                                           "（Address already in use (os error 98)）。");
}

TEST(LoopbackBind, AFailureOnAnyPortNamesItAny) {
    // Without a free descriptor no socket can be made.
    auto starved = [] {
        // EXPECT_EXIT runs this in a child process, so the lowered limit and the used-up
        // descriptors do not reach the other tests.
        const rlimit few{16, 16};
        ::setrlimit(RLIMIT_NOFILE, &few);
        // Duplicates descriptor 0 until the limit of 16 is reached, so that the next socket()
        // fails with EMFILE, error 24.
        while (::dup(0) >= 0) {
        }
        auto failed = bind_listener(0);
        std::fprintf(stderr, "%s\n", failed ? "bound" : failed.error().display().c_str());
        // _Exit skips destructors and exit handlers. The message is out already, since stderr is
        // unbuffered.
        std::_Exit(0);
    };
    // The pattern is a regular expression, so the ASCII parentheses are escaped; the full-width
    // ones are ordinary characters. Port 0 appears as (any), because the number would tell the
    // user nothing.
    EXPECT_EXIT(starved(), ::testing::ExitedWithCode(0),
                "Auth error: 无法启动本地回调监听，端口 \\(any\\)（Too many open files \\(os error 24\\)）。");
}

TEST(LoopbackBind, AFailureOtherThanInUseStopsAtOnce) {
    log::ScopedCapture logs;
    std::vector<std::uint16_t> tried;
    // The bind step is passed in as a function, so the failure can be staged without a real
    // socket. It returns a listener, empty here, together with the errno.
    auto refused = bind_listener_on_ports(kFeishuCallbackPorts, [&](std::uint16_t port) {
        tried.push_back(port);
        return BindAttempt{{}, EACCES};
    });
    ASSERT_FALSE(refused);
    // One entry shows that the walk ended at the first port: EACCES is not about that port being
    // taken, so the next ones are not tried.
    EXPECT_EQ(tried, (std::vector<std::uint16_t>{37841}));
    EXPECT_EQ(refused.error().display(),
              "Auth error: 无法启动飞书回调监听，已停止重试。已尝试：37841: Permission denied (os error 13)。"
              "请检查本机权限或网络配置。");
    int warnings = 0;
    for (const auto& r : logs.records()) {
        if (r.message != "loopback: callback listener failed") continue;
        ++warnings;
        EXPECT_EQ(r.level, log::Level::Warn);
        // retry is "false" because the walk stops here; a failure that moves on to another port
        // logs "true".
        EXPECT_EQ(r.fields, (std::vector<std::pair<std::string, std::string>>{
                                {"port", "37841"}, {"error", "Permission denied (os error 13)"}, {"retry", "false"}}));
    }
    EXPECT_EQ(warnings, 1);
}

TEST(LoopbackBind, AnInUsePortMovesOnAndTheLastOneSaysSo) {
    log::ScopedCapture logs;
    // Port 1 is reported as taken without being touched, and the attempt for port 2 really binds a
    // kernel-chosen port. Ports 1 and 2 are therefore mere labels, and the test needs no rights to
    // low ports.
    auto bound = bind_listener_on_ports(std::vector<std::uint16_t>{1, 2}, [](std::uint16_t port) {
        if (port == 1) return BindAttempt{{}, EADDRINUSE};
        return bind_loopback(0);
    });
    ASSERT_TRUE(bound) << bound.error().display();
    std::vector<std::string> retries;
    for (const auto& r : logs.records())
        if (r.message == "loopback: callback listener failed") retries.push_back(r.fields.at(2).second);
    // fields.at(2) is the retry field, after port and error. The single "true" belongs to port 1;
    // the successful bind adds no failure record.
    EXPECT_EQ(retries, (std::vector<std::string>{"true"}));
}

// ---- The wait -----------------------------------------------------------------------

TEST(LoopbackAccept, TheCallbackIsAnsweredWithTheExactSuccessPageAndTheQueryIsNeverLogged) {
    // The capture starts before the wait and also collects what the wait logs on its own thread.
    log::ScopedCapture logs;
    // The code and state are long, unusual words, so finding one in a log record cannot be chance.
    auto [result, reply] =
        serve("GET /callback?code=secret-code&state=xyz-state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "xyz-state");
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(*result, (CallbackParams{"secret-code", "xyz-state"}));
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, answer_for(callback_success_page()));

    bool parsed_logged = false;
    for (const auto& r : logs.records()) {
        // Message and field values are joined, so a leak shows up wherever it was written.
        std::string all = r.message;
        for (const auto& [name, value] : r.fields) all += " " + value;
        EXPECT_EQ(all.find("secret-code"), std::string::npos) << all;
        EXPECT_EQ(all.find("xyz-state"), std::string::npos) << all;
        if (r.message == "loopback: parsed request") {
            parsed_logged = true;
            // The logged prefix stops before the question mark, which keeps the query out while
            // still showing method and path.
            EXPECT_EQ(r.fields, (std::vector<std::pair<std::string, std::string>>{{"ok", "true"},
                                                                                  {"request_line_prefix", "GET /callback"}}));
        }
    }
    // Without this check the loop would also pass if nothing had been logged.
    EXPECT_TRUE(parsed_logged);
}

TEST(LoopbackAccept, AWrongStateGetsTheFailurePageAndLogsOnlyTheLengths) {
    log::ScopedCapture logs;
    // A wrong state does not end the wait, so the short limits bring the end on. The mismatch is
    // remembered and reported then, in place of the timeout text.
    auto [result, reply] = serve("GET /callback?code=c&state=forged HTTP/1.1\r\n\r\n", "expected-state", short_wait());
    ASSERT_FALSE(result) << "the wait went on to its end";
    EXPECT_EQ(result.error().display(), "Auth error: state 校验失败（CSRF 防护）。请重试登录。");
    EXPECT_EQ(reply, answer_for(callback_failure_page()));
    bool warned = false;
    for (const auto& r : logs.records()) {
        if (r.level != log::Level::Warn) continue;
        warned = true;
        // expected-state has 14 characters and forged has 6. The lengths help with diagnosis
        // without giving away either value.
        EXPECT_EQ(r.message, "loopback: state mismatch — expected_len=14 got_len=6");
    }
    EXPECT_TRUE(warned);
}

// The refusal that carries the expected state ends the wait; a request
// without it is told it failed, and the wait goes on.
TEST(LoopbackAccept, AParseFailureGetsTheFailurePage) {
    struct Row {
        const char* request;
        const char* outcome;
    } rows[] = {
        {"GET /callback?error=access_denied&state=s HTTP/1.1\r\n\r\n", "授权失败: access_denied"},
        {"GET /callback?state=s HTTP/1.1\r\n\r\n", "回调缺少 code 参数"},
        {"GET /callback?error=access_denied HTTP/1.1\r\n\r\n", kTimedOut},
        {"GET /favicon.ico HTTP/1.1\r\n\r\n", kTimedOut},
        {"BOGUS\r\n\r\n", kTimedOut},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.request);
        auto [result, reply] = serve(row.request, "s", short_wait());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().detail(), row.outcome);
        // The page is the same in all rows, whether or not the request ended the wait.
        EXPECT_EQ(reply, answer_for(callback_failure_page()));
    }
}

// A browser's preconnect, or any local program, connects and sends
// nothing: the real redirect that follows still signs in at once.
TEST(LoopbackAccept, AFirstConnectionThatSendsNothingDoesNotHoldBackTheCallback) {
    AcceptTiming timing;
    // The silent connection may stay open for 5 s, so a result in less time means that the
    // callback was served alongside it and not after it.
    timing.read_limit = 5s;
    Listener listener = any_port();
    const auto port = listener.port();
    auto waiting = wait_for_callback(std::move(listener), "s", no_cancel(), timing);
    // Connected before the real request, so it comes first in the listener's queue.
    const int silent = connect_loopback(port);
    ASSERT_GE(silent, 0) << std::strerror(errno);
    const auto started = std::chrono::steady_clock::now();
    const auto reply = exchange_raw(port, "GET /callback?code=c&state=s HTTP/1.1\r\n\r\n");
    auto result = waiting.get();
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(*result, (CallbackParams{"c", "s"}));
    EXPECT_EQ(reply, answer_for(callback_success_page()));
    EXPECT_LT(std::chrono::steady_clock::now() - started, timing.read_limit) << "not held behind the silent one";
    ::close(silent);
}

TEST(LoopbackAccept, CancellingIsSeenWithinAboutOnePollAndAnswersNothing) {
    Listener listener = any_port();
    auto cancel = no_cancel();
    // The default limits apply, so within this test's time only the flag can end the wait.
    auto waiting = wait_for_callback(std::move(listener), "s", cancel);
    // 250 ms spans more than two polls of 100 ms, so the wait is likely to be in its polling loop
    // when the flag is set; the next line checks that it has not ended by itself.
    std::this_thread::sleep_for(250ms);
    ASSERT_EQ(waiting.wait_for(0ms), std::future_status::timeout);
    cancel_and_expect_a_prompt_end(cancel, waiting);
}

TEST(LoopbackAccept, AConnectionAlreadyQueuedIsServedEvenAfterCancel) {
    Listener listener = any_port();
    // The flag is set before the wait begins, so a queued connection has to be looked at before
    // the flag is obeyed.
    auto cancel = std::make_shared<std::atomic<bool>>(true);
    // The browser's request is queued before the wait starts: sent, and its
    // connection waiting on the listener.
    const int browser = connect_loopback(listener.port());
    ASSERT_GE(browser, 0) << std::strerror(errno);
    const std::string_view request = "GET /callback?code=c&state=s HTTP/1.1\r\n\r\n";
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
    // kill the whole test program.
    ASSERT_EQ(::send(browser, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    // A listening socket polls readable once a connection is waiting. Without this step the wait
    // might find an empty queue and rightly report the cancellation.
    pollfd queued{listener.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&queued, 1, 20'000), 1) << "the connection never reached the listener";

    // The browser reads the answer and closes, as the listener's ending waits for.
    auto reply = std::async(std::launch::async, [browser] {
        std::string got;
        char buf[4096];
        // recv gives 0 when the listener closes and -1 on an error; both end the loop.
        for (ssize_t n; (n = ::recv(browser, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
        ::close(browser);
        return got;
    });
    // The wait runs on the test's own thread here, which is why the browser's reading needs
    // another one.
    auto result = loopback_accept(std::move(listener), "s", cancel);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(reply.get(), answer_for(callback_success_page()));
}

TEST(LoopbackAccept, NoConnectionUntilTheDeadlineIsATimeout) {
    // The factor shrinks all the work to a thousandth: five minutes would become 0.3 s.
    auto result = loopback_accept(any_port(), "s", no_cancel(), AcceptTiming{}.scaled(0.001));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().detail(), "等待浏览器回调超时（5 分钟），请重试登录。");
}

TEST(LoopbackAccept, ASilentClientRunsIntoTheReadLimitAndGetsNoAnswer) {
    const AcceptTiming timing = short_wait();
    const auto started = std::chrono::steady_clock::now();
    // An empty request makes a client that connects and sends nothing.
    auto [result, reply] = serve("", "s", timing);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().detail(), kTimedOut);
    EXPECT_EQ(reply, std::string()) << "closed without an answer";
    EXPECT_GE(std::chrono::steady_clock::now() - started, timing.read_limit);
}

// A local client that sends its request line one byte at a time, every
// `gap`, never ending it, until the listener closes the connection or 20 s
// have passed.
class Trickler {
public:
    // The thread starts in the constructor's body, when both atomics are ready. It works through
    // this, so the object has to stay where it is until the destructor has joined.
    Trickler(unsigned short port, std::chrono::milliseconds gap) {
        thread_ = std::thread([this, port, gap] {
            const int fd = connect_loopback(port);
            // A failed connection leaves the count at 0, which a test waiting for bytes then
            // notices.
            if (fd < 0) return;
            const auto until = std::chrono::steady_clock::now() + 20s;
            while (!stop_ && std::chrono::steady_clock::now() < until) {
                // Once the listener has closed the connection, a send soon fails, and that ends
                // the trickle.
                if (::send(fd, "a", 1, MSG_NOSIGNAL) != 1) break;
                // Counts bytes handed to the kernel, which the listener may not have read yet.
                ++sent_;
                std::this_thread::sleep_for(gap);
            }
            ::close(fd);
        });
    }
    ~Trickler() {
        // The flag comes before the join; the other way round, the join could last the full 20 s.
        // As it is, it waits about one gap at most.
        stop_ = true;
        thread_.join();
    }
    int sent() const { return sent_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> sent_{0};
    std::thread thread_;
};

TEST(LoopbackAccept, AClientThatTricklesItsLineRunsIntoOneDeadline) {
    // A byte comes every 50 ms, well inside any one poll.
    const AcceptTiming timing = short_wait();
    Listener listener = any_port();
    const auto port = listener.port();
    const auto started = std::chrono::steady_clock::now();
    auto waiting = wait_for_callback(std::move(listener), "s", no_cancel(), timing);
    // At 50 ms a byte, about six bytes fit into the read limit of 300 ms. If each byte restarted
    // the clock, the line would stay open as long as the client kept sending.
    Trickler client(port, 50ms);
    auto result = waiting.get();
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().detail(), kTimedOut);
    // The connection's own limit does not end the wait, which goes on to 600 ms.
    EXPECT_GE(took, timing.connection_limit);
    // 5 s is far below the client's 20 s, so the client giving up cannot be what ended the wait.
    EXPECT_LT(took, 5s);
}

TEST(LoopbackAccept, CancellingIsSeenWhileALineIsComing) {
    Listener listener = any_port();
    const auto port = listener.port();
    auto cancel = no_cancel();
    auto waiting = wait_for_callback(std::move(listener), "s", cancel);
    Trickler client(port, 20ms);
    // Bytes of a line that never ends are coming in.
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (client.sent() < 3 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
    // Three bytes sent mean that a line has begun, so the flag is meant to be seen while reading
    // and not while waiting for a connection.
    ASSERT_GE(client.sent(), 3) << "the client never got its bytes out";
    cancel_and_expect_a_prompt_end(cancel, waiting);
}

TEST(LoopbackAccept, ARequestLineOver16KiBIsClosedWithoutAnAnswer) {
    struct Row {
        std::size_t length;  // of the line, its line feed included
        bool answered;
    };
    // The limit itself is still accepted and one byte more is not; the pair pins the boundary from
    // both sides.
    for (const Row r : {Row{kMaxRequestLineBytes, true}, Row{kMaxRequestLineBytes + 1, false}}) {
        std::string line = "GET /callback?code=c&state=s&pad=";
        // 11 is the length of the ending: a space, the 8 characters of HTTP/1.1 and the two of
        // CRLF. With a limit of 16384 and the 33 bytes in front, the padding is 16340, and 33 +
        // 16340 + 11 gives 16384 again.
        line += std::string(r.length - line.size() - 11, 'p') + " HTTP/1.1\r\n";
        ASSERT_EQ(line.size(), r.length);
        auto [result, reply] = serve(line + "Host: x\r\n\r\n", "s", short_wait());
        EXPECT_EQ(result.ok(), r.answered) << r.length;
        if (r.answered) {
            EXPECT_EQ(reply, answer_for(callback_success_page()));
        } else {
            EXPECT_EQ(result.error().detail(), kTimedOut);
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->find("HTTP/1.1"), std::string::npos);
        }
    }
}

TEST(LoopbackAccept, ALineThatIsNotUtf8IsClosedUnanswered) {
    // The raw byte 0xff sits in the line itself, so the line is refused before parsing. The
    // escaped form %ff%fe in the parse table is plain ASCII on the wire and is accepted.
    auto [result, reply] = serve("GET /callback?code=\xff&state=s HTTP/1.1\r\n\r\n", "s", short_wait());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().detail(), kTimedOut);
    EXPECT_EQ(reply, std::string());
}

TEST(LoopbackAccept, ALineWithoutLineFeedEndsAtTheEndOfTheStream) {
    Listener listener = any_port();
    const auto port = listener.port();
    auto waiting = wait_for_callback(std::move(listener), "s", no_cancel());
    // The client ends its sending side after the bare line.
    std::thread client([port] {
        const int fd = connect_loopback(port);
        if (fd < 0) return;
        // No CR or LF follows, so the end of the client's stream is the one sign that the line is
        // complete.
        const std::string_view line = "GET /?code=c&state=s HTTP/1.1";
        (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        char buf[256];
        // Reads until the listener closes, so that the client does not hang up on an answer still
        // being sent.
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }
        ::close(fd);
    });
    auto result = waiting.get();
    // The join stands before the assertions: an ASSERT that returned with the thread still
    // joinable would end the program through std::terminate.
    client.join();
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(*result, (CallbackParams{"c", "s"}));
}

TEST(LoopbackAccept, OnlyOneConnectionIsEverServed) {
    Listener listener = any_port();
    const auto port = listener.port();
    auto waiting = wait_for_callback(std::move(listener), "s", no_cancel());
    const auto first = exchange_raw(port, "GET /callback?code=c&state=s HTTP/1.1\r\n\r\n");
    // get() returns once the wait is over, so the second attempt below does not race with the
    // listener's closing.
    ASSERT_TRUE(waiting.get());
    EXPECT_EQ(first, answer_for(callback_success_page()));
    // The listener is closed: a second browser cannot connect at all.
    EXPECT_FALSE(exchange_raw(port, "GET /callback?code=d&state=s HTTP/1.1\r\n\r\n", 1s));
}

// ---- The whole road -----------------------------------------------------------------------

struct Road {
    // Members are destroyed in reverse order: waiting goes first and blocks until its wait ends,
    // while the browser and the server are still alive.
    test::FakeAccountServer server;
    test::FakeBrowser browser;
    PkcePair pkce = *pkce_challenge();
    std::string state = *random_state();
    std::string redirect;
    std::future<Result<CallbackParams>> waiting;

    // What the browser is to do (follow, forge, send a line) has to be set before this call,
    // because opening the address sets it off.
    void start(AcceptTiming timing = {}) {
        Listener listener = any_port();
        // Built after the bind, as the port is not known earlier. The string is kept because the
        // code exchange has to name the same redirect address as the authorization request.
        redirect = "http://127.0.0.1:" + std::to_string(listener.port()) + "/callback";
        waiting = wait_for_callback(std::move(listener), state, no_cancel(), timing);
        // The wait is running before the browser opens the address. A failure here returns from
        // start() alone; the test goes on to waiting.get(), which works because waiting is already
        // set.
        ASSERT_TRUE(browser.open(build_authorize_url(server.base_url() + "/", server.client_id(), redirect, "read",
                                                     state, pkce.code_challenge, pkce.code_challenge_method)));
    }
};

TEST(SignInRoad, TheBrowsersRedirectBringsTheCodeThatTheVerifierRedeems) {
    Road road;
    road.browser.follow();
    road.start();
    auto callback = road.waiting.get();
    ASSERT_TRUE(callback) << callback.error().display() << " / " << road.browser.trouble();
    EXPECT_EQ(callback->state, road.state);
    EXPECT_EQ(road.browser.answer(), answer_for(callback_success_page()));

    // The server has seen just the challenge so far; the verifier goes out here for the first
    // time, with the code it has to match.
    auto tokens = exchange_code_for_token(road.server.base_url(), road.server.client_id(), callback->code, road.redirect,
                                          road.pkce.code_verifier);
    ASSERT_TRUE(tokens) << tokens.error().display();
    // The refresh token is optional, so its presence is checked before it is read.
    ASSERT_TRUE(tokens->refresh_token);
    EXPECT_TRUE(road.server.refresh_token_valid(*tokens->refresh_token));
    auto user = fetch_userinfo(road.server.base_url(), tokens->access_token);
    ASSERT_TRUE(user) << user.error().display();
    EXPECT_EQ(user->sub, "u-1");
}

TEST(SignInRoad, AnotherVerifierCannotRedeemTheCode) {
    Road road;
    road.browser.follow();
    road.start();
    auto callback = road.waiting.get();
    ASSERT_TRUE(callback) << road.browser.trouble();
    // Taken from a fresh pair, so it is well formed but does not belong to the challenge that was
    // sent for this code.
    const std::string other_verifier = pkce_challenge()->code_verifier;
    auto refused = exchange_code_for_token(road.server.base_url(), road.server.client_id(), callback->code,
                                           road.redirect, other_verifier);
    ASSERT_FALSE(refused);
    // Only the start of the message is pinned, up to the status; what follows is left open.
    EXPECT_EQ(refused.error().display().rfind("Auth error: 换 token 失败 (400 Bad Request): ", 0), 0u)
        << refused.error().display();
}

TEST(SignInRoad, AForgedStateIsRefusedAndTheBrowserIsToldSo) {
    Road road;
    road.browser.forge_state();
    road.start(short_wait());  // the forged callback does not end the wait; its end reports it
    auto callback = road.waiting.get();
    ASSERT_FALSE(callback) << road.browser.trouble();
    EXPECT_EQ(callback.error().detail(), "state 校验失败（CSRF 防护）。请重试登录。");
    EXPECT_EQ(road.browser.answer(), answer_for(callback_failure_page()));
}

TEST(SignInRoad, AScriptedLineReachesTheRedirectPort) {
    Road road;
    // The line carries the real state, so the refusal ends the wait at once and the default limits
    // do no harm. The plus in no+thanks comes back as a space.
    road.browser.send_line("GET /callback?error=access_denied&error_description=no+thanks&state=" + road.state +
                           " HTTP/1.1\r\n\r\n");
    road.start();
    auto callback = road.waiting.get();
    ASSERT_FALSE(callback);
    EXPECT_EQ(callback.error().detail(), "授权失败: access_denied (no thanks)");
    EXPECT_EQ(road.browser.answer(), answer_for(callback_failure_page()));
}

}  // namespace
}  // namespace talvo::auth
