#pragma once
// Installing Feishu's command-line tool as the managed copy, and removing it.
// The install fetches the pinned release archive from the first mirror that
// delivers one whose SHA-256 equals the digest on record, writes its
// `lark-cli` executable as bin/lark-cli of the install folder (a temporary
// file made executable, synced and renamed over the old one, so nothing ever
// runs a half-written file), puts it on the user's path and reports its
// stages. One install runs at a time. Without a digest on record every
// install is refused.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/commands.hpp"
#include "config/error.hpp"
#include "feishu/status.hpp"
#include "platform/user_path/user_path.hpp"

namespace talvo::feishu {

inline constexpr const char* kInstallStatusEvent = "feishu:install-status";

// Where the release comes from and what it must be. The product's values are
// compiled in; only tests make others.
struct InstallSource {
    std::string version;
    std::string os;
    std::string arch;
    std::string extension;  // "zip" or "tar.gz": what the release publishes
    // Address templates, tried in order; "{version}" and "{archive}" are
    // filled in.
    std::vector<std::string> mirrors;
    // 64 lower-case hex digits of the archive; anything else is "not on
    // record", and every install is refused.
    std::string sha256;
    // Each request, body included.
    std::chrono::milliseconds request_limit{std::chrono::seconds(120)};
};

const InstallSource& product_install_source();

// "lark-cli-{version}-{os}-{arch}.{extension}"
std::string archive_name(const InstallSource& source);
// The template with every "{version}", then every "{archive}", filled in.
std::string mirror_url(std::string_view address_template, std::string_view version, std::string_view archive);

// The archive's bytes from the first mirror that answers 2xx with a body of
// the recorded digest; otherwise "all mirrors failed; last error: {…}".
Result<std::string> download_lark_cli(const InstallSource& source);

// Writes the first regular-file entry whose last name component is exactly
// "lark-cli" to `target`, mode 0755; nothing else of the archive is written.
// Reads zip and gzip-compressed tar archives held in memory.
Result<void> lark_cli_extract(std::string_view archive, const std::filesystem::path& target);

// Receives "downloading", "extracting", "configuring-path", "done".
using StageSink = std::function<void(std::string_view stage)>;

// The whole install; blocks. A failed path edit is only logged.
Result<void> install_lark_cli(const InstallSource& source, const std::filesystem::path& install_folder,
                              platform::user_path::UserPath& user_path, const StageSink& stage);

// Takes the managed copy off the user's path (a failure is only logged) and
// deletes it; nothing there is success, and the bin folder stays. Blocks.
Result<void> uninstall_lark_cli(const std::filesystem::path& install_folder,
                                platform::user_path::UserPath& user_path);

// The stage event's payload: {"stage":"…"}.
std::string install_stage_payload(std::string_view stage);

// The commands: the routine on the blocking pool, then, on success, the
// status cache forgotten. A second install while one runs is refused at once.
runtime::Task<CommandAnswer> install_lark_cli_command(InstallSource source, std::filesystem::path install_folder,
                                                      std::shared_ptr<platform::user_path::UserPath> user_path,
                                                      StageSink stage, std::shared_ptr<StatusCache> cache);
// The stage of the install running now ("downloading" from its start), or
// none: what a page opened during an install shows.
std::optional<std::string> running_install_stage();

runtime::Task<CommandAnswer> uninstall_lark_cli_command(std::filesystem::path install_folder,
                                                        std::shared_ptr<platform::user_path::UserPath> user_path,
                                                        std::shared_ptr<StatusCache> cache);

}  // namespace talvo::feishu
