#include "session/stop.hpp"

// g++ 12 pairs Asio's coroutine-frame allocation (aligned_alloc) with the
// frame's own operator delete when both are inlined, and warns wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "base/unicode.hpp"
#include "config/commands.hpp"
#include "runtime/sync.hpp"
#include "session/chat.hpp"
#include "session/finisher.hpp"
#include "session/pipeline.hpp"
#include "session/record.hpp"
#include "stt/model_check.hpp"

namespace talvo::session {
namespace {

constexpr std::string_view kLog = "talvo_lib::session";

AppError cancelled() { return AppError::session(std::string(kCancelledWhileStopping)); }

// What the user learns after a recording's result, each with its code: the
// pill and the strip show one message, so the first reason's code names it
// and the others follow in its text. A step that did not happen comes before
// a replaced microphone, which may be told at every session and must not
// hide it. A chosen microphone that was not there is told (it may explain an
// empty result too); else an empty result is told as nothing heard.
using Told = std::vector<std::pair<std::string, std::string_view>>;

Told told_after_recording(const std::optional<AppError>& failure, std::string_view failure_code,
                          const std::optional<std::string>& missing_device, std::string_view transcript,
                          std::string_view nothing_heard, Told steps_not_done) {
    Told told;
    if (failure) told.emplace_back(failure->display(), failure_code);
    for (auto& step : steps_not_done) told.push_back(std::move(step));
    if (missing_device) {
        told.emplace_back(fmt::format("未找到所选的麦克风“{}”，本次录音使用了默认麦克风", *missing_device),
                          kMicrophoneReplaced);
    } else if (!failure && trim_white_space(transcript).empty()) {
        told.emplace_back(std::string(nothing_heard), kNoSpeech);
    }
    return told;
}

void tell(SessionHost& host, const Told& told) {
    if (told.empty()) return;
    std::string text;
    for (const auto& [message, code] : told) text += (text.empty() ? "" : "\n") + message;
    (void)host.emit("session:error", session_error_json(text, told.front().second));
}

// The dictation is given up with `error`: Idle, then "session:error" with
// `code`, so the pill shows it once the session has ended.
runtime::Task<Result<std::string>> give_up(const SessionManager& session, std::uint64_t generation, AppError error,
                                           std::string_view code) {
    AppState& st = *session.state;
    {
        auto guard = co_await st.session_state->lock();
        if (!is_current(st, generation)) co_return fail(cancelled());
        if (auto r = store_and_announce(*session.host, *guard, state_only(SessionState::Idle)); !r) {
            co_return r.error();
        }
    }
    (void)session.host->emit("session:error", session_error_json(error.display(), code));
    co_return fail(std::move(error));
}

// The recognizer is stuck: its text is given up, and the user told so
// rather than shown an empty result. The engine stays busy with it, so it
// leaves the cache: the next dictation gets a fresh one rather than waiting
// on this one.
runtime::Task<Result<std::string>> give_up_recognition(const SessionManager& session, std::uint64_t generation,
                                                        std::chrono::milliseconds waited) {
    AppState& st = *session.state;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(waited).count();
    log::error(kLog, "Speech recognition did not finish within {} s; the dictation is given up", seconds);
    if (is_current(st, generation)) {
        auto guard = co_await st.stt_engine->lock();
        guard->reset();
    }
    AppError error = AppError::session(
        fmt::format("Speech recognition did not finish within {} s; the dictation was not kept", seconds));
    co_return co_await give_up(session, generation, std::move(error), kRecognitionTimedOut);
}

// The pipeline did not report back within the stop's wait: no audio of this
// dictation reaches a recognizer, which the user is told.
runtime::Task<Result<std::string>> give_up_start(const SessionManager& session, std::uint64_t generation) {
    const auto seconds = kStopReadyLimit.count();
    log::error(kLog, "Speech recognition did not start within {} s; the dictation is given up", seconds);
    AppError error = AppError::session(
        fmt::format("Speech recognition did not start within {} s; the dictation was not kept", seconds));
    co_return co_await give_up(session, generation, std::move(error), kPipelineStartTimedOut);
}

enum class Forwarded { Done, TimedOut, Cancelled };

// Waits for the forwarder, which ends with the recognizer's last text, at
// most `limit`. A cancel or a new session ends the wait within a slice, so
// neither waits on a slow recognizer; the forwarder is then stopped. Without
// a co_return in the loop: g++ 12 resumes such coroutine frames at a wrong
// point.
runtime::Task<Forwarded> await_forwarder(runtime::JoinHandle<void> forwarder, std::shared_ptr<AppState> state,
                                         std::uint64_t generation, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + runtime::scaled_here(limit);
    Forwarded outcome = Forwarded::TimedOut;
    bool waiting = true;
    while (waiting) {
        if (!is_current(*state, generation)) {
            outcome = Forwarded::Cancelled;
            waiting = false;
        } else if (std::chrono::steady_clock::now() >= until) {
            waiting = false;
        } else {
            auto joined = co_await forwarder.join_for(kForwarderCheck);
            if (joined) {
                outcome = Forwarded::Done;
                waiting = false;
            }
        }
    }
    if (outcome != Forwarded::Done) forwarder.abort();
    co_return outcome;
}

// Stops the capture and gives each task its limit to finish its last piece
// of work; one that outlives it runs on, detached.
runtime::Task<void> drain(std::shared_ptr<PipelineHandle> pipeline) {
    pipeline->stop_capture();
    if (auto task = pipeline->take_segmenter()) (void)co_await task->join_for(kStopTaskLimit);
    if (auto task = pipeline->take_recognizer()) (void)co_await task->join_for(kStopTaskLimit);
    co_await runtime::sleep(runtime::Duration::zero());  // lets the last chunk reach the forwarder's queue
}

// Frequencies of the dictionary words in the cleaned-up text, then the
// settings file; both quietly, no event.
void count_dictionary_words(SessionHost& host, const std::string& polished) {
    bool changed = false;
    host.settings().with_settings([&](AppConfig& live) {
        const auto hits = find_dictionary_hits(polished, live.dictionary.words);
        if (!hits.empty()) changed = bump_word_frequencies(live.dictionary.words, hits);
    });
    if (changed) (void)save_live_settings(host.settings());
}

}  // namespace

std::chrono::milliseconds recognition_limit(std::optional<double> recording_seconds) {
    // A day of recording is beyond any session; the cap keeps the sum finite.
    const double audio = recording_seconds && *recording_seconds > 0 ? std::min(*recording_seconds, 86400.0) : 0.0;
    const auto extra = std::chrono::duration<double>(audio * kRecognitionSecondsPerAudioSecond);
    return kRecognitionLimitBase + std::chrono::duration_cast<std::chrono::milliseconds>(extra);
}

namespace {

// The stop; `only`: only the recording of this generation.
runtime::Task<Result<std::string>> stop_recording(SessionManager session, std::optional<std::uint64_t> only) {
    AppState& st = *session.state;
    SessionHost& host = *session.host;

    // The generation this stop belongs to; a cancel, a new start or the
    // start's own failure moves it, and the stop then leaves the session be.
    std::uint64_t generation = 0;
    {
        auto guard = co_await st.session_state->lock();
        if (*guard != SessionState::Recording || (only && !is_current(st, *only))) {
            co_return fail(AppError::session(
                fmt::format("Cannot stop session from state: {}", session_state_display(*guard))));
        }
        generation = st.pipeline_generation->load();
        if (auto r = store_and_announce(host, *guard, state_only(SessionState::Processing)); !r) co_return r.error();
    }

    std::optional<double> duration;
    {
        auto guard = co_await st.recording_started->lock();
        if (*guard) duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - **guard).count();
        guard->reset();
    }
    // The recording ends with its duration, also while the rest of the
    // pipeline is still being built: what the user says from now on is not
    // part of it.
    if (const PipelineReadiness r = st.pipeline_ready->borrow(); r.started == generation && r.microphone) {
        r.microphone->request();
    }

