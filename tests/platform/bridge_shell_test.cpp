// The browser bridge against real HTTP and WebSocket clients on loopback.

#include <utility>  // g++ 12 needs it before Asio's coroutine headers

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/logging.hpp"
#include "platform/shell/bridge_shell.hpp"
#include "platform/shell/csp.hpp"
#include "platform/shell/desktopless_shell.hpp"
#include "support/bridge_client.hpp"
#include "ui_assets/ui_assets.hpp"

namespace talvo::platform::shell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr auto kWait = 5s;

Context app_context() {
    Context ctx;
    ctx.identifier = "com.talvo.app";
    ctx.product_name = "talvo";
    ctx.tray_icon_id = "main";
    // `feishu` is left out on purpose: tests use it as a window that does not exist until
    // `create_window` makes it.
    for (const char* label : {"main", "floating", "settings", "dictionary-toast", "fallback", "chat"}) {
        ctx.windows.emplace_back().label = label;
    }
    return ctx;
}

// A bridge application running on a main thread of its own, as talvo runs it.
class Bridge {
public:
    // Starts the application and returns once the setup hook has run and the port and token have
    // been read from the start line. A test can therefore connect as soon as it has a `Bridge`.
    explicit Bridge(CommandHandler commands = {}, SetupHook setup = {}, BridgeOptions options = {},
                    Context context = app_context()) {
        // The callback holds `this`, so the object has to stay at one address while the
        // application runs.
        options.announce = [this](const std::string& line) { lines_.push_back(line); };
        // The bridge shares its process with the test runner, so signals are left alone and
        // `finish` ends the application.
        options.exit_on_signals = false;
        auto builder = make_bridge_builder(std::move(options));
        builder->on_command(std::move(commands));
        std::promise<void> set_up;
        auto ready = set_up.get_future();
        // `set_up` is a local captured by reference. It outlives its use because the constructor
        // waits on `ready` before returning, and the hook runs once.
        builder->on_setup([this, setup = std::move(setup), &set_up](Shell& sh) -> Result<void> {
            shell_ = &sh;
            // Written before `set_value`, which makes it visible to the thread waiting on the
            // future.
            main_thread_ = std::this_thread::get_id();
            auto r = setup ? setup(sh) : Result<void>();
            set_up.set_value();
            return r;
        });
        auto app = builder->build(std::move(context));
        EXPECT_TRUE(app.ok()) << app.error().display();
        app_ = std::move(*app);
        // `run` occupies this thread until the application exits. `events_` and `status_` are
        // written here without a lock, so they may be read only after `finish` has joined the
        // thread.
        thread_ = std::thread([this] {
            auto status = app_->run([this](Shell&, RunEvent e) { events_.push_back(e); });
            // An error from `run` is reduced to -1, and its text is lost.
            status_ = status.ok() ? *status : -1;
        });
        // `lines_` is read right after this wait, so the start line has to be announced before the
        // setup hook finishes.
        ready.wait();
        static const std::regex kLine(R"(talvo bridge: http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64}))");
        std::smatch m;
        EXPECT_EQ(lines_.size(), 1u);
        // A line that does not match leaves `port_` at 0, which the check below reports together
        // with the line itself.
        if (!lines_.empty() && std::regex_match(lines_[0], m, kLine)) {
            port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
            token_ = m[2];
        }
        EXPECT_NE(port_, 0) << (lines_.empty() ? "" : lines_[0]);
    }

    // A joinable `std::thread` would end the process on destruction, so the application is stopped
    // here if the test has not done so.
    ~Bridge() { finish(0); }

    // Ends the application and answers its status and run events.
    int finish(int code) {
        // A second call finds the thread already joined and returns the stored status. This lets a
        // test call `finish` itself and still leave the destructor to run.
        if (thread_.joinable()) {
            shell_->exit(code);
            thread_.join();
        }
        return status_;
    }

    Shell& shell() { return *shell_; }
    std::uint16_t port() const { return port_; }
    const std::string& token() const { return token_; }
    const std::string& start_line() const { return lines_.at(0); }
    std::thread::id main_thread() const { return main_thread_; }
    // Matches the address in the start line exactly, as the origin check compares host and port.
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string ipc(std::string_view label) const { return "/ipc?window=" + std::string(label) + "&token=" + token_; }
    const std::vector<RunEvent>& events() const { return events_; }

private:
    std::vector<std::string> lines_;
    Shell* shell_ = nullptr;
    std::thread::id main_thread_;
    std::unique_ptr<App> app_;
    std::thread thread_;
    std::vector<RunEvent> events_;
    int status_ = -1;
    std::uint16_t port_ = 0;
    std::string token_;
};

using Client = test::BridgeClient;

struct HttpAnswer {
    int status = 0;
    std::string content_type;
    std::string content_encoding;
    std::string body;
    std::string policy;
};

// Makes one request on a new connection and throws on a network error. For an answer that may be a
// closed connection, `raw_status` is the one to use.
HttpAnswer http_get(std::uint16_t port, const std::string& target, std::optional<std::string> accept_encoding,
                    http::verb method = http::verb::get) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    http::request<http::empty_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    // Without a value the header is left out altogether, which is a different request from one
    // with an empty header.
    if (accept_encoding) req.set(http::field::accept_encoding, *accept_encoding);
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // The answer to HEAD may state a body length with no body following. Without `skip` the parser
    // would wait for bytes that never come.
    parser.skip(method == http::verb::head);
    // Raised to 64 MiB so that Beast's default limit on a body does not cut off a large
    // uncompressed file.
    parser.body_limit(64 * 1024 * 1024);
    http::read(stream, buffer, parser);
    const auto& res = parser.get();
    // A header missing from the answer reads as an empty string, which the tests compare with to
    // show that it was not sent.
    return {static_cast<int>(res.result_int()), std::string(res[http::field::content_type]),
            std::string(res[http::field::content_encoding]), res.body(),
            std::string(res["Content-Security-Policy"])};
}

