#pragma once
// The session's view of the running application: events through the shell,
// the credential store, the live settings, the microphone facility and the
// session services of start-up.

#include <memory>

#include "lib/app_handle.hpp"
#include "session/manager.hpp"

namespace talvo::lib {

// The handle a session command works with; it keeps the application alive
// for the tasks the command leaves running.
session::SessionManager session_manager(AppHandle& app, std::shared_ptr<AppState> state);

}  // namespace talvo::lib
