#include "vad/engine.hpp"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "stt/sherpa_config.hpp"

namespace talvo::vad {

namespace {

constexpr std::string_view kLog = "talvo_lib::vad::engine";

}  // namespace

Result<VadEngine> VadEngine::create(const VadConfig& config, const std::filesystem::path& library_file) {
    if (config.model_path.empty()) {
        log::info(kLog, "VAD engine initialized in stub mode (no model_path), threshold={}", config.threshold);
        return VadEngine(std::nullopt, config.sample_rate);
    }
    constexpr auto kMaxInt32 = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
    if (config.window_size > kMaxInt32) {
        return fail(AppError::vad(fmt::format("VAD window size {} exceeds the largest signed 32-bit value ({})",
                                              config.window_size, kMaxInt32)));
    }

    auto created = [&]() -> Result<sherpa::Detector> {
        // Empty: the library's default place, as the recognizer loads it.
        const auto file = library_file.empty() ? sherpa::default_library_file() : library_file;
        auto lib = sherpa::Library::load(file, sherpa::Library::User::Vad);
        if (!lib) return lib.take_error();
        const auto record = sherpa::silero_vad_config(
            config.model_path, config.threshold, config.min_silence_ms, config.min_speech_ms,
            static_cast<std::int32_t>(config.window_size), static_cast<std::int32_t>(config.sample_rate));
        return (*lib)->create_detector(record, sherpa::kVadBufferSeconds);
    }();
    if (!created) {
        return fail(AppError::vad(fmt::format("Failed to create Silero VAD: {}", created.error().detail())));
    }
    log::info(kLog, "VAD engine initialized with model={}, threshold={}", config.model_path, config.threshold);
    return VadEngine(std::move(created).value(), config.sample_rate);
}

Result<bool> VadEngine::is_speech(std::span<const float> samples, std::uint32_t sample_rate) {
    if (detector_) {
        if (sample_rate != sample_rate_) {
            return fail(AppError::vad(fmt::format("Sample rate mismatch: engine configured for {} Hz but received {} Hz",
                                                  sample_rate_, sample_rate)));
        }
        if (auto fed = detector_->accept_waveform(samples); !fed) return fed.take_error();
    }
    // The detector's own decision is not consulted.
    return true;
}

}  // namespace talvo::vad
