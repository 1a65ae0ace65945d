// The sign-in upkeep commands through the dispatcher, as a window calls them,
// against the fake account server and the fake built-in service: status,
// renewal, sign-out, the Feishu availability, and the helpers of the flows.

#include "auth/commands.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <set>

#include "app_harness.hpp"
#include "base/logging.hpp"
#include "lib/startup_tasks.hpp"
#include "proxy/credentials.hpp"
#include "config/json_value.hpp"
#include "config/json_writer.hpp"
#include "platform/opener/fake_opener.hpp"
#include "sign_in_checks.hpp"
#include "support/fake_sign_in_servers.hpp"
#include "support/loopback_server.hpp"

namespace talvo::auth {
namespace {

using namespace std::chrono_literals;
using platform::credentials::MemoryFacility;
using test::ScriptedReply;

// Tests set their expiries as offsets from this instant and work out the expected ones from it:
// kNow + 3600 is 1,700,003,600.
constexpr std::int64_t kNow = 1'700'000'000;
// The exact text a status answer holds for user(): keys in camel case and absent values written as
// null. Change it together with user().
constexpr const char* kUserJson =
    R"({"sub":"u-1","username":"lin","email":"lin@example.com","nickname":null,"avatarUrl":null})";

UserSummary user() { return UserSummary{"u-1", "lin", "lin@example.com", std::nullopt, std::nullopt}; }

// An application with the fakes behind it and a clock that stands at kNow.
struct World {
    World() = default;
    // `call_limit`: the whole-call limit of the sign-in's requests.
    explicit World(std::chrono::milliseconds call_limit) : call_limit(call_limit) {}

    std::chrono::milliseconds call_limit = kSignInCallLimit;
    test::FakeAccountServer account;
    test::FakeFeishuService feishu;
    // Atomic because the clock is read on other threads while a test moves it.
    std::atomic<std::int64_t> now{kNow};
    // Members are built in the order of their declaration, and this one is built from
    // subsystems(), which reads call_limit and the address of feishu. Both have to stay above it,
    // or the harness would be set up from members that do not exist yet.
    lib::testing::AppHarness h{subsystems()};
    std::shared_ptr<AppState> state;
    log::ScopedCapture logs;

    lib::Subsystems subsystems() {
        lib::Subsystems s;
        s.auth.service_origin = feishu.base_url();
        // Reads now at each call, so w.now += 302 takes effect at once. It captures this, so a
        // World must stay where it was built.
        s.auth.clock = [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(now.load())); };
        s.auth.http.total_timeout = call_limit;
        return s;
    }

    // The settings of a sign-in at the fake account server (none of it
    // when `signed_in` is false), then the state is managed.
    void start(std::function<void(AuthConfig&)> adjust = {}) {
        // The baseline has 100 seconds left, under the 300 at which a renewal becomes due, so a
        // test that changes nothing gets one. adjust runs last and can override each field of the
        // section. Until start has run, state is null and settings() must not be called.
        AppConfig config = default_app_config();
        config.auth.server_url = account.base_url();
        config.auth.client_id = account.client_id();
        config.auth.user = user();
        config.auth.expires_at = kNow + 100;
        config.auth.provider = "velk";
        if (adjust) adjust(config.auth);
        state = h.manage_state(config);
    }

    // The credential entry as an earlier run left it (the store has not
    // read it yet).
    void stored(const std::map<std::string, std::string>& secrets) {
        // Writes the whole entry as one JSON object, past the credential store. The comma test
        // works because the text is just "{" before the first pair; an empty map gives {}.
        std::string text = "{";
        for (const auto& [name, value] : secrets) {
            if (text.size() > 1) text += ',';
            json::append_quoted(text, name);
            text += ':';
            json::append_quoted(text, value);
        }
        h.facility->put_secret(kCredentialService, kCredentialAccount, text + "}");
    }

    // Looks at the facility and not at the store, so a test sees what was really written and not
    // what the store remembers.
    std::map<std::string, std::string> secrets() const { return testing::stored_secrets(*h.facility); }

    // Returns a copy; the lock lasts for this expression only, so a test can compare settings
    // without blocking the command it calls next.
    AuthConfig settings() const { return state->config->blocking_lock()->auth; }

    int updates() const { return testing::config_updates(*h.shell); }

    std::vector<log::CapturedRecord> records(std::string_view message_start) const {
        return testing::records_starting(logs, message_start);
    }

