#include "data_collector/writer/records.hpp"

#include "config/json_codec.hpp"

namespace talvo::json {

template <>
struct Describe<data_collector::SessionRecord> {
    using R = data_collector::SessionRecord;
    static constexpr auto desc = record<R>("SessionRecord",
                                           field("id", &R::id),
                                           field("timestamp", &R::timestamp),
                                           field("durationSeconds", &R::duration_seconds),
                                           field("sttProvider", &R::stt_provider),
                                           field("mode", &R::mode),
                                           field("rawText", &R::raw_text),
                                           field("polishedText", &R::polished_text),
                                           field("finalText", &R::final_text),
                                           field("injectionSuccess", &R::injection_success),
                                           field("dictionaryHitCount", &R::dictionary_hit_count),
                                           field("dictionaryHits", &R::dictionary_hits).or_default(),
                                           field("hotwords", &R::hotwords).or_default(),
                                           field("polishEnabled", &R::polish_enabled),
                                           field("translationEnabled", &R::translation_enabled));
};

template <>
struct Describe<data_collector::LatencyRecord> {
    using R = data_collector::LatencyRecord;
    static constexpr auto desc = record<R>("LatencyRecord",
                                           field("id", &R::id),
                                           field("timestamp", &R::timestamp),
                                           field("sessionId", &R::session_id),
                                           field("sttProvider", &R::stt_provider),
                                           field("mode", &R::mode),
                                           field("recordingDurationMs", &R::recording_duration_ms),
                                           field("wsConnectMs", &R::ws_connect_ms),
                                           field("asrFirstResponseMs", &R::asr_first_response_ms),
                                           field("asrFinalMs", &R::asr_final_ms),
                                           field("polishMs", &R::polish_ms),
                                           field("translateMs", &R::translate_ms),
                                           field("chatMs", &R::chat_ms),
                                           field("totalProcessingMs", &R::total_processing_ms));
};

template <>
struct Describe<data_collector::JudgeSample> {
    using R = data_collector::JudgeSample;
    static constexpr auto desc = record<R>("JudgeSample",
                                           field("id", &R::id),
                                           field("timestamp", &R::timestamp),
                                           field("sessionId", &R::session_id),
                                           field("rawText", &R::raw_text).or_default(),
                                           field("polishedText", &R::polished_text).or_default(),
                                           field("injectedText", &R::injected_text),
                                           field("hotwords", &R::hotwords).or_default(),
                                           field("dictionaryHits", &R::dictionary_hits).or_default(),
                                           field("editSnapshots", &R::edit_snapshots),
                                           field("judgeOutput", &R::judge_output),
                                           field("acceptedWords", &R::accepted_words),
                                           field("filteredExisting", &R::filtered_existing),
                                           field("userUndone", &R::user_undone));
};

template <>
struct Describe<data_collector::CorrectionPair> {
    using R = data_collector::CorrectionPair;
    static constexpr auto desc = record<R>("CorrectionPair",
                                           field("id", &R::id),
                                           field("timestamp", &R::timestamp),
                                           field("sessionId", &R::session_id),
                                           field("rawText", &R::raw_text),
                                           field("polishedText", &R::polished_text).or_default(),
                                           field("injectedText", &R::injected_text),
                                           field("finalEditedText", &R::final_edited_text),
                                           field("hotwords", &R::hotwords).or_default(),
                                           field("dictionaryHits", &R::dictionary_hits).or_default(),
                                           field("learnedWords", &R::learned_words));
};

}  // namespace talvo::json

namespace talvo::data_collector {

TALVO_JSON_DEFINE(SessionRecord)
TALVO_JSON_DEFINE(JudgeSample)
TALVO_JSON_DEFINE(CorrectionPair)

namespace {

template <class R>
void append_compact(const R& record, std::string& out) {
    json::TextWriter w(false);
    json::detail::write_record(w, record);
    if (out.empty()) out = w.take();
    else out += w.text();
}

// One whole line: the object, then only JSON white space.
template <class R>
Parsed<R> parse_line(std::string_view line) {
    json::TextReader r(line);
    R out{};
    if (!json_read(r, out) || !r.end_document()) return Parsed<R>::failure(r.error().display());
    return Parsed<R>::success(std::move(out));
}

}  // namespace

void serialize_session_record(const SessionRecord& record, std::string& out) { append_compact(record, out); }
void serialize_latency_record(const LatencyRecord& record, std::string& out) { append_compact(record, out); }
void serialize_judge_sample(const JudgeSample& sample, std::string& out) { append_compact(sample, out); }
void serialize_correction_pair(const CorrectionPair& pair, std::string& out) { append_compact(pair, out); }

std::string serialize_session_record(const SessionRecord& record) {
    std::string out;
    append_compact(record, out);
    return out;
}

std::string serialize_judge_sample(const JudgeSample& sample) {
    std::string out;
    append_compact(sample, out);
    return out;
}

std::string serialize_correction_pair(const CorrectionPair& pair) {
    std::string out;
    append_compact(pair, out);
    return out;
}

Parsed<SessionRecord> session_record_from_str(std::string_view line) { return parse_line<SessionRecord>(line); }
Parsed<JudgeSample> judge_sample_from_str(std::string_view line) { return parse_line<JudgeSample>(line); }
Parsed<CorrectionPair> correction_pair_from_str(std::string_view line) { return parse_line<CorrectionPair>(line); }

std::string record_timestamp(std::chrono::system_clock::time_point now) {
    const auto since = now.time_since_epoch();
    if (since.count() < 0) return {};
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace talvo::data_collector
