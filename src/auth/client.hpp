#pragma once
// The account server's exchanges: the code exchange, the user information,
// the token refresh and the revocation, each against the `serverUrl` of the
// settings (trailing "/" removed here). Each call blocks until the server has
// answered: run it on the blocking pool.
//
// Failures: a status outside 200–299 is an Auth error whose text has the
// status right after "(" ("刷新 token 失败 (401 Unauthorized): …"); anything
// else (sending, reading, an unreadable reply) is an Http error, which never
// carries "(4xx".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/error.hpp"
#include "config/json.hpp"
#include "auth/environment.hpp"
#include "platform/http/http_client.hpp"

namespace talvo::auth {

// The token path's reply to both grants.
struct TokenResponse {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::int64_t expires_in = 0;  // seconds from now; may be negative
    std::string token_type;       // "Bearer" when absent
    std::string scope;            // empty when absent

    bool operator==(const TokenResponse&) const = default;
};
TALVO_JSON_DECLARE(TokenResponse);

// The user-information path's reply.
struct UserInfoResponse {
    std::string sub;
    std::string username;
    std::string email;
    std::optional<std::string> nickname;
    std::optional<std::string> avatar_url;

    bool operator==(const UserInfoResponse&) const = default;
};
TALVO_JSON_DECLARE(UserInfoResponse);

std::string default_token_type();

// Whole-body readers: one object, nothing but white space after it, no
// listed member twice, each of its own type (null refused for the texts
// that are not optional; `expires_in` a whole number without "." or "e").
Result<TokenResponse> parse_token_response(std::string_view body);
Result<UserInfoResponse> parse_userinfo_response(std::string_view body);

// POST "{server}/auth/oauth/token", form grant_type=authorization_code,
// code, client_id, redirect_uri, code_verifier. `options`: the client's
// limits (its defaults unless a test shortens them).
Result<TokenResponse> exchange_code_for_token(std::string_view server_url,
                                              std::string_view client_id,
                                              std::string_view code,
                                              std::string_view redirect_uri,
                                              std::string_view code_verifier,
                                              const http::Options& options = sign_in_http_options());

// GET "{server}/auth/oauth/userinfo" with "Authorization: Bearer <token>".
Result<UserInfoResponse> fetch_userinfo(std::string_view server_url,
                                        std::string_view access_token,
                                        const http::Options& options = sign_in_http_options());

// POST "{server}/auth/oauth/token", form grant_type=refresh_token,
// refresh_token, client_id.
Result<TokenResponse> refresh_token(std::string_view server_url,
                                    std::string_view client_id,
                                    std::string_view refresh_token,
                                    const http::Options& options = sign_in_http_options());

// POST "{server}/auth/oauth/revoke?token=…&client_id=…" without body or
// Content-Type; a 2xx body is not read.
Result<void> revoke_token(std::string_view server_url, std::string_view client_id, std::string_view access_token,
                          const http::Options& options = sign_in_http_options());

}  // namespace talvo::auth
