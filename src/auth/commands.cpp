#include "auth/commands.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "auth/client.hpp"
#include "auth/feishu.hpp"
#include "base/logging.hpp"
#include "config/credential_store.hpp"
#include "config/json_codec.hpp"
#include "config/store.hpp"
#include "platform/opener/opener.hpp"
#include "platform/shell/shell.hpp"
#include "proxy/credentials.hpp"
#include "state/app_state.hpp"

namespace talvo::json {

template <>
struct Describe<auth::AuthStatus> {
    using R = auth::AuthStatus;
    static constexpr auto desc = record<R>("AuthStatus",
                                           field("isRegistered", &R::is_registered),
                                           field("isLoggedIn", &R::is_logged_in),
                                           field("user", &R::user),
                                           field("expiresAt", &R::expires_at),
                                           field("serverUrl", &R::server_url));
};

}  // namespace talvo::json

namespace talvo::auth {

TALVO_JSON_DEFINE(AuthStatus)

std::string Environment::default_service_origin() { return default_service_origins().relay_https; }

namespace {

constexpr std::string_view kLog = "talvo_lib::auth::commands";
constexpr const char* kSaveTokensFailed =
    "无法保存登录凭据到钥匙串，请允许访问后重试；若已拒绝，请到「系统设置 → 隐私与安全性」检查钥匙串授权";

CommandAnswer null_answer() { return CommandAnswer::value("null"); }

CommandAnswer to_answer(const Outcome& outcome) {
    if (outcome.error) return CommandAnswer::error(*outcome.error);
    return null_answer();
}

AuthConfig auth_settings(AppState& state) {
    auto settings = state.config->blocking_lock();
    return settings->auth;
}

// Merges the patch into the live settings and saves them; the settings lock
// is held for exactly that.
Outcome patch_settings(Context& ctx, json::Value patch) {
    const auto app_data_dir = ctx.state.app_data_dir;
    auto settings = ctx.state.config->blocking_lock();
    const PatchOutcome patched = apply_config_patch(app_data_dir, *settings, std::move(patch), ctx.credentials);
    if (!patched.ok()) return Outcome::failure(patched.error());
    return Outcome::success();
}

void announce_settings_changed(Context& ctx) { (void)ctx.shell.emit(kConfigUpdatedEvent, "null"); }

// A stored, non-empty refresh token; none for a missing or empty one.
std::optional<std::string> non_empty(const std::optional<std::string>& stored) {
    if (!stored || stored->empty()) return std::nullopt;
    return stored;
}

// The outcome of a renewal, whichever service gave it.
struct Renewal {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::int64_t expires_in = 0;
};

Result<Renewal> renew(const Context& ctx, const AuthConfig& auth, const std::string& refresh) {
    if (auth.provider == kFeishuProvider) {
        auto reply = refresh_feishu_token(ctx.env.service_origin, refresh, ctx.env.http);
        if (!reply) return reply.take_error();
        // That reply carries no refresh token: the one sent stays valid.
        return Renewal{std::move(reply->access_token), refresh, reply->expires_in};
    }
    auto reply = refresh_token(auth.server_url, auth.client_id, refresh, ctx.env.http);
    if (!reply) return reply.take_error();
    // An empty one is no new token: stored, it would sign the user out.
    return Renewal{std::move(reply->access_token), non_empty(reply->refresh_token), reply->expires_in};
}

bool renewal_due(std::int64_t expires_at, std::int64_t now) {
    // expires_at - now < kRenewBeforeSeconds, without overflowing.
    return expires_at <= now || expires_at - now < kRenewBeforeSeconds;
}

}  // namespace

SignInHold hold_sign_in(AppState& state) { return state.sign_in_lock->blocking_lock(); }

// ---- Status -----------------------------------------------------------------------

CommandAnswer auth_get_status(Context& ctx) {
    auto stored = ctx.credentials.credential_get(kRefreshTokenSecret);
    const bool read_ok = stored.ok();
    const bool logged_in = read_ok && non_empty(*stored).has_value();

    const AuthConfig auth = auth_settings(ctx.state);
    // Only a read that worked and found no refresh token makes the settings'
    // sign-in stale: a store that cannot be read signs nobody out.
    const bool stale = read_ok && !logged_in && (auth.user || auth.expires_at);
    if (stale) {
        log::info(kLog, "auth_get_status: clearing stale config auth (no keychain refresh_token)");
        const SignInHold hold = hold_sign_in(ctx.state);
        // A sign-in stored, or a clearing done, while this call waited.
        auto again = ctx.credentials.credential_get(kRefreshTokenSecret);
        const AuthConfig now = auth_settings(ctx.state);
        if (again && !non_empty(*again) && (now.user || now.expires_at)) {
            const Outcome cleared = clear_local_login(ctx, hold);
            if (!cleared.ok()) return to_answer(cleared);
        }
    }

    log::info(kLog, "auth_get_status",
              {{"is_registered", !auth.client_id.empty()},
               {"is_logged_in", logged_in},
               {"expires_at", auth.expires_at ? fmt::format("{}", *auth.expires_at) : std::string("null")},
               {"has_user", auth.user.has_value()},
               {"stale_config", stale},
               {"server_url", auth.server_url}});

    AuthStatus status;
    status.is_registered = !auth.client_id.empty();
    status.is_logged_in = logged_in;
    if (logged_in) {
        status.user = auth.user;
        status.expires_at = auth.expires_at;
    }
    status.server_url = auth.server_url;
    return CommandAnswer::value(json::to_text(status));
}

// ---- Renewal ----------------------------------------------------------------------

namespace {

// Renews the sign-in now; the caller holds the sign-in lock and has read the
// settings' auth section under it.
CommandAnswer renew_now(Context& ctx, const SignInHold& hold, const AuthConfig& auth) {
    auto second = ctx.credentials.credential_get(kRefreshTokenSecret);
    if (!second) return CommandAnswer::error(second.error().display());
    if (!second->has_value()) return to_answer(clear_local_login(ctx, hold));
    const std::string refresh = std::move(**second);

    auto renewed = renew(ctx, auth, refresh);
    SignInRenewals& book = *hold;
    if (!renewed) {
        book.delay = book.delay == 0 ? kRenewRetryFirstSeconds : std::min(book.delay * 2, kRenewRetryLongestSeconds);
        book.retry_after = now_unix_secs(ctx.env.clock) + book.delay;
        return to_answer(handle_refresh_failure(ctx, hold, renewed.error()));
    }
    book = SignInRenewals{};

    // Both in one write: a failure never keeps the new access token while
    // the rotated refresh token, the one the server now takes, is lost.
    const auto stored = renewed->refresh_token
                            ? ctx.credentials.credential_set_all({{kAccessTokenSecret, renewed->access_token},
                                                                  {kRefreshTokenSecret, *renewed->refresh_token}})
                            : ctx.credentials.credential_set(kAccessTokenSecret, renewed->access_token);
    if (!stored) return CommandAnswer::error(stored.error().display());

    const std::int64_t expires_at = expiry_after(now_unix_secs(ctx.env.clock), renewed->expires_in);
    json::Value patch = json::Value::object();
    patch["auth"]["expiresAt"] = expires_at;
    if (const Outcome patched = patch_settings(ctx, std::move(patch)); !patched.ok()) return to_answer(patched);
    log::info(kLog, "auth_refresh_if_needed: token renewed", {{"expires_at", expires_at}});
    announce_settings_changed(ctx);
    return null_answer();
}

}  // namespace

CommandAnswer auth_refresh_if_needed(Context& ctx) {
    // One change of the sign-in at a time: a renewal that waited here sees
    // the expiry the one before it stored and sends nothing, and none stores
    // tokens after a sign-out.
    const SignInHold hold = hold_sign_in(ctx.state);
    const AuthConfig auth = auth_settings(ctx.state);
    if (auth.client_id.empty()) return null_answer();
    auto first = ctx.credentials.credential_get(kRefreshTokenSecret);
    if (!first || !non_empty(*first)) return null_answer();
    if (!auth.expires_at) return null_answer();
    if (!renewal_due(*auth.expires_at, now_unix_secs(ctx.env.clock))) return null_answer();
    return renew_now(ctx, hold, auth);
}

void renew_before_use(Context& ctx, const std::optional<std::string>& refused) {
    // Callers that waited here for another's renewal find it done: the
    // expiry moved on, or the refused token is no longer the stored one.
    const SignInHold hold = hold_sign_in(ctx.state);
    const AuthConfig auth = auth_settings(ctx.state);
    if (auth.client_id.empty() || !auth.expires_at) return;
    auto refresh = ctx.credentials.credential_get(kRefreshTokenSecret);
    if (!refresh || !non_empty(*refresh)) return;
    if (refused) {
        auto access = ctx.credentials.credential_get(kAccessTokenSecret);
        if (!access || (access->has_value() && **access != *refused)) return;
    } else if (!renewal_due(*auth.expires_at, now_unix_secs(ctx.env.clock))) {
        return;
    }
    // A renewal failed a moment ago (perhaps the one this caller waited
    // for): its outcome holds until the back-off has passed, except for one
    // try by a call the service refused with the stored token.
    const bool waiting = now_unix_secs(ctx.env.clock) < hold->retry_after;
    if (waiting && (!refused || hold->refusal_tried)) return;
    hold->refusal_tried = waiting;
    const CommandAnswer answer = renew_now(ctx, hold, auth);
    if (!answer.ok) log::warn(kLog, "Renewing the sign-in before a call failed: {}", answer.text);
}

// ---- Sign-out ---------------------------------------------------------------------

CommandAnswer auth_logout(Context& ctx) {
    const SignInHold hold = hold_sign_in(ctx.state);
    const AuthConfig auth = auth_settings(ctx.state);
    auto access = ctx.credentials.credential_get(kAccessTokenSecret);
    const bool has_access = access && access->has_value();
    if (auth.provider != kFeishuProvider && has_access && !auth.client_id.empty()) {
        if (auto revoked = revoke_token(auth.server_url, auth.client_id, **access, ctx.env.http); !revoked) {
            log::warn(kLog, fmt::format("revoke_token failed (continuing logout): {}", revoked.error().display()));
        }
    }
    // The rest of a sign-out is what clearing a local sign-in does.
    return to_answer(clear_local_login(ctx, hold));
}

// ---- Feishu availability -------------------------------------------------------------

CommandAnswer auth_feishu_available(const Environment& env) {
    auto config = fetch_feishu_config(env.service_origin, env.http);
    if (!config) {
        log::info(kLog, fmt::format("auth_feishu_available: probe failed, treating as unavailable: {}",
                                    config.error().display()));
        return CommandAnswer::value("false");
    }
    return CommandAnswer::value(config->has_value() ? "true" : "false");
}

// ---- Clearing ---------------------------------------------------------------------

Outcome clear_local_login(Context& ctx, const SignInHold& hold) {
    *hold = SignInRenewals{};  // the next sign-in starts without a back-off
    (void)ctx.credentials.credential_delete(kAccessTokenSecret);
    (void)ctx.credentials.credential_delete(kRefreshTokenSecret);
    json::Value patch = json::Value::object();
    patch["auth"]["user"] = nullptr;
    patch["auth"]["expiresAt"] = nullptr;
    patch["auth"]["provider"] = default_auth_provider();
    Outcome patched = patch_settings(ctx, std::move(patch));
    if (patched.ok()) announce_settings_changed(ctx);
    return patched;
}

Outcome clear_local_login(Context& ctx) {
    const SignInHold hold = hold_sign_in(ctx.state);
    return clear_local_login(ctx, hold);
}

Outcome handle_refresh_failure(Context& ctx, const SignInHold& hold, const AppError& error) {
    const std::string text = error.display();
    if (classify_refresh_error(text)) {
        log::warn(kLog, fmt::format("refresh_token failed fatally, clearing local login: {}", text));
        return clear_local_login(ctx, hold);
    }
    log::warn(kLog, fmt::format("refresh_token failed transiently, keeping local login: {}", text));
    return Outcome::success();
}

bool classify_refresh_error(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    for (const std::string_view pattern : {"(400", "(401", "(403", "无效的刷新令牌", "invalid refresh", "invalid_grant"}) {
        if (lower.find(pattern) != std::string::npos) return true;
    }
    return false;
}

// ---- Helpers ----------------------------------------------------------------------

namespace {

// The address with the value of its `state` parameter left out: whoever
// reads the log could otherwise answer the sign-in's callback in its place.
std::string address_to_log(std::string_view url) {
    std::size_t at = url.find('?');
    if (at == std::string_view::npos) return std::string(url);
    std::string out(url.substr(0, ++at));
    for (;;) {
        const std::size_t end = std::min(url.find('&', at), url.size());
        const std::string_view piece = url.substr(at, end - at);
        out += piece.starts_with("state=") ? std::string_view("state=[hidden]") : piece;
        if (end == url.size()) return out;
        out += '&';
        at = end + 1;
    }
}

}  // namespace

Outcome open_browser(platform::opener::Opener& opener, const std::string& url) {
    if (!opener.open_watched(url, kOpenerPatience)) return Outcome::failure("无法打开浏览器");
    log::info(kLog, "Opened the browser for sign-in", {{"url", address_to_log(url)}});
    return Outcome::success();
}

Outcome save_tokens(CredentialStore& credentials, std::string_view access_token, std::string_view refresh_token) {
    auto stored = credentials.credential_set(kAccessTokenSecret, access_token);
    if (stored) stored = credentials.credential_set(kRefreshTokenSecret, refresh_token);
    if (!stored) return Outcome::failure(fmt::format("{}: {}", kSaveTokensFailed, stored.error().display()));
    return Outcome::success();
}

std::int64_t now_unix_secs(const Clock& clock) {
    const auto since = std::chrono::floor<std::chrono::seconds>(clock().time_since_epoch()).count();
    return since < 0 ? 0 : static_cast<std::int64_t>(since);
}

std::int64_t expiry_after(std::int64_t now, std::int64_t lifetime) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    if (lifetime > 0 && now > kMax - lifetime) return kMax;
    if (lifetime < 0 && now < kMin - lifetime) return kMin;
    return now + lifetime;
}

std::variant<json::Value, std::string> map_user_serialize_error(SignInFlow flow, Result<json::Value> outcome) {
    if (outcome) return std::move(outcome).value();
    const std::string text = outcome.error().json_error() ? outcome.error().json_error()->display() : outcome.error().detail();
    const std::string_view command = flow == SignInFlow::Account ? "auth_login" : "auth_login_feishu";
    log::warn(kLog, fmt::format("{}: serialize user failed: {}", command, text));
    return text;
}

std::string client_id_log_prefix(std::string_view client_id) {
    std::size_t n = std::min<std::size_t>(8, client_id.size());
    while (n > 0 && n < client_id.size() && (static_cast<unsigned char>(client_id[n]) & 0xC0) == 0x80) --n;
    return std::string(client_id.substr(0, n));
}

}  // namespace talvo::auth
