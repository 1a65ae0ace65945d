#pragma once
// The record envelope: everything the data collector exports or uploads
// travels as {"type": <kind>, "data": <payload>}. Only ever written.

#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "config/dictionary.hpp"
#include "config/history.hpp"
#include "data_collector/writer/records.hpp"

namespace talvo::data_collector {

// A history record of the settings, converted when the envelope is built
// (keys in byte order, an absent duration left out, no polished text as null)
// and kept as its compact JSON text.
struct HistoryRecordPayload {
    std::string json;
};
// A dictionary word, converted the same way (an absent description left out).
struct DictionaryWordPayload {
    std::string json;
};
// The id of a history record or dictionary word that is gone.
struct HistoryDelete {
    std::string id;
};
struct DictionaryDelete {
    std::string id;
};

// The eight kinds in their order: "Session", "JudgeSample", "Correction",
// "Latency", "HistoryRecord", "HistoryDelete", "DictionaryWord",
// "DictionaryDelete".
using DataRecord = std::variant<SessionRecord, JudgeSample, CorrectionPair, LatencyRecord, HistoryRecordPayload,
                                HistoryDelete, DictionaryWordPayload, DictionaryDelete>;

DataRecord history_record_envelope(const HistoryRecord& record);
DataRecord dictionary_word_envelope(const DictionaryWord& word);

// The value of "type".
std::string_view data_record_kind(const DataRecord& record);

// Appends the envelope's compact JSON object.
void serialize_data_record(const DataRecord& record, std::string& out);
// A compact JSON array of envelopes ("[]" when empty); the first appends it.
void serialize_data_records(std::span<const DataRecord> records, std::string& out);
std::string serialize_data_records(std::span<const DataRecord> records);

}  // namespace talvo::data_collector
