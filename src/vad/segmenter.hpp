#pragma once
// The segmenter: cuts the captured frames into utterances for the local
// recognizer. A short pre-roll of audio before speech is kept; an utterance
// ends after a minimum stretch of silence (by the frames' own timestamps)
// and whatever is still open is sent when the input ends.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "audio/audio_frame.hpp"
#include "config/error.hpp"
#include "runtime/channel.hpp"
#include "vad/engine.hpp"

namespace talvo::vad {

// One utterance, pre-roll included.
struct SpeechSegment {
    std::vector<float> samples;
    std::uint64_t start_ms = 0;  // capture time at which it starts
    std::uint64_t end_ms = 0;    // capture time of the frame that ended it (the last frame, for the flush)
    std::uint32_t sample_rate = 0;
};

// 300 ms at 16 kHz: a count of samples, not a time.
inline constexpr std::size_t kPreRollSamples = 4800;
// What the pipeline's channels hold: frames from the capture thread, and
// segments on their way to the recognizer.
inline constexpr std::size_t kFrameChannelCapacity = 64;
inline constexpr std::size_t kSegmentChannelCapacity = 16;

class Segmenter {
public:
    Segmenter(std::unique_ptr<SpeechDetector> engine, std::uint32_t min_silence_ms,
              std::size_t pre_roll_limit = kPreRollSamples, std::uint32_t sample_rate = 16000);

    // Takes one frame: the segment it closes, if any, or the engine's
    // error, after which the segmenter must not be used.
    Result<std::optional<SpeechSegment>> push(const audio::AudioFrame& frame);
    // The end of input: the utterance still open, if it holds samples.
    std::optional<SpeechSegment> finish();
    // Lets the engine (and its detector) go.
    void release_engine() { engine_.reset(); }

private:
    std::unique_ptr<SpeechDetector> engine_;
    bool in_speech_ = false;
    std::vector<float> segment_;
    std::uint64_t segment_start_ = 0;
    std::vector<float> pre_roll_;
    std::size_t pre_roll_limit_;
    std::uint64_t pre_roll_start_ = 0;
    std::optional<std::uint64_t> silence_start_;
    std::uint64_t last_timestamp_ = 0;
    std::uint32_t sample_rate_;
    std::uint32_t min_silence_ms_;
};

// The pipeline task: runs until the frame channel closes or the segment
// receiver is gone (both end in success), or the engine fails: `failed` is
// told, the audio segmented before the failure still goes to the recognizer,
// and the error is returned.
runtime::Task<Result<void>> vad_segment_task(Segmenter segmenter, runtime::Receiver<audio::AudioFrame> frames,
                                             runtime::Sender<SpeechSegment> segments,
                                             std::function<void(AppError)> failed = {});

}  // namespace talvo::vad
