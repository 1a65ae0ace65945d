#pragma once
// The sherpa-onnx C API as version 1.13.8 publishes it: our own declarations
// of its records (field for field, x86-64 layout checked below) and a loader
// that opens the library file by absolute path and resolves the functions the
// recognizer and the voice-activity detector use. Every call that can fail or
// throw is wrapped here, so nothing of the library escapes as an exception.
//
// The library reads whole records, so every member, used or not, must exist
// and be zero: build them value-initialised (`Record r{};`).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "config/error.hpp"

namespace talvo::sherpa {

// The one library version whose record layout these declarations follow.
inline constexpr std::string_view kLibraryVersion = "1.13.8";

extern "C" {

struct FeatureConfig {
    std::int32_t sample_rate;
    std::int32_t feature_dim;
};

struct OfflineTransducerModelConfig {
    const char* encoder;
    const char* decoder;
    const char* joiner;
};

struct OfflineParaformerModelConfig {
    const char* model;
};

struct OfflineNemoEncDecCtcModelConfig {
    const char* model;
};

struct OfflineWhisperModelConfig {
    const char* encoder;
    const char* decoder;
    const char* language;
    const char* task;
    std::int32_t tail_paddings;
    std::int32_t enable_token_timestamps;
    std::int32_t enable_segment_timestamps;
};

struct OfflineTdnnModelConfig {
    const char* model;
};

struct OfflineSenseVoiceModelConfig {
    const char* model;
    const char* language;
    std::int32_t use_itn;
};

struct OfflineMoonshineModelConfig {
    const char* preprocessor;
    const char* encoder;
    const char* uncached_decoder;
    const char* cached_decoder;
    const char* merged_decoder;
};

struct OfflineFireRedAsrModelConfig {
    const char* encoder;
    const char* decoder;
};

struct OfflineDolphinModelConfig {
    const char* model;
};

struct OfflineZipformerCtcModelConfig {
    const char* model;
};

struct OfflineCanaryModelConfig {
    const char* encoder;
    const char* decoder;
    const char* src_lang;
    const char* tgt_lang;
    std::int32_t use_pnc;
};

struct OfflineWenetCtcModelConfig {
    const char* model;
};

struct OfflineOmnilingualAsrCtcModelConfig {
    const char* model;
};

struct OfflineMedAsrCtcModelConfig {
    const char* model;
};

struct OfflineFunASRNanoModelConfig {
    const char* encoder_adaptor;
    const char* llm;
    const char* embedding;
    const char* tokenizer;
    const char* system_prompt;
    const char* user_prompt;
    std::int32_t max_new_tokens;
    float temperature;
    float top_p;
    std::int32_t seed;
    const char* language;
    std::int32_t itn;
    const char* hotwords;
};

struct OfflineFireRedAsrCtcModelConfig {
    const char* model;
};

struct OfflineQwen3ASRModelConfig {
    const char* conv_frontend;
    const char* encoder;
    const char* decoder;
    const char* tokenizer;
    std::int32_t max_total_len;
    std::int32_t max_new_tokens;
    float temperature;
    float top_p;
    std::int32_t seed;
    const char* hotwords;
};

struct OfflineCohereTranscribeModelConfig {
    const char* encoder;
    const char* decoder;
    const char* language;
    std::int32_t use_punct;
    std::int32_t use_itn;
};

struct OfflineModelConfig {
    OfflineTransducerModelConfig transducer;
    OfflineParaformerModelConfig paraformer;
    OfflineNemoEncDecCtcModelConfig nemo_ctc;
    OfflineWhisperModelConfig whisper;
    OfflineTdnnModelConfig tdnn;
    const char* tokens;
    std::int32_t num_threads;
    std::int32_t debug;
    const char* provider;
    const char* model_type;
    const char* modeling_unit;
    const char* bpe_vocab;
    const char* telespeech_ctc;
    OfflineSenseVoiceModelConfig sense_voice;
    OfflineMoonshineModelConfig moonshine;
    OfflineFireRedAsrModelConfig fire_red_asr;
    OfflineDolphinModelConfig dolphin;
    OfflineZipformerCtcModelConfig zipformer_ctc;
    OfflineCanaryModelConfig canary;
    OfflineWenetCtcModelConfig wenet_ctc;
    OfflineOmnilingualAsrCtcModelConfig omnilingual;
    OfflineMedAsrCtcModelConfig medasr;
    OfflineFunASRNanoModelConfig funasr_nano;
    OfflineFireRedAsrCtcModelConfig fire_red_asr_ctc;
    OfflineQwen3ASRModelConfig qwen3_asr;
    OfflineCohereTranscribeModelConfig cohere_transcribe;
};

struct OfflineLMConfig {
    const char* model;
    float scale;
};

struct HomophoneReplacerConfig {
    const char* dict_dir;
    const char* lexicon;
    const char* rule_fsts;
};

struct OfflineRecognizerConfig {
    FeatureConfig feat_config;
    OfflineModelConfig model_config;
    OfflineLMConfig lm_config;
    const char* decoding_method;
    std::int32_t max_active_paths;
    const char* hotwords_file;
    float hotwords_score;
    const char* rule_fsts;
    const char* rule_fars;
    float blank_penalty;
    HomophoneReplacerConfig hr;
};

// Allocated by the library; only `text` is read.
struct OfflineRecognizerResult {
    const char* text;
    float* timestamps;
    std::int32_t count;
    const char* tokens;
    const char* const* tokens_arr;
    const char* json;
    const char* lang;
    const char* emotion;
    const char* event;
    float* durations;
    float* ys_log_probs;
    const float* segment_timestamps;
    const float* segment_durations;
    const char* segment_texts;
    const char* const* segment_texts_arr;
    std::int32_t segment_count;
};

struct SileroVadModelConfig {
    const char* model;
    float threshold;
    float min_silence_duration;  // seconds
    float min_speech_duration;   // seconds
    std::int32_t window_size;    // samples
    float max_speech_duration;   // seconds
};

// Same shape as the Silero record; left zero.
struct TenVadModelConfig {
    const char* model;
    float threshold;
    float min_silence_duration;
    float min_speech_duration;
    std::int32_t window_size;
    float max_speech_duration;
};

struct VadModelConfig {
    SileroVadModelConfig silero_vad;
    std::int32_t sample_rate;
    std::int32_t num_threads;
    const char* provider;
    std::int32_t debug;
    TenVadModelConfig ten_vad;
};

// A segment of the detector's queue (its query functions are not used).
struct SpeechSegment {
    std::int32_t start;
    float* samples;
    std::int32_t n;
};

// Opaque handles of the library.
struct OfflineRecognizer;
struct OfflineStream;
struct VoiceActivityDetector;

}  // extern "C"

// The layout of 1.13.8 on x86-64; a wrong member shifts everything after it.
static_assert(sizeof(SileroVadModelConfig) == 32);
static_assert(sizeof(TenVadModelConfig) == 32);
static_assert(sizeof(VadModelConfig) == 88);
static_assert(offsetof(VadModelConfig, sample_rate) == 32);
static_assert(offsetof(VadModelConfig, provider) == 40);
static_assert(offsetof(VadModelConfig, debug) == 48);
static_assert(offsetof(VadModelConfig, ten_vad) == 56);
static_assert(sizeof(SpeechSegment) == 24);
static_assert(sizeof(OfflineWhisperModelConfig) == 48);
static_assert(sizeof(OfflineModelConfig) == 504);
static_assert(offsetof(OfflineModelConfig, paraformer) == 24);
static_assert(offsetof(OfflineModelConfig, nemo_ctc) == 32);
static_assert(offsetof(OfflineModelConfig, whisper) == 40);
static_assert(offsetof(OfflineModelConfig, tdnn) == 88);
static_assert(offsetof(OfflineModelConfig, tokens) == 96);
static_assert(offsetof(OfflineModelConfig, num_threads) == 104);
static_assert(offsetof(OfflineModelConfig, debug) == 108);
static_assert(offsetof(OfflineModelConfig, provider) == 112);
static_assert(offsetof(OfflineModelConfig, model_type) == 120);
static_assert(offsetof(OfflineModelConfig, modeling_unit) == 128);
static_assert(offsetof(OfflineModelConfig, bpe_vocab) == 136);
static_assert(offsetof(OfflineModelConfig, telespeech_ctc) == 144);
static_assert(offsetof(OfflineModelConfig, sense_voice) == 152);
static_assert(offsetof(OfflineModelConfig, moonshine) == 176);
static_assert(offsetof(OfflineModelConfig, fire_red_asr) == 216);
static_assert(offsetof(OfflineModelConfig, dolphin) == 232);
static_assert(offsetof(OfflineModelConfig, zipformer_ctc) == 240);
static_assert(offsetof(OfflineModelConfig, canary) == 248);
static_assert(offsetof(OfflineModelConfig, wenet_ctc) == 288);
static_assert(offsetof(OfflineModelConfig, omnilingual) == 296);
static_assert(offsetof(OfflineModelConfig, medasr) == 304);
static_assert(offsetof(OfflineModelConfig, funasr_nano) == 312);
static_assert(offsetof(OfflineModelConfig, fire_red_asr_ctc) == 400);
static_assert(offsetof(OfflineModelConfig, qwen3_asr) == 408);
static_assert(offsetof(OfflineModelConfig, cohere_transcribe) == 472);
static_assert(sizeof(OfflineRecognizerConfig) == 608);
static_assert(offsetof(OfflineRecognizerConfig, model_config) == 8);
static_assert(offsetof(OfflineRecognizerConfig, lm_config) == 512);
static_assert(offsetof(OfflineRecognizerConfig, decoding_method) == 528);
static_assert(offsetof(OfflineRecognizerConfig, max_active_paths) == 536);
static_assert(offsetof(OfflineRecognizerConfig, hotwords_file) == 544);
static_assert(offsetof(OfflineRecognizerConfig, hotwords_score) == 552);
static_assert(offsetof(OfflineRecognizerConfig, rule_fsts) == 560);
static_assert(offsetof(OfflineRecognizerConfig, rule_fars) == 568);
static_assert(offsetof(OfflineRecognizerConfig, blank_penalty) == 576);
static_assert(offsetof(OfflineRecognizerConfig, hr) == 584);
static_assert(offsetof(OfflineRecognizerResult, text) == 0);

// The library's functions, resolved by name from the opened file.
struct Functions {
    const char* (*GetVersionStr)();
    const VoiceActivityDetector* (*CreateVoiceActivityDetector)(const VadModelConfig*,
                                                                float buffer_size_in_seconds);
    void (*VoiceActivityDetectorAcceptWaveform)(const VoiceActivityDetector*, const float*,
                                                std::int32_t n);
    void (*DestroyVoiceActivityDetector)(const VoiceActivityDetector*);
    const OfflineRecognizer* (*CreateOfflineRecognizer)(const OfflineRecognizerConfig*);
    const OfflineStream* (*CreateOfflineStream)(const OfflineRecognizer*);
    void (*AcceptWaveformOffline)(const OfflineStream*, std::int32_t sample_rate,
                                  const float* samples, std::int32_t n);
    void (*DecodeOfflineStream)(const OfflineRecognizer*, const OfflineStream*);
    const OfflineRecognizerResult* (*GetOfflineStreamResult)(const OfflineStream*);
    void (*DestroyOfflineRecognizerResult)(const OfflineRecognizerResult*);
    void (*DestroyOfflineStream)(const OfflineStream*);
    void (*DestroyOfflineRecognizer)(const OfflineRecognizer*);
};

class Library;

// One handle of the library, destroyed through it when dropped; it keeps
// the library open while it lives. Move-only.
template <class T>
class LibraryHandle {
public:
    LibraryHandle(LibraryHandle&&) noexcept;
    LibraryHandle& operator=(LibraryHandle&&) noexcept;
    ~LibraryHandle();

protected:
    LibraryHandle(std::shared_ptr<const Library> lib, const T* handle)
        : lib_(std::move(lib)), handle_(handle) {}
    const Functions& fns() const;

