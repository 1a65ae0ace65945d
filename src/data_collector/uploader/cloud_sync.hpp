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
#include <optional>
#include <string>

#include "config/app_config.hpp"
#include "config/error.hpp"
#include "data_collector/uploader/passes.hpp"
#include "platform/http/http_client.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"

namespace talvo {
class CredentialStore;
}

namespace talvo::data_collector {

class UploadAccess;

inline constexpr std::string_view kProfileSyncPath = "/v1/profile/sync";

// Whole seconds since the Unix epoch; 0 before it.
std::int64_t system_unix_seconds();

// After the server refused a pass, background runs leave that pass out for
// a while, a minute at first and twice as long after each
// further refusal, up to an hour, until it succeeds again: a refused backlog
// is not read and sent again at every change. Used under the upload lock.
class UploadBackoff {
public:
    static constexpr std::int64_t kFirstSeconds = 60;
    static constexpr std::int64_t kLongestSeconds = 3600;

    // The moment until which the pass is left out; none when it is not.
    std::optional<std::int64_t> waiting_until(std::int64_t now) const;
    void refused(std::int64_t now);
    void succeeded();

private:
    std::int64_t until_ = 0;
    std::int64_t delay_ = 0;
};

struct CloudSyncDeps {
    std::shared_ptr<CredentialStore> credentials;
    // Shared by the runs of one application, one for each pass (the
    // JSON-lines pass, the incremental pass); none: that pass is never left
    // out.
    std::shared_ptr<UploadBackoff> backoff;
    std::shared_ptr<UploadBackoff> incremental_backoff;
    // Empty: the system clock.
    std::function<std::int64_t()> now_unix_seconds;
    // The HTTP client's limits (tests shorten them).
    http::Options http = upload_http_options();
};

// PUT of {"config": <sanitized settings>} to the base address (trailing "/"
// removed) and "/v1/profile/sync". Auth ("上传需要登录"), Http, or Polish
// ("profile sync <status>: <body>"). A 401 renews through `access` as the
// passes do.
runtime::Task<Result<void>> profile_sync(std::shared_ptr<const AppConfig> settings, std::string base_url,
                                         std::string token, http::Options http = upload_http_options(),
                                         UploadAccess* access = nullptr);

// `settings`: the live settings.
runtime::Task<void> run_cloud_sync(std::filesystem::path data_dir, std::string base_url,
                                   std::shared_ptr<runtime::AsyncMutex<AppConfig>> settings, CloudSyncDeps deps);

}  // namespace talvo::data_collector
