#pragma once
// sync_collected_data: uploads on request, to the account server
// (`auth.serverUrl` as stored), what the background sync uploads on its own:
// the JSON-lines pass, then the incremental pass, under the upload lock,
// which it takes before it reads the settings. It answers the number of
// envelopes both sent, or the first failure's text: "云端同步已关闭",
// "get access_token: <error>", "未登录，无法同步数据", or a pass's error
// display. It writes no log line of its own.

#include <filesystem>

#include "config/app_config.hpp"
#include "config/commands.hpp"
#include "data_collector/uploader/passes.hpp"
#include "platform/http/http_client.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"

namespace talvo {
class CredentialStore;
}

namespace talvo::data_collector {

// `credentials` must outlive the task. `http`: the client's limits.
runtime::Task<CommandAnswer> sync_collected_data(std::shared_ptr<runtime::AsyncMutex<AppConfig>> settings,
                                                 std::filesystem::path data_dir, CredentialStore& credentials,
                                                 http::Options http = upload_http_options());

}  // namespace talvo::data_collector
