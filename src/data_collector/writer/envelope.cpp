#include "data_collector/writer/envelope.hpp"

#include <array>
#include <type_traits>

#include "config/json_value.hpp"
#include "config/json_writer.hpp"

namespace talvo::data_collector {
namespace {

constexpr std::array<std::string_view, std::variant_size_v<DataRecord>> kKinds = {
    "Session", "JudgeSample", "Correction", "Latency", "HistoryRecord", "HistoryDelete", "DictionaryWord",
    "DictionaryDelete"};

void write_payload(const DataRecord& record, std::string& out) {
    std::visit(
        [&](const auto& p) {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, SessionRecord>) serialize_session_record(p, out);
            else if constexpr (std::is_same_v<P, JudgeSample>) serialize_judge_sample(p, out);
            else if constexpr (std::is_same_v<P, CorrectionPair>) serialize_correction_pair(p, out);
            else if constexpr (std::is_same_v<P, LatencyRecord>) serialize_latency_record(p, out);
            else if constexpr (std::is_same_v<P, HistoryRecordPayload> || std::is_same_v<P, DictionaryWordPayload>)
                out += p.json;
            else {
                out += "{\"id\":";
                json::append_quoted(out, p.id);
                out += '}';
            }
        },
        record);
}

}  // namespace

DataRecord history_record_envelope(const HistoryRecord& record) {
    return HistoryRecordPayload{json::to_compact(history_record_to_value(record))};
}

DataRecord dictionary_word_envelope(const DictionaryWord& word) {
    return DictionaryWordPayload{json::to_compact(dictionary_word_to_value(word))};
}

std::string_view data_record_kind(const DataRecord& record) { return kKinds[record.index()]; }

void serialize_data_record(const DataRecord& record, std::string& out) {
    out += "{\"type\":";
    json::append_quoted(out, data_record_kind(record));
    out += ",\"data\":";
    write_payload(record, out);
    out += '}';
}

void serialize_data_records(std::span<const DataRecord> records, std::string& out) {
    out += '[';
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i) out += ',';
        serialize_data_record(records[i], out);
    }
    out += ']';
}

std::string serialize_data_records(std::span<const DataRecord> records) {
    std::string out;
    serialize_data_records(records, out);
    return out;
}

}  // namespace talvo::data_collector