    lib::testing::Answer call(const std::string& name) { return h.answer(name); }
};

void expect_signed_out(const World& w) {
    // Both tokens have to go together with the user and the expiry, and provider falls back to
    // "velk" whichever sign-in it was. The client id stays, so the application remains registered.
    EXPECT_EQ(w.secrets().count("oauth_access_token"), 0u);
    EXPECT_EQ(w.secrets().count("oauth_refresh_token"), 0u);
    const AuthConfig auth = w.settings();
    EXPECT_FALSE(auth.user);
    EXPECT_FALSE(auth.expires_at);
    EXPECT_EQ(auth.provider, "velk");
    EXPECT_EQ(auth.client_id, w.account.client_id()) << "the rest of the section stays";
}

// ---- Renewal ------------------------------------------------------------------------

TEST(AuthRefresh, ARenewalIsSentOnlyWhenFewerThan300SecondsRemain) {
    struct Row {
        std::int64_t left;
        bool sent;
    };
    // The limit is strict: with 300 seconds left nothing is sent, with 299 a request goes out. A
    // token already past its end (-10) is renewed in the same way.
    for (const Row r : {Row{300, false}, Row{299, true}, Row{-10, true}, Row{100000, false}}) {
        World w;
        const std::string refresh = w.account.grant_refresh_token();
        w.stored({{"oauth_access_token", "old-access"}, {"oauth_refresh_token", refresh}});
        w.start([&](AuthConfig& a) { a.expires_at = kNow + r.left; });

        auto answer = w.call("auth_refresh_if_needed");
        EXPECT_TRUE(answer.ok) << answer.text;
        EXPECT_EQ(answer.text, "null");
        EXPECT_EQ(w.account.peer().requests().size(), r.sent ? 1u : 0u) << r.left;
        // Without a request there must be no side effect: same refresh token, same expiry, no
        // update event.
        if (!r.sent) {
            EXPECT_EQ(w.secrets().at("oauth_refresh_token"), refresh);
            EXPECT_EQ(w.settings().expires_at, kNow + r.left);
            EXPECT_EQ(w.updates(), 0);
            continue;
        }
        const auto secrets = w.secrets();
        EXPECT_NE(secrets.at("oauth_access_token"), "old-access");
        EXPECT_TRUE(w.account.refresh_token_valid(secrets.at("oauth_refresh_token"))) << "the rotated token is kept";
        // The new expiry is the clock plus the lifetime in the reply, not the old expiry plus it.
        EXPECT_EQ(w.settings().expires_at, kNow + test::FakeAccountServer::kDefaultLifetime);
        EXPECT_EQ(w.updates(), 1);
        const auto renewed = w.records("auth_refresh_if_needed: token renewed");
        ASSERT_EQ(renewed.size(), 1u);
        EXPECT_EQ(renewed[0].level, log::Level::Info);
        EXPECT_EQ(renewed[0].fields.at(0),
                  (std::pair<std::string, std::string>{"expires_at", std::to_string(kNow + 3600)}));
    }
}

// ---- Renewal before a call ---------------------------------------------------------

// A token 301 s from its end is not renewed by a call; 302 s later it has run
// out, and the next calls (four at once) renew it first, with one request
// they share.
TEST(AuthRenewBeforeUse, ACallAfterTheTokenRanOutRenewsFirstOnceForAllConcurrentCallers) {
    World w;
    w.stored({{"oauth_access_token", "old-access"}, {"oauth_refresh_token", w.account.grant_refresh_token()}});
    w.start([](AuthConfig& a) { a.expires_at = kNow + 301; });
    CredentialStore& store = w.h.app->credentials();
    // Folds an error and an absent token into "(none)", so that each thread returns plain text
    // which can go into a set.
    const auto read = [&store] {
        auto token = read_access_token(store);
        return token && *token ? **token : std::string("(none)");
    };
    EXPECT_EQ(read(), "old-access");
    EXPECT_EQ(w.account.peer().requests().size(), 0u);

    // The expiry was kNow + 301, so the token is now one second past its end.
    w.now += 302;
    std::vector<std::future<std::string>> calls;
    // launch::async gives each call its own thread; the default policy could run them one after
    // another inside get, and no call would meet another.
    for (int i = 0; i < 4; ++i) calls.push_back(std::async(std::launch::async, read));
    std::set<std::string> got;
    // A set of one entry proves that all four callers received the same new token, also those that
    // sent no request.
    for (auto& c : calls) got.insert(c.get());
    EXPECT_EQ(w.account.peer().requests().size(), 1u);
    EXPECT_EQ(got, std::set<std::string>{w.secrets().at("oauth_access_token")});
    EXPECT_NE(*got.begin(), "old-access");
    EXPECT_EQ(w.settings().expires_at, kNow + 302 + test::FakeAccountServer::kDefaultLifetime);
    EXPECT_EQ(w.updates(), 1);
}

// The account server takes the connection and never answers: the renewal
// ends at its call limit, the callers that waited for it send none of their
// own, and none is sent again before the back-off has passed. The sign-in
// stays.
TEST(AuthRenewBeforeUse, ARenewalThatFailsIsSharedByTheCallersThatWaitedAndBacksOff) {
    // Declared before the server whose handler counts in it, so it is still there while the server
    // shuts down.
    std::atomic<int> asked{0};
    test::LoopbackServer silent([&asked](const test::HttpRequest&, test::Connection& c) {
        ++asked;
        c.hold();
    });
    // The short limit for the whole call is what ends the renewal here, since the server holds the
    // connection open.
    World w(500ms);
    w.stored({{"oauth_access_token", "old-access"}, {"oauth_refresh_token", "rt"}});
    w.start([&](AuthConfig& a) {
        a.server_url = silent.base_url();
        a.expires_at = kNow - 60;
    });
    CredentialStore& store = w.h.app->credentials();
    const auto read = [&store] {
        auto token = read_access_token(store);
        return token && *token ? **token : std::string("(none)");
    };
    // Real time is measured with the steady clock because w.now stands still during the calls.
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::future<std::string>> calls;
    for (int i = 0; i < 4; ++i) calls.push_back(std::async(std::launch::async, read));
    // A failed renewal does not take the token away: the callers go on with the old one.
    for (auto& c : calls) EXPECT_EQ(c.get(), "old-access");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "one renewal's limit, not four";
    EXPECT_EQ(asked.load(), 1);

    // One second short of the first waiting time no request may go out; at exactly that time the
    // next read tries again. The wait is counted on the World's clock, not in real time.
    w.now += kRenewRetryFirstSeconds - 1;
    EXPECT_EQ(read(), "old-access");
    EXPECT_EQ(asked.load(), 1) << "still backing off";
    w.now += 1;
    EXPECT_EQ(read(), "old-access");
    EXPECT_EQ(asked.load(), 2) << "tried again once the back-off passed";
    EXPECT_EQ(w.secrets().at("oauth_refresh_token"), "rt");
    // One record for each of the two attempts, although six reads took place.
    EXPECT_EQ(w.records("refresh_token failed transiently, keeping local login: ").size(), 2u);

    // Signed out and in again: the new sign-in does not wait on the old
    // one's back-off.
    ASSERT_TRUE(w.call("auth_logout").ok);
    ASSERT_TRUE(store.credential_set("oauth_access_token", "new-access"));
    ASSERT_TRUE(store.credential_set("oauth_refresh_token", "rt-2"));
    {
        // The sign-in is put together by hand from tokens, user and an expiry 60 seconds past. The
        // inner block frees the settings lock before the read, which works with the settings
        // itself.
        auto settings = w.state->config->blocking_lock();
        settings->auth.user = user();
        settings->auth.expires_at = w.now.load() - 60;
    }
    EXPECT_EQ(read(), "new-access");
    EXPECT_EQ(asked.load(), 4) << "the sign-out's revocation, then the renewal";
    silent.stop();
}

// The network was gone around the token's end, so its renewal failed and
// backs off. Back again, the relay refuses the stored token: the refused calls
// renew at once, with one request they share. Refused again while the account
// server is still unreachable, one more try is spent inside the back-off and
// no other until it has passed.
TEST(AuthRenewBeforeUse, ACallRefusedWithTheStoredTokenRenewsOnceInsideTheBackOff) {
    World w;
    w.stored({{"oauth_access_token", "old-access"}, {"oauth_refresh_token", w.account.grant_refresh_token()}});
    w.start([](AuthConfig& a) { a.expires_at = kNow - 60; });
    CredentialStore& store = w.h.app->credentials();
    test::ScriptedPeer& peer = w.account.peer();
    const auto tried = [&peer] { return peer.requests_to("/auth/oauth/token").size(); };
    // A scripted reply serves one request, after which the fake server grants again. This is why
    // unreachable() stands before each failure that is expected, and why the four refused calls
    // find a working server.
    const auto unreachable = [&peer] { peer.script("/auth/oauth/token", test::text_reply(503, "busy")); };
    const auto read = [&store] {
        auto token = read_access_token(store);
        return token && *token ? **token : std::string("(none)");
    };
    unreachable();
    EXPECT_EQ(read(), "old-access");
    EXPECT_EQ(tried(), 1u);
    EXPECT_EQ(read(), "old-access");
    EXPECT_EQ(tried(), 1u) << "a call that was not refused waits out the back-off";

    std::vector<std::future<std::optional<std::string>>> calls;
    for (int i = 0; i < 4; ++i) {
        // The second argument is the token the relay refused. Whether it is still the stored one
        // decides between a new request and handing out a token renewed by another caller.
        calls.push_back(std::async(std::launch::async, [&store] { return token_after_refusal(store, "old-access"); }));
    }
    std::set<std::optional<std::string>> got;
    for (auto& c : calls) got.insert(c.get());
    EXPECT_EQ(tried(), 2u);
    const std::string renewed = w.secrets().at("oauth_access_token");
    EXPECT_NE(renewed, "old-access");
    EXPECT_EQ(got, std::set<std::optional<std::string>>{renewed});

    unreachable();
    // The successful renewal ended the earlier back-off, so this failure starts a new one. The
    // next refusal spends the one try allowed inside it (the fourth request), and the one after
    // that sends nothing.
    EXPECT_FALSE(token_after_refusal(store, renewed));
    EXPECT_EQ(tried(), 3u);
    unreachable();
    EXPECT_FALSE(token_after_refusal(store, renewed));
    EXPECT_EQ(tried(), 4u) << "one try inside the back-off";
    EXPECT_FALSE(token_after_refusal(store, renewed));
    EXPECT_EQ(tried(), 4u) << "and no second one";
    // Two failures in a row lie behind, so the clock moves by twice the first waiting time. No
    // reply is scripted, so the fifth request succeeds.
    w.now += 2 * kRenewRetryFirstSeconds;
    const auto after = token_after_refusal(store, renewed);
    EXPECT_EQ(tried(), 5u);
    ASSERT_TRUE(after);
    EXPECT_NE(*after, renewed);
}

// A 401 renews once though the expiry says the token is good; a second
// caller refused with the same token finds it renewed and sends nothing.
TEST(AuthRenewBeforeUse, ARefusedTokenIsRenewedOnceForEveryCallerItWasRefusedTo) {
    World w;
    w.stored({{"oauth_access_token", "old-access"}, {"oauth_refresh_token", w.account.grant_refresh_token()}});
    // 3000 seconds are left, far above the limit of 300, so the refusal alone causes the renewal.
    w.start([](AuthConfig& a) { a.expires_at = kNow + 3000; });
    CredentialStore& store = w.h.app->credentials();
    const auto first = token_after_refusal(store, "old-access");
    ASSERT_TRUE(first);
    EXPECT_NE(*first, "old-access");
    // The store no longer holds "old-access", so the current token is returned without a request.
    // Passing *first further down matches the stored token and does send one.
    EXPECT_EQ(token_after_refusal(store, "old-access"), first);
    EXPECT_EQ(w.account.peer().requests().size(), 1u);
    // The renewed one refused as well: renewed once more.
    const auto second = token_after_refusal(store, *first);
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);
    EXPECT_EQ(w.account.peer().requests().size(), 2u);
}

