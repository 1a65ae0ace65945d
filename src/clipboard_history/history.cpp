#include "clipboard_history/history.hpp"

// g++ 12 pairs Asio's coroutine-frame allocation (aligned_alloc) with the
// frame's own operator delete when both are inlined, and warns wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <utility>

#include "base/unicode.hpp"

namespace talvo {

namespace {

constexpr std::string_view kSectionHeader =
    "## 剪贴板上下文（参考）\n"
    "以下是用户最近复制的内容，可能包含即将出现的专有名词或术语，优先参考：\n";

// The text worth keeping from one read, or none.
std::optional<std::string> candidate_of(const Result<platform::shell::ClipboardText>& read) {
    if (!read || read->secret) return std::nullopt;
    const std::string_view trimmed = trim_white_space(read->text);
    if (trimmed.empty() || scalar_count(trimmed) > kClipboardEntryMaxScalars) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace

void ClipboardHistory::remember(Entries& entries, std::string text) {
    if (std::find(entries.begin(), entries.end(), text) != entries.end()) return;
    while (entries.size() >= kClipboardHistoryEntries) entries.pop_back();
    entries.push_front(std::move(text));
}

std::shared_ptr<ClipboardHistory> new_clipboard_history() {
    auto history = std::make_shared<ClipboardHistory>();
    return history;
}

std::optional<std::string> clipboard_context_section(const ClipboardHistory::Entries& entries) {
    if (entries.empty()) return std::nullopt;
    std::string section(kSectionHeader);
    bool first = true;
    for (const std::string& entry : entries) {
        if (!first) section += '\n';
        first = false;
        section += "- ";
        section += entry;
    }
    return section;
}

runtime::Task<void> watch_clipboard(ClipboardReader read, std::shared_ptr<ClipboardHistory> history,
                                    ClipboardChanges changes) {
    std::optional<std::string> last_accepted;
    // The owner changes counted before the last read. A text put there since
    // came with a change: a copy, or talvo's own paste and the restore after.
    std::optional<std::uint64_t> read_at;
    for (;;) {
        co_await runtime::sleep(kClipboardPollInterval);
        const std::optional<std::uint64_t> now = changes ? changes() : std::nullopt;
        if (now && read_at == now) continue;
        auto job = [read] { return read(); };
        auto joined = co_await runtime::spawn_blocking(std::move(job));
        if (!joined) continue;
        read_at = now;
        std::optional<std::string> candidate = candidate_of(joined.value());
        if (!candidate || candidate == last_accepted) continue;
        // Accepted even when listed already: copying it again is then
        // skipped until another text has been accepted.
        last_accepted = *candidate;
        auto guard = co_await history->entries.lock();
        ClipboardHistory::remember(*guard, std::move(*candidate));
    }
}

}  // namespace talvo
