// The two sign-ins through the dispatcher, as a window calls them, against
// the fake account server, the fake built-in service and a stand-in browser:
// what a sign-in stores and answers, every way it fails and what each leaves
// behind, its log, the sign-in lock, and its waits. The Feishu sign-in takes
// machine-wide callback ports, so this program runs one test at a time with
// the other programs that take them.

#include "auth/login.hpp"

// g++ 12 pairs Asio's coroutine-frame allocation (aligned_alloc) with the
// frame's own operator delete when both are inlined, and warns wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <future>
#include <map>
#include <regex>

#include "app_harness.hpp"
#include "auth/loopback.hpp"
#include "auth/pkce.hpp"
#include "base/logging.hpp"
#include "config/json_codec.hpp"
#include "config/json_value.hpp"
#include "lib/exit_requested.hpp"
#include "platform/opener/opener.hpp"
#include "support/fake_browser.hpp"
#include "sign_in_checks.hpp"
#include "support/fake_sign_in_servers.hpp"

namespace talvo::auth {
namespace {

using namespace std::chrono_literals;
using platform::credentials::MemoryFacility;
using test::ScriptedReply;

constexpr std::int64_t kNow = 1'700'000'000;
constexpr const char* kAccountUserJson =
    R"({"sub":"u-1","username":"lin","email":"lin@example.com","nickname":null,"avatarUrl":null})";
constexpr const char* kFeishuUserJson =
    R"({"sub":"ou_fake","username":"飞书用户","email":"feishu@example.com","nickname":"小林",)"
    R"("avatarUrl":"https://avatar.example/1.png"})";
constexpr const char* kNotRegistered = "尚未注册客户端，请先在「账号」页面备案预授权密钥。";
constexpr const char* kNoRefreshToken = "服务端未返回 refresh_token，无法完成登录";
constexpr const char* kFeishuNotOffered = "服务端未开通飞书登录（FEISHU_CLIENT_ID 未配置）";
constexpr const char* kSaveTokensFailed =
    "无法保存登录凭据到钥匙串，请允许访问后重试；若已拒绝，请到「系统设置 → 隐私与安全性」检查钥匙串授权: Config error: ";
const std::vector<unsigned short> kFeishuPorts = {37841, 42863, 46897};

// The cloud-sync hook, counting its runs and what they were given.
class RecordingSync final : public lib::CloudSync {
public:
    struct Run {
        AppConfig settings;
        std::filesystem::path data_dir;
        int updates_before;  // "config:updated" emitted when it ran
    };

    std::function<int()> updates;

    runtime::Task<void> run(std::shared_ptr<runtime::AsyncMutex<AppConfig>> settings,
                            std::filesystem::path data_dir) override {
        AppConfig copy;
        {
            auto guard = co_await settings->lock();
            copy = *guard;
        }
        std::lock_guard lock(m_);
        runs_.push_back(Run{std::move(copy), std::move(data_dir), updates ? updates() : -1});
    }

    std::vector<Run> runs() const {
        std::lock_guard lock(m_);
        return runs_;
    }

private:
    mutable std::mutex m_;
    std::vector<Run> runs_;
};

// The stand-in browser, or a browser that cannot be started.
class Opener final : public platform::opener::Opener {
public:
    explicit Opener(std::shared_ptr<test::FakeBrowser> browser) : browser_(std::move(browser)) {}

    Result<void> open(const std::string& url) override {
        {
            std::lock_guard lock(m_);
            tried_.push_back(url);
        }
        if (broken) return IoError::from_errno(ENOENT);
        return browser_->open(url);
    }

    // With `desktop` set, the desktop's own opener takes the address.
    Result<void> open_watched(const std::string& url, std::chrono::milliseconds patience) override {
        if (!desktop) return platform::opener::Opener::open_watched(url, patience);
        {
            std::lock_guard lock(m_);
            tried_.push_back(url);
        }
        return desktop->open_watched(url, patience);
    }

    std::vector<std::string> tried() const {
        std::lock_guard lock(m_);
        return tried_;
    }

