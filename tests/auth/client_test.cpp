// The account server's exchanges against the fake account server on
// loopback, and the strict readers of its replies.

#include "auth/client.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include <fmt/format.h>

#include "support/fake_sign_in_servers.hpp"

namespace talvo::auth {
namespace {

using test::FakeAccountServer;
using test::ScriptedReply;

// Names without values, so a test can demand the exact set of headers although the host header
// changes with the server's port. An extra header then fails the comparison too.
std::set<std::string> header_names(const test::HttpRequest& r) {
    std::set<std::string> names;
    for (const auto& [name, value] : r.headers) names.insert(name);
    return names;
}

// ---- Readers ------------------------------------------------------------------------

TEST(AccountReplies, ATokenReplyIsReadWithItsDefaults) {
    struct Row {
        std::string_view body;
        TokenResponse expected;
    };
    // A missing token_type reads as "Bearer" and a missing scope as empty text; a refresh token
    // that is missing or null gives nullopt. A negative lifetime and the largest 64-bit value pass
    // unchanged. An unknown key may even appear twice, and white space may follow the object.
    const Row rows[] = {
        {R"({"access_token":"a","refresh_token":"r","expires_in":3600,"token_type":"mac","scope":"read"})",
         {"a", "r", 3600, "mac", "read"}},
        {R"({"access_token":"a","expires_in":3600})", {"a", std::nullopt, 3600, "Bearer", ""}},
        {R"({"access_token":"a","refresh_token":null,"expires_in":-10})", {"a", std::nullopt, -10, "Bearer", ""}},
        {R"({"expires_in":1,"x":[1,{"y":null}],"x":2,"access_token":"a"} )" "\t\r\n", {"a", std::nullopt, 1, "Bearer", ""}},
        {R"({"access_token":"","expires_in":9223372036854775807})", {"", std::nullopt, INT64_MAX, "Bearer", ""}},
    };
    for (const auto& r : rows) {
        auto read = parse_token_response(r.body);
        ASSERT_TRUE(read) << r.body << ": " << read.error().display();
        EXPECT_EQ(*read, r.expected) << r.body;
    }
}

TEST(AccountReplies, ATokenReplyThatBreaksARuleIsUnreadable) {
    // Null is refused where the field has a default as well: leaving out token_type is fine,
    // writing null is not. 3600.0 and 3.6e3 are whole in value but not written as integers, and
    // 9223372036854775808 is one above the 64-bit limit. A known key given twice and anything but
    // white space after the object also fail.
    const std::string_view rows[] = {
        R"({"expires_in":3600})",
        R"({"access_token":"a"})",
        R"({"access_token":null,"expires_in":3600})",
        R"({"access_token":"a","expires_in":3600,"token_type":null})",
        R"({"access_token":"a","expires_in":3600,"scope":null})",
        R"({"access_token":"a","expires_in":3600.0})",
        R"({"access_token":"a","expires_in":3.6e3})",
        R"({"access_token":"a","expires_in":"3600"})",
        R"({"access_token":"a","expires_in":9223372036854775808})",
        R"({"access_token":"a","access_token":"b","expires_in":3600})",
        R"({"access_token":"a","expires_in":3600} x)",
        R"({"access_token":"a","expires_in":3600}{})",
        R"({"access_token":5,"expires_in":3600})",
        "",
        "null",
    };
    for (const auto body : rows) EXPECT_FALSE(parse_token_response(body)) << body;
}

TEST(AccountReplies, AUserInformationReplyNeedsItsThreeTexts) {
    // A null nickname and an absent avatar_url both read as nullopt, and the unknown extra object
    // is skipped.
    auto read = parse_userinfo_response(R"({"sub":"s","username":"u","email":"e","nickname":null,"extra":{}})");
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, (UserInfoResponse{"s", "u", "e", std::nullopt, std::nullopt}));
    read = parse_userinfo_response(R"({"sub":"s","username":"u","email":"e","nickname":"N","avatar_url":"https://a"})");
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, (UserInfoResponse{"s", "u", "e", "N", "https://a"}));

