#pragma once
// Whether Feishu's command-line tool is there, whether it is the managed
// copy (bin/lark-cli in the application-data folder, the one the installer
// writes and the removal deletes), where it is and what version it reports.
// The answer is kept until an install or a removal succeeds.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "config/commands.hpp"
#include "config/json.hpp"
#include "feishu/cli.hpp"
#include "runtime/sync.hpp"

namespace talvo {

// Three shapes only: not installed (false, false, null, null); the managed
// copy (true, true, its path, a version or null); another copy (true, false,
// its location, a version or null).
struct LarkCliStatus {
    bool installed = false;
    bool managed = false;
    std::optional<std::string> path;
    std::optional<std::string> version;

    bool operator==(const LarkCliStatus&) const = default;
};
TALVO_JSON_DECLARE(LarkCliStatus);

}  // namespace talvo

namespace talvo::feishu {

using StatusCache = runtime::AsyncMutex<std::shared_ptr<const LarkCliStatus>>;

// Blocks: may run several programs. Anything at the managed copy's place
// counts as installed, whether it starts or not; otherwise the tool `cli`
// finds, if any.
LarkCliStatus lark_cli_status(const std::filesystem::path& install_folder, const LarkCli& cli);

// The cached answer, or a probe on the blocking pool whose answer is cached
// (no lock is held during the probe).
runtime::Task<CommandAnswer> lark_cli_status_command(std::shared_ptr<StatusCache> cache,
                                                     std::filesystem::path install_folder, LarkCli cli);

// Forgets the cached answer, so the next query looks again.
runtime::Task<void> forget_lark_cli_status(StatusCache& cache);

}  // namespace talvo::feishu
