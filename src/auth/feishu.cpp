/*
 * Talks to the built-in service for the Feishu sign-in: it asks whether the sign-in is offered,
 * builds the address the browser opens, trades the returned code for tokens and user, and later
 * renews the access token. Replies are decoded through the Describe records, which fix the member
 * names and which members may be missing. The code exchange and the renewal share
 * detail::exchange, so a refused status becomes an Auth error there; the configuration probe sends
 * by itself because a refused status is an ordinary answer to it. The functions keep no state
 * between calls.
 */
#include "auth/feishu.hpp"

#include <fmt/format.h>

#include "auth/client.hpp"
#include "auth/exchange.hpp"
#include "base/url_encoding.hpp"
#include "config/json_codec.hpp"

namespace talvo::json {

template <>
struct Describe<auth::FeishuLoginConfig> {
    using R = auth::FeishuLoginConfig;
    // Only accounts_base_url has a fallback; a reply without client_id fails to decode, while an
    // empty one decodes and is sorted out by fetch_feishu_config.
    static constexpr auto desc =
        record<R>("FeishuLoginConfig",
                  field("client_id", &R::client_id),
                  field("accounts_base_url", &R::accounts_base_url).or_default(auth::default_accounts_base_url));
};

template <>
struct Describe<auth::FeishuTokenAndUser> {
    using R = auth::FeishuTokenAndUser;
    static constexpr auto desc = record<R>("FeishuTokenAndUser",
                                           field("access_token", &R::access_token),
                                           field("refresh_token", &R::refresh_token),
                                           field("token_type", &R::token_type).or_default(auth::default_token_type),
                                           field("expires_in", &R::expires_in),
                                           field("scope", &R::scope).or_default(),
                                           field("sub", &R::sub),
                                           field("username", &R::username),
                                           field("email", &R::email),
                                           field("nickname", &R::nickname),
                                           field("avatar_url", &R::avatar_url));
};

template <>
struct Describe<auth::FeishuRefreshResponse> {
    using R = auth::FeishuRefreshResponse;
    static constexpr auto desc = record<R>("FeishuRefreshResponse",
                                           field("access_token", &R::access_token),
                                           field("token_type", &R::token_type).or_default(auth::default_token_type),
                                           field("expires_in", &R::expires_in),
                                           field("scope", &R::scope).or_default());
};

}  // namespace talvo::json

namespace talvo::auth {

TALVO_JSON_DEFINE(FeishuLoginConfig)
TALVO_JSON_DEFINE(FeishuTokenAndUser)
TALVO_JSON_DEFINE(FeishuRefreshResponse)

namespace {

constexpr std::string_view kExchangeRefused = "飞书登录失败";
// Becomes the start of the refusal text, so a 401 reads "刷新 token 失败 (401…", which
// classify_refresh_error takes as fatal and the local sign-in is cleared.
constexpr std::string_view kRefreshRefused = "刷新 token 失败";
constexpr std::string_view kJsonType = "application/json";


}  // namespace

std::string default_accounts_base_url() { return "https://accounts.feishu.cn"; }

Result<FeishuLoginConfig> parse_feishu_login_config(std::string_view body) {
    return json::from_text<FeishuLoginConfig>(body);
}
Result<FeishuTokenAndUser> parse_feishu_token_and_user(std::string_view body) {
    return json::from_text<FeishuTokenAndUser>(body);
}
Result<FeishuRefreshResponse> parse_feishu_refresh_response(std::string_view body) {
    return json::from_text<FeishuRefreshResponse>(body);
}

// Three results: an error when no reply came or a 2xx body was unreadable or malformed, an empty
// optional when the service does not offer the sign-in, otherwise the configuration. A 404, for
// example, gives the empty optional, not an error.
Result<std::optional<FeishuLoginConfig>> fetch_feishu_config(std::string_view base, const http::Options& options) {
    http::Request r;
    r.method = http::Request::Method::Get;
    r.url = fmt::format("{}/auth/feishu/config", trim_trailing_slashes(base));
    auto reply = detail::send(r, options);
    if (!reply) return reply.take_error();
    if (!detail::is_success(reply->status)) return std::optional<FeishuLoginConfig>();
    auto config = detail::read_reply<FeishuLoginConfig>(*reply);
    if (!config) return config.take_error();
    // An empty client id cannot start a sign-in, so it counts as not offered.
    if (config->client_id.empty()) return std::optional<FeishuLoginConfig>();
    return std::optional<FeishuLoginConfig>(std::move(config).value());
}

// The three parameters are percent-encoded because a redirect address holds characters such as ":"
// and "/", and a raw "&" in a value would start a new parameter. The base is not encoded, only
// stripped of trailing slashes so that the path does not begin with a double one.
std::string build_feishu_authorize_url(std::string_view accounts_base_url,
                                       std::string_view client_id,
                                       std::string_view redirect_uri,
                                       std::string_view state) {
    return fmt::format("{}/open-apis/authen/v1/authorize?client_id={}&redirect_uri={}&response_type=code&state={}",
                       trim_trailing_slashes(accounts_base_url), percent_encode(client_id),
                       percent_encode(redirect_uri), percent_encode(state));
}

// Written through the JSON writer, not by formatting, so that quotes or backslashes in the values
// are escaped.
std::string feishu_exchange_body(std::string_view code, std::string_view redirect_uri) {
    json::TextWriter w(false);
    w.begin_object();
    w.key("code");
    w.string(code);
    w.key("redirect_uri");
    w.string(redirect_uri);
    w.end_object();
    return w.take();
}

Result<FeishuTokenAndUser> exchange_feishu_code(std::string_view base,
                                                std::string_view code,
                                                std::string_view redirect_uri,
                                                const http::Options& options) {
    return detail::exchange<FeishuTokenAndUser>(
        detail::post(fmt::format("{}/auth/feishu", trim_trailing_slashes(base)), kJsonType,
                     feishu_exchange_body(code, redirect_uri)),
        kExchangeRefused, options);
}

// A refused status comes back as an Auth error, a transport or decoding failure as an Http error;
// handle_refresh_failure then decides from the error's text whether the sign-in is kept.
Result<FeishuRefreshResponse> refresh_feishu_token(std::string_view base, std::string_view refresh_token,
                                                   const http::Options& options) {
    json::TextWriter w(false);
    w.begin_object();
    w.key("refresh_token");
    w.string(refresh_token);
    w.end_object();
    return detail::exchange<FeishuRefreshResponse>(
        detail::post(fmt::format("{}/auth/feishu/refresh", trim_trailing_slashes(base)), kJsonType, w.take()),
        kRefreshRefused, options);
}

}  // namespace talvo::auth
