/*
 * Both tools share one clipboard object through a common base class, which also fetches the
 * declaration that goes with the tool's name. Each call packs its work into a job that owns
 * everything it needs, runs it on the blocking pool and awaits the outcome. An error from the
 * clipboard is reported with its own detail text, while a job that did not complete gets a fixed
 * text.
 */
#include "tools/builtin/clipboard.hpp"

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "runtime/task.hpp"
#include "tools/declarations.hpp"

namespace talvo {
namespace {

using platform::clipboard::Clipboard;

class ClipboardTool : public DeclaredTool {
protected:
    ClipboardTool(std::string_view name, std::shared_ptr<Clipboard> clipboard)
        : DeclaredTool(builtin_tool_declaration(name)), clipboard_(std::move(clipboard)) {}

    std::shared_ptr<Clipboard> clipboard_;
};

// The facility waits (bounded) for the desktop's main thread: on the
// blocking pool, so no worker stands still meanwhile.
class GetClipboardTool final : public ClipboardTool {
public:
    explicit GetClipboardTool(std::shared_ptr<Clipboard> c) : ClipboardTool("get_clipboard", std::move(c)) {}

    runtime::Task<ToolOutcome> execute(json::Value) const override {
        // Captures a copy of the shared pointer rather than `this`, so the job keeps the clipboard
        // alive by itself.
        auto job = [clipboard = clipboard_]() -> ToolOutcome {
            auto text = clipboard->read_text();
            if (!text) return ToolOutcome::failure(fmt::format("failed to read clipboard: {}", text.error().detail()));
            // No text (empty, or a picture only) reads as an empty text.
            return ToolOutcome::success(bounded_result(std::string(trim_white_space(text->value_or(std::string())))));
        };
        auto joined = co_await runtime::spawn_blocking(std::move(job));
        if (!joined) co_return ToolOutcome::failure("failed to read clipboard: background task failed");
        co_return std::move(joined).value();
    }
};

class SetClipboardTool final : public ClipboardTool {
public:
    explicit SetClipboardTool(std::shared_ptr<Clipboard> c) : ClipboardTool("set_clipboard", std::move(c)) {}

    runtime::Task<ToolOutcome> execute(json::Value args) const override {
        const std::string* text = string_argument(args, "text");
        if (!text) co_return ToolOutcome::failure("missing 'text' parameter");
        // The text is copied into the job, because `text` is only a pointer to a string the job
        // does not own.
        auto job = [clipboard = clipboard_, text = *text]() -> ToolOutcome {
            if (auto written = clipboard->write_text(text); !written) {
                return ToolOutcome::failure(fmt::format("failed to write clipboard: {}", written.error().detail()));
            }
            return ToolOutcome::success(fmt::format("Copied {} characters to clipboard", scalar_count(text)));
        };
        auto joined = co_await runtime::spawn_blocking(std::move(job));
        if (!joined) co_return ToolOutcome::failure("failed to write clipboard: background task failed");
        co_return std::move(joined).value();
    }
};

}  // namespace

std::vector<std::unique_ptr<Tool>> make_clipboard_tools(std::shared_ptr<Clipboard> clipboard) {
    std::vector<std::unique_ptr<Tool>> tools;
    tools.push_back(std::make_unique<GetClipboardTool>(clipboard));
    // The last tool takes over the pointer. Moving it into the first one would leave the second
    // with a null clipboard.
    tools.push_back(std::make_unique<SetClipboardTool>(std::move(clipboard)));
    return tools;
}

}  // namespace talvo
