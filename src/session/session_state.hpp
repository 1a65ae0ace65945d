#pragma once
// The states of the dictation session, in their order, and the record of
// which pipeline starts have reported back.

#include <cstdint>
#include <memory>
#include <string_view>

namespace talvo::session {
class CaptureStop;
}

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

// Logs and error texts name the states as written: "Idle", "Recording", ...
constexpr std::string_view session_state_display(SessionState s) {
    switch (s) {
        case SessionState::Idle: return "Idle";
        case SessionState::Recording: return "Recording";
        case SessionState::Processing: return "Processing";
        case SessionState::Polishing: return "Polishing";
        case SessionState::Ready: return "Ready";
        case SessionState::Injecting: return "Injecting";
    }
    return "Idle";
}

// Pipeline starts by the generation each took. A waiter waits for the start
// of its own generation, so a stale start finishing can never release the
// stop of a newer session.
struct PipelineReadiness {
    std::uint64_t started = 0;   // the newest generation a start has taken
    std::uint64_t finished = 0;  // the newest generation whose start has ended, whatever its outcome
    // The microphone's switch of the newest start, there from the moment the
    // generation is taken: a stop ends the recording without waiting for
    // the rest of the pipeline.
    std::shared_ptr<session::CaptureStop> microphone;

    // A start is still running when the newest one has not reported back.
    bool start_in_flight() const { return finished < started; }

    bool operator==(const PipelineReadiness&) const = default;
};

}  // namespace talvo
