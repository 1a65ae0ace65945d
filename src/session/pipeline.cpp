#include "session/pipeline.hpp"

// g++ 12 pairs Asio's coroutine-frame allocation (aligned_alloc) with the
// frame's own operator delete when both are inlined, and warns wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "audio/capture.hpp"
#include "audio/recorder.hpp"
#include "base/logging.hpp"
#include "config/json_codec.hpp"
#include "config/json_writer.hpp"
#include "platform/audio/audio_input.hpp"
#include "runtime/sync.hpp"
#include "stt/model_manager.hpp"
#include "stt/pipeline.hpp"
#include "stt/volc_session.hpp"
#include "vad/segmenter.hpp"

namespace talvo::session {

namespace {
constexpr std::string_view kLog = "talvo_lib::session::pipeline";
}

void CaptureStop::request() {
    flag_.store(true);
    std::function<void()> wake;
    {
        std::lock_guard lock(m_);
        wake = waker_;
    }
    if (wake) wake();
}

void RecognitionFailure::report(AppError error, std::string_view code) {
    {
        std::lock_guard lock(m_);
        if (error_) return;
        error_ = std::move(error);
        code_ = code;
    }
    if (on_first_) on_first_();
}

std::optional<AppError> RecognitionFailure::error() const {
    std::lock_guard lock(m_);
    return error_;
}

std::string RecognitionFailure::code() const {
    std::lock_guard lock(m_);
    return code_;
}

void CaptureStop::set_missing_device(std::string name) {
    std::lock_guard lock(m_);
    missing_device_ = std::move(name);
}

std::optional<std::string> CaptureStop::missing_device() const {
    std::lock_guard lock(m_);
    return missing_device_;
}

void CaptureStop::set_waker(std::function<void()> waker) {
    {
        std::lock_guard lock(m_);
        waker_ = waker;
    }
    if (requested() && waker) waker();
}

}  // namespace talvo::session

namespace talvo {

PipelineHandle::PipelineHandle(std::shared_ptr<session::CaptureStop> stop, std::optional<Task> segmenter,
                               std::optional<Task> recognizer, std::shared_ptr<session::RecognitionFailure> failure)
    : stop_(std::move(stop)),
      failure_(std::move(failure)),
      segmenter_(std::move(segmenter)),
      recognizer_(std::move(recognizer)) {}

PipelineHandle::~PipelineHandle() {
    stop_->request();
    if (segmenter_) segmenter_->abort();
    if (recognizer_) recognizer_->abort();
}

}  // namespace talvo

