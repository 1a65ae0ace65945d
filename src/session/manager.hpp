#pragma once
// The session handle and the operations every session command shares: the
// announced state change, the reset that tears a session down, and the
// waits on pipeline starts by generation.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "config/error.hpp"
#include "runtime/task.hpp"
#include "session/services.hpp"
#include "session/state_changed.hpp"
#include "state/app_state.hpp"

namespace talvo::session {

// Built by each session command for the length of its call, and copied into
// the tasks it starts. Owns nothing of the session itself.
struct SessionManager {
    std::shared_ptr<SessionHost> host;
    std::shared_ptr<AppState> state;
};

// A reset gives a pipeline start still running this long to finish before
// it tears the session down anyway.
inline constexpr std::chrono::seconds kResetReadyLimit{2};

// Stores the state and announces it, the lock held across both so that
// announcements leave in the order of the stores. A failed emission is a
// Session error with the shell's text; the state stays stored.
runtime::Task<Result<void>> set_state(const SessionManager& session, SessionStateChanged change);
// The same with the state lock already held by the caller.
Result<void> store_and_announce(SessionHost& host, SessionState& slot, const SessionStateChanged& change);

// Moves the generation on (a start still in flight is dropped when it ends),
// waits while such a start runs (at most kResetReadyLimit), discards the
// pipeline and the forwarder, clears the transcript and announces Idle.
runtime::Task<Result<void>> reset_session(SessionManager session);

// Whether `generation` is still the session's current generation.
bool is_current(const AppState& state, std::uint64_t generation);

enum class ReadyWait { Ready, Moved, TimedOut, Closed };
// Waits, at most `limit` (scaled), until the start of `generation` has
// reported back or the generation has moved on.
runtime::Task<ReadyWait> wait_for_start(const AppState& state, std::uint64_t generation, runtime::Duration limit);

// Records that the start of `generation` has ended, whatever its outcome.
void mark_start_finished(const AppState& state, std::uint64_t generation);

}  // namespace talvo::session