    ReadyWait waited = co_await wait_for_start(st, generation, kStopReadyLimit);
    // A model opened for the first time (every model after an upgrade) is
    // checked in a child process first, which may outlast that wait: the
    // words are kept by waiting for the check, which has its own limit.
    for (bool told = false; waited == ReadyWait::TimedOut && stt::model_check_under_way(); told = true) {
        if (!told) log::info(kLog, "A model check is under way; the stop waits for it");
        waited = co_await wait_for_start(st, generation, kModelCheckWaitSlice);
    }
    switch (waited) {
        case ReadyWait::Ready: break;
        case ReadyWait::Moved: co_return fail(cancelled());
        case ReadyWait::TimedOut:
            log::warn(kLog, "Timed out waiting for pipeline ready (15 s), proceeding without drain");
            break;
        case ReadyWait::Closed: log::warn(kLog, "Pipeline ready channel closed unexpectedly"); break;
    }

    // From here on a start that is still running belongs to no session: it
    // drops what it built. Under the pipeline lock, where a start checks its
    // generation and stores its pipeline.
    std::shared_ptr<PipelineHandle> pipeline;
    {
        auto guard = co_await st.pipeline->lock();
        std::uint64_t expected = generation;
        if (!st.pipeline_generation->compare_exchange_strong(expected, generation + 1)) co_return fail(cancelled());
        ++generation;
        pipeline = std::exchange(*guard, nullptr);
    }
    if (!pipeline && waited == ReadyWait::TimedOut) co_return co_await give_up_start(session, generation);
    if (pipeline) co_await drain(pipeline);
    if (!is_current(st, generation)) co_return fail(cancelled());

