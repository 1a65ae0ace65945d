#include "auth/client.hpp"

#include <fmt/format.h>

#include "auth/exchange.hpp"
#include "base/url_encoding.hpp"
#include "config/json_codec.hpp"

namespace talvo::json {

template <>
struct Describe<auth::TokenResponse> {
    using R = auth::TokenResponse;
    static constexpr auto desc = record<R>("TokenResponse",
                                           field("access_token", &R::access_token),
                                           field("refresh_token", &R::refresh_token),
                                           field("expires_in", &R::expires_in),
                                           field("token_type", &R::token_type).or_default(auth::default_token_type),
                                           field("scope", &R::scope).or_default());
};

template <>
struct Describe<auth::UserInfoResponse> {
    using R = auth::UserInfoResponse;
    static constexpr auto desc = record<R>("UserInfoResponse",
                                           field("sub", &R::sub),
                                           field("username", &R::username),
                                           field("email", &R::email),
                                           field("nickname", &R::nickname),
                                           field("avatar_url", &R::avatar_url));
};

}  // namespace talvo::json

namespace talvo::auth {

TALVO_JSON_DEFINE(TokenResponse)
TALVO_JSON_DEFINE(UserInfoResponse)

namespace {

constexpr std::string_view kExchangeRefused = "换 token 失败";
constexpr std::string_view kUserinfoRefused = "拉取用户信息失败";
constexpr std::string_view kRefreshRefused = "刷新 token 失败";
constexpr std::string_view kRevokeRefused = "撤销 token 失败";
constexpr std::string_view kFormType = "application/x-www-form-urlencoded";

std::string token_url(std::string_view server_url) {
    return fmt::format("{}/auth/oauth/token", trim_trailing_slashes(server_url));
}

}  // namespace

std::string default_token_type() { return "Bearer"; }

Result<TokenResponse> parse_token_response(std::string_view body) { return json::from_text<TokenResponse>(body); }

Result<UserInfoResponse> parse_userinfo_response(std::string_view body) {
    return json::from_text<UserInfoResponse>(body);
}

Result<TokenResponse> exchange_code_for_token(std::string_view server_url,
                                              std::string_view client_id,
                                              std::string_view code,
                                              std::string_view redirect_uri,
                                              std::string_view code_verifier,
                                              const http::Options& options) {
    const std::string body = form_body({{"grant_type", "authorization_code"},
                                        {"code", code},
                                        {"client_id", client_id},
                                        {"redirect_uri", redirect_uri},
                                        {"code_verifier", code_verifier}});
    return detail::exchange<TokenResponse>(detail::post(token_url(server_url), kFormType, body), kExchangeRefused,
                                           options);
}

Result<UserInfoResponse> fetch_userinfo(std::string_view server_url,
                                        std::string_view access_token,
                                        const http::Options& options) {
    http::Request r;
    r.method = http::Request::Method::Get;
    r.url = fmt::format("{}/auth/oauth/userinfo", trim_trailing_slashes(server_url));
    r.headers.push_back({"Authorization", fmt::format("Bearer {}", access_token)});
    return detail::exchange<UserInfoResponse>(r, kUserinfoRefused, options);
}

Result<TokenResponse> refresh_token(std::string_view server_url,
                                    std::string_view client_id,
                                    std::string_view refresh_token,
                                    const http::Options& options) {
    const std::string body =
        form_body({{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}, {"client_id", client_id}});
    return detail::exchange<TokenResponse>(detail::post(token_url(server_url), kFormType, body), kRefreshRefused,
                                           options);
}

Result<void> revoke_token(std::string_view server_url, std::string_view client_id, std::string_view access_token,
                          const http::Options& options) {
    const auto request = http::bare_post(fmt::format("{}/auth/oauth/revoke?token={}&client_id={}",
                                                     trim_trailing_slashes(server_url), percent_encode(access_token),
                                                     percent_encode(client_id)));
    auto reply = detail::send(request, options);
    if (!reply) return reply.take_error();
    if (!detail::is_success(reply->status)) return detail::refusal(kRevokeRefused, *reply);
    return {};
}

}  // namespace talvo::auth