    std::atomic<bool> broken{false};
    std::shared_ptr<platform::opener::Opener> desktop;

private:
    std::shared_ptr<test::FakeBrowser> browser_;
    mutable std::mutex m_;
    std::vector<std::string> tried_;
};

std::string query_value(const std::string& url, std::string_view key) {
    const auto mark = url.find('?');
    return test::form_value(test::decode_form(mark == std::string::npos ? "" : url.substr(mark + 1)), key);
}

// The port of the redirect address inside an authorization address.
unsigned short redirect_port(const std::string& authorize_url) {
    static const std::regex kRedirect(R"(http://127\.0\.0\.1:(\d+)/callback)");
    std::smatch m;
    const std::string redirect = query_value(authorize_url, "redirect_uri");
    if (!std::regex_match(redirect, m, kRedirect)) return 0;
    return static_cast<unsigned short>(std::stoi(m[1]));
}

// Whether the port can be bound again within `limit`, polled every 5 ms.
bool port_free_within(unsigned short port, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (bind_loopback(port).error == 0) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// An application with the fakes behind it and a clock that stands at kNow.
struct World {
    explicit World(double time_scale = 1.0, http::Options limits = {})
        : h(subsystems(limits), lib::all_commands(), time_scale) {
        sync->updates = [this] { return updates(); };
    }

    test::FakeAccountServer account;
    test::FakeFeishuService feishu;
    std::shared_ptr<test::FakeBrowser> browser = std::make_shared<test::FakeBrowser>();
    std::shared_ptr<Opener> opener = std::make_shared<Opener>(browser);
    std::shared_ptr<RecordingSync> sync = std::make_shared<RecordingSync>();
    log::ScopedCapture logs;
    lib::testing::AppHarness h;
    std::shared_ptr<AppState> state;
    AppConfig before;

    lib::Subsystems subsystems(const http::Options& limits) {
        lib::Subsystems s;
        s.auth.service_origin = feishu.base_url();
        s.auth.clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); };
        s.auth.http = limits;
        s.opener = opener;
        s.cloud_sync = sync;
        return s;
    }

    // Signed out, the account server's address with trailing slashes.
    void start(std::function<void(AppConfig&)> adjust = {}) {
        AppConfig config = default_app_config();
        config.auth.server_url = account.base_url() + "//";
        config.auth.client_id = account.client_id();
        config.auth.user.reset();
        config.auth.expires_at.reset();
        config.auth.provider = "velk";
        if (adjust) adjust(config);
        before = config;
        state = h.manage_state(config);
    }

    std::map<std::string, std::string> secrets() const { return testing::stored_secrets(*h.facility); }

    AppConfig settings() const { return *state->config->blocking_lock(); }

    int updates() const { return testing::config_updates(*h.shell); }

    std::vector<log::CapturedRecord> records(std::string_view message_start) const {
        return testing::records_starting(logs, message_start);
    }

    lib::testing::Answer call(const std::string& name) {
        auto sent = h.call(name, "{}", "main", 30s);
        if (!sent.handled || !sent.answer) return lib::testing::Answer{false, "<no answer>", 0, {}};
        return *sent.answer;
    }

    // The settings as a sign-in of this user leaves them.
    AppConfig signed_in(const std::string& user_json, std::int64_t lifetime, const std::string& provider) const {
        AppConfig expected = before;
        expected.auth.user = json::from_text<UserSummary>(user_json).value();
        expected.auth.expires_at = kNow + lifetime;
        expected.auth.provider = provider;
        return expected;
    }

