#pragma once
// The sign-in commands that keep a sign-in up (status, renewal, sign-out,
// whether the Feishu sign-in is offered), the clearing of a local sign-in,
// and the helpers the sign-in flows share.
//
// A sign-in lives in two places: the two tokens in the credential store and
// `user`, `expiresAt`, `provider` of the settings' auth section. The user is
// signed in exactly when the store holds a non-empty refresh token. Every
// change of it runs under the state's sign-in lock and re-reads what it
// changes once it holds the lock; the settings lock is taken only around
// reading or patching the settings, never across a request.
//
// Everything here blocks (credential store, settings lock, requests): run it
// on the blocking pool.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "auth/environment.hpp"
#include "config/auth.hpp"
#include "config/commands.hpp"
#include "config/error.hpp"
#include "config/json.hpp"
#include "runtime/sync.hpp"
#include "state/sign_in_renewals.hpp"

namespace talvo {
class CredentialStore;
struct AppState;
}  // namespace talvo
namespace talvo::platform::shell {
class Shell;
}
namespace talvo::platform::opener {
class Opener;
}

namespace talvo::auth {

inline constexpr std::string_view kAccessTokenSecret = "oauth_access_token";
inline constexpr std::string_view kRefreshTokenSecret = "oauth_refresh_token";
inline constexpr std::string_view kFeishuProvider = "feishu";
// A renewal is due when fewer than this many seconds of the access token's
// lifetime remain (or it has expired).
inline constexpr std::int64_t kRenewBeforeSeconds = 300;

// What the commands work on.
struct Context {
    AppState& state;
    CredentialStore& credentials;
    platform::shell::Shell& shell;  // "config:updated" goes to every window through it
    const Environment& env;
};

// Proof that the caller holds the sign-in lock; what it guards is the
// renewals' back-off.
using SignInHold = runtime::AsyncMutex<SignInRenewals>::Guard;

// The back-off of the renewals before use after one failed: 30 s at first,
// twice as long after each further failure, up to 10 minutes.
inline constexpr std::int64_t kRenewRetryFirstSeconds = 30;
inline constexpr std::int64_t kRenewRetryLongestSeconds = 600;
SignInHold hold_sign_in(AppState& state);

// Nothing, or the text the front end is answered with (as it is).
struct [[nodiscard]] Outcome {
    std::optional<std::string> error;

    bool ok() const { return !error; }
    static Outcome success() { return {}; }
    static Outcome failure(std::string text) { return {std::move(text)}; }
};

// The answer of auth_get_status.
struct AuthStatus {
    bool is_registered = false;
    bool is_logged_in = false;
    std::optional<UserSummary> user;
    std::optional<std::int64_t> expires_at;
    std::string server_url;

    bool operator==(const AuthStatus&) const = default;
};
TALVO_JSON_DECLARE(AuthStatus);

// ---- Commands -------------------------------------------------------------------

CommandAnswer auth_get_status(Context& ctx);
CommandAnswer auth_refresh_if_needed(Context& ctx);

// Before a call to the built-in services (the credential store's token
// renewal): renews as auth_refresh_if_needed does when the token has run out
// or is about to, or when the service refused `refused` and it is still the
// stored token. One at a time under the sign-in lock; a caller that waited
// for another's renewal sends none, whether it worked or failed: after a
// failure none is sent until its back-off has passed. Failures are a WARN:
// the call goes on with what is stored.
void renew_before_use(Context& ctx, const std::optional<std::string>& refused);
CommandAnswer auth_logout(Context& ctx);
// Whether the built-in service offers the Feishu sign-in; never fails.
CommandAnswer auth_feishu_available(const Environment& env);

// ---- Clearing ---------------------------------------------------------------------

// Deletes both tokens (failures dropped), patches the settings to signed out
// (user and expiresAt null, provider "velk") and announces "config:updated";
// the patch's error text when the settings cannot be changed or saved.
Outcome clear_local_login(Context& ctx, const SignInHold& hold);
// The same, taking the sign-in lock first.
Outcome clear_local_login(Context& ctx);

// After a failed renewal: clears the sign-in when the server refused it for
// good, keeps it otherwise (logging a WARN either way).
Outcome handle_refresh_failure(Context& ctx, const SignInHold& hold, const AppError& error);

// True (fatal) when the lower-cased text holds "(400", "(401", "(403",
// "无效的刷新令牌", "invalid refresh" or "invalid_grant".
bool classify_refresh_error(std::string_view text);

// ---- Helpers of the sign-in flows ---------------------------------------------------

// How long the sign-in waits to see the desktop's opener fail (no browser,
// a failure status); one still running then is taken as the browser.
inline constexpr std::chrono::milliseconds kOpenerPatience{5000};

// Opens the address in the default browser; "无法打开浏览器" when it cannot,
// also when the opener started but soon ended with a failure. Blocking.
Outcome open_browser(platform::opener::Opener& opener, const std::string& url);

// Stores the access token, then the refresh token; the first failure is
// answered with the fixed text and the store's error. Nothing is undone.
Outcome save_tokens(CredentialStore& credentials, std::string_view access_token, std::string_view refresh_token);

// Whole seconds since the Unix epoch; 0 for a clock before it.
std::int64_t now_unix_secs(const Clock& clock);

// now + lifetime, held at the ends of the 64-bit range instead of overflowing.
std::int64_t expiry_after(std::int64_t now, std::int64_t lifetime);

enum class SignInFlow { Account, Feishu };
// The summary's JSON value, or the writer's message (logged as the flow's WARN).
std::variant<json::Value, std::string> map_user_serialize_error(SignInFlow flow, Result<json::Value> outcome);

// The client id's first bytes, at most 8, never cutting a character.
std::string client_id_log_prefix(std::string_view client_id);

}  // namespace talvo::auth
