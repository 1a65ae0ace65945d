#pragma once
// The foreground context: which application and window the user was in when
// a session started and, for chat, what was selected there; and the section
// of the assistant's prompt made from it.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "context/foreground_context.hpp"
#include "platform/focus/focus.hpp"
#include "platform/window/window_system.hpp"

namespace talvo::context {

// Titles are kept to what a 512-unit UTF-16 buffer holds beside its terminator.
inline constexpr std::size_t kTitleMaxUtf16Units = 511;
// A longer selection is cut to this many characters and marked with "…".
inline constexpr std::size_t kSelectionMaxChars = 500;

// Reads the window's title and its process's name and, when asked, the text
// selected in the focused element (through `focus`; none without it). Text
// another application merely holds as a selection is not read. Never fails
// as a whole: a part that cannot be read stays empty (none for the
// selection). Blocking: run it on the blocking pool.
ForegroundContext capture_foreground_context(platform::window::WindowSystem& windows,
                                             platform::window::WindowHandle window, bool want_selection,
                                             platform::focus::FocusProbe* focus);

// The application name for an executable: its file name without the last
// extension ("setup.tar" for setup.tar.exe, ".profile" stays whole); empty
// when that is not valid UTF-8.
std::string app_name_from_image_path(const std::filesystem::path& image);

// "## 当前上下文" and one line each for the application (or, without its
// name, the window) and the selection; none when there is nothing to say.
std::optional<std::string> format_context_section(const ForegroundContext& context);

}  // namespace talvo::context
