#include "feishu/status.hpp"

// g++ 12 pairs Asio's coroutine-frame allocation (aligned_alloc) with the
// frame's own operator delete when both are inlined, and warns wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sys/stat.h>

#include "base/utf8.hpp"
#include "config/json_codec.hpp"

namespace talvo::json {

template <>
struct Describe<LarkCliStatus> {
    using R = LarkCliStatus;
    static constexpr auto desc = record<R>("LarkCliStatus",
                                           field("installed", &R::installed),
                                           field("managed", &R::managed),
                                           field("path", &R::path),
                                           field("version", &R::version));
};

}  // namespace talvo::json

namespace talvo {
TALVO_JSON_DEFINE(LarkCliStatus)
}  // namespace talvo

namespace talvo::feishu {

LarkCliStatus lark_cli_status(const std::filesystem::path& install_folder, const LarkCli& cli) {
    const std::filesystem::path own = install_folder / kManagedToolPath;
    struct stat st {};
    if (::lstat(own.c_str(), &st) == 0) {
        const std::string location = utf8_lossy(own.string());
        return {true, true, location, cli.lark_cli_version(own.string())};
    }
    const auto found = cli.find_lark_cli();
    if (!found) return {};
    return {true, false, *found, cli.lark_cli_version(*found)};
}

runtime::Task<CommandAnswer> lark_cli_status_command(std::shared_ptr<StatusCache> cache,
                                                     std::filesystem::path install_folder, LarkCli cli) {
    {
        auto cached = co_await cache->lock();
        if (*cached) co_return CommandAnswer::value(json::to_text(**cached));
    }
    auto probe = [install_folder = std::move(install_folder), cli = std::move(cli)] {
        return lark_cli_status(install_folder, cli);
    };
    auto probed = co_await runtime::spawn_blocking(std::move(probe));
    if (!probed) co_return CommandAnswer::error(probed.error().display());
    auto status = std::make_shared<const LarkCliStatus>(std::move(probed).value());
    {
        auto cached = co_await cache->lock();
        *cached = status;
    }
    co_return CommandAnswer::value(json::to_text(*status));
}

runtime::Task<void> forget_lark_cli_status(StatusCache& cache) {
    auto cached = co_await cache.lock();
    cached->reset();
}

}  // namespace talvo::feishu
