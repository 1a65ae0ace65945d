#pragma once
// One background run of cloud sync against the built-in service address. It
// waits for the upload lock and only then copies the settings, so a run that
// waited behind another sends what the settings hold now, never an older
// copy. Then four gates (cloud sync still switched on, a signed-in user, a
// sign-in not yet expired, a stored access token), the JSON-lines pass, the incremental pass and the
// profile sync, each run whatever the one before came to. It answers nobody:
// every outcome is one log line.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "config/app_config.hpp"
#include "config/error.hpp"
#include "platform/http/http_client.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"

namespace talvo {
class CredentialStore;
}

namespace talvo::data_collector {

inline constexpr std::string_view kProfileSyncPath = "/v1/profile/sync";

// Whole seconds since the Unix epoch; 0 before it.
std::int64_t system_unix_seconds();

struct CloudSyncDeps {
    std::shared_ptr<CredentialStore> credentials;
    // Empty: the system clock.
    std::function<std::int64_t()> now_unix_seconds;
    // The HTTP client's limits (tests shorten them).
    http::Options http;
};

// PUT of {"config": <sanitized settings>} to the base address (trailing "/"
// removed) and "/v1/profile/sync". Auth ("上传需要登录"), Http, or Polish
// ("profile sync <status>: <body>").
runtime::Task<Result<void>> profile_sync(std::shared_ptr<const AppConfig> settings, std::string base_url,
                                         std::string token, http::Options http = {});

// `settings`: the live settings.
runtime::Task<void> run_cloud_sync(std::filesystem::path data_dir, std::string base_url,
                                   std::shared_ptr<runtime::AsyncMutex<AppConfig>> settings, CloudSyncDeps deps);

}  // namespace talvo::data_collector