// Overnight the token ran out: the start renews it before the sync runs.
TEST(AuthRenewBeforeUse, AStartAfterTheTokenRanOutRenewsBeforeTheStartUpSync) {
    World w;
    w.stored({{"oauth_access_token", "old-access"}, {"oauth_refresh_token", w.account.grant_refresh_token()}});
    w.start([](AuthConfig& a) { a.expires_at = kNow - 8 * 3600; });
    w.h.rt.block_on(lib::startup_auto_sync(w.h.app));
    EXPECT_EQ(w.account.peer().requests().size(), 1u);
    EXPECT_EQ(w.settings().expires_at, kNow + test::FakeAccountServer::kDefaultLifetime);
    EXPECT_NE(w.secrets().at("oauth_access_token"), "old-access");
}

TEST(AuthRefresh, TheGatesEndTheCallWithoutARequestOrAChange) {
    struct Row {
        std::string_view why;
        std::function<void(World&)> arrange;
        bool store_read;  // whether the store may be read at all
    };
    // Without a client id the store may not be read at all, so that check has to come first; the
    // other rows allow a read. A store that cannot be read ends the call quietly and signs nobody
    // out.
    const Row rows[] = {
        {"no client id", [](World& w) { w.stored({{"oauth_refresh_token", "rt"}}); w.start([](AuthConfig& a) { a.client_id.clear(); }); }, false},
        {"empty refresh token", [](World& w) { w.stored({{"oauth_refresh_token", ""}}); w.start(); }, true},
        {"no refresh token", [](World& w) { w.stored({{"oauth_access_token", "at"}}); w.start(); }, true},
        {"no expiry", [](World& w) { w.stored({{"oauth_refresh_token", "rt"}}); w.start([](AuthConfig& a) { a.expires_at.reset(); }); }, true},
        {"unreadable store", [](World& w) { w.h.facility->fail(MemoryFacility::Op::Read, "locked"); w.start(); }, true},
    };
    for (const auto& r : rows) {
        World w;
        r.arrange(w);
        const auto before = w.settings();
        auto answer = w.call("auth_refresh_if_needed");
        EXPECT_EQ(answer.text, "null") << r.why;
        EXPECT_TRUE(w.account.peer().requests().empty()) << r.why;
        EXPECT_EQ(w.settings(), before) << r.why;
        EXPECT_EQ(w.updates(), 0) << r.why;
        if (!r.store_read) {
            EXPECT_EQ(w.h.facility->count(MemoryFacility::Op::Read), 0u) << r.why;
        }
        for (const auto& rec : w.logs.records()) EXPECT_NE(rec.target, "talvo_lib::auth::commands") << r.why;
    }
}

