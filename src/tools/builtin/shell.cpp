#include "tools/builtin/shell.hpp"

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "runtime/task.hpp"
#include "tools/declarations.hpp"

namespace talvo {
namespace {

namespace process = platform::process;

constexpr std::string_view kTruncatedMarker = "\n... (output truncated)";
// The shell by its absolute path: what PATH holds plays no part in which
// interpreter runs the command.
constexpr const char* kShell = "/bin/sh";
// How long the output is still read once the shell has exited: what it
// printed last is in the pipe already, and a child it left running in the
// background (a server, "app &") would otherwise hold the answer for ever.
constexpr std::chrono::milliseconds kAfterShellExit{300};

// Ends the command's process group when the call ends by any road: an
// abandoned call (its task cancelled at the wait) included.
struct CancelOnExit {
    std::shared_ptr<process::Cancellation> cancellation;
    ~CancelOnExit() { cancellation->cancel(); }
};

class RunCommandTool final : public DeclaredTool {
public:
    explicit RunCommandTool(ShellToolContext context)
        : DeclaredTool(builtin_tool_declaration("run_command")), context_(std::move(context)) {}

    runtime::Task<ToolOutcome> execute(json::Value args) const override {
        const std::string* command = string_argument(args, "command");
        if (!command) co_return ToolOutcome::failure("missing 'command' parameter");

        process::RunOptions options;
        // The folder its card showed, whichever folder talvo runs in.
        if (const std::string* dir = string_argument(args, "working_dir")) options.working_dir = absolute_path(*dir).value_or(*dir);
        options.keep_bytes = kCommandKeptBytes;
        options.after_exit = kAfterShellExit;
        options.cancellation = std::make_shared<process::Cancellation>();
        const CancelOnExit guard{options.cancellation};

        auto job = [launcher = context_.launcher, environment = context_.environment, options,
                    argv = std::vector<std::string>{kShell, "-c", *command}] {
            return launcher->run_with(argv, environment, options);
        };
        // No time limit: an approved build or install runs as long as it
        // needs, and only the user's abort ends it early.
        auto finished = co_await runtime::spawn_blocking(std::move(job));
        if (!finished) co_return ToolOutcome::failure("failed to execute command: background task failed");
        Result<process::ProcessOutput>& ran = finished.value();
        if (!ran) co_return ToolOutcome::failure(fmt::format("failed to execute command: {}", ran.error().detail()));
        // A death by signal reads as the shells write it.
        const int code = ran->signal != 0 ? 128 + ran->signal : ran->exit_code;
        co_return ToolOutcome::success(compose_command_output(ran->out, ran->err, code));
    }

private:
    ShellToolContext context_;
};

}  // namespace

std::string compose_command_output(std::string_view out, std::string_view err, int exit_code) {
    std::string text = utf8_lossy(out);
    if (!err.empty()) {
        if (!text.empty()) text += '\n';
        text += "[stderr] ";
        text += utf8_lossy(err);
    }
    if (text.empty()) return fmt::format("Command exited with code {}", exit_code);
    if (text.size() <= kCommandOutputMaxBytes) return text;
    std::size_t cut = kCommandOutputMaxBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text += kTruncatedMarker;
    return text;
}

std::unique_ptr<Tool> make_run_command_tool(ShellToolContext context) {
    return std::make_unique<RunCommandTool>(std::move(context));
}

}  // namespace talvo
