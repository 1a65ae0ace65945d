#pragma once
// The server calls of the sign-in with a Feishu account, all against the
// built-in service address (the caller passes it as `base`; trailing "/"
// removed here): whether the service offers it, Feishu's authorisation
// address, the code exchange and the token refresh. They keep no state and
// write no log; the network calls block until answered (blocking pool).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/error.hpp"
#include "config/json.hpp"
#include "auth/environment.hpp"
#include "platform/http/http_client.hpp"

namespace talvo::auth {

// The reply of "/auth/feishu/config". An empty client id: not offered.
struct FeishuLoginConfig {
    std::string client_id;
    std::string accounts_base_url;  // Feishu's accounts site when absent

    bool operator==(const FeishuLoginConfig&) const = default;
};
TALVO_JSON_DECLARE(FeishuLoginConfig);

// The reply of "/auth/feishu": the tokens and the signed-in user.
struct FeishuTokenAndUser {
    std::string access_token;
    std::string refresh_token;
    std::string token_type;  // "Bearer" when absent
    std::int64_t expires_in = 0;
    std::string scope;  // empty when absent
    std::string sub;
    std::string username;
    std::string email;
    std::optional<std::string> nickname;
    std::optional<std::string> avatar_url;

    bool operator==(const FeishuTokenAndUser&) const = default;
};
TALVO_JSON_DECLARE(FeishuTokenAndUser);

// The reply of "/auth/feishu/refresh"; it carries no refresh token (a
// `refresh_token` member in it is skipped like any unknown one).
struct FeishuRefreshResponse {
    std::string access_token;
    std::string token_type;  // "Bearer" when absent
    std::int64_t expires_in = 0;
    std::string scope;  // empty when absent

    bool operator==(const FeishuRefreshResponse&) const = default;
};
TALVO_JSON_DECLARE(FeishuRefreshResponse);

// Feishu's accounts site, an https origin without a trailing "/".
std::string default_accounts_base_url();

// Whole-body readers, as strict as the account server's.
Result<FeishuLoginConfig> parse_feishu_login_config(std::string_view body);
Result<FeishuTokenAndUser> parse_feishu_token_and_user(std::string_view body);
Result<FeishuRefreshResponse> parse_feishu_refresh_response(std::string_view body);

// GET "{base}/auth/feishu/config": the configuration when the service offers
// the sign-in (2xx and a non-empty client id), none when it does not (any
// other status, whose body is not read, or an empty client id), an Http
// error when the request fails or the reply cannot be read. The accounts
// address is handed over as given.
// `options`: the client's limits (its defaults unless a test shortens them).
Result<std::optional<FeishuLoginConfig>> fetch_feishu_config(std::string_view base,
                                                             const http::Options& options = sign_in_http_options());

// "{accounts}/open-apis/authen/v1/authorize?client_id=…&redirect_uri=…
// &response_type=code&state=…", the three values percent-encoded.
std::string build_feishu_authorize_url(std::string_view accounts_base_url,
                                       std::string_view client_id,
                                       std::string_view redirect_uri,
                                       std::string_view state);

// {"code":…,"redirect_uri":…}, compact.
std::string feishu_exchange_body(std::string_view code, std::string_view redirect_uri);

// POST "{base}/auth/feishu" with that body as JSON; a refusal is Auth
// "飞书登录失败 (<status>): <body>".
Result<FeishuTokenAndUser> exchange_feishu_code(std::string_view base,
                                                std::string_view code,
                                                std::string_view redirect_uri,
                                                const http::Options& options = sign_in_http_options());

// POST "{base}/auth/feishu/refresh" with {"refresh_token":…} as JSON; a
// refusal is Auth "刷新 token 失败 (<status>): <body>".
Result<FeishuRefreshResponse> refresh_feishu_token(std::string_view base, std::string_view refresh_token,
                                                   const http::Options& options = sign_in_http_options());

}  // namespace talvo::auth
