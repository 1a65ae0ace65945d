#pragma once
// Feishu's command-line tool `lark-cli`: found anew before every run (the
// managed copy, then PATH, then npm's user folders), run with an argument
// vector (never through a shell, so message texts and queries stay data),
// and its outcome turned into text or a Feishu error. Every call blocks
// until the tool has ended or its run's time limit has passed; a run past its
// limit has its whole process group ended and fails.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/error.hpp"
#include "platform/process/process.hpp"

namespace talvo::feishu {

// The managed copy's place inside the application-data folder.
inline constexpr const char* kManagedToolPath = "bin/lark-cli";

// How long one run of the tool may take, by its kind: the `--version` probe,
// a send (the user waits to know whether the reply went out) and every other
// run (reads, searches, the sign-in status).
// How long the tool's output is still read once it has exited.
inline constexpr std::chrono::milliseconds kAfterToolExit{500};

struct LarkCliLimits {
    std::chrono::milliseconds probe{std::chrono::seconds(15)};
    std::chrono::milliseconds send{std::chrono::seconds(30)};
    std::chrono::milliseconds read{std::chrono::seconds(60)};
};

class LarkCli {
public:
    // `environment` is what the tool gets and where PATH, HOME and
    // npm_config_prefix are read; `managed_root` the application-data folder
    // once start-up has recorded it.
    LarkCli(std::shared_ptr<platform::process::Launcher> launcher,
            std::shared_ptr<const platform::process::Environment> environment,
            std::optional<std::filesystem::path> managed_root, LarkCliLimits limits = {});

    // The location of a tool that answers `--version` with exit 0: a full
    // path, or the bare name when PATH gave it. Logs how it was found, or a
    // warning when nothing was.
    std::optional<std::string> find_lark_cli() const;
    // Whether `<location> --version` started and exited with 0.
    bool probe_lark_cli(const std::string& location) const;
    // What `<location> --version` printed on exit 0, lossy UTF-8 trimmed of
    // white space; none when it did not start, failed or printed nothing.
    std::optional<std::string> lark_cli_version(const std::string& location) const;
    // The tool's standard output on exit 0. Fails with "lark-cli not found",
    // "lark-cli exec error: {os text}", "lark-cli({location}) exit {code}:
    // {standard error, or standard output when that is blank}" or, past the
    // run's limit, kStalledText (a send: kStalledSendText).
    Result<std::string> run_lark_cli(const std::vector<std::string>& args) const;
    // The sign-in status as compact JSON text:
    // {"logged_in":bool,"user_open_id":"…","cli":"…","raw":"…"}.
    // The tool's exit code is ignored; only a missing or unstartable tool fails.
    Result<std::string> auth_status() const;

private:
    Result<platform::process::ProcessOutput> start(const std::string& location, const std::vector<std::string>& args,
                                                   std::chrono::milliseconds limit) const;

    std::shared_ptr<platform::process::Launcher> launcher_;
    std::shared_ptr<const platform::process::Environment> environment_;
    std::optional<std::filesystem::path> managed_root_;
    LarkCliLimits limits_;
};

// A run past its limit, filled with the limit in seconds; a send says that
// the reply may not have gone out.
inline constexpr const char* kStalledText = "lark-cli 运行超过 {} 秒仍未结束，已终止";
inline constexpr const char* kStalledSendText = "lark-cli 发送超过 {} 秒仍未结束，已终止：回复可能没有发出，请刷新会话确认";

// The longest prefix of UTF-8 text of at most `max_bytes` that ends on a
// character boundary.
std::string_view cut_on_char_boundary(std::string_view text, std::size_t max_bytes);

}  // namespace talvo::feishu