std::string plain(const ui_assets::EmbeddedAsset& asset) { return *ui_assets::decompress_asset(asset); }
// The stored bytes are already Brotli, so a compressed answer is expected to match them exactly,
// without compressing again.
std::string brotli(const ui_assets::EmbeddedAsset& asset) {
    return {reinterpret_cast<const char*>(asset.compressed.data()), asset.compressed.size()};
}

// ---- Selection --------------------------------------------------------------

TEST(BridgeSelection, TheBridgeRunsWhenAskedForOrWithoutADisplay) {
    using Args = std::vector<std::string_view>;
    using Env = std::optional<std::string_view>;
    struct Case {
        Args args;
        Env display, wayland;
        bool bridge;
    };
    // The flag wins over any display and may stand anywhere among the arguments, but it must match
    // whole: `--bridges` does not select the bridge. Without the flag, one usable display variable
    // of the two is enough to leave it unselected.
    const Case cases[] = {
        {{}, ":0", std::nullopt, false},
        {{}, std::nullopt, "wayland-0", false},
        {{}, ":0", "wayland-0", false},
        {{"--bridge"}, ":0", std::nullopt, true},
        {{"--verbose", "--bridge"}, ":0", "wayland-0", true},
        {{}, std::nullopt, std::nullopt, true},
        {{}, "", "", true},  // set but empty names no display
        {{"--bridges"}, ":0", std::nullopt, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bridge_selected(c.args, c.display, c.wayland), c.bridge)
            << "DISPLAY=" << c.display.value_or("<unset>") << " WAYLAND_DISPLAY=" << c.wayland.value_or("<unset>");
    }
}

// ---- Start and refusals -----------------------------------------------------

TEST(Bridge, PrintsOneStartLineWithAFreshTokenThatNoLogRecordCarries) {
    // Opened before the first bridge so that records from its start are captured too.
    log::ScopedCapture capture;
    std::string first_token;
    {
        // The inner scope ends this bridge before the records are searched, which brings its
        // shutdown records into the check.
        Bridge first;
        first_token = first.token();
        Client refused;
        // The false token has the right length and alphabet, so the refusal rests on its value.
        EXPECT_EQ(refused.open(first.port(), "/ipc?window=main&token=" + std::string(64, '0')), 403);
        Client page;
        ASSERT_EQ(page.open(first.port(), first.ipc("main")), 101);
        page.send(R"({"id":1,"cmd":"get_config","args":{}})");
        EXPECT_TRUE(page.read().has_value());
    }
    Bridge second;
    EXPECT_NE(second.token(), first_token);
    // Without a captured record, the loop below would pass having checked nothing.
    EXPECT_FALSE(capture.records().empty());
    for (const auto& r : capture.records()) {
        EXPECT_EQ(r.message.find(first_token), std::string::npos) << r.message;
        // Structured fields are searched as well as the message, since a token could be logged in
        // either.
        for (const auto& [name, value] : r.fields) EXPECT_EQ(value.find(first_token), std::string::npos) << name;
    }
}

TEST(Bridge, RefusesASocketWithoutTheTokenFromAForeignOriginOrForAnUnknownWindow) {
    int calls = 0;
    Bridge bridge([&](CommandCall call) {
        ++calls;
        call.respond(true, "null");
        return true;
    });
    const std::string& token = bridge.token();
    std::string wrong = token;
    // Changes one character and is sure to differ: a final `a` becomes `b`, anything else becomes
    // `a`.
    wrong.back() = wrong.back() == 'a' ? 'b' : 'a';
    struct Case {
        std::string why;
        std::string target;
        std::optional<std::string> origin;
        int status;
    };
    // The token must match in full, so both 63 and 65 characters fail. The origin is compared as
    // text, so `localhost` is refused although it names the same machine. A missing origin passes,
    // since tools outside a browser send none, but the token is still required.
    const Case cases[] = {
        {"no token", "/ipc?window=main", std::nullopt, 403},
        {"empty token", "/ipc?window=main&token=", std::nullopt, 403},
        {"wrong token", "/ipc?window=main&token=" + wrong, std::nullopt, 403},
        {"token prefix", "/ipc?window=main&token=" + token.substr(0, 63), std::nullopt, 403},
        {"token with more", "/ipc?window=main&token=" + token + "0", std::nullopt, 403},
        {"foreign origin", bridge.ipc("main"), "http://evil.example", 403},
        {"other port", bridge.ipc("main"), "http://127.0.0.1:1", 403},
        {"localhost name", bridge.ipc("main"), "http://localhost:" + std::to_string(bridge.port()), 403},
        {"file page", bridge.ipc("main"), "null", 403},
        {"unknown window", bridge.ipc("nope"), std::nullopt, 403},
        {"runtime window not created", bridge.ipc("feishu"), std::nullopt, 403},
        {"no window", "/ipc?token=" + token, std::nullopt, 403},
        {"another path", "/socket?window=main&token=" + token, std::nullopt, 403},
        {"own origin", bridge.ipc("main"), bridge.origin(), 101},
        {"no origin (a tool)", bridge.ipc("dictionary-toast"), std::nullopt, 101},
        {"parameters in either order", "/ipc?token=" + token + "&window=chat", std::nullopt, 101},
    };
    for (const auto& c : cases) {
        Client client;
        EXPECT_EQ(client.open(bridge.port(), c.target, c.origin), c.status) << c.why;
    }
    // Opening a socket must not run a command, even in the cases that were accepted.
    EXPECT_EQ(calls, 0);
}

