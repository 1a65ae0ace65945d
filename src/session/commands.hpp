#pragma once
// The bodies of start_session, stop_session and cancel_session; the
// dispatcher reads their arguments.

#include "config/commands.hpp"
#include "runtime/task.hpp"
#include "session/manager.hpp"
#include "session/start.hpp"

namespace talvo::session {

runtime::Task<CommandAnswer> start_session_command(SessionManager session, SessionConfig config);
// Answers the final text as a JSON string.
runtime::Task<CommandAnswer> stop_session_command(SessionManager session);
// Works in every state, Idle included.
runtime::Task<CommandAnswer> cancel_session_command(SessionManager session);

}  // namespace talvo::session
