#pragma once
// The one-shot tasks the setup step starts beside the event loop: the focus
// monitor (empty on this platform), the warm-up of the local recognizer, and
// the automatic cloud sync. Nothing waits for them or stops them.

#include <memory>

#include "lib/app_handle.hpp"
#include "runtime/task.hpp"

namespace talvo::lib {

// The model warmed up when the settings name none.
inline constexpr const char* kDefaultModelId = "sensevoice-small";

// Hands the flag to the platform's focus monitor, which here does nothing.
runtime::Task<void> focus_monitor_task(SharedAtomic<bool> focus_flag);

// Loads (and checks) the configured local recognizer once, so the first
// dictation does not wait for the model; skipped for the cloud recognizer
// and models that are not installed. At start-up a Whisper model is left to
// its first dictation; one the user has just `chosen` is opened at once.
runtime::Task<void> prewarm_stt_engine(std::shared_ptr<AppHandle> app, bool chosen = false);

// While the keyring cannot be read (locked at the start, the unlock
// dismissed), looks again every few seconds without asking, and gives the
// settings their stored keys once it reads; ends then.
// Also while keys the keyring refused are kept in config.json: moves them
// into it once it takes them.
runtime::Task<void> watch_unreadable_keyring(std::shared_ptr<AppHandle> app);
// Starts that watcher unless one runs (after a key was refused).
void watch_keyring(AppHandle& app);

// Renews the sign-in when it has run out or is about to, then runs the
// cloud sync once when the user has switched it on.
runtime::Task<void> startup_auto_sync(std::shared_ptr<AppHandle> app);

}  // namespace talvo::lib
