#pragma once
// The stop of a session: from Recording to Processing, the drain of the
// pipeline, the finishing of the text, Ready with the result, then the
// dictionary counts and the session record.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/task.hpp"
#include "session/manager.hpp"

namespace talvo::session {

// The pipeline start gets this long to report back before the stop goes on
// without draining it.
inline constexpr std::chrono::seconds kStopReadyLimit{15};
// Past it, while a model check runs, the stop looks again this often.
inline constexpr std::chrono::seconds kModelCheckWaitSlice{1};
// Each pipeline task gets this long to finish its last piece of work.
inline constexpr std::chrono::seconds kStopTaskLimit{10};
// The forwarder ends once the recognizer has decoded the last of the audio,
// which a large model on a slow machine does in a few times the audio's
// length. Only a recognizer that is stuck takes longer than this base plus
// this many seconds per second of recording; its text is then given up.
inline constexpr std::chrono::seconds kRecognitionLimitBase{60};
inline constexpr int kRecognitionSecondsPerAudioSecond = 10;

// How often that wait looks whether the session was cancelled meanwhile.
inline constexpr std::chrono::milliseconds kForwarderCheck{100};

// How long the stop waits for the last text of a recording this long.
std::chrono::milliseconds recognition_limit(std::optional<double> recording_seconds);

// The "session:error" codes of a stop: its recognition was given up, the
// pipeline did not start within kStopReadyLimit (a failed recording's own
// codes are beside RecognitionFailure).
inline constexpr std::string_view kRecognitionTimedOut = "recognition_timed_out";
inline constexpr std::string_view kPipelineStartTimedOut = "pipeline_start_timed_out";
// After Ready: the clean-up (or, when only it failed, the translation) did
// not happen and the text went out without it.
inline constexpr std::string_view kPolishFailed = "polish_failed";
inline constexpr std::string_view kTranslationFailed = "translation_failed";
// After Ready: nothing was recognised (a silent or muted microphone), or the
// chosen microphone was not there and the default one recorded.
inline constexpr std::string_view kNoSpeech = "no_speech";
inline constexpr std::string_view kNoSpeechMessage = "未识别到语音：没有可粘贴的文字，请检查麦克风是否静音或选错";
inline constexpr std::string_view kNoSpeechChatMessage = "未识别到语音：没有可发给助手的话，请检查麦克风是否静音或选错";
inline constexpr std::string_view kMicrophoneReplaced = "microphone_replaced";

// The stop's answer when the session was cancelled, restarted or ended by its
// failed start while the stop waited.
inline constexpr std::string_view kCancelledWhileStopping = "Session was cancelled while stopping";

// The final text (the reply in chat mode).
runtime::Task<Result<std::string>> stop_session(SessionManager session);

// Ends the recording of `generation` as a stop would, after its recognizer
// failed: what it had recognised is still finished and delivered, else the
// failure is the session's error. Nothing when that recording has ended.
runtime::Task<void> end_recording_after_failure(SessionManager session, std::uint64_t generation);

}  // namespace talvo::session