    // Nothing of a login is stored and nobody was told of one.
    void expect_nothing_stored(std::string_view why) const {
        EXPECT_TRUE(secrets().empty()) << why;
        EXPECT_EQ(settings(), before) << why;
        EXPECT_EQ(updates(), 0) << why;
        EXPECT_TRUE(sync->runs().empty()) << why;
    }
};

// The sync runs on its own task: give it a moment to have started.
void wait_for_runs(const World& w, std::size_t n) {
    for (int i = 0; i < 200 && w.sync->runs().size() < n; ++i) std::this_thread::sleep_for(5ms);
}

bool feishu_ports_free(std::string& why) {
    test::PortOccupier probe(kFeishuPorts);
    why = probe.why();
    return probe.ok();
}

// ---- The account server -----------------------------------------------------------------

TEST(AuthLogin, ASignInStoresBothTokensPatchesTheSettingsOnceAndAnswersTheUser) {
    for (const bool cloud_sync : {false, true}) {
        SCOPED_TRACE(cloud_sync ? "cloud sync on" : "cloud sync off");
        World w;
        w.browser->follow();
        w.start([&](AppConfig& c) { c.general.cloud_sync_enabled = cloud_sync; });

        const auto answer = w.call("auth_login");
        ASSERT_TRUE(answer.ok) << answer.text << " / " << w.browser->trouble();
        EXPECT_EQ(answer.text, kAccountUserJson);
        EXPECT_EQ(answer.count, 1);

        const auto secrets = w.secrets();
        ASSERT_EQ(secrets.size(), 2u);
        EXPECT_TRUE(w.account.refresh_token_valid(secrets.at("oauth_refresh_token")));
        EXPECT_EQ(w.settings(), w.signed_in(kAccountUserJson, test::FakeAccountServer::kDefaultLifetime, "velk"));
        const auto saved = json::parse_value(read_file(w.state->app_data_dir / "config.json"));
        ASSERT_TRUE(saved);
        EXPECT_EQ((*saved)["auth"]["user"], *json::parse_value(kAccountUserJson));
        EXPECT_EQ((*saved)["auth"]["expiresAt"], kNow + 3600);
        EXPECT_EQ((*saved)["auth"]["provider"], "velk");
        EXPECT_EQ(w.updates(), 1);

        // The browser went to the authorization page with the challenge of
        // the verifier that then redeemed the code, and came back to the
        // success page.
        const auto opened = w.browser->opened();
        ASSERT_EQ(opened.size(), 1u);
        const std::string base = w.account.base_url();
        EXPECT_EQ(opened[0].rfind(base + "/auth/oauth/authorize?response_type=code&client_id=talvo-desktop&", 0), 0u)
            << opened[0];
        EXPECT_EQ(query_value(opened[0], "scope"), "read");
        const unsigned short port = redirect_port(opened[0]);
        ASSERT_NE(port, 0) << opened[0];
        const auto page = w.browser->answer();
        ASSERT_TRUE(page);
        EXPECT_NE(page->find(callback_success_page()), std::string::npos);

        const auto token = w.account.peer().requests_to("/auth/oauth/token");
        ASSERT_EQ(token.size(), 1u);
        const std::regex body(
            "grant_type=authorization_code&code=(code-[0-9]+-Xq7Lm2Pz)&client_id=talvo-desktop"
            "&redirect_uri=http%3A%2F%2F127\\.0\\.0\\.1%3A" + std::to_string(port) +
            "%2Fcallback&code_verifier=([A-Za-z0-9_-]{43})");
        std::smatch m;
        ASSERT_TRUE(std::regex_match(token[0].body, m, body)) << token[0].body;
        EXPECT_EQ(code_challenge_s256(m[2].str()), query_value(opened[0], "code_challenge"));
        EXPECT_EQ(token[0].headers.at("content-type"), "application/x-www-form-urlencoded");
        const auto userinfo = w.account.peer().requests_to("/auth/oauth/userinfo");
        ASSERT_EQ(userinfo.size(), 1u);
        EXPECT_EQ(userinfo[0].headers.at("authorization"), "Bearer " + secrets.at("oauth_access_token"));
        EXPECT_EQ(w.account.peer().requests().size(), 3u) << "authorize, token, userinfo";
        EXPECT_TRUE(w.feishu.peer().requests().empty());

        wait_for_runs(w, cloud_sync ? 1 : 0);
        std::this_thread::sleep_for(20ms);
        const auto runs = w.sync->runs();
        ASSERT_EQ(runs.size(), cloud_sync ? 1u : 0u);
        if (cloud_sync) {
            EXPECT_EQ(runs[0].settings, w.settings()) << "a copy of the signed-in settings";
            EXPECT_EQ(runs[0].data_dir, *w.state->data_dir);
            EXPECT_EQ(runs[0].updates_before, 1) << "started after config:updated";
        }
    }
}

TEST(AuthLogin, TheLogShowsTheStepsInOrderWithoutAnySecret) {
    World w;
    w.browser->follow();
    w.start();
    ASSERT_TRUE(w.call("auth_login").ok) << w.browser->trouble();

    std::vector<log::CapturedRecord> lines;
    for (const auto& r : w.logs.records())
        if (r.target == "talvo_lib::auth::commands") lines.push_back(r);
    std::vector<std::string> messages;
    for (const auto& r : lines) messages.push_back(r.message);
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "auth_login: starting",
                            "auth_login: loopback bound",
                            "Opened the browser for sign-in",
                            "auth_login: waiting for OAuth callback\u2026",
                            "auth_login: received callback",
                            "auth_login: exchanged code for token",
                            "auth_login: fetched userinfo",
                            "auth_login: serialized user for persistence",
                            "auth_login: complete, config:updated emitted",
                        }));
    for (const auto& r : lines) EXPECT_EQ(r.level, log::Level::Info) << r.message;

    using Fields = std::vector<std::pair<std::string, std::string>>;
    const std::string redirect = query_value(w.browser->opened().at(0), "redirect_uri");
    const std::string code = query_value(std::string("?") + w.account.peer().requests_to("/auth/oauth/token").at(0).body, "code");
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[0].fields, (Fields{{"server_url", w.account.base_url() + "//"}, {"client_id_prefix", "talvo-de"}}));
    EXPECT_EQ(lines[1].fields,
              (Fields{{"port", std::to_string(redirect_port(w.browser->opened().at(0)))}, {"redirect_uri", redirect}}));
    EXPECT_EQ(lines[4].fields, (Fields{{"code_suffix", code.substr(code.size() - 6)}}));
    EXPECT_EQ(lines[5].fields, (Fields{{"expires_in", "3600"}, {"has_refresh", "true"}}));
    EXPECT_EQ(lines[6].fields, (Fields{{"username", "lin"}, {"email", "lin@example.com"}}));
    EXPECT_EQ(lines[7].fields, (Fields{{"user_value_is_object", "true"}}));

    const auto secrets = w.secrets();
    const std::string verifier =
        query_value(std::string("?") + w.account.peer().requests_to("/auth/oauth/token").at(0).body, "code_verifier");
    ASSERT_EQ(verifier.size(), 43u);
    for (const auto& r : w.logs.records()) {
        std::string all = r.message;
        for (const auto& [name, value] : r.fields) all += " " + value;
        for (const std::string& secret : {secrets.at("oauth_access_token"), secrets.at("oauth_refresh_token"), verifier, code}) {
            EXPECT_EQ(all.find(secret), std::string::npos) << r.target << ": " << all;
        }
    }
}

