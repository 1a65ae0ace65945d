/*
 * Turns a recognizer or detector configuration record into text with one line for each listed
 * member, driven by tables instead of hand-written printing. Each table entry ties a member's
 * dotted name to its byte offset and to the way its bytes are to be read. The describe overloads
 * pair a record with its table and hand both to one shared routine, which walks the entries and
 * appends to a string. The tables are also handed out as spans, so other code can walk the same
 * entries. A member without an entry never appears in the output.
 */
#include "sherpa_fields.hpp"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace talvo::sherpa::testing {

namespace {

// The member argument serves twice: as text for the name and as a path for offsetof, so INT(R,
// feat_config.sample_rate) is named "feat_config.sample_rate". The compiler does not compare the
// chosen macro with the member's real type; the wrong one would make describe_fields misread the
// bytes.
#define TEXT(rec, member) Field{#member, offsetof(rec, member), FieldType::Text}
#define INT(rec, member) Field{#member, offsetof(rec, member), FieldType::Int}
#define FLOAT(rec, member) Field{#member, offsetof(rec, member), FieldType::Float}

using R = OfflineRecognizerConfig;
// The order here is the order of the printed lines. A member added to the record needs an entry,
// or differences in it go unnoticed by the tests that compare descriptions.
constexpr Field kRecognizer[] = {
    INT(R, feat_config.sample_rate),
    INT(R, feat_config.feature_dim),
    TEXT(R, model_config.transducer.encoder),
    TEXT(R, model_config.transducer.decoder),
    TEXT(R, model_config.transducer.joiner),
    TEXT(R, model_config.paraformer.model),
    TEXT(R, model_config.nemo_ctc.model),
    TEXT(R, model_config.whisper.encoder),
    TEXT(R, model_config.whisper.decoder),
    TEXT(R, model_config.whisper.language),
    TEXT(R, model_config.whisper.task),
    INT(R, model_config.whisper.tail_paddings),
    INT(R, model_config.whisper.enable_token_timestamps),
    INT(R, model_config.whisper.enable_segment_timestamps),
    TEXT(R, model_config.tdnn.model),
    TEXT(R, model_config.tokens),
    INT(R, model_config.num_threads),
    INT(R, model_config.debug),
    TEXT(R, model_config.provider),
    TEXT(R, model_config.model_type),
    TEXT(R, model_config.modeling_unit),
    TEXT(R, model_config.bpe_vocab),
    TEXT(R, model_config.telespeech_ctc),
    TEXT(R, model_config.sense_voice.model),
    TEXT(R, model_config.sense_voice.language),
    INT(R, model_config.sense_voice.use_itn),
    TEXT(R, model_config.moonshine.preprocessor),
    TEXT(R, model_config.moonshine.encoder),
    TEXT(R, model_config.moonshine.uncached_decoder),
    TEXT(R, model_config.moonshine.cached_decoder),
    TEXT(R, model_config.moonshine.merged_decoder),
    TEXT(R, model_config.fire_red_asr.encoder),
    TEXT(R, model_config.fire_red_asr.decoder),
    TEXT(R, model_config.dolphin.model),
    TEXT(R, model_config.zipformer_ctc.model),
    TEXT(R, model_config.canary.encoder),
    TEXT(R, model_config.canary.decoder),
    TEXT(R, model_config.canary.src_lang),
    TEXT(R, model_config.canary.tgt_lang),
    INT(R, model_config.canary.use_pnc),
    TEXT(R, model_config.wenet_ctc.model),
    TEXT(R, model_config.omnilingual.model),
    TEXT(R, model_config.medasr.model),
    TEXT(R, model_config.funasr_nano.encoder_adaptor),
    TEXT(R, model_config.funasr_nano.llm),
    TEXT(R, model_config.funasr_nano.embedding),
    TEXT(R, model_config.funasr_nano.tokenizer),
    TEXT(R, model_config.funasr_nano.system_prompt),
    TEXT(R, model_config.funasr_nano.user_prompt),
    INT(R, model_config.funasr_nano.max_new_tokens),
    FLOAT(R, model_config.funasr_nano.temperature),
    FLOAT(R, model_config.funasr_nano.top_p),
    INT(R, model_config.funasr_nano.seed),
    TEXT(R, model_config.funasr_nano.language),
    INT(R, model_config.funasr_nano.itn),
    TEXT(R, model_config.funasr_nano.hotwords),
    TEXT(R, model_config.fire_red_asr_ctc.model),
    TEXT(R, model_config.qwen3_asr.conv_frontend),
    TEXT(R, model_config.qwen3_asr.encoder),
    TEXT(R, model_config.qwen3_asr.decoder),
    TEXT(R, model_config.qwen3_asr.tokenizer),
    INT(R, model_config.qwen3_asr.max_total_len),
    INT(R, model_config.qwen3_asr.max_new_tokens),
    FLOAT(R, model_config.qwen3_asr.temperature),
    FLOAT(R, model_config.qwen3_asr.top_p),
    INT(R, model_config.qwen3_asr.seed),
    TEXT(R, model_config.qwen3_asr.hotwords),
    TEXT(R, model_config.cohere_transcribe.encoder),
    TEXT(R, model_config.cohere_transcribe.decoder),
    TEXT(R, model_config.cohere_transcribe.language),
    INT(R, model_config.cohere_transcribe.use_punct),
    INT(R, model_config.cohere_transcribe.use_itn),
    TEXT(R, lm_config.model),
    FLOAT(R, lm_config.scale),
    TEXT(R, decoding_method),
    INT(R, max_active_paths),
    TEXT(R, hotwords_file),
    FLOAT(R, hotwords_score),
    TEXT(R, rule_fsts),
    TEXT(R, rule_fars),
    FLOAT(R, blank_penalty),
    TEXT(R, hr.dict_dir),
    TEXT(R, hr.lexicon),
    TEXT(R, hr.rule_fsts),
};

using V = VadModelConfig;
// Both detector models have a full set of entries, so a value written into ten_vad instead of
// silero_vad shows up in a comparison.
constexpr Field kVad[] = {
    TEXT(V, silero_vad.model),
    FLOAT(V, silero_vad.threshold),
    FLOAT(V, silero_vad.min_silence_duration),
    FLOAT(V, silero_vad.min_speech_duration),
    INT(V, silero_vad.window_size),
    FLOAT(V, silero_vad.max_speech_duration),
    INT(V, sample_rate),
    INT(V, num_threads),
    TEXT(V, provider),
    INT(V, debug),
    TEXT(V, ten_vad.model),
    FLOAT(V, ten_vad.threshold),
    FLOAT(V, ten_vad.min_silence_duration),
    FLOAT(V, ten_vad.min_speech_duration),
    INT(V, ten_vad.window_size),
    FLOAT(V, ten_vad.max_speech_duration),
};

#undef TEXT
#undef INT
#undef FLOAT

// The record arrives untyped, so the caller must pass the table built for exactly that type: the
// offsets are applied without a check.
std::string describe_fields(const void* record, std::span<const Field> fields) {
    const auto* base = static_cast<const unsigned char*>(record);
    std::string out;
    for (const Field& f : fields) {
        out += f.name;
        out += '=';
        switch (f.type) {
            case FieldType::Text: {
                const char* p;
                // Copying the bytes out reads the member without casting the byte pointer to
                // another type. Only the pointer is copied; the text must still be alive when it
                // is formatted below.
                std::memcpy(&p, base + f.offset, sizeof p);
                // Quotes keep an unset member apart from an empty one: null against "". A text
                // that reads null would print as "null" with its quotes.
                out += p ? fmt::format("\"{}\"", p) : std::string("null");
                break;
            }
            case FieldType::Int: {
                // Integer members are read as exactly four bytes, flags such as debug included.
                std::int32_t v;
                std::memcpy(&v, base + f.offset, sizeof v);
                out += fmt::format("{}", v);
                break;
            }
            case FieldType::Float: {
                float v;
                std::memcpy(&v, base + f.offset, sizeof v);
                // Formatted as a float, 0.35f prints as 0.35; widened to double first, it would
                // show its rounding error as 0.3499999940395355.
                out += fmt::format("{}", v);
                break;
            }
        }
        out += '\n';
    }
    return out;
}

}  // namespace

// The span refers to a constant array with static storage, so it stays valid for the whole run.
std::span<const Field> recognizer_fields() { return kRecognizer; }
std::span<const Field> vad_fields() { return kVad; }

// The overload picks the table from the record's type, which keeps record and offsets matched.
std::string describe(const OfflineRecognizerConfig& c) { return describe_fields(&c, kRecognizer); }
std::string describe(const VadModelConfig& c) { return describe_fields(&c, kVad); }

}  // namespace talvo::sherpa::testing