// A reply without a refresh token, with null or with an empty one: the old
// one stays and the user stays signed in.
TEST(AuthRefresh, TheAccountBranchStripsSlashesAndKeepsTheOldRefreshTokenWhenNoneComes) {
    for (const char* refresh : {"", R"(,"refresh_token":null)", R"(,"refresh_token":"")"}) {
        SCOPED_TRACE(refresh);
        World w;
        w.stored({{"oauth_access_token", "a0"}, {"oauth_refresh_token", "rt-kept"}});
        w.start([&](AuthConfig& a) {
            a.server_url = w.account.base_url() + "//";
            a.provider = "Feishu";  // not exactly "feishu": the account server
        });
        // The variable part lands between two fixed fields, so each round gives valid JSON with
        // just the refresh token's form changed.
        w.account.peer().script("/auth/oauth/token", ScriptedReply::json(std::string(R"({"access_token":"a1")") +
                                                                          refresh + R"(,"expires_in":60})"));
        EXPECT_EQ(w.call("auth_refresh_if_needed").text, "null");
        const auto sent = w.account.peer().requests();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].target, "/auth/oauth/token");
        EXPECT_EQ(sent[0].body, "grant_type=refresh_token&refresh_token=rt-kept&client_id=talvo-desktop");
        EXPECT_EQ(w.secrets(), (std::map<std::string, std::string>{{"oauth_access_token", "a1"},
                                                                   {"oauth_refresh_token", "rt-kept"}}));
        // The lifetime of 60 in the reply is used as sent, although it leaves the token due for
        // renewal at once.
        EXPECT_EQ(w.settings().expires_at, kNow + 60);
        EXPECT_TRUE(w.feishu.peer().requests().empty());
        EXPECT_NE(w.call("auth_get_status").text.find(R"("isLoggedIn":true)"), std::string::npos);
    }
}

// The rotated refresh token and its access token go into the keyring in one
// write: a refused write keeps neither, never the one without the other.
TEST(AuthRefresh, ARotatedPairIsStoredInOneWrite) {
    World w;
    w.stored({{"oauth_access_token", "a0"}, {"oauth_refresh_token", w.account.grant_refresh_token()}});
    w.start();
    // The set-up may have used the facility already; clearing the record here leaves just the
    // renewal's own operations to count.
    w.h.facility->clear_calls();
    EXPECT_EQ(w.call("auth_refresh_if_needed").text, "null");
    EXPECT_EQ(w.h.facility->count(MemoryFacility::Op::Write), 1u);
    EXPECT_TRUE(w.account.refresh_token_valid(w.secrets().at("oauth_refresh_token")));
    EXPECT_NE(w.secrets().at("oauth_access_token"), "a0");
}

TEST(AuthRefresh, AFeishuSignInIsRenewedAtTheBuiltInServiceWithoutClientId) {
    World w;
    const std::string refresh = w.feishu.grant_refresh_token();
    w.stored({{"oauth_access_token", "fa0"}, {"oauth_refresh_token", refresh}});
    w.start([](AuthConfig& a) { a.provider = "feishu"; });
    w.h.facility->clear_calls();
    EXPECT_EQ(w.call("auth_refresh_if_needed").text, "null");

    const auto sent = w.feishu.peer().requests_to("/auth/feishu/refresh");
    ASSERT_EQ(sent.size(), 1u);
    // This service takes a JSON body with the refresh token alone, where the account server takes
    // a form with the client id. It does not rotate the token, so the same one must still be
    // stored afterwards.
    EXPECT_EQ(sent[0].body, R"({"refresh_token":")" + refresh + R"("})");
    EXPECT_TRUE(w.account.peer().requests().empty());
    const auto secrets = w.secrets();
    EXPECT_EQ(secrets.at("oauth_refresh_token"), refresh);
    EXPECT_NE(secrets.at("oauth_access_token"), "fa0");
    // The same refresh token is written back, with the access token.
    EXPECT_EQ(w.h.facility->count(MemoryFacility::Op::Write), 1u);
    EXPECT_EQ(w.settings().expires_at, kNow + test::FakeFeishuService::kDefaultLifetime);
    EXPECT_EQ(w.settings().provider, "feishu");
}

TEST(AuthRefresh, AFailedRenewalIsFatalOnlyForARefusalThatSaysSo) {
    struct Row {
        ScriptedReply reply;
        bool fatal;
    };
    // Statuses 400, 401 and 403 are fatal whatever the body says. With other statuses the body
    // decides: "Invalid_Grant" matches in any case, and the Chinese text counts as well. An
    // unreadable 200 is transient, so an HTML page in place of JSON does not sign the user out.
    const Row rows[] = {
        {test::text_reply(401, "expired"), true},
        {test::text_reply(400, "whatever"), true},
        {test::text_reply(403, ""), true},
        {test::text_reply(503, R"({"error":"Invalid_Grant"})"), true},
        {test::text_reply(500, "无效的刷新令牌"), true},
        {test::text_reply(503, "busy"), false},
        {test::text_reply(404, "gone"), false},
        {test::text_reply(200, "<html>not json</html>"), false},
    };
    for (const auto& r : rows) {
        World w;
        w.stored({{"oauth_access_token", "a0"}, {"oauth_refresh_token", "rt"}});
        w.start();
        w.account.peer().script("/auth/oauth/token", r.reply);
        auto answer = w.call("auth_refresh_if_needed");
        // Both outcomes answer null, so the answer does not tell a window that the user was signed
        // out; the update event does.
        EXPECT_EQ(answer.text, "null") << r.reply.body;
        const auto fatal = w.records("refresh_token failed fatally, clearing local login: ");
        const auto transient = w.records("refresh_token failed transiently, keeping local login: ");
        EXPECT_EQ(fatal.size(), r.fatal ? 1u : 0u) << r.reply.body;
        EXPECT_EQ(transient.size(), r.fatal ? 0u : 1u) << r.reply.body;
        if (r.fatal) {
            expect_signed_out(w);
            EXPECT_EQ(w.updates(), 1);
            EXPECT_EQ(fatal[0].level, log::Level::Warn);
        } else {
            EXPECT_EQ(w.secrets().at("oauth_refresh_token"), "rt");
            EXPECT_EQ(w.settings().user, user());
            EXPECT_EQ(w.updates(), 0);
        }
    }
}

