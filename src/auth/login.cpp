#include <utility>  // g++ 12 needs it before Asio's coroutine headers

#include "auth/login.hpp"

// g++ 12 pairs Asio's coroutine-frame allocation (aligned_alloc) with the
// frame's own operator delete when both are inlined, and warns wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <stdexcept>
#include <type_traits>

#include <fmt/format.h>

#include "auth/client.hpp"
#include "auth/feishu.hpp"
#include "auth/loopback.hpp"
#include "auth/pkce.hpp"
#include "base/logging.hpp"
#include "base/url_encoding.hpp"
#include "config/credential_store.hpp"
#include "config/json_value.hpp"
#include "config/store.hpp"
#include "platform/shell/shell.hpp"
#include "state/app_state.hpp"

namespace talvo::auth {
namespace {

constexpr std::string_view kLog = "talvo_lib::auth::commands";
constexpr std::string_view kAccountProvider = "velk";
constexpr std::string_view kAccountScope = "read";
constexpr std::string_view kCallbackPath = "/callback";
constexpr const char* kNotRegistered = "尚未注册客户端，请先在「账号」页面备案预授权密钥。";
constexpr const char* kNoRefreshToken = "服务端未返回 refresh_token，无法完成登录";
constexpr const char* kNoServiceAddress = "auth.server_url 未配置";
constexpr const char* kFeishuNotOffered = "服务端未开通飞书登录（FEISHU_CLIENT_ID 未配置）";
constexpr const char* kBrowserFailed = "无法打开浏览器";
// The wait for the browser is started before the browser, and gets this
// long to be polling by the time the page can come back.
constexpr auto kBrowserDelay = std::chrono::milliseconds(100);

std::string_view command_of(SignInFlow flow) { return flow == SignInFlow::Account ? "auth_login" : "auth_login_feishu"; }

SignInResult failed(std::string text) { return SignInResult{std::nullopt, std::move(text)}; }

std::string redirect_address(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}{}", port, kCallbackPath); }

// Runs a blocking call on the blocking pool. A call that threw ends the
// flow the way a throwing command ends (the dispatcher answers its text).
template <class F>
runtime::Task<std::invoke_result_t<F&>> off_runtime(F f) {
    auto joined = co_await runtime::spawn_blocking(std::move(f));
    if (!joined) throw std::runtime_error(joined.error().display());
    co_return std::move(joined).value();
}

struct Callback {
    std::optional<CallbackParams> params;
    std::string error;
};

// Starts the callback wait on the blocking pool, opens the browser after a
// short delay and waits for the browser to come back. The wait reads
// `cancel`; when this returns early (the browser did not open) it runs on
// until the flow's guard sets the flag.
runtime::Task<Callback> await_browser(SignInFlow flow,
                                      Listener listener,
                                      std::string state,
                                      std::shared_ptr<std::atomic<bool>> cancel,
                                      platform::opener::Opener* browser,
                                      std::string authorize_url) {
    const std::string_view command = command_of(flow);
    const auto ex = co_await boost::asio::this_coro::executor;
    const AcceptTiming timing = AcceptTiming{}.scaled(runtime::time_scale(ex));
    auto wait = [listener = std::move(listener), state = std::move(state), cancel = std::move(cancel),
                 timing]() mutable { return loopback_accept(std::move(listener), std::move(state), cancel, timing); };
    auto waiting = runtime::spawn(ex, runtime::spawn_blocking(std::move(wait)));

    co_await runtime::sleep(kBrowserDelay);
    // The opener is watched for a moment: off the runtime's workers.
    auto open = [browser, authorize_url] {
        return browser ? open_browser(*browser, authorize_url) : Outcome::failure(kBrowserFailed);
    };
    const Outcome opened = co_await off_runtime(std::move(open));
    if (!opened.ok()) co_return Callback{std::nullopt, *opened.error};
    log::info(kLog, fmt::format("{}: waiting for OAuth callback…", command));

    auto joined = co_await waiting.join();
    std::optional<std::string> task_failure;
    if (!joined) {
        task_failure = joined.error().display();
    } else if (!joined.value()) {
        task_failure = joined.value().error().display();
    }
    if (task_failure) {
        log::warn(kLog, fmt::format("{}: spawn_blocking task failed: {}", command, *task_failure));
        co_return Callback{std::nullopt, fmt::format("loopback 任务异常: {}", *task_failure)};
    }
    Result<CallbackParams> received = std::move(joined.value()).value();
    if (!received) {
        const std::string text = received.error().display();
        log::warn(kLog, fmt::format("{}: loopback returned error: {}", command, text));
        co_return Callback{std::nullopt, text};
    }
    log::info(kLog, fmt::format("{}: received callback", command), {{"code_suffix", code_suffix(received->code)}});
    co_return Callback{std::move(received).value(), {}};
}

// What a flow brings home from its server.
struct NewLogin {
    SignInFlow flow = SignInFlow::Account;
    std::string access_token;
    std::string refresh_token;
    std::int64_t expires_in = 0;
    UserSummary user;
};

// Stores the tokens and the user (under the sign-in lock), announces the
// change, and starts a background sync when cloud sync is on. Blocking.
Outcome store_login(Context ctx, const NewLogin& login, const std::function<void()>& start_cloud_sync) {
    const std::string_view command = command_of(login.flow);
    {
        const SignInHold hold = hold_sign_in(ctx.state);
        if (Outcome saved = save_tokens(ctx.credentials, login.access_token, login.refresh_token); !saved.ok()) {
            return saved;
        }
        const std::int64_t expires_at = expiry_after(now_unix_secs(ctx.env.clock), login.expires_in);

        auto value = map_user_serialize_error(login.flow, Result<json::Value>(user_summary_to_value(login.user)));
        if (auto* text = std::get_if<std::string>(&value)) return Outcome::failure(std::move(*text));
        json::Value& user = std::get<json::Value>(value);
        if (login.flow == SignInFlow::Account) {
            log::info(kLog, "auth_login: serialized user for persistence", {{"user_value_is_object", user.is_object()}});
        }

        json::Value patch = json::Value::object();
        patch["auth"]["user"] = std::move(user);
        patch["auth"]["expiresAt"] = expires_at;
        patch["auth"]["provider"] = std::string(login.flow == SignInFlow::Account ? kAccountProvider : kFeishuProvider);
        {
            const auto app_data_dir = ctx.state.app_data_dir;
            auto settings = ctx.state.config->blocking_lock();
            const PatchOutcome patched = apply_config_patch(app_data_dir, *settings, std::move(patch), ctx.credentials);
            if (!patched.ok()) {
                log::warn(kLog, fmt::format("{}: config persist failed: {}", command, patched.error()));
                (void)ctx.credentials.credential_delete(kAccessTokenSecret);
                (void)ctx.credentials.credential_delete(kRefreshTokenSecret);
                return Outcome::failure(patched.error());
            }
        }
        *hold = SignInRenewals{};  // a new sign-in is renewed without waiting on the old one's back-off
        (void)ctx.shell.emit(kConfigUpdatedEvent, "null");
        log::info(kLog, fmt::format("{}: complete, config:updated emitted", command));
    }

    const bool sync_on = ctx.state.config->blocking_lock()->general.cloud_sync_enabled;
    if (sync_on && start_cloud_sync) start_cloud_sync();
    return Outcome::success();
}

runtime::Task<SignInResult> finish(Context ctx, NewLogin login, std::function<void()> start_cloud_sync) {
    auto store = [ctx, login, start_cloud_sync = std::move(start_cloud_sync)] {
        return store_login(ctx, login, start_cloud_sync);
    };
    const Outcome stored = co_await off_runtime(std::move(store));
    if (!stored.ok()) co_return failed(*stored.error);
    co_return SignInResult{std::move(login.user), {}};
}

CommandAnswer to_command_answer(const SignInResult& result) {
    if (!result.user) return CommandAnswer::error(result.error);
    return CommandAnswer::value(serialize_user_summary(*result.user));
}

bool start_cancelled(const SignInParts& parts) { return parts.exit_requested && parts.exit_requested->load(); }

}  // namespace

// ---- The account server --------------------------------------------------------------

runtime::Task<SignInResult> login_with_account(Context ctx, SignInParts parts) {
    std::string server_url, client_id;
    {
        auto settings = co_await ctx.state.config->lock();
        server_url = settings->auth.server_url;
        client_id = settings->auth.client_id;
    }
    if (client_id.empty()) co_return failed(kNotRegistered);
    log::info(kLog, "auth_login: starting",
              {{"server_url", server_url}, {"client_id_prefix", client_id_log_prefix(client_id)}});

    auto pkce = pkce_challenge();
    if (!pkce) co_return failed(pkce.error().display());
    auto state = random_state();
    if (!state) co_return failed(state.error().display());

    auto listener = bind_listener(0);
    if (!listener) {
        const std::string text = listener.error().display();
        log::warn(kLog, fmt::format("auth_login: bind_listener failed: {}", text));
        co_return failed(text);
    }
    const std::string redirect_uri = redirect_address(listener->port());
    log::info(kLog, "auth_login: loopback bound", {{"port", listener->port()}, {"redirect_uri", redirect_uri}});
    const std::string authorize_url = build_authorize_url(server_url, client_id, redirect_uri, kAccountScope, *state,
                                                          pkce->code_challenge, pkce->code_challenge_method);

    const CancelGuard guard(start_cancelled(parts));
    Callback callback = co_await await_browser(SignInFlow::Account, std::move(listener).value(), *state, guard.flag(),
                                               parts.browser, authorize_url);
    if (!callback.params) co_return failed(std::move(callback.error));

    const http::Options limits = ctx.env.http;
    auto exchange = [server_url, client_id, code = callback.params->code, redirect_uri,
                     verifier = pkce->code_verifier, limits] {
        return exchange_code_for_token(server_url, client_id, code, redirect_uri, verifier, limits);
    };
    auto token = co_await off_runtime(std::move(exchange));
    if (!token) {
        const std::string text = token.error().display();
        log::warn(kLog, fmt::format("auth_login: exchange_code_for_token failed: {}", text));
        co_return failed(text);
    }
    log::info(kLog, "auth_login: exchanged code for token",
              {{"expires_in", token->expires_in}, {"has_refresh", token->refresh_token.has_value()}});

    auto userinfo = [server_url, access = token->access_token, limits] {
        return fetch_userinfo(server_url, access, limits);
    };
    auto info = co_await off_runtime(std::move(userinfo));
    if (!info) {
        const std::string text = info.error().display();
        log::warn(kLog, fmt::format("auth_login: fetch_userinfo failed: {}", text));
        co_return failed(text);
    }
    log::info(kLog, "auth_login: fetched userinfo", {{"username", info->username}, {"email", info->email}});

    // Without a refresh token the login could not be kept: the status would
    // count it as signed out and clear it.
    if (!token->refresh_token || token->refresh_token->empty()) co_return failed(kNoRefreshToken);

    NewLogin login{SignInFlow::Account, std::move(token->access_token), std::move(*token->refresh_token),
                   token->expires_in,
                   UserSummary{std::move(info->sub), std::move(info->username), std::move(info->email),
                               std::move(info->nickname), std::move(info->avatar_url)}};
    co_return co_await finish(ctx, std::move(login), std::move(parts.start_cloud_sync));
}

// ---- Feishu through the built-in service -----------------------------------------------

runtime::Task<SignInResult> login_with_feishu(Context ctx, SignInParts parts) {
    const std::string base(trim_trailing_slashes(ctx.env.service_origin));
    if (base.empty()) co_return failed(kNoServiceAddress);

    const http::Options limits = ctx.env.http;
    auto ask = [base, limits] { return fetch_feishu_config(base, limits); };
    auto offered = co_await off_runtime(std::move(ask));
    if (!offered) {
        const std::string text = offered.error().display();
        log::warn(kLog, fmt::format("auth_login_feishu: fetch_feishu_config failed: {}", text));
        co_return failed(text);
    }
    if (!offered->has_value()) co_return failed(kFeishuNotOffered);
    const FeishuLoginConfig config = std::move(**offered);
    // The service names the page the user's browser is sent to: only an
    // https page may be trusted with the sign-in.
    if (!is_https_address(config.accounts_base_url)) {
        co_return failed(AppError::auth(fmt::format("飞书登录地址必须使用 https：{}", config.accounts_base_url)).display());
    }

    auto state = random_state();
    if (!state) co_return failed(state.error().display());
    auto listener = bind_listener_on_ports(kFeishuCallbackPorts);
    if (!listener) co_return failed(listener.error().display());
    const std::string redirect_uri = redirect_address(listener->port());
    const std::string authorize_url =
        build_feishu_authorize_url(config.accounts_base_url, config.client_id, redirect_uri, *state);
    log::info(kLog, "auth_login_feishu: starting (loopback)",
              {{"accounts_base", config.accounts_base_url}, {"redirect_uri", redirect_uri}});

    const CancelGuard guard(start_cancelled(parts));
    Callback callback = co_await await_browser(SignInFlow::Feishu, std::move(listener).value(), *state, guard.flag(),
                                               parts.browser, authorize_url);
    if (!callback.params) co_return failed(std::move(callback.error));

    auto exchange = [base, code = callback.params->code, redirect_uri, limits] {
        return exchange_feishu_code(base, code, redirect_uri, limits);
    };
    auto answer = co_await off_runtime(std::move(exchange));
    if (!answer) {
        const std::string text = answer.error().display();
        log::warn(kLog, fmt::format("auth_login_feishu: exchange failed: {}", text));
        co_return failed(text);
    }
    log::info(kLog, "auth_login_feishu: exchanged code for token",
              {{"sub", answer->sub}, {"expires_in", answer->expires_in}});
    // Stored, an empty refresh token would report success and then be
    // cleared as stale at the next status call.
    if (answer->refresh_token.empty()) co_return failed(kNoRefreshToken);

    NewLogin login{SignInFlow::Feishu, std::move(answer->access_token), std::move(answer->refresh_token),
                   answer->expires_in,
                   UserSummary{std::move(answer->sub), std::move(answer->username), std::move(answer->email),
                               std::move(answer->nickname), std::move(answer->avatar_url)}};
    co_return co_await finish(ctx, std::move(login), std::move(parts.start_cloud_sync));
}

// ---- Commands and helpers --------------------------------------------------------------

runtime::Task<CommandAnswer> auth_login(Context ctx, SignInParts parts) {
    const SignInResult result = co_await login_with_account(ctx, std::move(parts));
    co_return to_command_answer(result);
}

runtime::Task<CommandAnswer> auth_login_feishu(Context ctx, SignInParts parts) {
    const SignInResult result = co_await login_with_feishu(ctx, std::move(parts));
    co_return to_command_answer(result);
}

std::string code_suffix(std::string_view code) {
    std::size_t start = code.size();
    for (int chars = 0; chars < 6 && start > 0; ++chars) {
        --start;
        while (start > 0 && (static_cast<unsigned char>(code[start]) & 0xC0) == 0x80) --start;
    }
    return std::string(code.substr(start));
}

bool is_https_address(std::string_view address) {
    constexpr std::string_view kScheme = "https://";
    if (address.size() <= kScheme.size()) return false;
    for (std::size_t i = 0; i < kScheme.size(); ++i) {
        const char c = address[i];
        const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != kScheme[i]) return false;
    }
    const char first = address[kScheme.size()];
    return first != '/' && first != '?' && first != '#';
}

}  // namespace talvo::auth
