#include "vad/segmenter.hpp"

#include <utility>

namespace talvo::vad {

Segmenter::Segmenter(std::unique_ptr<SpeechDetector> engine, std::uint32_t min_silence_ms,
                     std::size_t pre_roll_limit, std::uint32_t sample_rate)
    : engine_(std::move(engine)), pre_roll_limit_(pre_roll_limit), sample_rate_(sample_rate),
      min_silence_ms_(min_silence_ms) {
    pre_roll_.reserve(pre_roll_limit_);
}

Result<std::optional<SpeechSegment>> Segmenter::push(const audio::AudioFrame& frame) {
    sample_rate_ = frame.sample_rate;
    last_timestamp_ = frame.timestamp_ms;

    auto speech = engine_->is_speech(frame.samples, frame.sample_rate);
    if (!speech) return speech.take_error();

    if (*speech && !in_speech_) {
        in_speech_ = true;
        segment_start_ = pre_roll_.empty() ? frame.timestamp_ms : pre_roll_start_;
        segment_.assign(pre_roll_.begin(), pre_roll_.end());
        pre_roll_.clear();
        silence_start_.reset();
    }

    if (in_speech_) {
        segment_.insert(segment_.end(), frame.samples.begin(), frame.samples.end());
    } else {
        pre_roll_.insert(pre_roll_.end(), frame.samples.begin(), frame.samples.end());
        if (pre_roll_.size() > pre_roll_limit_) {
            // Keep the newest samples, moved to the front of the reserved room.
            pre_roll_.erase(pre_roll_.begin(),
                            pre_roll_.begin() + static_cast<std::ptrdiff_t>(pre_roll_.size() - pre_roll_limit_));
        }
        // A rate of 0 never comes from capture; it must not divide.
        const std::uint64_t held_ms =
            frame.sample_rate == 0 ? 0 : static_cast<std::uint64_t>(pre_roll_.size()) * 1000 / frame.sample_rate;
        pre_roll_start_ = frame.timestamp_ms >= held_ms ? frame.timestamp_ms - held_ms : 0;
    }

    if (*speech) {
        silence_start_.reset();
        return std::optional<SpeechSegment>();
    }
    if (!in_speech_) return std::optional<SpeechSegment>();

    if (!silence_start_) silence_start_ = frame.timestamp_ms;
    const std::uint64_t silent_ms = frame.timestamp_ms >= *silence_start_ ? frame.timestamp_ms - *silence_start_ : 0;
    if (silent_ms < min_silence_ms_) return std::optional<SpeechSegment>();

    in_speech_ = false;
    silence_start_.reset();
    return std::optional<SpeechSegment>(
        SpeechSegment{std::exchange(segment_, {}), segment_start_, frame.timestamp_ms, sample_rate_});
}

std::optional<SpeechSegment> Segmenter::finish() {
    if (segment_.empty()) return std::nullopt;
    return SpeechSegment{std::exchange(segment_, {}), segment_start_, last_timestamp_, sample_rate_};
}

runtime::Task<Result<void>> vad_segment_task(Segmenter segmenter, runtime::Receiver<audio::AudioFrame> frames,
                                             runtime::Sender<SpeechSegment> segments,
                                             std::function<void(AppError)> failed) {
    std::optional<AppError> failure;
    for (;;) {
        std::optional<audio::AudioFrame> frame = co_await frames.recv();
        if (!frame) break;
        auto closed = segmenter.push(*frame);
        if (!closed) {
            failure = closed.take_error();
            if (failed) failed(*failure);
            break;
        }
        if (!*closed) continue;
        const bool sent = co_await segments.send(std::move(**closed));
        if (!sent) break;  // the recognizer is gone
    }
    if (auto rest = segmenter.finish()) {
        (void)co_await segments.send(std::move(*rest));  // whether it arrives is not examined
    }
    segmenter.release_engine();
    if (failure) co_return fail(std::move(*failure));
    co_return Result<void>();
}

}  // namespace talvo::vad
