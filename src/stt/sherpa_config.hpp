#pragma once
// The configuration records the system gives the speech library: the Silero
// voice-activity detector and the SenseVoice and Whisper offline recognizers.
// Pure functions; every member they do not name stays zero or null.

#include <cstdint>
#include <string>

#include "stt/sherpa_api.hpp"

namespace talvo::sherpa {

// A text a record points into. Only a named string converts, so the record
// cannot outlive a temporary; the caller keeps the string alive while the
// record is in use.
class CText {
public:
    CText(const std::string& s) : p_(s.c_str()) {}
    CText(std::string&&) = delete;
    const char* c_str() const { return p_; }

private:
    const char* p_;
};

// Audio the detector keeps internally (the argument of its create call).
inline constexpr float kVadBufferSeconds = 60.0f;
// Longest utterance the detector lets run before it raises its threshold.
inline constexpr float kVadMaxSpeechSeconds = 30.0f;

// The Silero detector: durations in milliseconds become seconds; one thread
// on the CPU, no debug output.
VadModelConfig silero_vad_config(CText model_path, float threshold, std::uint32_t min_silence_ms,
                                 std::uint32_t min_speech_ms, std::int32_t window_size,
                                 std::int32_t sample_rate);

// SenseVoice: 16 kHz, 80 features, inverse text normalisation on, the
// library's default decoding. `language` is a recognizer language code.
OfflineRecognizerConfig sense_voice_config(CText model_path, CText tokens_path, CText language);

// Whisper: 16 kHz, 512 features, task "transcribe", no tail padding, greedy
// search. `language` must be a recognizer language code ("auto", "zh",
// "en", "ja", "ko", "yue"), never the configured text: the library ends the
// process on a code it does not know. "auto" becomes the empty text, which
// makes the library detect the language.
OfflineRecognizerConfig whisper_config(CText encoder_path, CText decoder_path, CText tokens_path,
                                       CText language);

}  // namespace talvo::sherpa
