#pragma once
// The payload of "session:state_changed": the state and, for the announcement
// of a finished stop or a chat answer, its text, the chat flag, the
// conversation, the recording's length and why a chat turn was never asked.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/history.hpp"
#include "session/session_state.hpp"

namespace talvo::session {

struct SessionStateChanged {
    SessionState state = SessionState::Idle;
    std::optional<std::string> polished_text;
    bool is_chat = false;
    std::optional<std::vector<ChatTurn>> chat_history;
    std::optional<double> duration_seconds;
    // A chat turn that could not be sent for want of a service: the reason,
    // as the service lookup gave it, for the window to show.
    std::optional<std::string> chat_error;

    bool operator==(const SessionStateChanged&) const = default;
};

// The short form most transitions announce: the state alone.
inline SessionStateChanged state_only(SessionState state) {
    SessionStateChanged change;
    change.state = state;
    return change;
}

// Compact JSON with the keys state, polishedText, isChat, chatHistory,
// durationSeconds, chatError in this order; an absent value and a false isChat
// are left out, a duration that is not finite is written as null.
std::string to_json(const SessionStateChanged& change);

// The payload of "session:error": {"message":…,"code":…}.
std::string session_error_json(std::string_view message, std::string_view code);

}  // namespace talvo::session
