#include "data_collector/sync_command.hpp"

// g++ 12 pairs Asio's coroutine-frame allocation (aligned_alloc) with the
// frame's own operator delete when both are inlined, and warns wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "config/store.hpp"
#include "data_collector/uploader/access.hpp"
#include "data_collector/uploader/passes.hpp"
#include "data_collector/uploader/upload_lock.hpp"
#include "proxy/credentials.hpp"

namespace talvo::data_collector {
namespace {

constexpr const char* kSwitchedOff = "云端同步已关闭";
constexpr const char* kSignedOut = "未登录，无法同步数据";

}  // namespace

runtime::Task<CommandAnswer> sync_collected_data(std::shared_ptr<runtime::AsyncMutex<AppConfig>> settings,
                                                 std::filesystem::path data_dir, CredentialStore& credentials,
                                                 http::Options http) {
    // The settings are copied once the upload lock is held: a run that
    // waited behind another must not send what they held before it.
    auto turn = co_await upload_lock().lock();
    std::string server_url;
    std::shared_ptr<const AppConfig> copy;
    {
        auto live = co_await settings->lock();
        if (!live->general.cloud_sync_enabled) co_return CommandAnswer::error(kSwitchedOff);
        server_url = live->auth.server_url;
        copy = std::make_shared<const AppConfig>(clone_app_config(*live));
    }

    // The credential store may wait on the keyring: off the workers.
    auto read_token = [&credentials] { return read_access_token(credentials); };
    auto joined = co_await runtime::spawn_blocking(std::move(read_token));
    if (!joined) co_return CommandAnswer::error(fmt::format("get access_token: {}", joined.error().display()));
    auto& token = joined.value();
    if (!token) co_return CommandAnswer::error(fmt::format("get access_token: {}", token.error().display()));
    if (!*token) co_return CommandAnswer::error(kSignedOut);

    // Asked again before every batch: switched off or signed out meanwhile,
    // the run ends there with the gate's own text.
    std::optional<std::string> user_id;
    if (copy->auth.user) user_id = copy->auth.user->sub;
    const auto access = live_upload_access(settings, credentials, std::move(user_id));
    const auto stop_text = [&access] {
        return CommandAnswer::error(*access->stopped() == UploadStop::SwitchedOff ? kSwitchedOff : kSignedOut);
    };
    auto uploaded = co_await upload_new_records(data_dir, server_url, **token, http, access.get());
    if (!uploaded) co_return CommandAnswer::error(uploaded.error().display());
    if (access->stopped()) co_return stop_text();
    auto synced = co_await incremental_sync(copy, data_dir, server_url, **token, http, access.get());
    if (!synced) co_return CommandAnswer::error(synced.error().display());
    if (access->stopped()) co_return stop_text();
    co_return CommandAnswer::value(std::to_string(*uploaded + *synced));
}

}  // namespace talvo::data_collector