// ---- Commands and events ----------------------------------------------------

TEST(Bridge, ACallReachesTheHandlerOnTheMainThreadAndItsAnswerComesBack) {
    struct Seen {
        std::string name, payload, window;
        bool on_main;
    };
    // Guards `seen`, which the handler fills on the bridge's main thread and the test reads on its
    // own.
    std::mutex m;
    std::vector<Seen> seen;
    std::vector<std::thread> late;
    std::thread::id main_thread;
    // The handler covers each way a call can end: a value, an error, an empty answer, a late
    // answer from another thread, and `false` for an unknown command.
    Bridge bridge([&](CommandCall call) {
        {
            std::lock_guard lock(m);
            seen.push_back({call.name, call.payload_json.value_or("<raw>"), call.window,
                            std::this_thread::get_id() == main_thread});
        }
        if (call.name == "echo") call.respond(true, *call.payload_json);
        else if (call.name == "fail") call.respond(false, "bad \"input\"\n");
        else if (call.name == "nothing") call.respond(true, "");
        else if (call.name == "later") {
            // Answered from another thread, after the handler returned.
            late.emplace_back([respond = call.respond] {
                std::this_thread::sleep_for(20ms);
                respond(true, "\"done\"");
                respond(true, "\"twice\"");  // a second answer is dropped
            });
        } else {
            // Returning `false` without responding leaves the bridge to send the "not found"
            // answer.
            return false;
        }
        return true;
    }, [&](Shell&) -> Result<void> {
        // Setup runs before any call can arrive, so the handler compares against an id that is
        // already set.
        main_thread = std::this_thread::get_id();
        return {};
    });

    Client page;
    ASSERT_EQ(page.open(bridge.port(), bridge.ipc("settings"), bridge.origin()), 101);
    // This call is sent first and answered about 20 ms later, so its answer is likely to come
    // after the others. The answers are therefore gathered by id and not by order.
    page.send(R"({"id":1,"cmd":"later","args":{}})");
    page.send(R"({"id":2,"cmd":"echo","args":{"b":"x","a":[1,2.5,null]}})");
    page.send(R"({"id":3,"cmd":"fail","args":{}})");
    page.send(R"({"id":4,"cmd":"no_such_command","args":{"x":1}})");
    page.send(R"({"id":5,"cmd":"echo"})");
    // This message and the next carry no id, so there is nothing to answer to. Nine messages are
    // sent and seven answers expected, and the socket has to stay open for the two calls that
    // follow.
    page.send("not json at all");
    page.send(R"({"cmd":"echo","args":{}})");
    page.send(R"({"id":6,"cmd":7})");
    page.send(R"({"id":7,"cmd":"nothing","args":{}})");
    const auto answers = page.read_answers(7);

    // The payload is parsed and written again, so its keys come back sorted: `b` before `a` goes
    // in, `a` before `b` comes out. Missing arguments reach the handler as `{}`, and an empty
    // successful answer is sent as `null`.
    const std::map<std::string, std::string> expected = {
        {"1", R"({"id":1,"ok":true,"value":"done"})"},
        {"2", R"({"id":2,"ok":true,"value":{"a":[1,2.5,null],"b":"x"}})"},
        {"3", R"({"id":3,"ok":false,"error":"bad \"input\"\n"})"},
        {"4", R"({"id":4,"ok":false,"error":"Command no_such_command not found"})"},
        {"5", R"({"id":5,"ok":true,"value":{}})"},
        {"6", R"({"id":6,"ok":false,"error":"invalid call: `cmd` must be a string"})"},
        {"7", R"({"id":7,"ok":true,"value":null})"},
    };
    EXPECT_EQ(answers, expected);
    EXPECT_FALSE(page.read(100ms).has_value()) << "the second answer of a call is dropped";
    // Joined before the vector is destroyed, since a thread still joinable at that point would end
    // the process.
    for (auto& t : late) t.join();

    std::lock_guard lock(m);
    // Ids 1 to 5 and 7 reach the handler. Id 6 is answered earlier because its `cmd` is a number,
    // and the two messages without an id never become calls. The indexes below follow the order of
    // sending.
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[1].payload, R"({"a":[1,2.5,null],"b":"x"})");
    EXPECT_EQ(seen[3].name, "no_such_command");
    EXPECT_EQ(seen[4].payload, "{}");
    for (const auto& s : seen) {
        EXPECT_EQ(s.window, "settings");
        EXPECT_TRUE(s.on_main) << s.name;
    }
}

// `Bridge` passes an empty function to `on_command` here, so the bridge must answer by itself and
// not try to call it.
TEST(Bridge, WithoutACommandHandlerEveryCommandIsNotFound) {
    Bridge bridge;
    Client page;
    ASSERT_EQ(page.open(bridge.port(), bridge.ipc("main")), 101);
    page.send(R"({"id":9,"cmd":"get_config","args":{}})");
    EXPECT_EQ(page.read(), R"({"id":9,"ok":false,"error":"Command get_config not found"})");
}