    std::shared_ptr<const Library> lib_;
    const T* handle_;
};

// A voice-activity detector.
class Detector : public LibraryHandle<VoiceActivityDetector> {
public:
    // Feeds samples to the detector. Fails (kind Vad) on more samples than
    // one call can carry or when the library throws.
    Result<void> accept_waveform(std::span<const float> samples);

private:
    friend class Library;
    using LibraryHandle::LibraryHandle;
};

// An offline recognizer. Not safe for concurrent use: the caller serialises
// `recognize`.
class Recognizer : public LibraryHandle<OfflineRecognizer> {
public:
    // One recognition: a new stream, the samples at `sample_rate`, decoding
    // and the result's text (invalid UTF-8 replaced by U+FFFD). Fails (kind
    // Stt) when the library answers no stream or result, or throws.
    Result<std::string> recognize(std::uint32_t sample_rate, std::span<const float> samples) const;

private:
    friend class Library;
    using LibraryHandle::LibraryHandle;
};

// The opened library file. Shared by every detector and recognizer made from
// it, so the file stays loaded while any of them lives.
class Library : public std::enable_shared_from_this<Library> {
public:
    // Which error kind a failure to load is reported as.
    enum class User { Stt, Vad };

    // Opens `file` (an absolute path) and resolves every function; fails when
    // the file is missing, cannot be loaded, lacks a function or is not
    // version 1.13.8.
    static Result<std::shared_ptr<const Library>> load(const std::filesystem::path& file, User user);

    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    ~Library();

    std::string version() const;

    // Creates a detector; every file the record names must exist and be
    // non-empty. Fails with kind Vad.
    Result<Detector> create_detector(const VadModelConfig& config, float buffer_seconds) const;
    // Creates a SenseVoice or Whisper recognizer (the record must name one of
    // these models); every file the record names must exist and be
    // non-empty. Fails with kind Stt.
    Result<Recognizer> create_recognizer(const OfflineRecognizerConfig& config) const;

private:
    template <class T>
    friend class LibraryHandle;
    Library(void* handle, const Functions& fns) : handle_(handle), fns_(fns) {}

    void* handle_;
    Functions fns_;
};

// The speech library file of this installation: the file beside the running
// executable when it is there, else the one the build was configured with.
std::filesystem::path default_library_file();

// Result texts go through talvo::utf8_lossy (base/utf8.hpp).
using talvo::utf8_lossy;

}  // namespace talvo::sherpa
