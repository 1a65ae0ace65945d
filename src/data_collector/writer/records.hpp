#pragma once
// The collected records: one finished session (SessionRecord), its timings
// (LatencyRecord, written only), and the two records of a dictionary-learning
// run (JudgeSample, CorrectionPair).
//
// Each is written as compact JSON, keys in declaration order and every key
// present (an absent optional value as null), and read strictly: keys match
// exactly, unknown keys are skipped with their values, a repeated key, the
// first missing required key, a value of the wrong type or anything after the
// object fails with "<message> at line L column C".

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/json.hpp"

namespace talvo::data_collector {

// A text result or the reader's error text.
template <class T>
class [[nodiscard]] Parsed {
public:
    static Parsed success(T value) { return Parsed(std::move(value), {}); }
    static Parsed failure(std::string error) { return Parsed(std::nullopt, std::move(error)); }

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    T& value() & { return *value_; }
    T&& value() && { return std::move(*value_); }
    const T& operator*() const { return *value_; }
    const T* operator->() const { return &*value_; }
    const std::string& error() const { return error_; }

private:
    Parsed(std::optional<T> value, std::string error) : value_(std::move(value)), error_(std::move(error)) {}
    std::optional<T> value_;
    std::string error_;
};

struct SessionRecord {
    std::string id;
    std::string timestamp;
    std::optional<double> duration_seconds;  // written as null when none or not finite
    std::string stt_provider;                // "volc", "whisper" or "sensevoice"
    std::string mode;                        // "dictation", "translation" or "chat"
    std::string raw_text;
    std::string polished_text;
    std::string final_text;
    bool injection_success = false;
    std::uint32_t dictionary_hit_count = 0;
    std::vector<std::string> dictionary_hits;  // absent on reading: empty
    std::vector<std::string> hotwords;         // absent on reading: empty
    bool polish_enabled = false;
    bool translation_enabled = false;

    bool operator==(const SessionRecord&) const = default;
};
TALVO_JSON_DECLARE(SessionRecord);

// Durations in milliseconds; an optional one is none when that stage did not
// take place or was not measured.
struct LatencyRecord {
    std::string id;
    std::string timestamp;
    std::string session_id;
    std::string stt_provider;
    std::string mode;
    std::uint64_t recording_duration_ms = 0;
    std::optional<std::uint64_t> ws_connect_ms;
    std::optional<std::uint64_t> asr_first_response_ms;
    std::uint64_t asr_final_ms = 0;
    std::optional<std::uint64_t> polish_ms;
    std::optional<std::uint64_t> translate_ms;
    std::optional<std::uint64_t> chat_ms;
    std::uint64_t total_processing_ms = 0;

    bool operator==(const LatencyRecord&) const = default;
};

struct JudgeSample {
    std::string id;
    std::string timestamp;
    std::optional<std::string> session_id;
    std::string raw_text;       // absent on reading: ""
    std::string polished_text;  // absent on reading: ""
    std::string injected_text;
    std::vector<std::string> hotwords;         // absent on reading: empty
    std::vector<std::string> dictionary_hits;  // absent on reading: empty
    std::vector<std::string> edit_snapshots;
    std::vector<std::string> judge_output;
    std::vector<std::string> accepted_words;
    std::vector<std::string> filtered_existing;
    bool user_undone = false;

    bool operator==(const JudgeSample&) const = default;
};
TALVO_JSON_DECLARE(JudgeSample);

struct CorrectionPair {
    std::string id;
    std::string timestamp;
    std::optional<std::string> session_id;
    std::string raw_text;       // required on reading, unlike a judge sample's
    std::string polished_text;  // absent on reading: ""
    std::string injected_text;
    std::string final_edited_text;
    std::vector<std::string> hotwords;         // absent on reading: empty
    std::vector<std::string> dictionary_hits;  // absent on reading: empty
    std::vector<std::string> learned_words;

    bool operator==(const CorrectionPair&) const = default;
};
TALVO_JSON_DECLARE(CorrectionPair);

// The writers append the record's compact JSON object, without a line end.
void serialize_session_record(const SessionRecord& record, std::string& out);
void serialize_latency_record(const LatencyRecord& record, std::string& out);
void serialize_judge_sample(const JudgeSample& sample, std::string& out);
void serialize_correction_pair(const CorrectionPair& pair, std::string& out);

std::string serialize_session_record(const SessionRecord& record);
std::string serialize_judge_sample(const JudgeSample& sample);
std::string serialize_correction_pair(const CorrectionPair& pair);

// The readers take one line (without its line end).
Parsed<SessionRecord> session_record_from_str(std::string_view line);
Parsed<JudgeSample> judge_sample_from_str(std::string_view line);
Parsed<CorrectionPair> correction_pair_from_str(std::string_view line);

// A record's `timestamp`: the whole milliseconds since the Unix epoch in
// decimal, or "" for an instant before it.
std::string record_timestamp(std::chrono::system_clock::time_point now);

}  // namespace talvo::data_collector