    for (const std::string_view body : {R"({"sub":"s","username":"u"})", R"({"sub":"s","username":"u","email":null})",
                                        R"({"sub":null,"username":"u","email":"e"})",
                                        R"({"sub":"s","sub":"t","username":"u","email":"e"})"}) {
        EXPECT_FALSE(parse_userinfo_response(body)) << body;
    }
}

// ---- Requests -----------------------------------------------------------------------

TEST(AccountServer, TheCodeExchangeSendsItsFormFieldsInOrderToTheTokenPath) {
    FakeAccountServer server;
    server.peer().script("/auth/oauth/token", ScriptedReply::json(R"({"access_token":"a","expires_in":60})"));
    // Both trailing slashes have to go, or the target below would carry extra ones. The code and
    // the verifier hold characters that the form encoding treats differently.
    auto token = exchange_code_for_token(server.base_url() + "//", "talvo-desktop", "c+1 ~",
                                         "http://127.0.0.1:5/callback", "v_-.~");
    ASSERT_TRUE(token) << token.error().display();
    EXPECT_EQ(token->access_token, "a");

    const auto sent = server.peer().requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].target, "/auth/oauth/token");
    // Form encoding: + becomes %2B, a space becomes + and ~ becomes %7E, while - _ and . stay. The
    // comparison is on the raw body, so the order of fields counts.
    EXPECT_EQ(sent[0].body,
              "grant_type=authorization_code&code=c%2B1+%7E&client_id=talvo-desktop"
              "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcallback&code_verifier=v_-.%7E");
    EXPECT_EQ(sent[0].headers.at("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(header_names(sent[0]), (std::set<std::string>{"accept", "content-length", "content-type", "host"}));
}

TEST(AccountServer, TheRefreshSendsItsThreeFieldsAndGetsARotatedPair) {
    FakeAccountServer server;
    // A token granted here is known to the fake server, which replaces it on its first use.
    const std::string old_token = server.grant_refresh_token();
    auto renewed = refresh_token(server.base_url() + "/", server.client_id(), old_token);
    ASSERT_TRUE(renewed) << renewed.error().display();
    ASSERT_TRUE(renewed->refresh_token);
    EXPECT_NE(*renewed->refresh_token, old_token);
    EXPECT_EQ(renewed->expires_in, FakeAccountServer::kDefaultLifetime);
    EXPECT_EQ(server.peer().requests().at(0).body,
              "grant_type=refresh_token&refresh_token=" + old_token + "&client_id=talvo-desktop");

    // The spent token is refused for good.
    auto again = refresh_token(server.base_url(), server.client_id(), old_token);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), AppError::Kind::Auth);
    // rfind with position 0 tests the start of the text, since the rest of the server's JSON body
    // follows.
    EXPECT_EQ(again.error().display().rfind("Auth error: 刷新 token 失败 (400 Bad Request): {\"error\":\"invalid_grant\"", 0),
              0u)
        << again.error().display();
}

TEST(AccountServer, TheUserInformationIsAskedWithTheBearerTokenOnly) {
    FakeAccountServer server;
    const std::string access = server.grant_access_token();
    auto user = fetch_userinfo(server.base_url(), access);
    ASSERT_TRUE(user) << user.error().display();
    EXPECT_EQ(user->username, "lin");
    EXPECT_FALSE(user->nickname);
    const auto sent = server.peer().requests().at(0);
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.target, "/auth/oauth/userinfo");
    EXPECT_EQ(sent.headers.at("authorization"), "Bearer " + access);
    // A GET without a body: neither content-type nor content-length may appear.
    EXPECT_EQ(header_names(sent), (std::set<std::string>{"accept", "authorization", "host"}));
}

TEST(AccountServer, TheRevocationCarriesTheEscapedTokenInItsAddressAndNoBodyOrContentType) {
    FakeAccountServer server("talvo desktop");
    ASSERT_TRUE(revoke_token(server.base_url() + "/", "talvo desktop", "a+b/c="));
    const auto sent = server.peer().requests().at(0);
    EXPECT_EQ(sent.method, "POST");
    // In an address the space becomes %20, unlike the + of the form body above; + / and = in the
    // token are escaped so that they cannot be read as part of the query's syntax.
    EXPECT_EQ(sent.target, "/auth/oauth/revoke?token=a%2Bb%2Fc%3D&client_id=talvo%20desktop");
    EXPECT_EQ(sent.body, "");
    EXPECT_EQ(sent.headers.count("content-type"), 0u);
    // The POST has an empty body but still announces its length, so content-length stays in the
    // set.
    EXPECT_EQ(header_names(sent), (std::set<std::string>{"accept", "content-length", "host"}));

    // A 204 without a body counts as success, so no content is required. The 404 after it shows
    // that an unknown token is reported and not passed over.
    server.peer().script("/auth/oauth/revoke", test::text_reply(204, ""));
    EXPECT_TRUE(revoke_token(server.base_url(), server.client_id(), "t"));
    server.peer().script("/auth/oauth/revoke", test::text_reply(404, "no such token"));
    auto refused = revoke_token(server.base_url(), server.client_id(), "t");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "Auth error: 撤销 token 失败 (404 Not Found): no such token");
}

