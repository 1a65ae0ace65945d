#pragma once
// Whether the user's machine gave a conversation any text (a file read, a
// listing, the clipboard, a command's output, the memory, the selected
// text). Once it has, every call that sends its arguments off the machine
// (an address opened, a search, a page fetched, an application started)
// asks the user first, showing the whole address or query: what was read
// can leave reshaped in any way (cut into pieces, encoded, spread over
// calls), so no check of the arguments can tell it is not there.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/sync.hpp"
#include "runtime/task.hpp"

namespace talvo {

// What the machine gave one conversation; it matters only whether there is
// any. A conversation has a list of its own: a turn keeps the one it began
// with.
using LocalTexts = std::shared_ptr<runtime::AsyncMutex<std::vector<std::string>>>;

// Why an outward call of such a conversation asks, as its card says.
inline constexpr std::string_view kLocalTextReason = "含本机读取的内容";

// Whether what the tool answers was read from the user's machine.
bool returns_local_text(std::string_view tool);
// Whether the tool's arguments leave the machine.
bool sends_arguments_out(std::string_view tool);

// Marks the conversation as holding text from the machine, unless `text`
// is blank. Only the first such text is kept: one is enough to count.
runtime::Task<void> keep_local_text(LocalTexts texts, std::string text);

// Whether the conversation holds text from the machine; none never does.
runtime::Task<bool> holds_local_text(LocalTexts texts);

}  // namespace talvo
