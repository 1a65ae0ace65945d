#pragma once
// The `auth` section: where to sign in and who is signed in. Tokens are never
// part of it; they live in the credential store.

#include <cstdint>
#include <optional>
#include <string>

#include "config/json.hpp"

namespace talvo {

struct UserSummary {
    std::string sub;
    std::string username;
    std::string email;
    std::optional<std::string> nickname;
    std::optional<std::string> avatar_url;

    bool operator==(const UserSummary&) const = default;
};
TALVO_JSON_DECLARE(UserSummary);

struct AuthConfig {
    std::string server_url;
    std::string client_id;
    std::optional<UserSummary> user;
    std::optional<std::int64_t> expires_at;  // seconds since the Unix epoch
    std::string provider;                    // "velk" or "feishu"

    bool operator==(const AuthConfig&) const = default;
};
TALVO_JSON_DECLARE(AuthConfig);

// The account server's origin unless the settings say otherwise.
inline constexpr const char* kDefaultAuthServerUrl = "https://account.talvo.app";

AuthConfig default_auth_config();
std::string default_auth_provider();

// The compact object of a summary, as the sign-in commands answer it.
std::string serialize_user_summary(const UserSummary& user);
json::Value user_summary_to_value(const UserSummary& user);

}  // namespace talvo
