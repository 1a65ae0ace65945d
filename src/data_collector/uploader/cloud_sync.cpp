#include "data_collector/uploader/cloud_sync.hpp"

// g++ 12 pairs Asio's coroutine-frame allocation (aligned_alloc) with the
// frame's own operator delete when both are inlined, and warns wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "config/credential_store.hpp"
#include "config/json_value.hpp"
#include "config/store.hpp"
#include "data_collector/uploader/access.hpp"
#include "data_collector/uploader/bookkeeping.hpp"
#include "data_collector/uploader/passes.hpp"
#include "data_collector/uploader/upload_lock.hpp"
#include "proxy/credentials.hpp"

namespace talvo::data_collector {

std::int64_t system_unix_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

runtime::Task<Result<void>> profile_sync(std::shared_ptr<const AppConfig> settings, std::string base_url,
                                         std::string token, http::Options http, UploadAccess* access) {
    if (base_url.empty() || token.empty()) co_return fail(AppError::auth(std::string(kUploadSignInRequired)));
    std::string body = "{\"config\":";
    body += json::to_compact(sanitized_config_snapshot(*settings));
    body += '}';
    std::string url = fmt::format("{}{}", trim_trailing_slashes(base_url), kProfileSyncPath);
    auto sent =
        co_await send_renewing(http::Request::Method::Put, std::move(url), std::move(token), std::move(body), http, access);
    if (!sent) co_return sent.take_error();
    if (sent->status < 200 || sent->status > 299) co_return refusal_error("profile sync", *sent);
    co_return Result<void>();
}

std::optional<std::int64_t> UploadBackoff::waiting_until(std::int64_t now) const {
    if (delay_ == 0 || now >= until_) return std::nullopt;
    return until_;
}

void UploadBackoff::refused(std::int64_t now) {
    delay_ = delay_ == 0 ? kFirstSeconds : std::min(delay_ * 2, kLongestSeconds);
    until_ = now + delay_;
}

void UploadBackoff::succeeded() { delay_ = 0; }

namespace {

// The token for the next phase, or none once the run stops (logged).
runtime::Task<std::optional<std::string>> phase_token(UploadAccess& access) {
    auto token = co_await token_for_next(access);
    if (const auto& why = access.stopped()) {
        log::debug(kUploaderLog, *why == UploadStop::SwitchedOff ? "data sync: stopped (cloud sync switched off)"
                                                                 : "data sync: stopped (signed out)");
    }
    co_return token;
}

// How a pass's outcome is logged: "<name>: <nothing>", "<name>: <sent> 3
// records", "<name> failed: <error>".
struct PassLines {
    std::string_view name;
    std::string_view nothing;
    std::string_view sent;
};

// Runs a pass (not yet started) unless its back-off leaves it out, and logs
// its outcome. A refusal is the server's answer (Polish) and backs the pass
// off; a success ends that; no answer at all is tried again at the next run.
runtime::Task<void> backed_off_pass(runtime::Task<Result<std::uint64_t>> pass, UploadBackoff* backoff,
                                    std::int64_t now, PassLines lines) {
    if (const auto until = backoff ? backoff->waiting_until(now) : std::nullopt) {
        log::debug(kUploaderLog, "{}: left out until {} after the server refused it", lines.name, *until);
        co_return;
    }
    auto outcome = co_await std::move(pass);
    if (!outcome) log::warn(kUploaderLog, "{} failed: {}", lines.name, outcome.error().display());
    else if (*outcome == 0) log::debug(kUploaderLog, "{}: {}", lines.name, lines.nothing);
    else log::info(kUploaderLog, "{}: {} {} records", lines.name, lines.sent, *outcome);
    if (!backoff) co_return;
    if (!outcome && outcome.error().kind() == AppError::Kind::Polish) backoff->refused(now);
    else if (outcome) backoff->succeeded();
}

}  // namespace

runtime::Task<void> run_cloud_sync(std::filesystem::path data_dir, std::string base_url,
                                   std::shared_ptr<runtime::AsyncMutex<AppConfig>> live, CloudSyncDeps deps) {
    auto turn = co_await upload_lock().lock();
    AppConfig settings;
    {
        auto guard = co_await live->lock();
        settings = clone_app_config(*guard);
    }
    // The switch was on when the run was started; the user may have turned
    // it off while the run waited for its turn.
    const auto switched_on_and_signed_in = [](const AppConfig& c) {
        if (!c.general.cloud_sync_enabled) {
            log::debug(kUploaderLog, "data sync: skipped (cloud sync switched off)");
            return false;
        }
        if (!c.auth.user) {
            log::debug(kUploaderLog, "data sync: skipped (not logged in per config)");
            return false;
        }
        return true;
    };
    if (!switched_on_and_signed_in(settings)) co_return;
    // Renewed before the expiry is judged, whichever road started the run:
    // after a night the token has run out. Then the settings as the renewal
    // left them.
    if (auto credentials = deps.credentials) {
        auto renew = [credentials] { credentials->renew_token(); };
        (void)co_await runtime::spawn_blocking(std::move(renew));
        {
            auto guard = co_await live->lock();
            settings = clone_app_config(*guard);
        }
        if (!switched_on_and_signed_in(settings)) co_return;
    }
    const std::int64_t now = deps.now_unix_seconds ? deps.now_unix_seconds() : system_unix_seconds();
    if (!settings.auth.expires_at || *settings.auth.expires_at <= now) {
        log::debug(kUploaderLog, "data sync: skipped (session expired per config)");
        co_return;
    }
    // The credential store may wait on the keyring: off the workers. A store
    // failure counts as no token.
    auto credentials = deps.credentials;
    auto read_token = [credentials]() -> std::optional<std::string> {
        if (!credentials) return std::nullopt;
        auto token = read_access_token(*credentials);
        if (!token) return std::nullopt;
        return std::move(*token);
    };
    auto joined = co_await runtime::spawn_blocking(std::move(read_token));
    if (!joined || !joined.value()) {
        log::debug(kUploaderLog, "data sync: skipped (no access token in keychain)");
        co_return;
    }
    const std::string token = std::move(*joined.value());

    // Asked again before every batch and phase: the user may switch sync
    // off or sign out while the run is under way.
    const auto access = live_upload_access(live, *credentials, settings.auth.user->sub);
    const auto shared = std::make_shared<const AppConfig>(std::move(settings));

    // The lines are named, not braced in the awaiting statements (g++ 12).
    const PassLines records_lines{"data sync", "nothing new to upload", "uploaded"};
    const PassLines incremental_lines{"incremental sync", "nothing new", "synced"};
    co_await backed_off_pass(upload_new_records(data_dir, base_url, token, deps.http, access.get()),
                             deps.backoff.get(), now, records_lines);
    if (!co_await phase_token(*access)) co_return;
    co_await backed_off_pass(incremental_sync(shared, data_dir, base_url, token, deps.http, access.get()),
                             deps.incremental_backoff.get(), now, incremental_lines);

    const auto profile_token = co_await phase_token(*access);
    if (!profile_token) co_return;
    auto profiled = co_await profile_sync(shared, base_url, *profile_token, deps.http, access.get());
    if (!profiled) log::warn(kUploaderLog, "profile sync failed: {}", profiled.error().display());
    else log::debug(kUploaderLog, "profile sync: ok");
}

}  // namespace talvo::data_collector
