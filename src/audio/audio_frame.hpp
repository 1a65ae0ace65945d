#pragma once
// One block of captured audio as capture hands it to its consumers (the
// raw-audio recorder, the voice-activity segmenter, the cloud recognizer).

#include <cstdint>
#include <vector>

namespace talvo::audio {

struct AudioFrame {
    // Mono samples at `sample_rate`, nominally in [-1, 1] (not clamped).
    std::vector<float> samples;
    // The target rate capture was started with (16000 in this system).
    std::uint32_t sample_rate = 0;
    // Milliseconds since the Unix epoch when the driver delivered the block.
    std::uint64_t timestamp_ms = 0;
};

}  // namespace talvo::audio
