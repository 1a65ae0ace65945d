#pragma once
// The states of the dictation session, in their order.

#include <string_view>

namespace talvo {

enum class SessionState { Idle, Recording, Processing, Polishing, Ready, Injecting };

// The front end sees the states in lower case: "idle", "recording", ...
constexpr std::string_view session_state_name(SessionState s) {
    switch (s) {
        case SessionState::Idle: return "idle";
        case SessionState::Recording: return "recording";
        case SessionState::Processing: return "processing";
        case SessionState::Polishing: return "polishing";
        case SessionState::Ready: return "ready";
        case SessionState::Injecting: return "injecting";
    }
    return "idle";
}

}  // namespace talvo
