#pragma once
// The voice-activity engine: the Silero detector of the speech library, fed
// every captured frame. Its own decision is never read back, so the engine
// answers "speech" for every frame; without a model it runs as a stub that
// answers the same.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "config/error.hpp"
#include "stt/sherpa_api.hpp"

namespace talvo::vad {

struct VadConfig {
    std::string model_path;  // empty: no model, stub mode
    float threshold = 0.35f;
    std::uint32_t min_silence_ms = 800;
    std::uint32_t min_speech_ms = 100;
    std::uint32_t sample_rate = 16000;
    std::uint32_t window_size = 512;  // samples
};

// What the segmenter asks of each frame; tests script it.
class SpeechDetector {
public:
    virtual ~SpeechDetector() = default;
    virtual Result<bool> is_speech(std::span<const float> samples, std::uint32_t sample_rate) = 0;
};

class VadEngine final : public SpeechDetector {
public:
    // Stub mode for an empty model path (the library is not touched);
    // otherwise a detector from the speech library in `library_file`.
    // Failures are kind Vad.
    static Result<VadEngine> create(const VadConfig& config, const std::filesystem::path& library_file);

    // Real mode: refuses another rate than the configured one and feeds the
    // detector. Both modes answer speech.
    Result<bool> is_speech(std::span<const float> samples, std::uint32_t sample_rate) override;

    bool is_stub() const { return !detector_.has_value(); }

private:
    VadEngine(std::optional<sherpa::Detector> detector, std::uint32_t sample_rate)
        : detector_(std::move(detector)), sample_rate_(sample_rate) {}

    std::optional<sherpa::Detector> detector_;
    std::uint32_t sample_rate_;
};

}  // namespace talvo::vad
