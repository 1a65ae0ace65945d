#pragma once
// get_clipboard and set_clipboard: the desktop clipboard's text, read or
// replaced through the clipboard facility. The text is handed over as data,
// never as part of a command.

#include <memory>
#include <vector>

#include "platform/clipboard/clipboard.hpp"
#include "tools/tool.hpp"

namespace talvo {

std::vector<std::unique_ptr<Tool>> make_clipboard_tools(std::shared_ptr<platform::clipboard::Clipboard> clipboard);

}  // namespace talvo