TEST(AuthRefresh, AFailingWriteOfTheAccessTokenIsAnsweredAndKeepsTheExpiry) {
    World w;
    const std::string refresh = w.account.grant_refresh_token();
    w.stored({{"oauth_access_token", "a0"}, {"oauth_refresh_token", refresh}});
    w.start();
    // The 1 makes one write fail and lets later ones through. The server has already answered by
    // then, so the failure comes after the exchange.
    w.h.facility->fail(MemoryFacility::Op::Write, "the keyring is locked", 1);
    auto answer = w.call("auth_refresh_if_needed");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text.rfind("Config error: ", 0), 0u) << answer.text;
    EXPECT_NE(answer.text.find("the keyring is locked"), std::string::npos) << answer.text;
    // The expiry changes after the tokens are stored. A refused write leaves the old value, so the
    // settings do not claim a lifetime for a token that was not kept.
    EXPECT_EQ(w.settings().expires_at, kNow + 100);
    EXPECT_EQ(w.secrets().at("oauth_access_token"), "a0");
    EXPECT_EQ(w.updates(), 0);
}

// Two windows (or a window and a timer) renew at once: the second waits for
// the first and then finds nothing to do, so the rotating server never sees
// the spent refresh token.
TEST(AuthRefresh, TwoConcurrentRenewalsSendOneRequestAndKeepTheUserSignedIn) {
    World w;
    const std::string refresh = w.account.grant_refresh_token();
    w.stored({{"oauth_access_token", "a0"}, {"oauth_refresh_token", refresh}});
    w.start();
    // The first request is held until the second call is surely waiting.
    std::atomic<int> seen{0};
    // fetch_add returns the value before the addition, so just the first request sleeps. A second
    // request, if one were sent, would pass at once and be counted below.
    w.account.peer().on_request([&](const test::HttpRequest&) {
        if (seen.fetch_add(1) == 0) std::this_thread::sleep_for(300ms);
    });
    auto second = std::async(std::launch::async, [&] {
        // The second call starts 50 ms later, well inside the 300 ms for which the first request
        // is held.
        std::this_thread::sleep_for(50ms);
        return w.call("auth_refresh_if_needed");
    });
    auto first = w.call("auth_refresh_if_needed");
    const auto other = second.get();
    EXPECT_EQ(first.text, "null");
    EXPECT_EQ(other.text, "null");
    EXPECT_EQ(w.account.peer().requests_to("/auth/oauth/token").size(), 1u);
    EXPECT_TRUE(w.account.refresh_token_valid(w.secrets().at("oauth_refresh_token")));
    EXPECT_EQ(w.settings().user, user());
    EXPECT_EQ(w.settings().expires_at, kNow + 3600);
    EXPECT_TRUE(w.records("refresh_token failed").empty());
}

TEST(AuthRefresh, ASignOutDuringARenewalLeavesNoTokensBehind) {
    World w;
    const std::string refresh = w.account.grant_refresh_token();
    w.stored({{"oauth_access_token", w.account.grant_access_token()}, {"oauth_refresh_token", refresh}});
    w.start();
    std::mutex m;
    std::condition_variable cv;
    bool arrived = false;
    w.account.peer().on_request([&](const test::HttpRequest& r) {
        // The sign-out also sends a request, to another path; it must neither be delayed nor
        // signal an arrival.
        if (test::target_path(r.target) != "/auth/oauth/token") return;
        {
            std::lock_guard lock(m);
            arrived = true;
        }
        // The flag is set under the mutex and tested by the waiting side's predicate, so the
        // signal is not lost if it comes before the wait starts.
        cv.notify_all();
        std::this_thread::sleep_for(300ms);
    });
    auto renewal = std::async(std::launch::async, [&] { return w.call("auth_refresh_if_needed"); });
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return arrived; }));
    }
    // Called while the renewal is still waiting for its reply. Whichever finishes last, the
    // renewed tokens must not be written back after the clearing.
    auto logout = w.call("auth_logout");
    EXPECT_EQ(renewal.get().text, "null");
    EXPECT_EQ(logout.text, "null");
    expect_signed_out(w);
    EXPECT_TRUE(w.secrets().empty());
}

// ---- Sign-out -----------------------------------------------------------------------

TEST(AuthLogout, AnAccountSignInIsRevokedThenClearedAndAnnounced) {
    World w;
    const std::string access = "a+b/c=";
    w.stored({{"oauth_access_token", access}, {"oauth_refresh_token", "rt"}});
    w.start([&](AuthConfig& a) { a.server_url = w.account.base_url() + "/"; });
    EXPECT_EQ(w.call("auth_logout").text, "null");
    const auto sent = w.account.peer().requests();
    ASSERT_EQ(sent.size(), 1u);
    // The access token is the one revoked; its + / and = are escaped, and the trailing slash of
    // the server address does not double.
    EXPECT_EQ(sent[0].target, "/auth/oauth/revoke?token=a%2Bb%2Fc%3D&client_id=talvo-desktop");
    expect_signed_out(w);
    EXPECT_EQ(w.updates(), 1);
    EXPECT_TRUE(w.logs.records().empty() || w.records("revoke_token failed").empty());
}

TEST(AuthLogout, NoRevokeIsSentWhenThereIsNothingToRevokeOrNoAccountServer) {
    struct Row {
        std::string_view why;
        std::map<std::string, std::string> secrets;
        std::function<void(AuthConfig&)> adjust;
    };
    // A Feishu sign-in is not revoked at the account server. A sign-out with nothing stored still
    // clears the settings and announces it, so the update count is 1 in each row.
    const Row rows[] = {
        {"feishu", {{"oauth_access_token", "a"}, {"oauth_refresh_token", "r"}}, [](AuthConfig& a) { a.provider = "feishu"; }},
        {"no access token", {{"oauth_refresh_token", "r"}}, {}},
        {"no client id", {{"oauth_access_token", "a"}}, [](AuthConfig& a) { a.client_id.clear(); }},
        {"signed out already", {}, [](AuthConfig& a) { a.user.reset(); a.expires_at.reset(); }},
    };
    for (const auto& r : rows) {
        World w;
        w.stored(r.secrets);
        w.start(r.adjust);
        EXPECT_EQ(w.call("auth_logout").text, "null") << r.why;
        EXPECT_TRUE(w.account.peer().requests().empty()) << r.why;
        EXPECT_TRUE(w.secrets().empty()) << r.why;
        EXPECT_FALSE(w.settings().user) << r.why;
        EXPECT_EQ(w.settings().provider, "velk") << r.why;
        EXPECT_EQ(w.updates(), 1) << r.why;
    }
}