TEST(Bridge, AnEventReachesEveryConnectedWindow) {
    Bridge bridge;
    Client main_a, main_b, floating, chat;
    // Two pages share the label `main`, and each must receive the events: delivery is per
    // connection, not per label.
    ASSERT_EQ(main_a.open(bridge.port(), bridge.ipc("main")), 101);
    ASSERT_EQ(main_b.open(bridge.port(), bridge.ipc("main")), 101);
    ASSERT_EQ(floating.open(bridge.port(), bridge.ipc("floating")), 101);
    ASSERT_EQ(chat.open(bridge.port(), bridge.ipc("chat")), 101);
    {
        // Leaving the scope closes this socket, so the events are sent with a recently dropped
        // connection behind them, which must not make `emit` fail.
        Client gone;  // connected and closed again before the events
        ASSERT_EQ(gone.open(bridge.port(), bridge.ipc("fallback")), 101);
    }

    // The events are sent from a thread that is neither the bridge's main thread nor the test's,
    // so `emit` has to work from any of them. Joining first means that both have been handed over
    // before reading starts.
    std::thread other([&] {
        ASSERT_TRUE(bridge.shell().emit("session:state_changed", R"({"state":"idle"})").ok());
        ASSERT_TRUE(bridge.shell().emit("config:updated", "null").ok());
    });
    other.join();
    // The events wait in each socket until read, and must come out in the order in which they were
    // emitted.
    for (Client* c : {&main_a, &main_b, &floating, &chat}) {
        EXPECT_EQ(c->read(), R"({"event":"session:state_changed","payload":{"state":"idle"}})");
        EXPECT_EQ(c->read(), R"({"event":"config:updated","payload":null})");
    }
}

TEST(Bridge, AnswersAndEventsShareTheWindowsSocketInOrder) {
    Bridge bridge([&](CommandCall call) {
        call.respond(true, "1");
        return true;
    });
    Client page;
    ASSERT_EQ(page.open(bridge.port(), bridge.ipc("main")), 101);
    page.send(R"({"id":1,"cmd":"a","args":{}})");
    EXPECT_EQ(page.read(), R"({"id":1,"ok":true,"value":1})");
    // The event is handed over before the second call is sent, so it must arrive ahead of that
    // call's answer.
    ASSERT_TRUE(bridge.shell().emit("app:status", R"({"ok":true})").ok());
    page.send(R"({"id":2,"cmd":"b","args":{}})");
    EXPECT_EQ(page.read(), R"({"event":"app:status","payload":{"ok":true}})");
    EXPECT_EQ(page.read(), R"({"id":2,"ok":true,"value":1})");
}

// ---- Windows ----------------------------------------------------------------

TEST(Bridge, WindowsExistWithoutPagesAndAWindowCreatedLaterCanConnect) {
    Bridge bridge;
    auto main = bridge.shell().window("main");
    ASSERT_NE(main, nullptr);
    // The window is a record with no native handle, so code that uses `native` has to expect null
    // in this shell.
    EXPECT_EQ(main->native(), nullptr);
    EXPECT_EQ(bridge.shell().window("feishu"), nullptr);

    ASSERT_TRUE(main->set_size({900, 640}).ok());
    ASSERT_TRUE(main->show().ok());
    EXPECT_EQ(*main->is_visible(), true);
    // The size was set in logical units and is read back in physical ones. The numbers are equal
    // because the scale factor is 1.
    EXPECT_EQ(*main->outer_size(), (PhysicalSize{900, 640}));
    ASSERT_TRUE(main->hide().ok());
    EXPECT_EQ(*main->is_visible(), false);

    WindowDefinition feishu;
    feishu.label = "feishu";
    feishu.inner_size = {1000, 700};
    // The label `feishu` is refused with 403 while no such window exists; creating the window is
    // what opens the socket address to it.
    auto created = bridge.shell().create_window(feishu);
    ASSERT_TRUE(created.ok());
    // Asking again for an existing label returns the same window, so callers need not check first.
    EXPECT_EQ(*bridge.shell().create_window(feishu), *created) << "one window per label";
    Client page;
    EXPECT_EQ(page.open(bridge.port(), bridge.ipc("feishu")), 101);
}

TEST(Bridge, APagesOwnWindowOperationsChangeItsWindowRecord) {
    Bridge bridge;
    Client page;
    ASSERT_EQ(page.open(bridge.port(), bridge.ipc("fallback")), 101);
    page.send(R"({"id":1,"cmd":"window:set-size","args":{"width":360,"height":162}})");
    // Fractions are rounded to the nearest whole pixel, not cut off: 780.4 becomes 780 and 696.6
    // becomes 697.
    page.send(R"({"id":2,"cmd":"window:set-position","args":{"x":780.4,"y":696.6}})");
    page.send(R"({"id":3,"cmd":"window:show","args":{}})");
    page.send(R"({"id":4,"cmd":"window:set-always-on-top","args":{"value":true}})");
    page.send(R"({"id":5,"cmd":"window:toggle-maximize","args":{}})");
    page.send(R"({"id":6,"cmd":"window:minimize","args":{}})");
    page.send(R"({"id":7,"cmd":"window:current-monitor","args":{}})");
    page.send(R"({"id":8,"cmd":"window:scale-factor","args":{}})");
    page.send(R"({"id":9,"cmd":"window:start-resize-dragging","args":{"direction":"SouthEast"}})");
    // `Up` is not one of the accepted directions, so this call fails although the same operation
    // succeeded just before.
    page.send(R"({"id":10,"cmd":"window:start-resize-dragging","args":{"direction":"Up"}})");
    // Refused for its argument, and the size set by the first call must survive it, as the state
    // check below shows.
    page.send(R"({"id":11,"cmd":"window:set-size","args":{"width":"wide"}})");
    page.send(R"({"id":12,"cmd":"window:close","args":{}})");
    // Waits for all twelve answers, so the operations have been carried out before the window's
    // state is looked at.
    const auto answers = page.read_answers(12);
    for (const char* id : {"1", "2", "3", "4", "5", "6", "9"}) {
        EXPECT_EQ(answers.at(id), std::string(R"({"id":)") + id + R"(,"ok":true,"value":null})");
    }
    // No monitor: a page keeps the size and place it sets.
    EXPECT_EQ(answers.at("7"), R"({"id":7,"ok":true,"value":null})");
    EXPECT_EQ(answers.at("8"), R"({"id":8,"ok":true,"value":1})");
    for (const char* id : {"10", "11", "12"}) {
        EXPECT_NE(answers.at(id).find(R"("ok":false)"), std::string::npos) << answers.at(id);
    }
    EXPECT_NE(answers.at("12").find("not available in this shell"), std::string::npos) << answers.at("12");

    // The cast reaches the recorded state, which the general window interface does not offer. The
    // raw pointer is used to the end of the test, so it relies on the shell keeping the window.
    auto* fallback = dynamic_cast<RecordedWindow*>(bridge.shell().window("fallback").get());
    ASSERT_NE(fallback, nullptr);
    const auto s = fallback->state();
    EXPECT_TRUE(s.visible);
    EXPECT_EQ(s.size, (LogicalSize{360, 162}));
    EXPECT_EQ(s.position, (PhysicalPosition{780, 697}));
    EXPECT_TRUE(s.always_on_top);
    EXPECT_TRUE(s.maximized);
    EXPECT_TRUE(s.minimized);
    EXPECT_EQ(*bridge.shell().window("main")->outer_size(), (PhysicalSize{0, 0})) << "only the calling window changes";

    page.send(R"({"id":13,"cmd":"window:hide","args":{}})");
    page.send(R"({"id":14,"cmd":"window:toggle-maximize","args":{}})");
    // Reading both answers is what orders the checks below after the two operations.
    page.read_answers(2);
    EXPECT_FALSE(fallback->state().visible);
    // The second toggle undoes the first, so the operation works from the recorded state and does
    // not simply set it.
    EXPECT_FALSE(fallback->state().maximized);
}

