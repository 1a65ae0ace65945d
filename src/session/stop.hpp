#pragma once
// The stop of a session: from Recording to Processing, the drain of the
// pipeline, the finishing of the text, Ready with the result, then the
// dictionary counts and the session record.

#include <chrono>
#include <string>

#include "runtime/task.hpp"
#include "session/manager.hpp"

namespace talvo::session {

// The pipeline start gets this long to report back before the stop goes on
// without draining it.
inline constexpr std::chrono::seconds kStopReadyLimit{15};
// Each pipeline task gets this long to finish its last piece of work.
inline constexpr std::chrono::seconds kStopTaskLimit{10};
// The forwarder ends once the tasks have; a task that outlived its limit
// could hold it for ever.
inline constexpr std::chrono::seconds kStopForwarderLimit{10};

// The stop's answer when the session was cancelled, restarted or ended by its
// failed start while the stop waited.
inline constexpr std::string_view kCancelledWhileStopping = "Session was cancelled while stopping";

// The final text (the reply in chat mode).
runtime::Task<Result<std::string>> stop_session(SessionManager session);

}  // namespace talvo::session
