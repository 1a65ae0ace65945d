#pragma once
// Set once the desktop shell reports an exit request (the last window closed,
// app_exit, the tray's "Quit"); never reset. Read by code that must not start
// long waits while the application is ending.

#include <atomic>

namespace talvo {

inline std::atomic<bool> EXIT_REQUESTED{false};

}  // namespace talvo
