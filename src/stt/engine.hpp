#pragma once
// The local recognizer: a SenseVoice or Whisper offline recognizer of the
// speech library, built once and shared by every recording that uses the
// same model and language, and the recognition of one segment of audio in
// chunks of at most ten seconds.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/error.hpp"
#include "config/json.hpp"
#include "stt/model_check.hpp"
#include "stt/sherpa_api.hpp"

namespace talvo::stt {

inline constexpr std::string_view kDefaultModelId = "sensevoice-small";

// What an engine is built from. An empty path means the file is not there.
struct SttEngineConfig {
    std::string model_id{kDefaultModelId};
    std::string language = "auto";  // as the settings hold it ("zh-CN", "auto", ...)
    std::string model_path;         // SenseVoice
    std::string tokens_path;        // both kinds
    std::string encoder_path;       // Whisper
    std::string decoder_path;       // Whisper
    // The speech library file; empty: sherpa::default_library_file().
    std::filesystem::path library_file;
    // Opens a model in a child process first, until it opened there once;
    // none: straight in this process.
    std::optional<ModelCheck> check;
};

// One piece of recognised text: the payload of "stt:transcript_chunk".
struct TranscriptChunk {
    std::string text;  // never empty
    std::uint32_t segment_id = 0;
    bool is_final = true;
    std::uint64_t duration_ms = 0;

    bool operator==(const TranscriptChunk&) const = default;
};
TALVO_JSON_DECLARE(TranscriptChunk);

// The recognizer's language code for a configured language tag: the
// lower-cased part before the first "-" or "_" when it is "auto", "yue",
// "zh", "en", "ja" or "ko"; otherwise "auto".
std::string normalize_stt_language(std::string_view tag);

// Whisper is chosen by an identifier that begins with "whisper" (exactly).
bool is_whisper_model(std::string_view model_id);

// The text of one segment, and why its recognition stopped early: the text
// holds the chunks recognised before the failure.
struct Transcription {
    std::string text;
    std::optional<AppError> failure;
};

// The recognizer language codes the model truly has, "auto" left out.
std::span<const std::string_view> model_languages(std::string_view model_id);

// The code handed to the library for a configured tag: normalised, and
// "auto" (detection) for a language the model lacks, which the library
// would answer by ending the process when it decodes.
std::string recognizer_language(std::string_view model_id, std::string_view tag);

class SttEngine {
public:
    enum class Backend { Stub, SenseVoice, Whisper };

    // Loads the model: slow and blocking, for the blocking pool. Without
    // its model file the engine is a stub that recognises nothing. Fails
    // (kind Stt) when files are missing beside the model or the library
    // cannot build the recognizer.
    static Result<std::shared_ptr<SttEngine>> create(const SttEngineConfig& config);

    SttEngine(const SttEngine&) = delete;
    SttEngine& operator=(const SttEngine&) = delete;

    // The text of one segment (possibly empty). A failed chunk ends the
    // recognition; the chunks before it keep their text. Blocking; safe to
    // call from several threads at once: recognizer calls are serialised
    // chunk by chunk.
    Transcription transcribe(std::span<const float> samples, std::uint32_t sample_rate) const;

    Backend backend() const { return backend_; }
    const std::string& model_id() const { return model_id_; }
    // The language the recognizer was built with: the normalised code (a
    // Whisper stub keeps the configured text).
    const std::string& language() const { return language_; }

private:
    SttEngine(Backend backend, std::optional<sherpa::Recognizer> recognizer, std::string model_id,
              std::string language);

    Result<std::string> recognize_chunk(std::uint32_t sample_rate, std::span<const float> chunk) const;

    Backend backend_;
    std::optional<sherpa::Recognizer> recognizer_;
    std::string model_id_;
    std::string language_;
    // The library's recognizer is not safe for concurrent calls.
    mutable std::mutex lock_;
};

}  // namespace talvo::stt
