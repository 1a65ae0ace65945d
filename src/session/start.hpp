#pragma once
// The start of a session: the options the front end sends, the recognizer
// and voice-activity settings of the session, and start_session itself.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/app_config.hpp"
#include "config/json.hpp"
#include "runtime/task.hpp"
#include "session/manager.hpp"
#include "session/pipeline.hpp"
#include "vad/engine.hpp"

namespace talvo::session {

enum class SessionMode { PushToTalk, Toggle };
TALVO_JSON_DECLARE(SessionMode);

// `mode` and `enablePolish` are read but steer nothing here: the front end
// drives the stop, and the settings decide on the clean-up.
struct SessionConfig {
    SessionMode mode = SessionMode::Toggle;
    bool enable_polish = false;
    bool enable_translation = false;
    bool enable_chat = false;

    bool operator==(const SessionConfig&) const = default;
};
TALVO_JSON_DECLARE(SessionConfig);

// The full path of the first entry of `folder`, in listing order, whose
// file name contains `pattern`; none when nothing matches or the folder
// cannot be listed.
std::optional<std::filesystem::path> find_model_file(const std::filesystem::path& folder, std::string_view pattern);

// The files a local model installed in `folder` is opened from: SenseVoice's
// "model.onnx" and "tokens.txt", or Whisper's first files whose names hold
// "encoder", "decoder" and "tokens"; none when one is missing.
struct LocalModelFiles {
    std::filesystem::path model;  // SenseVoice
    std::filesystem::path tokens;
    std::filesystem::path encoder;  // Whisper
    std::filesystem::path decoder;  // Whisper
};
std::optional<LocalModelFiles> local_model_files(const std::filesystem::path& folder, std::string_view model_id);

// The session's voice-activity settings; the model path only when the Silero
// model is installed under `app_data_dir`.
vad::VadConfig vad_model_path(const std::filesystem::path& app_data_dir);

// The cloud recognizer when `stt.provider` is "volc" and it is enabled,
// otherwise the local one with the installed model's files. Never fails: an
// endpoint that cannot be resolved is kept as `volc_unresolved`, which fails
// the pipeline's start. Blocking (the keyring, for the relay only).
SessionSttConfig build_stt_config(const AppConfig& settings, const std::filesystem::path& app_data_dir,
                                  CredentialStore& credentials, const ServiceOrigins& origins);

// Starts a session from Idle: notes the foreground window and context, moves
// to Recording and launches the pipeline start in the background. A start
// refused because a session runs changes nothing.
runtime::Task<Result<void>> start_session(SessionManager session, SessionConfig config);

}  // namespace talvo::session
