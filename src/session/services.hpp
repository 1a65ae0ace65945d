#pragma once
// What the session needs of the running application: its events, its
// credentials and settings, the microphone facility and the replaceable
// services (foreground window, speech library, endpoints, the finishing of
// the text). The application implements SessionHost; tests script it.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/error.hpp"
#include "proxy/credentials.hpp"

namespace talvo {
class CredentialStore;
class SettingsHost;
}  // namespace talvo
namespace talvo::platform::audio {
class AudioHost;
}
namespace talvo::platform::window {
class WindowSystem;
}
namespace talvo::platform::focus {
class FocusProbe;
}
namespace talvo::platform::shell {
class Shell;
}

namespace talvo::session {

class TextFinisher;

struct SessionServices {
    // The user's foreground window and its context; none: no window known.
    std::shared_ptr<platform::window::WindowSystem> windows;
    // The focused element, whose selection a chat's context holds; none: no
    // selection is read.
    std::shared_ptr<platform::focus::FocusProbe> focus;
    // The speech library the recognizer and the voice-activity detector
    // load; empty: its default place.
    std::filesystem::path speech_library;
    // Opens a recognition model the first time in a child running this
    // program (see stt/model_check.hpp); empty: straight in this process.
    std::filesystem::path model_check_program;
    // Where the cloud recognizer is reached.
    ServiceOrigins origins = default_service_origins();
    // PEM certificates trusted for the cloud recognizer instead of the
    // system's store; tests only.
    std::optional<std::string> volc_trusted_ca_pem;
    // Clean-up, translation and the chat turn; none: the text passes through.
    std::shared_ptr<TextFinisher> finisher;
};

class SessionHost {
public:
    virtual ~SessionHost() = default;

    // Sends an event to every window; `payload_json` is compact JSON. Fails
    // with the shell's own text.
    virtual Result<void> emit(std::string_view event, std::string_view payload_json) = 0;
    // The running shell, for what reaches the windows on its own while a
    // chat turn runs (the streamed reply, tool calls and confirmations).
    virtual platform::shell::Shell& shell() = 0;
    // Blocking (the keyring): call it on the blocking pool.
    virtual CredentialStore& credentials() = 0;
    // The live settings for saving; blocking, for the blocking pool.
    virtual SettingsHost& settings() = 0;
    // The microphone facility for one capture; kept for as long as it runs.
    virtual std::shared_ptr<platform::audio::AudioHost> audio() = 0;
    virtual const SessionServices& services() const = 0;
};

}  // namespace talvo::session
