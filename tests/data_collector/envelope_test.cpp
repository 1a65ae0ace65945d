#include "data_collector/writer/envelope.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "fixtures.hpp"

namespace talvo::data_collector {
namespace {

std::string written(const DataRecord& r) {
    std::string out;
    serialize_data_record(r, out);
    return out;
}

HistoryRecord history(std::optional<double> duration) {
    HistoryRecord h;
    h.id = "h1";
    h.created_at = "2026-01-02T03:04:05.678Z";
    h.record_type = RecordType::Chat;
    h.raw_text = "嗯 raw";
    h.injected_text = "injected \"text\"";
    h.chat_turns = {{"user", "hi"}, {"assistant", "你好"}};
    h.duration_seconds = duration;
    return h;
}

TEST(Envelope, CollectedRecordsCarryTheStoresOwnLine) {
    const SessionRecord s = test::session("s1");
    EXPECT_EQ(written(s), R"({"type":"Session","data":)" + serialize_session_record(s) + "}");
    const JudgeSample j = test::judge_sample("j1", {"w"});
    EXPECT_EQ(written(j), R"({"type":"JudgeSample","data":)" + serialize_judge_sample(j) + "}");
    const CorrectionPair c = test::correction("c1", {"w"});
    EXPECT_EQ(written(c), R"({"type":"Correction","data":)" + serialize_correction_pair(c) + "}");
    LatencyRecord l;
    std::string latency;
    serialize_latency_record(l, latency);
    EXPECT_EQ(written(l), R"({"type":"Latency","data":)" + latency + "}");

    SessionRecord no_duration = s;
    no_duration.duration_seconds.reset();
    EXPECT_NE(written(no_duration).find(R"("durationSeconds":null)"), std::string::npos);
}

TEST(Envelope, SettingsRecordsAreWrittenWithSortedKeys) {
    struct Row {
        const char* what;
        DataRecord record;
        std::string expected;
    };
    DictionaryWord word{"w1", "Kubernetes", "auto", std::nullopt, 2};
    DictionaryWord described = word;
    described.description = "容器编排";
    HistoryRecord polished = history(std::nullopt);
    polished.polished_text = "Polished.";
    polished.record_type = RecordType::Transcription;
    polished.poor_quality = true;
    const std::vector<Row> rows = {
        {"history record without duration", history_record_envelope(history(std::nullopt)),
         R"({"type":"HistoryRecord","data":{"chatTurns":[{"content":"hi","role":"user"},)"
         R"({"content":"你好","role":"assistant"}],"createdAt":"2026-01-02T03:04:05.678Z","id":"h1",)"
         R"("injectedText":"injected \"text\"","polishedText":null,"poorQuality":false,"rawText":"嗯 raw",)"
         R"("recordType":"chat"}})"},
        {"history record with a whole duration", history_record_envelope(history(3.0)),
         R"({"type":"HistoryRecord","data":{"chatTurns":[{"content":"hi","role":"user"},)"
         R"({"content":"你好","role":"assistant"}],"createdAt":"2026-01-02T03:04:05.678Z","durationSeconds":3.0,)"
         R"("id":"h1","injectedText":"injected \"text\"","polishedText":null,"poorQuality":false,"rawText":"嗯 raw",)"
         R"("recordType":"chat"}})"},
        {"history record with a polished text", history_record_envelope(polished),
         R"({"type":"HistoryRecord","data":{"chatTurns":[{"content":"hi","role":"user"},)"
         R"({"content":"你好","role":"assistant"}],"createdAt":"2026-01-02T03:04:05.678Z","id":"h1",)"
         R"("injectedText":"injected \"text\"","polishedText":"Polished.","poorQuality":true,"rawText":"嗯 raw",)"
         R"("recordType":"transcription"}})"},
        {"dictionary word without description", dictionary_word_envelope(word),
         R"({"type":"DictionaryWord","data":{"frequency":2,"id":"w1","source":"auto","text":"Kubernetes"}})"},
        {"dictionary word with description", dictionary_word_envelope(described),
         R"({"type":"DictionaryWord","data":{"description":"容器编排","frequency":2,"id":"w1","source":"auto",)"
         R"("text":"Kubernetes"}})"},
        {"history delete", HistoryDelete{"x1"}, R"({"type":"HistoryDelete","data":{"id":"x1"}})"},
        {"dictionary delete", DictionaryDelete{"a\"b\\c\n"}, R"({"type":"DictionaryDelete","data":{"id":"a\"b\\c\n"}})"},
    };
    for (const Row& row : rows) EXPECT_EQ(written(row.record), row.expected) << row.what;
}

TEST(Envelope, AListIsACompactArray) {
    EXPECT_EQ(serialize_data_records({}), "[]");
    const std::vector<DataRecord> three = {HistoryDelete{"a"}, DictionaryDelete{"b"}, HistoryDelete{"c"}};
    EXPECT_EQ(serialize_data_records(three),
              R"([{"type":"HistoryDelete","data":{"id":"a"}},{"type":"DictionaryDelete","data":{"id":"b"}},)"
              R"({"type":"HistoryDelete","data":{"id":"c"}}])");
}

TEST(Envelope, KindsAreNamedInTheirOrder) {
    const std::vector<DataRecord> all = {SessionRecord{}, JudgeSample{},          CorrectionPair{},
                                         LatencyRecord{}, HistoryRecordPayload{}, HistoryDelete{},
                                         DictionaryWordPayload{}, DictionaryDelete{}};
    std::vector<std::string_view> kinds;
    for (const auto& r : all) kinds.push_back(data_record_kind(r));
    EXPECT_EQ(kinds, (std::vector<std::string_view>{"Session", "JudgeSample", "Correction", "Latency", "HistoryRecord",
                                                    "HistoryDelete", "DictionaryWord", "DictionaryDelete"}));
}

}  // namespace
}  // namespace talvo::data_collector