// Every operation reports a refusal with its own words and the status right
// after "(", and the body as it came.
TEST(AccountServer, ARefusalNamesTheOperationTheStatusAndTheBody) {
    FakeAccountServer server;
    const std::string base = server.base_url();
    struct Row {
        std::string_view path;
        std::function<Result<void>()> call;
        std::string_view words;
    };
    // Three of the operations return different value types. This keeps just success or the error,
    // moved out with take_error, so that all rows fit one function type.
    auto drop = [](auto result) -> Result<void> {
        if (!result) return result.take_error();
        return {};
    };
    // The lambdas run later, in the loop, after the reply for their path has been scripted; they
    // hold references to base and drop, which outlive them.
    const Row rows[] = {
        {"/auth/oauth/token", [&] { return drop(exchange_code_for_token(base, "c", "code", "r", "v")); }, "换 token 失败"},
        {"/auth/oauth/userinfo", [&] { return drop(fetch_userinfo(base, "t")); }, "拉取用户信息失败"},
        {"/auth/oauth/token", [&] { return drop(refresh_token(base, "c", "r")); }, "刷新 token 失败"},
        {"/auth/oauth/revoke", [&] { return revoke_token(base, "c", "t"); }, "撤销 token 失败"},
    };
    for (const auto& r : rows) {
        server.peer().script(std::string(r.path), test::text_reply(401, "nope"));
        auto failed = r.call();
        ASSERT_FALSE(failed) << r.words;
        EXPECT_EQ(failed.error().kind(), AppError::Kind::Auth);
        // The layout is shared by all four operations: kind, operation, status, body. A renewal
        // failure is later judged by this text, so its form matters beyond display.
        EXPECT_EQ(failed.error().display(), fmt::format("Auth error: {} (401 Unauthorized): nope", r.words));
    }
}

TEST(AccountServer, FailureTextsTable) {
    FakeAccountServer server;
    struct Row {
        ScriptedReply reply;
        AppError::Kind kind;
        std::string_view display;  // whole text, or its start when `prefix`
        bool prefix = false;
    };
    const std::string long_body(100000, 'z');
    // An empty body leaves the text ending after the colon. A status without a known phrase gets a
    // placeholder. The GBK bytes c4 e3 ba c3 are decoded by the charset of the content type, and a
    // byte that is not UTF-8 becomes U+FFFD (ef bf bd). A 302 is reported and not followed.
    // Unreadable replies with status 200 are of kind Http, not Auth.
    const Row rows[] = {
        {test::text_reply(401, ""), AppError::Kind::Auth, "Auth error: 刷新 token 失败 (401 Unauthorized): "},
        {test::text_reply(599, "odd"), AppError::Kind::Auth, "Auth error: 刷新 token 失败 (599 <unknown status code>): odd"},
        {test::text_reply(503, "\xc4\xe3\xba\xc3", "text/plain; charset=GBK"), AppError::Kind::Auth,
         "Auth error: 刷新 token 失败 (503 Service Unavailable): 你好"},
        {test::text_reply(500, "bad \xff byte"), AppError::Kind::Auth,
         "Auth error: 刷新 token 失败 (500 Internal Server Error): bad \xEF\xBF\xBD byte"},
        {test::text_reply(302, "moved"), AppError::Kind::Auth, "Auth error: 刷新 token 失败 (302 Found): moved"},
        {test::text_reply(200, "not json"), AppError::Kind::Http, "HTTP error: error decoding response body: ", true},
        {ScriptedReply::json(R"({"access_token":"a","expires_in":3600.0})"), AppError::Kind::Http,
         "HTTP error: error decoding response body: ", true},
    };
    for (const auto& r : rows) {
        server.peer().script("/auth/oauth/token", r.reply);
        auto failed = refresh_token(server.base_url(), "c", "r");
        ASSERT_FALSE(failed) << r.reply.body;
        EXPECT_EQ(failed.error().kind(), r.kind) << r.reply.body;
        const std::string text = failed.error().display();
        if (r.prefix) {
            EXPECT_EQ(text.rfind(r.display, 0), 0u) << text;
        } else {
            EXPECT_EQ(text, r.display);
        }
        // Only a refusal carries a status after "(".
        if (r.kind == AppError::Kind::Http) {
            // classify_refresh_error takes "(400", "(401" or "(403" in a text as a reason to sign
            // the user out, so an unreadable reply must not contain that pattern.
            EXPECT_EQ(text.find("(4"), std::string::npos) << text;
        }
    }

    server.peer().script("/auth/oauth/token", test::text_reply(400, long_body));
    // A body of 100,000 characters comes back whole in the message; at that size nothing is cut.
    auto uncut = refresh_token(server.base_url(), "c", "r");
    ASSERT_FALSE(uncut);
    EXPECT_EQ(uncut.error().display(), "Auth error: 刷新 token 失败 (400 Bad Request): " + long_body);
}

TEST(AccountServer, AServerThatCannotBeReachedIsAnHttpFailure) {
    std::string base;
    {
        // The server is gone at the closing brace; its address is kept, and nothing should listen
        // on that port any more.
        FakeAccountServer gone;
        base = gone.base_url();
    }
    auto failed = refresh_token(base, "c", "r");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), AppError::Kind::Http);
    EXPECT_EQ(failed.error().display().rfind("HTTP error: error sending request: ", 0), 0u) << failed.error().display();
    // Text that is no address fails in the same way as an unreachable host, with an error value.
    auto bad_address = fetch_userinfo("not an address", "t");
    ASSERT_FALSE(bad_address);
    EXPECT_EQ(bad_address.error().kind(), AppError::Kind::Http);
}

}  // namespace
}  // namespace talvo::auth