// A grant needs both the window and the operation to be listed. One call fails on the operation,
// the other on the window, and each refusal names both.
TEST(Bridge, AnOperationThePermissionSetDoesNotGrantIsRefused) {
    BridgeOptions options;
    options.permission_set_json = R"({"windows":["main"],"operations":{"window":["show"]}})";
    Bridge bridge({}, {}, std::move(options));
    // The shell's own calls are not held to the permission set. Hiding both windows first gives a
    // known start, so a later change in visibility must come from the page.
    ASSERT_TRUE(bridge.shell().window("main")->hide().ok());
    ASSERT_TRUE(bridge.shell().window("floating")->hide().ok());
    Client main, floating;
    ASSERT_EQ(main.open(bridge.port(), bridge.ipc("main")), 101);
    ASSERT_EQ(floating.open(bridge.port(), bridge.ipc("floating")), 101);
    main.send(R"({"id":1,"cmd":"window:show","args":{}})");
    EXPECT_EQ(main.read(), R"({"id":1,"ok":true,"value":null})");
    main.send(R"({"id":2,"cmd":"window:hide","args":{}})");
    EXPECT_EQ(main.read(), R"({"id":2,"ok":false,"error":"operation `window:hide` is not allowed for window `main`"})");
    floating.send(R"({"id":3,"cmd":"window:show","args":{}})");
    EXPECT_EQ(floating.read(),
              R"({"id":3,"ok":false,"error":"operation `window:show` is not allowed for window `floating`"})");
    // The granted call took effect and the later `hide` did not, so a refused operation leaves the
    // window as it was.
    EXPECT_TRUE(bridge.shell().window("main")->is_visible().value());
    EXPECT_FALSE(bridge.shell().window("floating")->is_visible().value());
}

TEST(Bridge, FacilitiesWithoutADesktopAnswerPlainly) {
    Bridge bridge;
    Shell& sh = bridge.shell();
    EXPECT_FALSE(sh.has_tray_icon("main"));
    // Facilities that need a desktop return an error with a readable reason, so a caller can carry
    // on without them.
    for (auto r : {sh.set_tray_menu("main", {{"quit", "Quit"}}), sh.register_shortcut({Shortcut::Alt, "Period"}, {})}) {
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().detail().find("is not supported by the browser bridge"), std::string::npos)
            << r.error().detail();
    }
    // Clearing succeeds although nothing can be registered, which lets shutdown or reset code call
    // it unconditionally.
    EXPECT_TRUE(sh.unregister_all_shortcuts().ok());

    // Reading before a write is an error and not an empty text. After the write, the bridge hands
    // back what it was given.
    EXPECT_FALSE(sh.read_clipboard_text().ok());
    ASSERT_TRUE(sh.write_clipboard_text("你好").ok());
    EXPECT_EQ(*sh.read_clipboard_text(), "你好");

    // The callback reports through a promise because it runs on another thread. A shell without
    // dialogs still has to call it, with no path, or the caller would wait for good.
    std::promise<std::pair<bool, bool>> dialog;  // cancelled, on the main thread
    sh.save_file_dialog({}, [&](std::optional<std::filesystem::path> p) {
        dialog.set_value({!p.has_value(), std::this_thread::get_id() == bridge.main_thread()});
    });
    EXPECT_EQ(dialog.get_future().get(), std::make_pair(true, true));

    std::promise<bool> queued;
    ASSERT_TRUE(sh.run_on_main_thread([&] { queued.set_value(std::this_thread::get_id() == bridge.main_thread()); }).ok());
    EXPECT_TRUE(queued.get_future().get());

    // The exit code comes back through `run`. Calling `finish` first also joins the thread, so
    // `events` can be read afterwards.
    EXPECT_EQ(bridge.finish(3), 3);
    EXPECT_EQ(bridge.events(), (std::vector<RunEvent>{RunEvent::Ready, RunEvent::ExitRequested, RunEvent::Exit}));
}

