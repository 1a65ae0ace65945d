#include "stt/engine.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "config/json_codec.hpp"
#include "base/logging.hpp"
#include "base/unicode.hpp"
#include "stt/sherpa_config.hpp"

namespace talvo::json {

template <>
struct Describe<stt::TranscriptChunk> {
    using R = stt::TranscriptChunk;
    static constexpr auto desc = record<R>("TranscriptChunk",
                                           field("text", &R::text),
                                           field("segment_id", &R::segment_id),
                                           field("is_final", &R::is_final),
                                           field("duration_ms", &R::duration_ms));
};

}  // namespace talvo::json

namespace talvo::stt {

TALVO_JSON_DEFINE(TranscriptChunk)

namespace {

constexpr std::string_view kLog = "talvo_lib::stt::engine";

// Segments shorter than this hold no word worth a recognizer call.
constexpr float kMinSegmentSeconds = 0.3f;
// SenseVoice misses the first word of audio that starts with speech; this
// much silence goes in front of every segment.
constexpr float kLeadingSilenceSeconds = 0.3f;
// Longer audio is recognised in pieces of at most this length, which keeps
// each recognizer call's memory bounded.
constexpr float kChunkSeconds = 10.0f;
constexpr int kChunkSecondsShown = 10;
// Remainders shorter than this are dropped rather than recognised.
constexpr float kMinChunkSeconds = 0.1f;

constexpr std::array<std::string_view, 6> kLanguageCodes = {"auto", "yue", "zh", "en", "ja", "ko"};
constexpr std::string_view kSenseVoiceLanguages[] = {"zh", "en", "ja", "ko", "yue"};
// Whisper's multilingual models below large-v3 have no Cantonese.
constexpr std::string_view kWhisperLanguages[] = {"zh", "en", "ja", "ko"};

Result<std::shared_ptr<const sherpa::Library>> load_library(const SttEngineConfig& config) {
    const auto file = config.library_file.empty() ? sherpa::default_library_file() : config.library_file;
    return sherpa::Library::load(file, sherpa::Library::User::Stt);
}

}  // namespace

std::string normalize_stt_language(std::string_view tag) {
    const std::size_t cut = tag.find_first_of("_-");
    const std::string_view head = tag.substr(0, cut);
    const std::string lower = to_lower_full(head);
    for (std::string_view code : kLanguageCodes) {
        if (lower == code) return lower;
    }
    return "auto";
}

bool is_whisper_model(std::string_view model_id) { return model_id.starts_with("whisper"); }

std::span<const std::string_view> model_languages(std::string_view model_id) {
    if (is_whisper_model(model_id)) return kWhisperLanguages;
    return kSenseVoiceLanguages;
}

std::string recognizer_language(std::string_view model_id, std::string_view tag) {
    std::string code = normalize_stt_language(tag);
    const auto has = model_languages(model_id);
    if (code != "auto" && std::find(has.begin(), has.end(), code) == has.end()) return "auto";
    return code;
}

SttEngine::SttEngine(Backend backend, std::optional<sherpa::Recognizer> recognizer, std::string model_id,
                     std::string language)
    : backend_(backend),
      recognizer_(std::move(recognizer)),
      model_id_(std::move(model_id)),
      language_(std::move(language)) {}

Result<std::shared_ptr<SttEngine>> SttEngine::create(const SttEngineConfig& config) {
    const auto built = [&](Backend backend, std::optional<sherpa::Recognizer> r, std::string language) {
        return std::shared_ptr<SttEngine>(
            new SttEngine(backend, std::move(r), config.model_id, std::move(language)));
    };

    if (is_whisper_model(config.model_id)) {
        if (config.encoder_path.empty()) {
            log::info(kLog, "STT engine initialized in stub mode (no encoder_path), model_id={}", config.model_id);
            return built(Backend::Stub, std::nullopt, config.language);
        }
        if (config.decoder_path.empty() || config.tokens_path.empty()) {
            return fail(AppError::stt("decoder_path and tokens_path are required for Whisper models"));
        }
        // The library ends the whole process on a language code the model
        // does not know, so the configured tag ("zh-CN", "yue") never
        // reaches it unreduced.
        const std::string language = recognizer_language(config.model_id, config.language);
        const auto failed = [](const AppError& e) {
            return fail(AppError::stt(fmt::format("Failed to create Whisper recognizer: {}", e.detail())));
        };
        if (config.check) {
            if (auto checked = check_recognizer_model(config, *config.check); !checked) return failed(checked.error());
        }
        auto lib = load_library(config);
        if (!lib) return failed(lib.error());
        auto recognizer = (*lib)->create_recognizer(
            sherpa::whisper_config(config.encoder_path, config.decoder_path, config.tokens_path, language));
        if (!recognizer) return failed(recognizer.error());
        log::info(kLog, "STT engine initialized with Whisper encoder={}, language={}", config.encoder_path,
                  config.language);
        return built(Backend::Whisper, std::move(*recognizer), language);
    }

    std::string language = recognizer_language(config.model_id, config.language);
    if (config.model_path.empty()) {
        log::info(kLog, "STT engine initialized in stub mode (no model_path), model_id={}", config.model_id);
        return built(Backend::Stub, std::nullopt, std::move(language));
    }
    if (config.tokens_path.empty()) {
        return fail(AppError::stt("tokens_path is required when model_path is set"));
    }
    log::info(kLog, "SttEngine: creating SenseVoice recognizer model={}, tokens={}, language={}", config.model_path,
              config.tokens_path, language);
    const auto failed = [](const AppError& e) {
        return fail(AppError::stt(fmt::format("Failed to create SenseVoice recognizer: {}", e.detail())));
    };
    if (config.check) {
        if (auto checked = check_recognizer_model(config, *config.check); !checked) return failed(checked.error());
    }
    auto lib = load_library(config);
    if (!lib) return failed(lib.error());
    auto recognizer =
        (*lib)->create_recognizer(sherpa::sense_voice_config(config.model_path, config.tokens_path, language));
    if (!recognizer) return failed(recognizer.error());
    log::info(kLog, "STT engine initialized with model={}, language={}", config.model_path, config.language);
    return built(Backend::SenseVoice, std::move(*recognizer), std::move(language));
}

Result<std::string> SttEngine::recognize_chunk(std::uint32_t sample_rate, std::span<const float> chunk) const {
    std::lock_guard lock(lock_);
    return recognizer_->recognize(sample_rate, chunk);
}

Transcription SttEngine::transcribe(std::span<const float> samples, std::uint32_t sample_rate) const {
    if (backend_ == Backend::Stub || samples.empty()) return {};
    if (sample_rate == 0) return {{}, AppError::stt("Sample rate must not be zero")};
    const float rate = static_cast<float>(sample_rate);

    const float duration = static_cast<float>(samples.size()) / rate;
    log::info(kLog, "SttEngine: {} samples ({:.1f}s) at {}Hz", samples.size(), duration, sample_rate);
    if (duration < kMinSegmentSeconds) {
        log::debug(kLog, "SttEngine: skipping {:.2f}s segment (too short, min 0.3s)", duration);
        return {};
    }

    std::vector<float> padded;
    std::span<const float> audio = samples;
    if (backend_ == Backend::SenseVoice) {
        padded.reserve(static_cast<std::size_t>(kLeadingSilenceSeconds * rate) + samples.size());
        padded.assign(static_cast<std::size_t>(kLeadingSilenceSeconds * rate), 0.0f);
        padded.insert(padded.end(), samples.begin(), samples.end());
        audio = padded;
    }

    const std::size_t chunk_len = static_cast<std::size_t>(kChunkSeconds * rate);
    const std::size_t count = (audio.size() + chunk_len - 1) / chunk_len;
    if (count > 1) {
        log::info(kLog, "SttEngine: splitting {:.1f}s audio into {} chunks of max {}s", duration, count,
                  kChunkSecondsShown);
    }

    std::string joined;
    std::optional<AppError> failure;
    for (std::size_t i = 0; i < count && !failure; ++i) {
        const std::size_t number = i + 1;
        const auto chunk = audio.subspan(i * chunk_len, std::min(chunk_len, audio.size() - i * chunk_len));
        const float seconds = static_cast<float>(chunk.size()) / rate;
        if (seconds < kMinChunkSeconds) {
            log::debug(kLog, "SttEngine: skipping tiny chunk {}/{} ({:.2f}s)", number, count, seconds);
            continue;
        }
        log::debug(kLog, "SttEngine: chunk {}/{} ({:.1f}s, {} samples)", number, count, seconds, chunk.size());
        auto text = recognize_chunk(sample_rate, chunk);
        if (!text) {
            log::error(kLog, "SttEngine: chunk {}/{} failed: {}", number, count, text.error().display());
            failure = text.take_error();
            continue;
        }
        const std::string_view trimmed = trim_white_space(*text);
        // What was said only when tracing; its length otherwise.
        log::debug(kLog, "SttEngine: chunk {}/{} result: {} chars", number, count, scalar_count(trimmed));
        log::trace(kLog, "SttEngine: chunk {}/{} result: {}", number, count, trimmed);
        if (trimmed.empty()) continue;
        if (!joined.empty()) joined.push_back(' ');
        joined.append(trimmed);
    }
    log::info(kLog, "SttEngine: transcript ({} chars)", scalar_count(joined));
    log::trace(kLog, "SttEngine: transcript={}", joined);
    return {std::move(joined), std::move(failure)};
}

}  // namespace talvo::stt
