/*
 * Fills the speech library's configuration records from the caller's paths, language codes and
 * tuning values. Both recognizer builders start from one shared base and then fill in their own
 * model's section, while the detector record is built on its own with the same thread count and
 * provider. No file is opened and no value is checked here, so a bad path or threshold passes
 * through unchanged.
 */
#include "stt/sherpa_config.hpp"

#include <cstring>

namespace talvo::sherpa {

namespace {

constexpr const char* kProvider = "cpu";
constexpr std::int32_t kThreads = 1;
constexpr std::int32_t kFeatureRate = 16000;

// The fields both recognizers share.
OfflineRecognizerConfig recognizer_base(std::int32_t feature_dim, CText tokens_path) {
    OfflineRecognizerConfig c{};
    c.feat_config.sample_rate = kFeatureRate;
    c.feat_config.feature_dim = feature_dim;
    c.model_config.tokens = tokens_path.c_str();
    c.model_config.num_threads = kThreads;
    c.model_config.debug = 0;
    c.model_config.provider = kProvider;
    return c;
}

}  // namespace

VadModelConfig silero_vad_config(CText model_path, float threshold, std::uint32_t min_silence_ms,
                                 std::uint32_t min_speech_ms, std::int32_t window_size,
                                 std::int32_t sample_rate) {
    VadModelConfig c{};
    c.silero_vad.model = model_path.c_str();
    c.silero_vad.threshold = threshold;
    // Dividing as float keeps the fraction: 250 ms gives 0.25 s, where integer division would give
    // 0.
    c.silero_vad.min_silence_duration = static_cast<float>(min_silence_ms) / 1000.0f;
    c.silero_vad.min_speech_duration = static_cast<float>(min_speech_ms) / 1000.0f;
    c.silero_vad.window_size = window_size;
    c.silero_vad.max_speech_duration = kVadMaxSpeechSeconds;
    c.sample_rate = sample_rate;
    c.num_threads = kThreads;
    c.provider = kProvider;
    c.debug = 0;
    return c;
}

OfflineRecognizerConfig sense_voice_config(CText model_path, CText tokens_path, CText language) {
    OfflineRecognizerConfig c = recognizer_base(80, tokens_path);
    c.model_config.sense_voice.model = model_path.c_str();
    c.model_config.sense_voice.language = language.c_str();
    c.model_config.sense_voice.use_itn = 1;
    return c;
}

OfflineRecognizerConfig whisper_config(CText encoder_path, CText decoder_path, CText tokens_path,
                                       CText language) {
    OfflineRecognizerConfig c = recognizer_base(512, tokens_path);
    c.model_config.whisper.encoder = encoder_path.c_str();
    c.model_config.whisper.decoder = decoder_path.c_str();
    // strcmp compares the characters; == would compare addresses. Either result stays valid after
    // the return: the literal is static, and any other code, such as "en", points into the
    // caller's string.
    c.model_config.whisper.language = std::strcmp(language.c_str(), "auto") == 0 ? "" : language.c_str();
    c.model_config.whisper.task = "transcribe";
    c.model_config.whisper.tail_paddings = 0;
    c.decoding_method = "greedy_search";
    return c;
}

}  // namespace talvo::sherpa