TEST(AuthLogin, TheStoringWaitsForTheSignInLockWhichTheBrowsersWaitDoesNotHold) {
    World w;
    w.browser->do_nothing();
    w.start();
    auto login = std::async(std::launch::async, [&] { return w.call("auth_login"); });
    for (int i = 0; i < 400 && w.browser->opened().empty(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(w.browser->opened().size(), 1u);

    // A sign-out while the browser is away is not held up by the sign-in.
    const auto logout = w.call("auth_logout");
    EXPECT_EQ(logout.text, "null");

    // The browser comes back while a renewal holds the sign-in lock: the
    // tokens wait for it.
    std::optional<SignInHold> held(hold_sign_in(*w.state));
    test::FakeBrowser by_hand;
    by_hand.follow();
    ASSERT_TRUE(by_hand.open(w.browser->opened()[0]));
    ASSERT_TRUE(by_hand.answer()) << by_hand.trouble();
    for (int i = 0; i < 400 && w.account.peer().requests_to("/auth/oauth/userinfo").empty(); ++i) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(w.account.peer().requests_to("/auth/oauth/userinfo").size(), 1u);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(w.secrets().empty()) << "stored while the sign-in lock was held";
    EXPECT_EQ(w.updates(), 1) << "only the sign-out's";
    held.reset();

    const auto answer = login.get();
    EXPECT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(w.secrets().size(), 2u);
    EXPECT_EQ(w.updates(), 2);
}

// The command's task is destroyed while the browser is away (the runtime
// ends it): the wait notices at its next poll and lets its port go.
TEST(AuthLogin, AFlowWhoseTaskEndsEarlyStopsItsWait) {
    World w;
    w.browser->do_nothing();
    w.start();
    const Context ctx{*w.state, *w.h.credentials, *w.h.shell, w.h.app->subsystems().auth};
    SignInParts parts;
    parts.browser = w.opener.get();
    auto task = w.h.rt.spawn(auth_login(ctx, parts));
    for (int i = 0; i < 400 && w.browser->opened().empty(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(w.browser->opened().size(), 1u);
    const unsigned short port = redirect_port(w.browser->opened()[0]);
    ASSERT_FALSE(port_free_within(port, 0ms)) << "the wait holds its port";

    task.abort();
    const auto ended = task.blocking_join();
    EXPECT_FALSE(ended.ok());
    EXPECT_TRUE(port_free_within(port, 300ms));
    EXPECT_TRUE(w.secrets().empty());
}

TEST(AuthLogin, ABrowserThatNeverComesBackTimesOutAfterFiveMinutes) {
    World w(0.001);  // 300 s pass in 300 ms
    w.browser->do_nothing();
    w.start();
    const auto started = std::chrono::steady_clock::now();
    const auto answer = w.call("auth_login");
    EXPECT_EQ(answer.text, "Auth error: 等待浏览器回调超时（5 分钟），请重试登录。");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    const auto warned = w.records("auth_login: loopback returned error: ");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::Level::Warn);
    w.expect_nothing_stored("time-out");
}

// ---- Feishu -------------------------------------------------------------------------------

TEST(AuthLoginFeishu, ASignInThroughTheServiceStoresTheLoginWithProviderFeishu) {
    std::string why;
    if (!feishu_ports_free(why)) GTEST_SKIP() << why;
    for (const bool cloud_sync : {false, true}) {
        SCOPED_TRACE(cloud_sync ? "cloud sync on" : "cloud sync off");
        World w;
        w.browser->act_as([&](const std::string& url) { return w.feishu.accounts_page(url); });
        w.start([&](AppConfig& c) { c.general.cloud_sync_enabled = cloud_sync; });

        const auto answer = w.call("auth_login_feishu");
        ASSERT_TRUE(answer.ok) << answer.text << " / " << w.browser->trouble();
        EXPECT_EQ(answer.text, kFeishuUserJson);

        const auto opened = w.browser->opened();
        ASSERT_EQ(opened.size(), 1u);
        EXPECT_EQ(opened[0].rfind(std::string(test::FakeFeishuService::kAccountsBaseUrl) +
                                      "/open-apis/authen/v1/authorize?client_id=cli_fake&redirect_uri=http%3A%2F%2F127.0.0.1%3A37841"
                                      "%2Fcallback&response_type=code&state=",
                                  0),
                  0u)
            << opened[0];
        const auto exchange = w.feishu.peer().requests_to("/auth/feishu");
        ASSERT_EQ(exchange.size(), 1u);
        EXPECT_EQ(exchange[0].body, R"({"code":"fcode-1-Rt5Wn3","redirect_uri":"http://127.0.0.1:37841/callback"})");
        EXPECT_EQ(exchange[0].headers.count("authorization"), 0u);
        EXPECT_TRUE(w.account.peer().requests().empty()) << "nothing goes to the account server";

        const auto secrets = w.secrets();
        ASSERT_EQ(secrets.size(), 2u);
        EXPECT_EQ(secrets.at("oauth_access_token"), "fat-2");
        EXPECT_TRUE(w.feishu.refresh_token_valid(secrets.at("oauth_refresh_token")));
        EXPECT_EQ(w.settings(), w.signed_in(kFeishuUserJson, test::FakeFeishuService::kDefaultLifetime, "feishu"));
        EXPECT_EQ(w.updates(), 1);
        EXPECT_EQ(w.records("auth_login_feishu: complete, config:updated emitted").size(), 1u);
        const auto exchanged = w.records("auth_login_feishu: exchanged code for token");
        ASSERT_EQ(exchanged.size(), 1u);
        EXPECT_EQ(exchanged[0].fields, (std::vector<std::pair<std::string, std::string>>{{"sub", "ou_fake"},
                                                                                          {"expires_in", "7200"}}));

        wait_for_runs(w, cloud_sync ? 1 : 0);
        std::this_thread::sleep_for(20ms);
        ASSERT_EQ(w.sync->runs().size(), cloud_sync ? 1u : 0u);
        if (cloud_sync) {
            EXPECT_EQ(w.sync->runs()[0].updates_before, 1);
        }
        // The listener let its port go at once.
        EXPECT_TRUE(port_free_within(37841, 300ms));
    }
}

TEST(AuthLoginFeishu, ATakenFirstPortMovesTheRedirectToTheSecond) {
    {
        test::PortOccupier rest({42863, 46897});
        if (!rest.ok()) GTEST_SKIP() << rest.why();
    }
    test::PortOccupier first({37841});
    if (!first.ok()) GTEST_SKIP() << first.why();
    World w;
    w.browser->act_as([&](const std::string& url) { return w.feishu.accounts_page(url); });
    w.start();
    const auto answer = w.call("auth_login_feishu");
    ASSERT_TRUE(answer.ok) << answer.text << " / " << w.browser->trouble();
    EXPECT_EQ(query_value(w.browser->opened().at(0), "redirect_uri"), "http://127.0.0.1:42863/callback");
    EXPECT_EQ(w.feishu.peer().requests_to("/auth/feishu").at(0).body,
              R"({"code":"fcode-1-Rt5Wn3","redirect_uri":"http://127.0.0.1:42863/callback"})");
}

// ---- Every way a sign-in fails ---------------------------------------------------------------

enum class Flow { Account, Feishu };

struct Failure {
    std::string_view why;
    Flow flow;
    std::function<void(World&)> arrange;  // after start()
    std::string text;                     // the answer
    bool prefix = false;                  // `text` is only the answer's start
    bool browser_asked = true;  // whether the browser was asked to open
    bool stored_nothing = true;
    std::function<void(World&, const std::string& answer)> check = {};
    std::function<void(AppConfig&)> settings = {};
    bool takes_feishu_ports = false;
    // The runtime's: a callback that does not end the wait is reported at
    // its end (300 s become 3 s).
    double time_scale = 1.0;
};

TEST(SignInFailures, EveryFailureEndsWithItsTextAndLeavesWhatItShould) {
    const std::string kAllPorts =
        "Auth error: 所有飞书回调候选端口 [37841, 42863, 46897] 均不可用。请关闭占用程序后重试。详情：37841: Address "
        "already in use (os error 98); 42863: Address already in use (os error 98); 46897: Address already in use (os "
        "error 98)";
    std::vector<std::string> skipped;
    const Failure rows[] = {
        {"empty client id", Flow::Account, {}, kNotRegistered, false, false, true,
         [](World& w, const std::string&) {
             for (const auto& r : w.logs.records()) EXPECT_EQ(r.target.rfind("talvo_lib::auth", 0), std::string::npos) << r.message;
         },
         [](AppConfig& c) { c.auth.client_id.clear(); }},
        {"token refused 400 invalid_grant", Flow::Account,
         [](World& w) {
             w.account.peer().script("/auth/oauth/token", ScriptedReply::json(R"({"error":"invalid_grant"})", 400));
         },
         R"(Auth error: 换 token 失败 (400 Bad Request): {"error":"invalid_grant"})", false, true, true,
         [](World& w, const std::string& text) {
             EXPECT_EQ(w.records("auth_login: exchange_code_for_token failed: " + text).size(), 1u);
             EXPECT_TRUE(w.account.peer().requests_to("/auth/oauth/userinfo").empty());
         }},
        {"no refresh token", Flow::Account,
         [](World& w) {
             w.account.peer().script("/auth/oauth/token", ScriptedReply::json(R"({"access_token":"at-x","expires_in":60})"));
             w.account.peer().script("/auth/oauth/userinfo", ScriptedReply::json(R"({"sub":"s","username":"u","email":"e"})"));
         },
         kNoRefreshToken, false, true, true,
         [](World& w, const std::string&) {
             const auto asked = w.account.peer().requests_to("/auth/oauth/userinfo");
             ASSERT_EQ(asked.size(), 1u) << "the user information is asked for first";
             EXPECT_EQ(asked[0].headers.at("authorization"), "Bearer at-x");
         }},
        {"an empty refresh token", Flow::Account,
         [](World& w) {
             w.account.peer().script("/auth/oauth/token",
                                     ScriptedReply::json(R"({"access_token":"at-x","refresh_token":"","expires_in":60})"));
             w.account.peer().script("/auth/oauth/userinfo", ScriptedReply::json(R"({"sub":"s","username":"u","email":"e"})"));
         },
         kNoRefreshToken},
        {"the second token write fails", Flow::Account,
         [](World& w) {
             auto writes = std::make_shared<int>(0);
             w.h.facility->set_hook([&w, writes](MemoryFacility::Op op) {
                 if (op == MemoryFacility::Op::Write && ++*writes == 1) w.h.facility->fail(MemoryFacility::Op::Write, "denied", 1);
             });
         },
         kSaveTokensFailed, true, true, false,
         [](World& w, const std::string& text) {
             EXPECT_NE(text.find("denied"), std::string::npos) << text;
             const auto secrets = w.secrets();
             EXPECT_EQ(secrets.size(), 1u);
             EXPECT_EQ(secrets.count("oauth_access_token"), 1u) << "the first write is not undone";
             EXPECT_EQ(w.settings(), w.before);
             EXPECT_EQ(w.updates(), 0);
         }},
        {"the settings folder cannot be written", Flow::Account,
         [](World& w) { std::filesystem::create_directories(w.state->app_data_dir / "config.json" / "x"); },
         "", true, true, false,
         [](World& w, const std::string& text) {
             EXPECT_FALSE(text.empty());
             EXPECT_TRUE(w.secrets().empty()) << "both tokens deleted again";
             EXPECT_TRUE(w.settings().auth.user) << "only the file kept the old settings";
             EXPECT_EQ(w.updates(), 0);
             EXPECT_EQ(w.records("auth_login: config persist failed: " + text).size(), 1u);
             EXPECT_TRUE(w.sync->runs().empty());
         }},
        {"the browser does not open", Flow::Account, [](World& w) { w.opener->broken = true; }, "无法打开浏览器", false,
         true, true,
         [](World& w, const std::string&) {
             ASSERT_EQ(w.opener->tried().size(), 1u);
             const unsigned short port = redirect_port(w.opener->tried()[0]);
             EXPECT_TRUE(port_free_within(port, 250ms)) << "the wait gives its port up at its next poll";
             EXPECT_TRUE(w.records("Opened the browser").empty());
         }},
        {"exit already requested", Flow::Account,
         [](World& w) {
             EXIT_REQUESTED = true;
             w.browser->do_nothing();
         },
         "Auth error: 登录已取消", false, true, true,
         [](World& w, const std::string&) {
             EXIT_REQUESTED = false;
             EXPECT_TRUE(w.account.peer().requests().empty());
         }},
        {"a forged state", Flow::Account, [](World& w) { w.browser->forge_state(); },
         "Auth error: state 校验失败（CSRF 防护）。请重试登录。", false, true, true,
         [](World& w, const std::string&) {
             const auto page = w.browser->answer();
             ASSERT_TRUE(page);
             EXPECT_NE(page->find(callback_failure_page()), std::string::npos);
             EXPECT_TRUE(w.account.peer().requests_to("/auth/oauth/token").empty());
         },
         {}, false, 0.01},
        {"all three ports busy", Flow::Feishu, {}, kAllPorts, false, false, true,
         [](World& w, const std::string&) { EXPECT_TRUE(w.feishu.peer().requests_to("/auth/feishu").empty()); }, {},
         true},
        {"the configuration answers 404", Flow::Feishu,
         [](World& w) { w.feishu.peer().script("/auth/feishu/config", test::text_reply(404, "no")); }, kFeishuNotOffered,
         false, false, true,
         [](World& w, const std::string&) {
             EXPECT_TRUE(w.records("auth_login_feishu: starting").empty()) << "no port bound";
             EXPECT_TRUE(w.records("loopback:").empty());
         }},
        {"the configuration has no client id", Flow::Feishu,
         [](World& w) { w.feishu.peer().script("/auth/feishu/config", ScriptedReply::json(R"({"client_id":""})")); },
         kFeishuNotOffered, false, false},
        {"the configuration cannot be read", Flow::Feishu,
         [](World& w) { w.feishu.peer().script("/auth/feishu/config", ScriptedReply::json(R"({"other":1})")); },
         "HTTP error: error decoding response body: ", true, false, true,
         [](World& w, const std::string& text) {
             EXPECT_EQ(w.records("auth_login_feishu: fetch_feishu_config failed: " + text).size(), 1u);
         }},
        {"an http accounts address", Flow::Feishu,
         [](World& w) {
             w.feishu.peer().script("/auth/feishu/config",
                                    ScriptedReply::json(R"({"client_id":"cli_fake","accounts_base_url":"http://accounts.example.test"})"));
         },
         "Auth error: 飞书登录地址必须使用 https：http://accounts.example.test", false, false, true,
         [](World& w, const std::string&) { EXPECT_TRUE(w.records("auth_login_feishu: starting").empty()); }},
        {"the exchange is refused", Flow::Feishu,
         [](World& w) { w.feishu.peer().script("/auth/feishu", test::text_reply(400, "bad code")); },
         "Auth error: 飞书登录失败 (400 Bad Request): bad code", false, true, true,
         [](World& w, const std::string& text) {
             EXPECT_EQ(w.records("auth_login_feishu: exchange failed: " + text).size(), 1u);
         },
         {}, true},
        {"an empty Feishu refresh token", Flow::Feishu,
         [](World& w) {
             w.feishu.peer().script(
                 "/auth/feishu",
                 ScriptedReply::json(R"({"access_token":"fa","refresh_token":"","expires_in":7200,"sub":"s","username":"u","email":"e"})"));
         },
         kNoRefreshToken, false, true, true, {}, {}, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        World w(r.time_scale);
        std::optional<test::PortOccupier> ports;
        if (r.flow == Flow::Feishu) {
            std::string why;
            if ((r.takes_feishu_ports || r.browser_asked) && !feishu_ports_free(why)) {
                skipped.push_back(std::string(r.why) + ": " + why);
                continue;
            }
            if (r.takes_feishu_ports && !r.browser_asked) {
                ports.emplace(kFeishuPorts);
                ASSERT_TRUE(ports->ok()) << ports->why();
            }
            w.browser->act_as([&w](const std::string& url) { return w.feishu.accounts_page(url); });
        } else {
            w.browser->follow();
        }
        w.start(r.settings);
        if (r.arrange) r.arrange(w);

        const auto answer = w.call(r.flow == Flow::Account ? "auth_login" : "auth_login_feishu");
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.count, 1);
        if (r.prefix) {
            EXPECT_EQ(answer.text.rfind(r.text, 0), 0u) << answer.text;
        } else {
            EXPECT_EQ(answer.text, r.text);
        }
        EXPECT_EQ(w.opener->tried().size(), r.browser_asked ? 1u : 0u);
        if (r.stored_nothing) w.expect_nothing_stored(r.why);
        if (r.check) r.check(w, answer.text);
    }
    EXIT_REQUESTED = false;
    if (!skipped.empty()) {
        std::string list;
        for (const auto& s : skipped) list += s + "; ";
        GTEST_SKIP() << "rows skipped, the Feishu ports are taken: " << list;
    }
}

// The desktop's opener starts but ends with a failure (no browser): either
// sign-in ends at once with the text, not when its wait runs out.
TEST(SignInFailures, ADesktopOpenerThatFailsEndsEitherSignInAtOnce) {
    const auto bin = std::filesystem::path(::testing::TempDir()) / ("failing-opener-" + std::to_string(::getpid()));
    std::filesystem::create_directories(bin);
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\necho \"xdg-open: no method available for opening '$1'\" >&2\nexit 3\n";
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    for (const Flow flow : {Flow::Account, Flow::Feishu}) {
        const char* command = flow == Flow::Account ? "auth_login" : "auth_login_feishu";
        SCOPED_TRACE(command);
        std::string why;
        if (flow == Flow::Feishu && !feishu_ports_free(why)) GTEST_SKIP() << why;
        World w;
        w.opener->desktop = platform::opener::make_xdg_opener((bin / "xdg-open").string());
        w.start();
        const auto started = std::chrono::steady_clock::now();
        const auto answer = w.call(command);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.text, "无法打开浏览器");
        ASSERT_EQ(w.opener->tried().size(), 1u);
        EXPECT_TRUE(port_free_within(redirect_port(w.opener->tried()[0]), 250ms)) << "the wait ends too";
        EXPECT_TRUE(w.records(std::string(command) + ": waiting for OAuth callback").empty());
        w.expect_nothing_stored(command);
    }
    std::filesystem::remove_all(bin);
}

// A server that never answers does not hold a sign-in forever: the
// client's stall limit ends the request (shortened here to a second below a
// rate no request of the fakes comes near, so the bytes sent do not count
// the silence as progress).
TEST(SignInFailures, AServerThatNeverAnswersEndsTheSignInWithAnHttpError) {
    http::Options limits;
    limits.stall_time = std::chrono::seconds(1);
    limits.stall_bytes_per_second = 1'000'000;
    struct Row {
        std::string_view why;
        Flow flow;
        std::string path;
    };
    const Row rows[] = {
        {"token", Flow::Account, "/auth/oauth/token"},
        {"user information", Flow::Account, "/auth/oauth/userinfo"},
        {"Feishu exchange", Flow::Feishu, "/auth/feishu"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        std::string why;
        if (r.flow == Flow::Feishu && !feishu_ports_free(why)) GTEST_SKIP() << why;
        World w(1.0, limits);
        ScriptedReply silent;
        silent.stall = true;
        silent.head_first = false;
        if (r.flow == Flow::Account) {
            w.browser->follow();
            w.account.peer().script(r.path, silent);
        } else {
            w.browser->act_as([&w](const std::string& url) { return w.feishu.accounts_page(url); });
            w.feishu.peer().script(r.path, silent);
        }
        w.start();
        const auto started = std::chrono::steady_clock::now();
        const auto answer = w.call(r.flow == Flow::Account ? "auth_login" : "auth_login_feishu");
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.text.rfind("HTTP error: ", 0), 0u) << answer.text;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        w.expect_nothing_stored(r.why);
        w.account.peer().stop();
        w.feishu.peer().stop();
    }
}

TEST(SignInCommands, NeitherRunsBeforeTheStateIsManaged) {
    lib::testing::AppHarness h;
    for (const char* name : {"auth_login", "auth_login_feishu"}) {
        auto answer = h.answer(name);
        EXPECT_FALSE(answer.ok) << name;
        EXPECT_EQ(answer.text.rfind("state not managed", 0), 0u) << answer.text;
    }
}

// ---- Helpers --------------------------------------------------------------------------------

TEST(SignInHelpers, TheCodeSuffixIsTheLastSixCharactersNeverCuttingOne) {
    const std::pair<std::string_view, std::string_view> rows[] = {
        {"", ""},
        {"abc", "abc"},
        {"abcdef", "abcdef"},
        {"0123456789", "456789"},
        {"xx飞书登录成功了", "书登录成功了"},
        {"ab😀cdef", "b😀cdef"},
        {"a😀😀😀😀😀😀", "😀😀😀😀😀😀"},
        {"é", "é"},
    };
    for (const auto& [code, suffix] : rows) EXPECT_EQ(code_suffix(code), suffix) << code;
}

TEST(SignInHelpers, OnlyAnHttpsAddressWithAHostCountsAsHttps) {
    const std::pair<std::string_view, bool> rows[] = {
        {"https://accounts.feishu.cn", true},
        {"HTTPS://accounts.feishu.cn/", true},
        {"https://a", true},
        {"http://accounts.feishu.cn", false},
        {"https://", false},
        {"https:///path", false},
        {"https:accounts.feishu.cn", false},
        {"javascript:alert(1)", false},
        {"", false},
        {" https://a", false},
    };
    for (const auto& [address, https] : rows) EXPECT_EQ(is_https_address(address), https) << address;
}

}  // namespace
}  // namespace talvo::auth
