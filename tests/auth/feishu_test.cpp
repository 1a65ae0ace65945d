// The Feishu sign-in's server calls against the fake built-in service on
// loopback, and the strict readers of its replies.

#include "auth/feishu.hpp"

#include <gtest/gtest.h>

#include <set>

#include "support/fake_sign_in_servers.hpp"

namespace talvo::auth {
namespace {

using test::FakeFeishuService;
using test::ScriptedReply;

TEST(FeishuReplies, TheConfigurationNeedsAClientIdAndDefaultsTheAccountsSite) {
    auto read = parse_feishu_login_config(R"({"client_id":"cli","other":[1]})");
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, (FeishuLoginConfig{"cli", "https://accounts.feishu.cn"}));
    read = parse_feishu_login_config(R"({"accounts_base_url":"http://x/","client_id":""})");
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, (FeishuLoginConfig{"", "http://x/"}));
    for (const std::string_view body : {R"({})", R"({"client_id":null})", R"({"client_id":"a","client_id":"b"})",
                                        R"({"client_id":"a"} tail)", R"({"client_id":"a","accounts_base_url":null})"}) {
        EXPECT_FALSE(parse_feishu_login_config(body)) << body;
    }
}

TEST(FeishuReplies, TheTokenAndUserReplyIsReadStrictly) {
    const std::string full =
        R"({"access_token":"a","refresh_token":"r","expires_in":-5,"sub":"s","username":"u","email":"e","nickname":null})";
    auto read = parse_feishu_token_and_user(full);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, (FeishuTokenAndUser{"a", "r", "Bearer", -5, "", "s", "u", "e", std::nullopt, std::nullopt}));
    for (const std::string_view body : {
             R"({"access_token":"a","refresh_token":"r","expires_in":7200.0,"sub":"s","username":"u","email":"e"})",
             R"({"access_token":"a","refresh_token":"r","expires_in":7200,"sub":"s","username":"u"})",
             R"({"access_token":"a","expires_in":7200,"sub":"s","username":"u","email":"e"})",
         }) {
        EXPECT_FALSE(parse_feishu_token_and_user(body)) << body;
    }
}

TEST(FeishuReplies, TheRefreshReplySkipsARefreshTokenLikeAnyUnknownMember) {
    auto read = parse_feishu_refresh_response(R"({"access_token":"a","refresh_token":"x","expires_in":7200})");
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, (FeishuRefreshResponse{"a", "Bearer", 7200, ""}));
    EXPECT_FALSE(parse_feishu_refresh_response(R"({"access_token":"a","expires_in":"7200"})"));
    EXPECT_FALSE(parse_feishu_refresh_response(R"({"access_token":"a","expires_in":7200,"scope":null})"));
}