// `Bridge` reduces a failed run to -1, so the builder is used directly here to see the error
// itself.
TEST(Bridge, ASetupErrorComesBackFromRun) {
    BridgeOptions options;
    options.announce = [](const std::string&) {};
    options.exit_on_signals = false;
    auto builder = make_bridge_builder(std::move(options));
    builder->on_setup([](Shell&) -> Result<void> { return IoError::other("failed to create app data dir /x: denied"); });
    auto app = builder->build(app_context());
    // Building succeeds because the setup hook has not run yet; its error appears in the result of
    // `run`.
    ASSERT_TRUE(app.ok());
    // Runs on the test's own thread. The failed setup makes it return without a call to `exit`.
    auto status = (*app)->run({});
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().detail(), "failed to create app data dir /x: denied");
}

// ---- Files ------------------------------------------------------------------

TEST(Bridge, ServesTheEmbeddedFilesWithTheirTypesAndThePageForEveryOtherPath) {
    // Unknown paths get the page with status 200, so an address such as `/settings` can be opened
    // directly and left for the page to interpret.
    Bridge bridge;
    const auto& page = ui_assets::find_embedded_asset("/index.html");
    const auto& script = ui_assets::find_embedded_asset("/assets/index.js");
    const auto& style = ui_assets::find_embedded_asset("/assets/index.css");
    const auto& floating = ui_assets::find_embedded_asset("/assets/page-floating.js");
    struct Case {
        std::string target;
        std::optional<std::string> accept;
        const ui_assets::EmbeddedAsset* served;
        bool br;
    };
    // A file is sent either as stored Brotli or plain. `br;q=0` rules Brotli out and `*` admits
    // it. With `gzip;q=1.0, br;q=0.5` Brotli is still chosen, because gzip is not among the forms
    // served. The query string plays no part in finding the file.
    const Case cases[] = {
        {"/?token=x&window=main", std::nullopt, &page, false},
        {"/index.html", "gzip, deflate", &page, false},
        {"/", "gzip, deflate, br, zstd", &page, true},
        {"/assets/index.js", "br", &script, true},
        {"/assets/index.js", std::nullopt, &script, false},
        {"/assets/index.css", "br;q=0, gzip", &style, false},
        {"/assets/index.css", "gzip;q=1.0, br;q=0.5", &style, true},
        {"/assets/index.css", "*", &style, true},
        {"/assets/page-floating.js", "br", &floating, true},
        {"/settings", "br", &page, true},
        {"/assets/missing.js", std::nullopt, &page, false},
        {"/ipc", std::nullopt, &page, false},  // without an upgrade it is a page address like any
    };
    for (const auto& c : cases) {
        const auto got = http_get(bridge.port(), c.target, c.accept);
        EXPECT_EQ(got.status, 200) << c.target;
        EXPECT_EQ(got.content_type, c.served->content_type) << c.target;
        EXPECT_EQ(got.content_encoding, c.br ? "br" : "") << c.target << " " << c.accept.value_or("");
        // Compared inside `EXPECT_TRUE` so that a mismatch does not print two whole files.
        EXPECT_TRUE(got.body == (c.br ? brotli(*c.served) : plain(*c.served))) << c.target;
    }
    // A path that answers GET refuses POST, so 405 here concerns the method and not the address.
    EXPECT_EQ(http_get(bridge.port(), "/", std::nullopt, http::verb::post).status, 405);
    // HEAD must carry the same status and type as GET; `http_get` does not wait for a body in this
    // case.
    const auto head = http_get(bridge.port(), "/assets/index.js", std::nullopt, http::verb::head);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.content_type, script.content_type);
}

TEST(Bridge, EveryFileCarriesTheFrontEndsPolicyWithThePageScriptsDigestAndTheBridgesSocket) {
    Context ctx = app_context();
    ctx.content_security_policy = "default-src 'self'; script-src 'self'; connect-src 'self'; object-src 'none'";
    Bridge bridge({}, {}, {}, ctx);
    const auto page = plain(ui_assets::find_embedded_asset("/index.html"));
    const auto digests = inline_script_digests(page);
    // The expected text below uses a single digest, so a second inline script in the page would
    // need this test extended.
    ASSERT_EQ(digests.size(), 1u);
    // Each addition goes at the end of its own directive, and the other directives keep their text
    // and place. The socket address is listed separately with the bridge's port, which is known
    // only once the bridge is running.
    const std::string expected = "default-src 'self'; script-src 'self' " + digests[0] +
                                 "; connect-src 'self' ws://127.0.0.1:" + std::to_string(bridge.port()) +
                                 "; object-src 'none'";
    // Scripts and styles carry the same header as the page, and so does a page address for a
    // window that does not exist.
    for (const char* target : {"/?window=feishu", "/assets/index.js", "/assets/index.css"}) {
        EXPECT_EQ(http_get(bridge.port(), target, std::nullopt).policy, expected) << target;
    }

    // Without a policy in the definitions, none is sent.
    Bridge plain_bridge;
    EXPECT_EQ(http_get(plain_bridge.port(), "/", std::nullopt).policy, "");
}

// ---- Limits -----------------------------------------------------------------

// Answers every call with the size of its arguments' text.
bool answer_size(CommandCall call) {
    // Measures the arguments as the bridge writes them out again, not the whole message: `{}`
    // gives 2.
    call.respond(true, std::to_string(call.payload_json->size()));
    return true;
}

