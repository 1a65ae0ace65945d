#pragma once
// The application's definitions as the shells read them: the identity, the
// tray icon and the windows that exist from the start, from the window
// definitions file (ui/windows.json, compiled in).

#include <string_view>

#include "platform/shell/shell.hpp"

namespace talvo::platform::shell {

// Every window takes the file's common fields, then its own; the windows
// made at run time take only their own over the shell's ordinary defaults.
// Fails on a text that is no definitions file.
Result<Context> context_from_definitions(std::string_view windows_json);

}  // namespace talvo::platform::shell