TEST(AuthLogout, AFailedRevokeIsOneWarningAndTheSignOutGoesOn) {
    for (const bool reachable : {true, false}) {
        World w;
        w.stored({{"oauth_access_token", "a"}, {"oauth_refresh_token", "r"}});
        w.start([&](AuthConfig& a) {
            // At this address the connection is refused, so the reply scripted below goes unused
            // and the error is of the HTTP kind.
            if (!reachable) a.server_url = lib::testing::kNoBuiltinService;
        });
        w.account.peer().script("/auth/oauth/revoke", test::text_reply(500, "boom"));
        EXPECT_EQ(w.call("auth_logout").text, "null");
        const auto warned = w.records("revoke_token failed (continuing logout): ");
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(warned[0].level, log::Level::Warn);
        if (reachable) {
            EXPECT_EQ(warned[0].message,
                      "revoke_token failed (continuing logout): Auth error: 撤销 token 失败 (500 Internal Server Error): "
                      "boom");
        } else {
            // The position found equals the length of the fixed start, so the error follows it
            // directly.
            EXPECT_EQ(warned[0].message.find("HTTP error: "), std::string("revoke_token failed (continuing logout): ").size());
        }
        expect_signed_out(w);
        EXPECT_EQ(w.updates(), 1);
    }
}

TEST(AuthLogout, ASettingsPatchThatFailsIsAnsweredAfterTheTokensAreGone) {
    World w;
    w.stored({{"oauth_access_token", "a"}, {"oauth_refresh_token", "r"}});
    w.start([](AuthConfig& a) { a.client_id.clear(); });
    // The settings file cannot be replaced: a folder stands in its place.
    std::filesystem::create_directories(w.state->app_data_dir / "config.json" / "x");
    auto answer = w.call("auth_logout");
    // The tokens are deleted before the settings are saved: when the save fails the error is
    // answered, yet no token remains and no update is announced.
    EXPECT_FALSE(answer.ok);
    EXPECT_FALSE(answer.text.empty());
    EXPECT_TRUE(w.secrets().empty());
    EXPECT_EQ(w.updates(), 0);
}

// ---- Status -------------------------------------------------------------------------

TEST(AuthStatus, StatusRows) {
    enum class Store { Token, Empty, None, Unreadable };
    struct Row {
        std::string_view why;
        Store store;
        bool user, expiry;
        bool logged_in, cleared;
    };
    // The refresh token alone decides logged_in: a passed expiry or a missing user does not
    // matter. Clearing happens when no token is found but user or expiry is still set. An
    // unreadable store reports signed out and changes nothing, because the token may still be
    // there.
    const Row rows[] = {
        {"signed in, expiry passed", Store::Token, true, true, true, false},
        {"signed in without a user", Store::Token, false, true, true, false},
        {"stale: user and expiry", Store::None, true, true, false, true},
        {"stale: expiry only", Store::None, false, true, false, true},
        {"signed out", Store::None, false, false, false, false},
        {"empty token is none", Store::Empty, true, false, false, true},
        {"unreadable store signs nobody out", Store::Unreadable, true, true, false, false},
    };
    for (const auto& r : rows) {
        World w;
        if (r.store == Store::Token) w.stored({{"oauth_refresh_token", "rt"}});
        if (r.store == Store::Empty) w.stored({{"oauth_refresh_token", ""}});
        if (r.store == Store::Unreadable) w.h.facility->fail(MemoryFacility::Op::Read, "no keyring");
        w.start([&](AuthConfig& a) {
            if (!r.user) a.user.reset();
            a.expires_at = r.expiry ? std::optional<std::int64_t>(kNow - 50) : std::nullopt;
            // Differs from the default, so that a clearing shows as a return to "velk".
            a.provider = "feishu";
        });
        auto answer = w.call("auth_get_status");
        ASSERT_TRUE(answer.ok) << r.why << ": " << answer.text;
        const auto status = json::parse_value(answer.text);
        ASSERT_TRUE(status);
        EXPECT_EQ((*status)["isLoggedIn"], r.logged_in) << r.why;
        EXPECT_EQ((*status)["isRegistered"], true) << r.why;
        EXPECT_EQ((*status)["serverUrl"], w.account.base_url()) << r.why;
        if (r.logged_in) {
            EXPECT_EQ((*status)["user"], r.user ? *json::parse_value(kUserJson) : json::Value()) << r.why;
            EXPECT_EQ((*status)["expiresAt"], kNow - 50) << r.why;
        } else {
            EXPECT_TRUE((*status)["user"].is_null()) << r.why;
            EXPECT_TRUE((*status)["expiresAt"].is_null()) << r.why;
        }
        EXPECT_EQ(w.updates(), r.cleared ? 1 : 0) << r.why;
        EXPECT_EQ(w.records("auth_get_status: clearing stale config auth (no keychain refresh_token)").size(),
                  r.cleared ? 1u : 0u)
            << r.why;
        if (r.cleared) {
            EXPECT_FALSE(w.settings().user) << r.why;
            EXPECT_FALSE(w.settings().expires_at) << r.why;
            EXPECT_EQ(w.settings().provider, "velk") << r.why;
            // The call the front end makes on "config:updated" clears nothing.
            EXPECT_TRUE(w.call("auth_get_status").ok);
            // The count stays at 1. If the second call cleared again, each update would cause
            // another call and another update without end.
            EXPECT_EQ(w.updates(), 1) << r.why;
        } else {
            EXPECT_EQ(w.settings().user.has_value(), r.user) << r.why;
            EXPECT_EQ(w.settings().provider, "feishu") << r.why;
        }
        const auto logged = w.records("auth_get_status");
        ASSERT_FALSE(logged.empty());
        // The same start also matches the clearing's record, which comes first; the last one is
        // the answer's own.
        const auto& fields = logged.back().fields;
        ASSERT_EQ(fields.size(), 6u);
        EXPECT_EQ(fields[1], (std::pair<std::string, std::string>{"is_logged_in", r.logged_in ? "true" : "false"}));
    }
}

