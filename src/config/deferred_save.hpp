#pragma once
// Saves of the settings file run just after a change rather than inside it:
// a change answers once it runs, and its save follows on a thread of its
// own. Saves asked for while one waits to begin are covered by it, as it
// writes the settings as they are when it begins.

#include <chrono>
#include <filesystem>
#include <functional>

namespace talvo {

// Runs `save` soon on a background thread, one at a time per data folder.
// Once finish_deferred_saves was called, runs it at once in the caller.
void save_soon(const std::filesystem::path& app_dir, std::function<void()> save);

// Waits until no save asked for with save_soon is waiting or running, or
// `limit` has passed; true when none is.
bool wait_for_deferred_saves(std::chrono::milliseconds limit);

// At the end of the process: from now on save_soon saves in the caller, and
// this waits for the background saves as wait_for_deferred_saves does.
bool finish_deferred_saves(std::chrono::milliseconds limit);

}  // namespace talvo
