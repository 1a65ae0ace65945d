#pragma once
// The recognition pipeline of one session: a capture thread of its own moves
// microphone frames into the runtime, where either the voice-activity
// segmenter and the local recognizer or the cloud recognizer turn them into
// transcript chunks, which the forwarder announces and gathers.
//
// pipeline_init_task runs the blocking start on the blocking pool and stores
// the running pipeline only while its generation is still the session's;
// a start that lost its session discards what it built.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "audio/audio_frame.hpp"
#include "config/error.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "session/manager.hpp"
#include "stt/engine.hpp"
#include "stt/volc_protocol.hpp"
#include "vad/engine.hpp"

namespace talvo::platform::audio {
class AudioHost;
}

namespace talvo::session {

// The microphone gets this long to open before the start fails.
inline constexpr std::chrono::seconds kCaptureOpenLimit{10};
// How often the capture thread looks at its stop flag while no audio comes
// (a stop also wakes it at once).
inline constexpr std::chrono::milliseconds kCapturePoll{100};
// The rate every stage works at.
inline constexpr std::uint32_t kTargetSampleRate = 16000;

// The recognizer settings of one session: the local engine's, and the cloud
// recognizer's when the session uses it.
struct SessionSttConfig {
    stt::SttEngineConfig engine;
    std::optional<stt::VolcStreamConfig> volc;
    // Why the cloud recognizer has no endpoint (not signed in, keys missing,
    // the keyring unreadable for the relay): the start fails with it and
    // connects nowhere.
    std::optional<AppError> volc_unresolved;
};

// Asks every capture thread to stop and waits at most `limit` for them to
// have ended; true when none runs. A capture thread ending hands its
// channel's last wake-up to the runtime, so the runtime must outlive it.
bool end_capture_threads(std::chrono::milliseconds limit);

// The capture thread's stop flag, with a wake-up for the thread's waits on
// the microphone and on room in the frame channel.
class CaptureStop {
public:
    void request();
    bool requested() const { return flag_.load(); }
    // Called by the capture thread once the microphone is open; wakes it at
    // once when the stop came first.
    void set_waker(std::function<void()> waker);
    // The chosen microphone the capture thread did not find, recording from
    // the default one instead; for the stop to tell.
    void set_missing_device(std::string name);
    std::optional<std::string> missing_device() const;

private:
    std::atomic<bool> flag_{false};
    mutable std::mutex m_;
    std::function<void()> waker_;
    std::optional<std::string> missing_device_;
};

// The "session:error" codes of a recording ended by its failure: the
// recognizer failed (the cloud stream broke, the local recognizer or the
// voice-activity detector failed), the microphone went away.
inline constexpr std::string_view kRecognitionFailed = "recognition_failed";
inline constexpr std::string_view kMicrophoneLost = "microphone_lost";

// Why the recording of one pipeline failed once it had started (the cloud
// stream broke, the microphone went away), kept for the stop. The first
// failure is also passed on at once, so that a recording whose recognizer or
// microphone is gone does not go on.
class RecognitionFailure {
public:
    explicit RecognitionFailure(std::function<void()> on_first = {}) : on_first_(std::move(on_first)) {}
    // Only the first failure counts.
    void report(AppError error, std::string_view code = kRecognitionFailed);
    std::optional<AppError> error() const;
    // The "session:error" code of the failure.
    std::string code() const;

private:
    mutable std::mutex m_;
    std::optional<AppError> error_;
    std::string code_;
    std::function<void()> on_first_;
};

}  // namespace talvo::session

namespace talvo {

// What a started pipeline leaves in the session. Discarding it (the last
// reference gone) without having taken its tasks stops the capture and
// cancels them; the stop instead takes the tasks and waits for them.
class PipelineHandle {
public:
    using Task = runtime::JoinHandle<Result<void>>;

    PipelineHandle(std::shared_ptr<session::CaptureStop> stop, std::optional<Task> segmenter,
                   std::optional<Task> recognizer, std::shared_ptr<session::RecognitionFailure> failure = nullptr);
    ~PipelineHandle();
    PipelineHandle(const PipelineHandle&) = delete;
    PipelineHandle& operator=(const PipelineHandle&) = delete;

    void stop_capture() { stop_->request(); }
    bool capture_stopped() const { return stop_->requested(); }
    std::optional<Task> take_segmenter() { return std::exchange(segmenter_, std::nullopt); }
    std::optional<Task> take_recognizer() { return std::exchange(recognizer_, std::nullopt); }
    bool has_segmenter() const { return segmenter_.has_value(); }
    std::optional<std::string> missing_device() const { return stop_->missing_device(); }
    // Why the recognizer or the microphone failed, once the tasks have
    // ended; none when they did not.
    std::optional<AppError> recognition_failure() const { return failure_ ? failure_->error() : std::nullopt; }
    std::string failure_code() const { return failure_ ? failure_->code() : std::string(); }

private:
    std::shared_ptr<session::CaptureStop> stop_;
    std::shared_ptr<session::RecognitionFailure> failure_;
    std::optional<Task> segmenter_;   // local path only
    std::optional<Task> recognizer_;  // local recognition or the cloud stream
};

}  // namespace talvo

namespace talvo::session {

// Everything one blocking start works from.
struct PipelineInputs {
    std::shared_ptr<session::CaptureStop> stop;  // none: a switch of its own
    std::shared_ptr<platform::audio::AudioHost> audio;
    std::optional<std::string> device;  // none: the default microphone
    vad::VadConfig vad;
    SessionSttConfig stt;
    std::shared_ptr<stt::SttEngine> cached_engine;
    std::filesystem::path speech_library;
    std::optional<std::string> volc_trusted_ca_pem;
    // Where the recognizer reports its failure; none: it is only logged.
    std::shared_ptr<RecognitionFailure> failure;
};

struct PipelineStart {
    std::shared_ptr<PipelineHandle> handle;
    runtime::Receiver<stt::TranscriptChunk> chunks;
    std::shared_ptr<stt::SttEngine> engine;  // the local engine in use; none on the cloud path
};

// Starts capture on its own thread, waits for the microphone (at most
// kCaptureOpenLimit on the runtime's time scale), then starts the stages.
// Blocking: call it on the blocking pool. A failure leaves no capture and no
// task running.
Result<PipelineStart> start_pipeline(PipelineInputs inputs);

// Announces each chunk as "stt:transcript_chunk" and appends its text to
// the transcript (one space between pieces) until the chunk channel closes.
runtime::Task<void> transcript_forwarder(std::shared_ptr<SessionHost> host,
                                         runtime::Receiver<stt::TranscriptChunk> chunks,
                                         Guarded<std::string> transcript);

// The detached start of a session's pipeline.
runtime::Task<void> pipeline_init_task(SessionManager session, PipelineInputs inputs, std::uint64_t generation);

}  // namespace talvo::session