TEST(AuthStatus, TheAnswerIsTheExactObjectAndTheServerAddressAsStored) {
    World w;
    w.stored({{"oauth_refresh_token", "rt"}});
    w.start([&](AuthConfig& a) {
        a.client_id.clear();
        a.server_url = "https://account.example/";
    });
    auto answer = w.call("auth_get_status");
    // The comparison is on raw text, so the order of keys and the nulls count. An empty client id
    // gives isRegistered false yet leaves isLoggedIn true, and 1700000100 is kNow + 100. The slash
    // at the end is shown as stored, though requests strip it.
    EXPECT_EQ(answer.text, std::string(R"({"isRegistered":false,"isLoggedIn":true,"user":)") + kUserJson +
                               R"(,"expiresAt":1700000100,"serverUrl":"https://account.example/"})");
}

TEST(AuthStatus, AClearingThatCannotSaveIsTheAnswer) {
    World w;
    w.start();
    std::filesystem::create_directories(w.state->app_data_dir / "config.json" / "x");
    auto answer = w.call("auth_get_status");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(w.updates(), 0);
    // The start matches both kinds of record. One match means that the call ended at the failed
    // save, before its usual record.
    EXPECT_TRUE(w.records("auth_get_status").size() == 1u) << "only the clearing's record";
}

// ---- Feishu availability ------------------------------------------------------------

TEST(AuthFeishuAvailable, OfferedOnlyWhenTheServiceHasAClientId) {
    struct Row {
        std::optional<ScriptedReply> reply;
        bool available;
        bool logged;
    };
    // Without a scripted reply the fake service offers a client id. An error status or an empty id
    // means not offered and leaves no record; a 200 without the field cannot be read, and that is
    // recorded.
    const Row rows[] = {
        {std::nullopt, true, false},
        {test::text_reply(404, "no"), false, false},
        {test::text_reply(500, "down"), false, false},
        {ScriptedReply::json(R"({"client_id":""})"), false, false},
        {ScriptedReply::json(R"({"other":"x"})"), false, true},
    };
    for (const auto& r : rows) {
        World w;
        w.start();
        if (r.reply) w.feishu.peer().script("/auth/feishu/config", *r.reply);
        auto answer = w.call("auth_feishu_available");
        EXPECT_TRUE(answer.ok);
        EXPECT_EQ(answer.text, r.available ? "true" : "false");
        const auto probe = w.records("auth_feishu_available: probe failed, treating as unavailable: HTTP error: ");
        EXPECT_EQ(probe.size(), r.logged ? 1u : 0u);
        if (r.logged) {
            EXPECT_EQ(probe[0].level, log::Level::Info);
        }
    }

    // Two calls, two requests: the answer is not kept, so a service that changes is noticed at the
    // next call.
    World twice;
    twice.start();
    EXPECT_EQ(twice.call("auth_feishu_available").text, "true");
    EXPECT_EQ(twice.call("auth_feishu_available").text, "true");
    EXPECT_EQ(twice.feishu.peer().requests().size(), 2u);
}

TEST(AuthFeishuAvailable, NoServiceIsFalseWithARecord) {
    lib::testing::AppHarness h;  // its built-in service refuses connections
    log::ScopedCapture logs;
    h.manage_state();
    EXPECT_EQ(h.answer("auth_feishu_available").text, "false");
    bool logged = false;
    for (const auto& r : logs.records())
        logged |= r.message.rfind("auth_feishu_available: probe failed, treating as unavailable: HTTP error: ", 0) == 0;
    EXPECT_TRUE(logged);
}

TEST(AuthCommands, NothingRunsBeforeTheStateIsManaged) {
    lib::testing::AppHarness h;
    // manage_state was not called on this harness, so each command has to answer with an error
    // instead of using a state that is not there.
    for (const char* name : {"auth_get_status", "auth_refresh_if_needed", "auth_logout", "auth_feishu_available"}) {
        auto answer = h.answer(name);
        EXPECT_FALSE(answer.ok) << name;
        EXPECT_EQ(answer.text.rfind("state not managed", 0), 0u) << answer.text;
    }
}

// ---- Helpers ------------------------------------------------------------------------

TEST(SignInHelpers, RefreshFailuresAreFatalByTheirWordsInAnyCase) {
    // The status counts just with its opening bracket: "(401" is fatal, "status 401" is not.
    // "invalid request" is not one of the fatal phrases, so a 404 with that body is transient. The
    // two errors of the HTTP kind are transient as well.
    const std::pair<std::string_view, bool> rows[] = {
        {"Auth error: 刷新 token 失败 (400 Bad Request): x", true},
        {"Auth error: 刷新 token 失败 (401 Unauthorized): ", true},
        {"Auth error: 刷新 token 失败 (403 Forbidden): ", true},
        {"Auth error: 刷新 token 失败 (503 Service Unavailable): INVALID_GRANT", true},
        {"Auth error: 刷新 token 失败 (500 Internal Server Error): Invalid Refresh token", true},
        {"Auth error: 刷新 token 失败 (502 Bad Gateway): 无效的刷新令牌", true},
        {"Auth error: 刷新 token 失败 (500 Internal Server Error): ", false},
        {"Auth error: 刷新 token 失败 (404 Not Found): invalid request", false},
        {"HTTP error: error sending request: Couldn't connect to server", false},
        {"HTTP error: error decoding response body: expected value at line 1 column 1", false},
        {"status 401", false},
    };
    for (const auto& [text, fatal] : rows) EXPECT_EQ(classify_refresh_error(text), fatal) << text;
}

TEST(SignInHelpers, TheClientIdPrefixIsAtMost8BytesAndNeverCutsACharacter) {
    // "abcdefgé" has 9 bytes since é takes two; a cut at 8 would split it, so the prefix ends at
    // 7. 飞 and 书 take three each: two fit in 6 bytes, and a third would need 9.
    const std::pair<std::string_view, std::string_view> rows[] = {
        {"", ""},          {"abc", "abc"},         {"abcdefgh", "abcdefgh"}, {"abcdefghij", "abcdefgh"},
        {"abcdefgé", "abcdefg"}, {"abcdef飞x", "abcdef"}, {"飞书", "飞书"},          {"飞书飞", "飞书"},
    };
    for (const auto& [id, prefix] : rows) EXPECT_EQ(client_id_log_prefix(id), prefix) << id;
}

TEST(SignInHelpers, NowIsWholeSecondsAndZeroBeforeTheEpoch) {
    using std::chrono::system_clock;
    // 999 ms are dropped, not rounded up. One millisecond before the epoch gives 0 as well, so no
    // negative time comes out.
    const std::pair<system_clock::time_point, std::int64_t> rows[] = {
        {system_clock::time_point(std::chrono::milliseconds(1'700'000'000'999)), 1'700'000'000},
        {system_clock::time_point(), 0},
        {system_clock::time_point(std::chrono::seconds(-5)), 0},
        {system_clock::time_point(std::chrono::milliseconds(-1)), 0},
    };
    // t is copied under its own name because a structured binding could not be captured directly
    // before C++20.
    for (const auto& [t, secs] : rows) EXPECT_EQ(now_unix_secs([t = t] { return t; }), secs);
}

TEST(SignInHelpers, SaveTokensStopsAtTheFirstFailureWithTheFixedText) {
    constexpr std::string_view kText =
        "无法保存登录凭据到钥匙串，请允许访问后重试；若已拒绝，请到「系统设置 → 隐私与安全性」检查钥匙串授权: Config error: ";
    // Which write fails: none, the access token's, the refresh token's.
    for (const int failing_write : {0, 1, 2}) {
        World w;
        w.stored({{"oauth_refresh_token", "old"}});
        auto& store = *w.h.credentials;
        // Makes the store read its entry before the hook is set, so that reading does not mix with
        // the writes counted below.
        ASSERT_TRUE(store.credential_get("oauth_refresh_token"));
        int writes = 0;
        w.h.facility->set_hook([&](MemoryFacility::Op op) {
            // The failure is armed one write ahead. For failing_write 2: at the first write writes
            // becomes 1, and 1 + 1 = 2 arms the error for the second. The first write has none
            // before it, so that case is armed outside the hook; with 0 the test is never true.
            if (op == MemoryFacility::Op::Write && ++writes + 1 == failing_write) {
                w.h.facility->fail(MemoryFacility::Op::Write, "denied", 1);
            }
        });
        if (failing_write == 1) w.h.facility->fail(MemoryFacility::Op::Write, "denied", 1);

        // Access token and refresh token are written one after the other here, unlike the single
        // write of a renewal.
        const Outcome saved = save_tokens(store, "new-access", "new-refresh");
        const auto secrets = w.secrets();
        if (failing_write == 0) {
            EXPECT_TRUE(saved.ok());
            EXPECT_EQ(secrets, (std::map<std::string, std::string>{{"oauth_access_token", "new-access"},
                                                                   {"oauth_refresh_token", "new-refresh"}}));
            continue;
        }
        ASSERT_FALSE(saved.ok()) << failing_write;
        EXPECT_EQ(saved.error->rfind(kText, 0), 0u) << *saved.error;
        EXPECT_NE(saved.error->find("denied"), std::string::npos) << *saved.error;
        EXPECT_EQ(secrets.at("oauth_refresh_token"), "old");
        // When the second write fails, the first has gone through, so the new access token stands
        // beside the old refresh token.
        EXPECT_EQ(secrets.count("oauth_access_token"), failing_write == 2 ? 1u : 0u);
    }
}

TEST(SignInHelpers, OpeningTheBrowserLogsTheAddressOnlyOnSuccess) {
    platform::opener::FakeOpener opener;
    log::ScopedCapture logs;
    EXPECT_TRUE(open_browser(opener, "https://account.example/auth/oauth/authorize?x=1").ok());
    opener.fail_with("No such file or directory (os error 2)");
    const Outcome failed = open_browser(opener, "https://b");
    ASSERT_FALSE(failed.ok());
    // The fixed text leaves out the system's reason. The fake records the failed attempt as well,
    // so opened() holds both addresses while the log has one.
    EXPECT_EQ(*failed.error, "无法打开浏览器");
    EXPECT_EQ(opener.opened(), (std::vector<std::string>{"https://account.example/auth/oauth/authorize?x=1", "https://b"}));
    std::vector<std::string> urls;
    for (const auto& r : logs.records())
        for (const auto& [name, value] : r.fields)
            if (name == "url") urls.push_back(value);
    EXPECT_EQ(urls, (std::vector<std::string>{"https://account.example/auth/oauth/authorize?x=1"}));
}

// The state would let whoever reads the log answer the callback: its value
// is left out of the logged address, whichever flow made it.
TEST(SignInHelpers, TheLoggedAddressHidesTheStateOnly) {
    // The hidden value runs from "state=" to the next & or the end. The name has to match in full,
    // so x_state stays, and a state without = has no value to hide.
    const struct {
        std::string opened;
        std::string logged;
    } rows[] = {
        {"https://a.example/authorize?client_id=c&state=S3cr3t&scope=read",
         "https://a.example/authorize?client_id=c&state=[hidden]&scope=read"},
        {"https://accounts.feishu.cn/open-apis/authen/v1/authorize?client_id=cli&redirect_uri=http%3A%2F%2F127.0.0.1"
         "%3A37841%2Fcallback&response_type=code&state=S3cr3t",
         "https://accounts.feishu.cn/open-apis/authen/v1/authorize?client_id=cli&redirect_uri=http%3A%2F%2F127.0.0.1"
         "%3A37841%2Fcallback&response_type=code&state=[hidden]"},
        {"https://a.example/authorize?state=S3cr3t", "https://a.example/authorize?state=[hidden]"},
        {"https://a.example/authorize?x_state=1&state", "https://a.example/authorize?x_state=1&state"},
        {"https://a.example/", "https://a.example/"},
    };
    for (const auto& row : rows) {
        platform::opener::FakeOpener opener;
        log::ScopedCapture logs;
        ASSERT_TRUE(open_browser(opener, row.opened).ok());
        // The browser must get the real state, or the callback could not be matched; just the
        // logged copy is changed.
        EXPECT_EQ(opener.opened(), std::vector<std::string>{row.opened});
        std::vector<std::string> urls;
        for (const auto& r : logs.records())
            for (const auto& [name, value] : r.fields)
                if (name == "url") urls.push_back(value);
        EXPECT_EQ(urls, std::vector<std::string>{row.logged});
    }
}

TEST(SignInHelpers, AUserThatCannotBeWrittenIsLoggedWithItsFlowsWords) {
    log::ScopedCapture logs;
    // The result is a variant: the JSON value when writing worked, the error's text when it did
    // not. Success leaves no record, which is why the log holds a single one at the end.
    auto kept = map_user_serialize_error(SignInFlow::Account, user_summary_to_value(user()));
    ASSERT_TRUE(std::holds_alternative<json::Value>(kept));
    EXPECT_EQ(std::get<json::Value>(kept), *json::parse_value(kUserJson));
    auto failed = map_user_serialize_error(SignInFlow::Feishu, Result<json::Value>(json::Error{"key must be a string"}));
    ASSERT_TRUE(std::holds_alternative<std::string>(failed));
    EXPECT_EQ(std::get<std::string>(failed), "key must be a string");
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.records()[0].message, "auth_login_feishu: serialize user failed: key must be a string");
    EXPECT_EQ(logs.records()[0].level, log::Level::Warn);
}

}  // namespace
}  // namespace talvo::auth