namespace talvo::session {
namespace {

// A microphone that goes away (unplugged, the sound server gone) ends the
// recording as a failed recognizer does: the audio before it still counts.
AppError microphone_lost(const AppError& stream) {
    return AppError::audio(fmt::format("麦克风已断开，录音已结束（{}）", stream.detail()));
}

// The body of the capture thread: opens the microphone, answers the start,
// then moves frames until stopped. At the stop the microphone closes at
// once, whatever the recognizer's pace (a stalled connection must not keep
// it open): what it captured up to then follows from memory. The frame
// channel closes with the thread.
void capture_frames(platform::audio::AudioHost& host, const std::optional<std::string>& device,
                    const std::shared_ptr<CaptureStop>& stop, const runtime::Sender<audio::AudioFrame>& frames,
                    const runtime::Sender<Result<void>>& init, const std::shared_ptr<RecognitionFailure>& failure) {
    auto capture = audio::AudioCapture::start_preferring(host, device, kTargetSampleRate);
    if (!capture) {
        Result<void> failed = capture.take_error();
        (void)init.try_send(failed);
        return;
    }
    if (const auto& missing = capture->missing_preferred()) stop->set_missing_device(*missing);
    // A stop wakes the thread from either wait: for audio, or for room.
    stop->set_waker([receive = capture->waker(), send = frames.send_interrupter()] {
        receive();
        send();
    });
    {
        Result<void> opened;
        (void)init.try_send(opened);  // the start may have given up already
    }

    auto tap = audio::RecordingTap::start(audio::RecordingEnv::from_process());
    std::deque<audio::AudioFrame> held;  // captured before the stop, not passed on yet
    bool receiver_gone = false;
    std::optional<AppError> lost;
    while (!stop->requested()) {
        auto frame = capture->recv_timeout(kCapturePoll);
        if (!frame) {
            if (capture->disconnected()) break;
            if ((lost = capture->stream_failure())) break;
            continue;
        }
        tap.write(frame->samples);
        const runtime::BlockingSend sent = frames.blocking_send_interruptible(*frame);
        if (sent == runtime::BlockingSend::Closed) receiver_gone = true;
        if (sent == runtime::BlockingSend::Interrupted) held.push_back(std::move(*frame));
        if (sent != runtime::BlockingSend::Sent) break;
    }
    // Audio captured before the stop belongs to the recording: the wake-up
    // must not cut off its end. Only what is queued now.
    while (!receiver_gone) {
        auto frame = capture->recv_timeout(std::chrono::milliseconds(0));
        if (!frame) break;
        tap.write(frame->samples);
        held.push_back(std::move(*frame));
    }
    { auto closed = std::move(*capture); }
    tap.finish();
    // Told before the last frames go: the stop that follows waits for them.
    if (lost) {
        log::error(kLog, "The microphone failed during the recording: {}", lost->display());
        if (failure) failure->report(microphone_lost(*lost), kMicrophoneLost);
    }
    for (auto& frame : held) {
        if (!frames.blocking_send(std::move(frame))) break;
    }
}

// An exception must not end the process from a thread of our own: the start
// then sees the thread end without an answer.
// The capture threads running, for whoever must outlive them.
class CaptureThreads {
public:
    void started(const std::shared_ptr<CaptureStop>& stop) {
        std::lock_guard lock(m_);
        std::erase_if(stops_, [](const std::weak_ptr<CaptureStop>& s) { return s.expired(); });
        stops_.push_back(stop);
        ++running_;
    }
    void ended() {
        {
            std::lock_guard lock(m_);
            --running_;
        }
        cv_.notify_all();
    }
    bool end(std::chrono::milliseconds limit) {
        std::unique_lock lock(m_);
        for (const auto& weak : stops_) {
            if (auto stop = weak.lock()) stop->request();
        }
        return cv_.wait_for(lock, limit, [this] { return running_ == 0; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::weak_ptr<CaptureStop>> stops_;
    int running_ = 0;
};

CaptureThreads& capture_threads() {
    static CaptureThreads threads;
    return threads;
}

void capture_thread(std::shared_ptr<platform::audio::AudioHost> host, std::optional<std::string> device,
                    std::shared_ptr<CaptureStop> stop, runtime::Sender<audio::AudioFrame> frames,
                    runtime::Sender<Result<void>> init, std::shared_ptr<RecognitionFailure> failure) {
    try {
        capture_frames(*host, device, stop, frames, init, failure);
    } catch (const std::exception& e) {
        log::error(kLog, "Capture thread failed: {}", e.what());
    } catch (...) {
        log::error(kLog, "Capture thread failed");
    }
}

// A failure of the stream, before or while it carries the audio, is
// reported at once; the text recognised before a break still goes on.
runtime::Task<Result<void>> cloud_stream_task(std::shared_ptr<const stt::VolcStreamConfig> config,
                                              runtime::Receiver<audio::AudioFrame> frames,
                                              runtime::Sender<stt::TranscriptChunk> chunks,
                                              stt::VolcTransportOptions transport,
                                              std::shared_ptr<RecognitionFailure> failure) {
    auto failed = [failure](AppError error) {
        log::error(kLog, "Volc ASR streaming failed: {}", error.display());
        if (failure) failure->report(std::move(error));
    };
    Result<std::string> text =
        co_await stt::volc_stream_transcribe(*config, std::move(frames), std::move(transport), failed);
    if (!text) {
        failed(text.take_error());
        co_return Result<void>();
    }
    if (!text->empty()) {
        stt::TranscriptChunk chunk{.text = std::move(*text), .segment_id = 0, .is_final = true, .duration_ms = 0};
        (void)co_await chunks.send(std::move(chunk));
    }
    co_return Result<void>();
}

// Whether `engine` was built for the model and language of `want`.
bool engine_fits(const stt::SttEngine& engine, const stt::SttEngineConfig& want) {
    return engine.model_id() == want.model_id &&
           engine.language() == stt::recognizer_language(want.model_id, want.language);
}

// The local recognizer to use: the cached one when it was built for the
// same model and language, else a new one.
Result<std::shared_ptr<stt::SttEngine>> choose_engine(const PipelineInputs& in) {
    const std::string& want_model = in.stt.engine.model_id;
    if (in.cached_engine) {
        if (engine_fits(*in.cached_engine, in.stt.engine)) {
            log::info(kLog, "Pipeline: reusing cached SttEngine");
            return in.cached_engine;
        }
        log::info(kLog, "Pipeline: cached engine mismatch (cached model={} lang={}, want model={} lang={}), creating new",
                  in.cached_engine->model_id(), in.cached_engine->language(), want_model,
                  stt::recognizer_language(want_model, in.stt.engine.language));
    }
    stt::SttEngineConfig config = in.stt.engine;
    config.library_file = in.speech_library;
    return stt::SttEngine::create(config);
}

// The local recognizer of the current settings' model and language.
stt::SttEngineConfig wanted_engine(const AppConfig& settings) {
    stt::SttEngineConfig want;
    want.model_id = settings.stt.model_id.empty() ? std::string(stt::kDefaultModelId) : settings.stt.model_id;
    want.language = settings.stt.language;
    return want;
}

runtime::Task<void> keep_engine_if_fitting(AppState& st, std::shared_ptr<stt::SttEngine> engine,
                                           std::uint64_t deletions) {
    stt::SttEngineConfig want;
    {
        auto guard = co_await st.config->lock();
        want = wanted_engine(*guard);
    }
    if (!engine_fits(*engine, want)) co_return;
    auto guard = co_await st.stt_engine->lock();
    if (*guard && engine_fits(**guard, want)) co_return;
    if (stt::model_deletions() != deletions) co_return;  // its model may be gone
    *guard = std::move(engine);
    log::info(kLog, "Pipeline: the stale start's SttEngine is cached for the next start");
}

}  // namespace

Result<PipelineStart> start_pipeline(PipelineInputs in) {
    // Told before the microphone opens: nothing said would reach a recognizer.
    if (in.stt.volc_unresolved) return fail(std::move(*in.stt.volc_unresolved));
    auto stop = in.stop ? in.stop : std::make_shared<CaptureStop>();
    auto [frame_tx, frame_rx] = runtime::channel<audio::AudioFrame>(vad::kFrameChannelCapacity);
    auto [init_tx, init_rx] = runtime::channel<Result<void>>(1);
    capture_threads().started(stop);
    std::thread([host = in.audio, device = in.device, stop, frames = std::move(frame_tx), init = std::move(init_tx),
                 failure = in.failure]() mutable {
        capture_thread(std::move(host), std::move(device), std::move(stop), std::move(frames), std::move(init),
                       std::move(failure));
        capture_threads().ended();
    }).detach();

    // No capture and no task outlives a failed start.
    auto failed = [&stop](AppError error) -> Result<PipelineStart> {
        stop->request();
        return fail(std::move(error));
    };

    std::optional<Result<void>> opened = init_rx.blocking_recv_for(runtime::scaled_here(kCaptureOpenLimit));
    if (!opened) {
        if (init_rx.ended()) return failed(AppError::audio("Capture thread exited unexpectedly"));
        return failed(AppError::audio("Audio capture initialization timed out (10s)"));
    }
    if (!*opened) return failed(opened->error());

    if (in.stt.volc) {
        auto config = std::make_shared<const stt::VolcStreamConfig>(*in.stt.volc);
        auto [chunk_tx, chunk_rx] = runtime::channel<stt::TranscriptChunk>(stt::kChunkChannelCapacity);
        stt::VolcTransportOptions transport{.trusted_ca_pem = in.volc_trusted_ca_pem};
        auto stream = runtime::spawn(cloud_stream_task(std::move(config), std::move(frame_rx), std::move(chunk_tx),
                                                       std::move(transport), in.failure));
        return PipelineStart{std::make_shared<PipelineHandle>(stop, std::nullopt, std::move(stream), in.failure),
                             std::move(chunk_rx), nullptr};
    }

    auto detector = vad::VadEngine::create(in.vad, in.speech_library);
    if (!detector) return failed(detector.error());
    auto [segment_tx, segment_rx] = runtime::channel<vad::SpeechSegment>(vad::kSegmentChannelCapacity);
    vad::Segmenter segmenter(std::make_unique<vad::VadEngine>(std::move(*detector)), in.vad.min_silence_ms,
                             vad::kPreRollSamples, kTargetSampleRate);
    // A failure of the detector or the recognizer ends the recording as the
    // cloud stream's does.
    std::function<void(AppError)> recognition_failed = [failure = in.failure](AppError error) {
        log::error(kLog, "Local recognition failed: {}", error.display());
        if (failure) failure->report(std::move(error));
    };
    auto segmenting = runtime::spawn(
        vad::vad_segment_task(std::move(segmenter), std::move(frame_rx), std::move(segment_tx), recognition_failed));

    auto engine = choose_engine(in);
    if (!engine) {
        segmenting.abort();
        return failed(engine.error());
    }
    std::shared_ptr<stt::SttEngine> chosen = std::move(*engine);
    auto [chunk_tx, chunk_rx] = runtime::channel<stt::TranscriptChunk>(stt::kChunkChannelCapacity);
    auto recognizing =
        runtime::spawn(stt::local_recognize_task(chosen, std::move(segment_rx), std::move(chunk_tx), recognition_failed));
    return PipelineStart{
        std::make_shared<PipelineHandle>(stop, std::move(segmenting), std::move(recognizing), in.failure),
        std::move(chunk_rx), std::move(chosen)};
}

runtime::Task<void> transcript_forwarder(std::shared_ptr<SessionHost> host,
                                         runtime::Receiver<stt::TranscriptChunk> chunks,
                                         Guarded<std::string> transcript) {
    while (std::optional<stt::TranscriptChunk> chunk = co_await chunks.recv()) {
        (void)host->emit("stt:transcript_chunk", json::to_text(*chunk));
        auto guard = co_await transcript->lock();
        if (!guard->empty()) guard->push_back(' ');
        guard->append(chunk->text);
    }
}

runtime::Task<void> pipeline_init_task(SessionManager session, PipelineInputs inputs, std::uint64_t generation) {
    AppState& st = *session.state;
    {
        auto guard = co_await st.stt_engine->lock();
        inputs.cached_engine = *guard;
    }

    // A model deleted while this start builds its engine leaves that engine
    // to this dictation only: checked under the cache's lock, which the
    // deletion takes to empty the cache and count itself again once its
    // files are gone.
    const std::uint64_t deletions = stt::model_deletions();
    // Shared, not moved into the job: g++ 12 mishandles a coroutine local
    // moved into a lambda's capture.
    auto in = std::make_shared<PipelineInputs>(std::move(inputs));
    auto job = [in] { return start_pipeline(std::move(*in)); };
    runtime::JoinResult<Result<PipelineStart>> joined = co_await runtime::spawn_blocking(std::move(job));

    std::optional<PipelineStart> started;
    std::string message;
    if (!joined) {
        message = fmt::format("Pipeline task panicked: {}", joined.error().message());
    } else if (!joined.value()) {
        message = joined.value().error().display();
    } else {
        started.emplace(std::move(joined.value().value()));
    }

    if (started) {
        // The check and the store are one step under the pipeline lock: a
        // reset or a stop moves the generation and takes the pipeline under
        // the same lock, so a pipeline is either theirs to end or never stored.
        bool current = false;
        std::shared_ptr<PipelineHandle> replaced;
        {
            auto guard = co_await st.pipeline->lock();
            current = is_current(st, generation);
            if (current) replaced = std::exchange(*guard, started->handle);
        }
        replaced.reset();
        if (!current) {
            log::info(kLog, "Session generation changed during pipeline init, dropping stale pipeline");
            // The model it loaded is kept for the next start when the settings
            // still ask for it and nothing fitting is cached already.
            if (std::shared_ptr<stt::SttEngine> stale = std::move(started->engine)) {
                co_await keep_engine_if_fitting(st, stale, deletions);
            }
            mark_start_finished(st, generation);
            { auto closed = std::move(started->chunks); }
            started->handle.reset();  // the microphone closes, the tasks are cancelled
            co_return;
        }
        if (started->engine) {
            auto guard = co_await st.stt_engine->lock();
            if (stt::model_deletions() == deletions) *guard = started->engine;
        }
        auto forwarder = runtime::spawn(transcript_forwarder(session.host, std::move(started->chunks), st.transcript));
        {
            auto guard = co_await st.forwarder_task->lock();
            *guard = std::move(forwarder);  // an older one runs on until its channel closes
        }
        mark_start_finished(st, generation);
        co_return;
    }

    log::error(kLog, "Pipeline start failed: {}", message);
    // A failed start ends its own session only: one that a cancel, a new
    // start or a stop has left behind must not touch the newer one.
    bool current = false;
    {
        auto guard = co_await st.session_state->lock();
        st.pipeline_ready->send_modify([&](PipelineReadiness&) {
            std::uint64_t expected = generation;
            current = st.pipeline_generation->compare_exchange_strong(expected, generation + 1);
        });
        if (current) {
            *guard = SessionState::Idle;
            (void)session.host->emit("session:state_changed", to_json(state_only(SessionState::Idle)));
        }
    }
    if (current) {
        (void)session.host->emit("session:error", session_error_json(message, "pipeline_start_failed"));
    } else {
        log::info(kLog, "The failed start belonged to an earlier session; the current one is left alone");
    }
    mark_start_finished(st, generation);
}

bool end_capture_threads(std::chrono::milliseconds limit) { return capture_threads().end(limit); }

}  // namespace talvo::session