TEST(FeishuSignIn, TheConfigurationIsOfferedOnlyFor2xxWithAClientId) {
    FakeFeishuService service;
    struct Row {
        std::optional<ScriptedReply> reply;  // none: the fake's own answer
        bool offered;
    };
    const Row rows[] = {
        {test::text_reply(404, "not here"), false},
        {test::text_reply(503, "{broken"), false},
        {ScriptedReply::json(R"({"client_id":""})"), false},
        {std::nullopt, true},
    };
    for (const auto& r : rows) {
        if (r.reply) service.peer().script("/auth/feishu/config", *r.reply);
        auto config = fetch_feishu_config(service.base_url() + "//");
        ASSERT_TRUE(config) << config.error().display();
        EXPECT_EQ(config->has_value(), r.offered);
    }
    for (const auto& sent : service.peer().requests()) {
        EXPECT_EQ(sent.method, "GET");
        EXPECT_EQ(sent.target, "/auth/feishu/config");
        EXPECT_EQ(sent.headers.count("authorization"), 0u);
    }

    // The accounts address is handed over as given, whatever its scheme.
    service.peer().script("/auth/feishu/config",
                          ScriptedReply::json(R"({"client_id":"cli","accounts_base_url":"http://plain.example/"})"));
    auto config = fetch_feishu_config(service.base_url());
    ASSERT_TRUE(config && *config);
    EXPECT_EQ(**config, (FeishuLoginConfig{"cli", "http://plain.example/"}));
}

TEST(FeishuSignIn, AConfigurationThatCannotBeReadIsAnHttpError) {
    FakeFeishuService service;
    for (const std::string_view body : {R"({"other":1})", R"({"client_id":null})", R"({"client_id":"a","client_id":"a"})",
                                        R"({"client_id":"a"}{"client_id":"b"})"}) {
        service.peer().script("/auth/feishu/config", ScriptedReply::json(std::string(body)));
        auto config = fetch_feishu_config(service.base_url());
        ASSERT_FALSE(config) << body;
        EXPECT_EQ(config.error().kind(), AppError::Kind::Http) << body;
    }
}

TEST(FeishuSignIn, TheAuthorizationAddressEscapesItsThreeValues) {
    EXPECT_EQ(build_feishu_authorize_url("https://accounts.feishu.cn//", "cli a", "http://127.0.0.1:37841/callback",
                                         "Ab-_9"),
              "https://accounts.feishu.cn/open-apis/authen/v1/authorize?client_id=cli%20a"
              "&redirect_uri=http%3A%2F%2F127.0.0.1%3A37841%2Fcallback&response_type=code&state=Ab-_9");
    EXPECT_EQ(build_feishu_authorize_url("https://a/b/", "", "", ""),
              "https://a/b/open-apis/authen/v1/authorize?client_id=&redirect_uri=&response_type=code&state=");
}

TEST(FeishuSignIn, TheCodeExchangeSendsCompactJsonAndNamesARefusal) {
    EXPECT_EQ(feishu_exchange_body("a\"b", "http://127.0.0.1:1/callback"),
              R"({"code":"a\"b","redirect_uri":"http://127.0.0.1:1/callback"})");

    FakeFeishuService service;
    service.peer().script("/auth/feishu", test::text_reply(400, "bad code"));
    auto refused = exchange_feishu_code(service.base_url() + "/", "c1", "http://127.0.0.1:1/callback");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "Auth error: 飞书登录失败 (400 Bad Request): bad code");
    const auto sent = service.peer().requests().at(0);
    EXPECT_EQ(sent.target, "/auth/feishu");
    EXPECT_EQ(sent.body, R"({"code":"c1","redirect_uri":"http://127.0.0.1:1/callback"})");
    EXPECT_EQ(sent.headers.at("content-type"), "application/json");
    EXPECT_EQ(sent.headers.count("authorization"), 0u);

    service.peer().script(
        "/auth/feishu",
        ScriptedReply::json(
            R"({"access_token":"a","refresh_token":"r","expires_in":7200,"sub":"s","username":"u","email":"e"})"));
    auto done = exchange_feishu_code(service.base_url(), "c2", "r");
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(done->refresh_token, "r");
}

TEST(FeishuSignIn, TheRefreshSendsOnlyTheRefreshTokenAsJson) {
    FakeFeishuService service;
    const std::string token = service.grant_refresh_token();
    auto renewed = refresh_feishu_token(service.base_url() + "//", token);
    ASSERT_TRUE(renewed) << renewed.error().display();
    EXPECT_EQ(renewed->expires_in, FakeFeishuService::kDefaultLifetime);
    const auto sent = service.peer().requests().at(0);
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/auth/feishu/refresh");
    EXPECT_EQ(sent.body, R"({"refresh_token":")" + token + R"("})");
    std::set<std::string> names;
    for (const auto& [name, value] : sent.headers) names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{"accept", "content-length", "content-type", "host"}));

    service.peer().script("/auth/feishu/refresh", test::text_reply(401, ""));
    auto refused = refresh_feishu_token(service.base_url(), token);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "Auth error: 刷新 token 失败 (401 Unauthorized): ");
}

}  // namespace
}  // namespace talvo::auth
