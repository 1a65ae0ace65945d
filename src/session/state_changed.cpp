/*
 * Builds the JSON text for the session's state and error events, writing each object key by key
 * into a local writer and returning the finished string.
 */
#include "session/state_changed.hpp"

#include <cmath>

#include "config/json_codec.hpp"
#include "config/json_writer.hpp"

namespace talvo::session {

std::string to_json(const SessionStateChanged& change) {
    json::TextWriter w;
    w.begin_object();
    w.key("state");
    w.string(session_state_name(change.state));
    // Presence decides, not content: an empty but present text is still written as "", which keeps
    // an empty result distinct from a bare state change.
    if (change.polished_text) {
        w.key("polishedText");
        w.string(*change.polished_text);
    }
    if (change.is_chat) {
        w.key("isChat");
        w.boolean(true);
    }
    if (change.chat_history) {
        w.key("chatHistory");
        json::Codec<std::vector<ChatTurn>>::write(w, *change.chat_history);
    }
    if (change.duration_seconds) {
        w.key("durationSeconds");
        // JSON has no literal for NaN or infinity.
        if (std::isfinite(*change.duration_seconds)) {
            w.f64(*change.duration_seconds);
        } else {
            w.null();
        }
    }
    if (change.chat_error) {
        w.key("chatError");
        w.string(*change.chat_error);
    }
    w.end_object();
    return w.take();
}

// Both keys are written even when their values are empty.
std::string session_error_json(std::string_view message, std::string_view code) {
    json::TextWriter w;
    w.begin_object();
    w.key("message");
    w.string(message);
    w.key("code");
    w.string(code);
    w.end_object();
    return w.take();
}

}  // namespace talvo::session