    // The forwarder ends with the recognizer's last text.
    Forwarded forwarded = Forwarded::Done;
    const auto limit = recognition_limit(duration);
    {
        auto guard = co_await st.forwarder_task->lock();
        if (guard->has_value()) {
            runtime::JoinHandle<void> forwarder = std::move(**guard);
            guard->reset();
            log::debug(kLog, "stop: waiting for the recognizer's last text (at most {} ms)", limit.count());
            forwarded = co_await await_forwarder(std::move(forwarder), session.state, generation, limit);
        }
    }
    if (!is_current(st, generation)) co_return fail(cancelled());
    if (forwarded == Forwarded::TimedOut) co_return co_await give_up_recognition(session, generation, limit);

    std::string transcript;
    {
        auto guard = co_await st.transcript->lock();
        transcript = *guard;
    }
    // The recognizer has ended: a failure it had is known by now. Without
    // text it is the session's error; with text, that text is still the
    // user's, and the failure is told after it.
    const std::optional<AppError> failure = pipeline ? pipeline->recognition_failure() : std::nullopt;
    const std::string failure_code = pipeline ? pipeline->failure_code() : std::string();
    const std::optional<std::string> missing_device = pipeline ? pipeline->missing_device() : std::nullopt;
    pipeline.reset();
    if (failure && transcript.empty()) {
        AppError failed = *failure;  // named first: g++ 12 frees a temporary made inside a co_await twice
        co_return co_await give_up(session, generation, std::move(failed), failure_code);
    }
    // Taken before Ready, after which the next session may begin and store its own.
    std::optional<std::string> session_id;
    {
        auto guard = co_await st.last_session_id->lock();
        session_id = *guard;
    }
    auto finisher = finisher_of(host);

    if (st.chat_mode->load()) {
        ChatReply chat = co_await finisher->chat_turn(session, transcript);
        bool current = false;
        {
            auto guard = co_await st.session_state->lock();
            current = is_current(st, generation);
            if (current) {
                SessionStateChanged ready{SessionState::Ready, chat.reply, true, chat.history, duration, chat.refusal};
                if (auto r = store_and_announce(host, *guard, ready); !r) co_return r.error();
                // In the same hold: a session started after this one is never set back to Idle.
                if (auto r = store_and_announce(host, *guard, state_only(SessionState::Idle)); !r) co_return r.error();
            }
        }
        if (current) {
            tell(host, told_after_recording(failure, failure_code, missing_device, transcript, kNoSpeechChatMessage, {}));
        }
        if (!current) {
            co_await forget_chat_reply(st, chat);
            co_return fail(cancelled());
        }
        // Named first: g++ 12 frees a temporary made inside a co_await twice.
        FinishedSession finished{duration, transcript, chat.reply, chat.reply, "chat", true, session_id};
        co_await record_session_data(session, std::move(finished));
        co_return std::move(chat.reply);
    }

    const bool translation_mode = st.translation_mode->load();
    StepResult polished_step = co_await finisher->polish(session, transcript);
    std::string polished = std::move(polished_step.text);
    if (!is_current(st, generation)) co_return fail(cancelled());
    StepResult translated = co_await finisher->translate(session, polished, translation_mode);
    std::string final_text = std::move(translated.text);
    {
        auto guard = co_await st.session_state->lock();
        if (!is_current(st, generation)) co_return fail(cancelled());
        SessionStateChanged ready{SessionState::Ready, final_text, false, std::nullopt, duration, std::nullopt};
        if (auto r = store_and_announce(host, *guard, ready); !r) co_return r.error();
    }
    // The user learns once, after the text went out, all that went wrong.
    Told steps;
    if (polished_step.failure) {
        std::string told_polish = *polished_step.failure;
        if (translated.done && told_polish.starts_with(kPolishNotDone)) {
            told_polish.replace(0, kPolishNotDone.size(), kPolishNotDoneTranslated);
        }
        steps.emplace_back(std::move(told_polish), kPolishFailed);
    }
    if (translated.failure) steps.emplace_back(*translated.failure, kTranslationFailed);
    tell(host, told_after_recording(failure, failure_code, missing_device, transcript, kNoSpeechMessage,
                                    std::move(steps)));

    // Ready is out: the insertion may run (and reset the session) meanwhile;
    // the counts and the record belong to this stop all the same.
    auto hold = session.host;
    auto count = [hold, polished] { count_dictionary_words(*hold, polished); };
    (void)co_await runtime::spawn_blocking(std::move(count));
    const char* mode = translation_mode ? "translation" : "dictation";
    FinishedSession finished{duration, std::move(transcript), std::move(polished), final_text, mode, true,
                             std::move(session_id), polished_step.failure.has_value()};
    co_await record_session_data(session, std::move(finished));
    co_return final_text;
}

}  // namespace

runtime::Task<Result<std::string>> stop_session(SessionManager session) {
    co_return co_await stop_recording(std::move(session), std::nullopt);
}

runtime::Task<void> end_recording_after_failure(SessionManager session, std::uint64_t generation) {
    Result<std::string> ended = co_await stop_recording(std::move(session), generation);
    if (ended) {
        log::info(kLog, "The recording ended after its recognizer failed, with {} chars", scalar_count(*ended));
    } else {
        log::info(kLog, "The recording after its recognizer failed: {}", ended.error().display());
    }
}

}  // namespace talvo::session