TEST(Bridge, AMessageOverTheSizeLimitEndsOnlyItsOwnConnection) {
    BridgeOptions options;
    options.max_message_bytes = 64 * 1024;
    Bridge bridge(answer_size, {}, options);
    Client big, other;
    ASSERT_EQ(big.open(bridge.port(), bridge.ipc("main")), 101);
    ASSERT_EQ(other.open(bridge.port(), bridge.ipc("chat")), 101);

    const std::string frame_head = R"({"id":1,"cmd":"x","args":{"s":")";
    const std::string frame_tail = R"("}})";
    // Fills the message to exactly 65536 bytes. The head takes 31 and the tail 3, which leaves
    // 65502 for the text.
    const std::size_t fill = options.max_message_bytes - frame_head.size() - frame_tail.size();
    big.send(frame_head + std::string(fill, 'a') + frame_tail);  // exactly at the limit
    // The arguments are `{"s":"` and `"}` around the text, 8 characters more, so the answer is
    // 65510. A message of exactly the limit is still accepted.
    EXPECT_EQ(big.read(), R"({"id":1,"ok":true,"value":)" + std::to_string(fill + 8) + "}");

    try {
        // One byte more than the message that was just accepted.
        big.send(frame_head + std::string(fill + 1, 'a') + frame_tail);
    } catch (const std::exception&) {
        // The server may close while the frame is still being written.
    }
    // The connection ends without an answer, so a caller cannot expect an error message for an
    // oversized call.
    EXPECT_FALSE(big.read().has_value());

    // The window on the other connection still gets its answer, 2 for `{}`.
    other.send(R"({"id":2,"cmd":"x","args":{}})");
    EXPECT_EQ(other.read(), R"({"id":2,"ok":true,"value":2})");
}

TEST(Bridge, AWholeLongHistoryFitsInOneMessage) {
    // Runs with the default options, so lowering the default message limit below this history
    // would fail the test.
    Bridge bridge(answer_size);
    Client page;
    ASSERT_EQ(page.open(bridge.port(), bridge.ipc("floating")), 101);
    // update_config carries the whole, uncapped history list.
    std::string records;
    const std::string record =
        R"({"id":"1734300000123-a1b2c3","createdAt":"2026-12-16T04:06:29.123Z","recordType":"transcription",)"
        R"("rawText":"今天我们来讨论一下项目的进度和下一步的计划","injectedText":"今天我们来讨论项目进度。"},)";
    while (records.size() < 12 * 1024 * 1024) records += record;
    // Removes the comma after the last record, which would make the array invalid JSON.
    records.pop_back();
    const std::string args = R"({"history":{"records":[)" + records + "]}}";
    page.send(R"({"id":1,"cmd":"update_config","args":{"patch":)" + args + "}}");
    // A message over the limit would end the connection; reading one this
    // long takes a busy machine many seconds.
    EXPECT_EQ(page.read_or_end(), R"({"id":1,"ok":true,"value":)" + std::to_string(args.size() + 10) + "}");
}

// A raw request on a connection of its own; answers the status, 0 when the
// connection ended without an answer.
int raw_status(std::uint16_t port, const std::string& target, std::optional<std::string> host,
               bool upgrade = false) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    http::request<http::empty_body> req{http::verb::get, target, 11};
    // Beast adds no Host header by itself, so leaving it out here really sends a request without
    // one.
    if (host) req.set(http::field::host, *host);
    // The handshake is written by hand because the WebSocket client would set headers of its own.
    // Just the status is wanted, so the accept value in the answer is not checked.
    if (upgrade) {
        req.set(http::field::connection, "Upgrade");
        req.set(http::field::upgrade, "websocket");
        req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
        req.set(http::field::sec_websocket_version, "13");
    }
    error_code ec;
    // Errors are collected and not thrown, because a closed connection is one of the results to
    // report.
    http::write(stream, req, ec);
    beast::flat_buffer b;
    http::response<http::string_body> res;
    stream.expires_after(kWait);
    if (!ec) http::read(stream, b, res, ec);
    return ec ? 0 : static_cast<int>(res.result_int());
}

TEST(Bridge, ARequestForAnyOtherHostGets421EvenWithTheToken) {
    int calls = 0;
    Bridge bridge([&](CommandCall call) {
        ++calls;
        call.respond(true, "null");
        return true;
    });
    const std::string port = std::to_string(bridge.port());
    const std::string page = "/?token=" + bridge.token();
    struct Case {
        std::string why;
        std::optional<std::string> host;
        int status;
    };
    // A status of 0 marks the accepted case, where the two requests differ: 200 for the page and
    // 101 for the socket. The other rows expect the same refusal for both. The port is part of the
    // match, so the bare address fails too.
    const Case cases[] = {
        {"the bridge itself", "127.0.0.1:" + port, 0},
        {"a rebound name", "attacker.example:" + port, 421},
        {"localhost", "localhost:" + port, 421},
        {"no port", "127.0.0.1", 421},
        {"another port", "127.0.0.1:1", 421},
        {"no Host at all", std::nullopt, 421},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(raw_status(bridge.port(), page, c.host), c.status ? c.status : 200);
        // The token is valid in each row, so the Host header alone decides the outcome.
        EXPECT_EQ(raw_status(bridge.port(), bridge.ipc("main"), c.host, true), c.status ? c.status : 101);
    }
    EXPECT_EQ(calls, 0);
}

TEST(Bridge, IdleConnectionsWithoutTheTokenDoNotKeepAWindowOut) {
    int calls = 0;
    Bridge bridge([&](CommandCall call) {
        ++calls;
        call.respond(true, "\"pong\"");
        return true;
    });
    asio::io_context io;
    const tcp::endpoint at(asio::ip::address_v4::loopback(), bridge.port());
    // Holds the connections so that they stay open, sending nothing, until the test ends.
    std::vector<std::unique_ptr<beast::tcp_stream>> idle;
    // Goes 16 past the limit, so the bridge has to deal with more waiting connections than it
    // allows.
    for (std::size_t i = 0; i < kBridgeMaxPendingConnections + 16; ++i) {
        auto& s = idle.emplace_back(std::make_unique<beast::tcp_stream>(io));
        s->connect(at);
    }
    // A connect can succeed before the bridge has accepted the connection, so it gets a moment to
    // take in the whole crowd before the window tries.
    std::this_thread::sleep_for(100ms);  // all taken in by the bridge
    const auto started = std::chrono::steady_clock::now();
    Client window;
    ASSERT_EQ(window.open(bridge.port(), bridge.ipc("main")), 101);
    window.send(R"({"id":1,"cmd":"ping","args":{}})");
    EXPECT_EQ(window.read(), R"({"id":1,"ok":true,"value":"pong"})");
    // The window must get through promptly, not after the idle connections have gone away one by
    // one.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_EQ(calls, 1);
}

