#pragma once
// The last few short texts the user copied, newest first, for the clean-up
// prompt. Kept in memory only; a watcher task polls the clipboard and fills
// it. Entries are what the user copied: never logged.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/error.hpp"
#include "platform/shell/shell.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"

namespace talvo {

// Enough recent context for the model without crowding the prompt.
inline constexpr std::size_t kClipboardHistoryEntries = 5;
// Longer copies are documents rather than names or terms.
inline constexpr std::size_t kClipboardEntryMaxScalars = 200;
// How often the watcher looks at the clipboard.
inline constexpr std::chrono::seconds kClipboardPollInterval{2};

class ClipboardHistory {
public:
    using Entries = std::deque<std::string>;

    // Newest first; at most kClipboardHistoryEntries, each unique, trimmed,
    // 1 to kClipboardEntryMaxScalars Unicode scalars.
    runtime::AsyncMutex<Entries> entries;

    // Puts an accepted text at the front unless it is listed already (a
    // listed text keeps its place); the oldest entry makes room. The caller
    // has checked the text.
    static void remember(Entries& entries, std::string text);
};

std::shared_ptr<ClipboardHistory> new_clipboard_history();

// The prompt section of the entries (the caller holds the lock); none when
// there are none.
std::optional<std::string> clipboard_context_section(const ClipboardHistory::Entries& entries);

// One read of the clipboard; blocking (the desktop answers on its main
// thread), so the watcher runs it on the blocking pool.
using ClipboardReader = std::function<Result<platform::shell::ClipboardText>()>;

// How many times the clipboard has changed owner so far (each copy makes
// its application the owner anew); none where that cannot be told.
using ClipboardChanges = std::function<std::optional<std::uint64_t>()>;

// Polls every kClipboardPollInterval (scaled by the runtime's time scale),
// the first time one interval after the start, and never ends. A failed read,
// content marked secret, an empty or too long text and the text accepted last
// are skipped. Where `changes` tells, a poll after a read finds nothing new
// unless the owner changed since, and reads nothing: an idle clipboard
// costs the desktop's main thread nothing.
runtime::Task<void> watch_clipboard(ClipboardReader read, std::shared_ptr<ClipboardHistory> history,
                                    ClipboardChanges changes = {});

}  // namespace talvo