TEST(Bridge, WindowSocketsHaveALimitOfTheirOwn) {
    Bridge bridge;
    std::vector<std::unique_ptr<Client>> windows;
    for (std::size_t i = 0; i < kBridgeMaxWindowSockets; ++i) {
        // The sockets all use the label `main`, yet the extra one for `chat` is turned away: the
        // limit counts sockets across labels.
        ASSERT_EQ(windows.emplace_back(std::make_unique<Client>())->open(bridge.port(), bridge.ipc("main")), 101)
            << "socket " << i;
    }
    Client extra;
    // Answers 503 and not 403, as the request itself is valid and can succeed later.
    EXPECT_EQ(extra.open(bridge.port(), bridge.ipc("chat")), 503);
    // Page requests still get through while the sockets are all taken.
    EXPECT_EQ(http_get(bridge.port(), "/", std::nullopt).status, 200);
    windows.pop_back();
    int status = 0;
    // The bridge learns of the closed socket on its own thread, so the freed place may not be
    // there at once. Up to 100 tries, 10 ms apart after each refusal, allow at least a second for
    // it.
    for (int attempt = 0; attempt < 100 && status != 101; ++attempt) {
        // Created anew for each try, because a refused handshake leaves the client without a
        // usable socket.
        Client again;
        status = again.open(bridge.port(), bridge.ipc("chat"));
        if (status != 101) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(status, 101);
}

TEST(Bridge, AConnectionThatSendsNoRequestInTimeIsClosed) {
    BridgeOptions options;
    // Shortened so that the test does not have to wait for the default.
    options.header_timeout = 200ms;
    Bridge bridge({}, {}, options);
    asio::io_context io;
    beast::tcp_stream silent(io);
    silent.connect(tcp::endpoint(asio::ip::address_v4::loopback(), bridge.port()));
    const auto started = std::chrono::steady_clock::now();
    char byte;
    error_code ec;
    silent.expires_after(kWait);
    // Nothing was sent, so this read can end only when the bridge closes its side.
    silent.read_some(asio::buffer(&byte, 1), ec);
    // End of file means an orderly close; a reset connection would give another error.
    EXPECT_EQ(ec, asio::error::eof);
    // Ten times the timeout leaves room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST(Bridge, AFloodOfRefusedConnectionsAddsOnlyAFewLogLines) {
    Bridge bridge;
    // Opened after the bridge has started, so the start records are not counted against the limit
    // below.
    log::ScopedCapture capture;
    const auto until = std::chrono::steady_clock::now() + 2s;
    int refused = 0;
    std::string wrong = bridge.token();
    wrong.back() = wrong.back() == 'a' ? 'b' : 'a';
    // Each round causes two kinds of refusal, a wrong token with 403 and a foreign host with 421,
    // so neither may log a line per request.
    while (std::chrono::steady_clock::now() < until) {
        Client c;
        if (c.open(bridge.port(), "/ipc?window=main&token=" + wrong) == 403) ++refused;
        if (raw_status(bridge.port(), "/", "evil.example") == 421) ++refused;
    }
    // Makes sure that there was a flood: with few refusals, a small number of lines would prove
    // nothing.
    EXPECT_GT(refused, 100);
    std::size_t lines = 0;
    // Adds 1 for each record whose target starts with the bridge's name; records from other parts
    // do not count.
    for (const auto& r : capture.records()) lines += r.target.starts_with("talvo_lib::platform::shell::bridge");
    EXPECT_LE(lines, 2u);
}

TEST(Bridge, APageThatStopsReadingIsCutOffInsteadOfQueueingWithoutEnd) {
    BridgeOptions options;
    options.max_queued_bytes = 8 * 1024 * 1024;
    Bridge bridge({}, {}, options);
    Client stalled, reading;
    ASSERT_EQ(stalled.open(bridge.port(), bridge.ipc("main")), 101);
    ASSERT_EQ(reading.open(bridge.port(), bridge.ipc("chat")), 101);
    // Quoted because an event payload must be JSON. With its quotes it is 262146 bytes long.
    const std::string payload = "\"" + std::string(256 * 1024, 'x') + "\"";
    // The socket buffers take some before the queue starts to grow.
    const std::size_t events = 2 * options.max_queued_bytes / payload.size() + 64;
    // With these numbers `events` is 63 + 64 = 127, about 31.75 MiB in all and nearly four times
    // the queue limit. That leaves plenty beyond what the socket buffers can absorb.
    for (std::size_t i = 0; i < events; ++i) {
        ASSERT_TRUE(bridge.shell().emit("big", payload).ok());
        // Reading after each event keeps this client's queue short and paces the loop. It also
        // shows that the stalled page neither blocks `emit` nor delays the other window.
        ASSERT_TRUE(reading.read().has_value()) << "event " << i;
    }
    // Begins reading from the stalled page only now; what arrives was already on its way before
    // the connection was cut.
    std::size_t received = 0;
    while (stalled.read(2s)) ++received;
    // Some events got through, so the page was connected and receiving before it fell behind.
    EXPECT_GT(received, 0u);
    EXPECT_LT(received, events) << "the stalled page's connection was closed";
}

}  // namespace
}  // namespace talvo::platform::shell
