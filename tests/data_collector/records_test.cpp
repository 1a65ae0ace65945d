/*
 * Pins the JSON text of the collector's records byte for byte, both as the writers produce it and
 * as the readers accept it. The writing tests compare whole lines, so key order, null handling and
 * escaping are fixed together. The reading tests start from a writer's own line, change pieces of
 * it with replace_once and compare the outcome with an exact message, column included. A fixture
 * value of another length therefore moves the expected columns too. The last test covers the
 * timestamp text and what happens before the epoch.
 */
#include "data_collector/writer/records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "fixtures.hpp"

namespace talvo::data_collector {
namespace {

using namespace std::chrono;
using test::replace_once;

// ---- Writing ------------------------------------------------------------------

TEST(RecordWriters, WriteEveryKeyInDeclarationOrderWithoutWhiteSpace) {
    SessionRecord with_duration = test::session("s1");
    with_duration.duration_seconds = 3.0;
    SessionRecord without = with_duration;
    without.duration_seconds.reset();
    SessionRecord not_finite = with_duration;
    // JSON has no NaN, so a duration that is not finite is written as null, and the written line
    // cannot be told from one without a duration.
    not_finite.duration_seconds = std::numeric_limits<double>::quiet_NaN();
    SessionRecord fraction = with_duration;
    // 2.25 is exact in binary, so its text carries no rounding digits; a whole number such as 3.0
    // keeps its ".0" and stays a floating point value.
    fraction.duration_seconds = 2.25;

    const std::string tail =
        R"(,"sttProvider":"sensevoice","mode":"dictation","rawText":"嗯 hello world","polishedText":"Hello, World.",)"
        R"("finalText":"Hello, World.","injectionSuccess":true,"dictionaryHitCount":1,"dictionaryHits":["World"],)"
        R"("hotwords":["World","世界"],"polishEnabled":true,"translationEnabled":false})";
    const std::string head = R"({"id":"s1","timestamp":"1700000000000","durationSeconds":)";
    EXPECT_EQ(serialize_session_record(with_duration), head + "3.0" + tail);
    EXPECT_EQ(serialize_session_record(without), head + "null" + tail);
    EXPECT_EQ(serialize_session_record(not_finite), head + "null" + tail);
    EXPECT_EQ(serialize_session_record(fraction), head + "2.25" + tail);

    JudgeSample sample = test::judge_sample("j1", {"世界"});
    sample.edit_snapshots = {"你好\n世界 \"quoted\" back\\slash", "tab\there\x01"};
    EXPECT_EQ(serialize_judge_sample(sample),
              R"({"id":"j1","timestamp":"1700000000001","sessionId":"s1","rawText":"ni hao shi jie",)"
              R"("polishedText":"你好世界","injectedText":"你好世界","hotwords":[],"dictionaryHits":[],)"
              R"("editSnapshots":["你好\n世界 \"quoted\" back\\slash","tab\there\u0001"],"judgeOutput":["世界"],)"
              R"("acceptedWords":["世界"],"filteredExisting":[],"userUndone":false})");

    CorrectionPair pair = test::correction("c1", {"世界"});
    pair.session_id.reset();
    EXPECT_EQ(serialize_correction_pair(pair),
              R"({"id":"c1","timestamp":"1700000000001","sessionId":null,"rawText":"ni hao shi jie",)"
              R"("polishedText":"你好世界","injectedText":"你好世界","finalEditedText":"你好，世界",)"
              R"("hotwords":[],"dictionaryHits":[],"learnedWords":["世界"]})");

    LatencyRecord latency;
    latency.id = "l1";
    latency.timestamp = "1";
    latency.session_id = "s1";
    latency.stt_provider = "volc";
    latency.mode = "chat";
    // Only three of the timings are set; the others must still appear as null, so the line carries
    // all thirteen keys.
    latency.recording_duration_ms = 1500;
    latency.asr_final_ms = 20;
    latency.total_processing_ms = 900;
    std::string out = "prefix:";
    serialize_latency_record(latency, out);
    EXPECT_EQ(out,
              R"(prefix:{"id":"l1","timestamp":"1","sessionId":"s1","sttProvider":"volc","mode":"chat",)"
              R"("recordingDurationMs":1500,"wsConnectMs":null,"asrFirstResponseMs":null,"asrFinalMs":20,)"
              R"("polishMs":null,"translateMs":null,"chatMs":null,"totalProcessingMs":900})");
}

// The overloads that return a string serve as the reference, so the test fails if an appending
// overload clears the output or if the two forms disagree.
TEST(RecordWriters, AppendToWhatTheOutputHolds) {
    std::string out = "[";
    serialize_session_record(test::session("a"), out);
    out += ',';
    serialize_judge_sample(test::judge_sample("b", {"w"}), out);
    out += ',';
    serialize_correction_pair(test::correction("c", {"w"}), out);
    EXPECT_EQ(out, "[" + serialize_session_record(test::session("a")) + "," +
                       serialize_judge_sample(test::judge_sample("b", {"w"})) + "," +
                       serialize_correction_pair(test::correction("c", {"w"})));
}

// ---- Reading ------------------------------------------------------------------

TEST(RecordReaders, ReadTheWritersOwnFormBack) {
    const SessionRecord s = test::session("s1");
    auto s2 = session_record_from_str(serialize_session_record(s));
    ASSERT_TRUE(s2) << s2.error();
    EXPECT_EQ(*s2, s);

    JudgeSample j = test::judge_sample("j1", {"a", "b"});
    // The empty second snapshot must survive as an element: dropping it would shorten the list and
    // break the comparison.
    j.edit_snapshots = {"line\nbreak \"q\" 中文", ""};
    auto j2 = judge_sample_from_str(serialize_judge_sample(j));
    ASSERT_TRUE(j2) << j2.error();
    EXPECT_EQ(*j2, j);

    const CorrectionPair c = test::correction("c1", {"a"});
    auto c2 = correction_pair_from_str(serialize_correction_pair(c));
    ASSERT_TRUE(c2) << c2.error();
    EXPECT_EQ(*c2, c);
}

// Each row changes the writer's own line of one record and gives the
// reader's answer: "" when it reads.
struct Row {
    const char* what;
    std::string line;
    std::string error;
};

// Read is a template parameter because the readers return different result types; the check needs
// only a truth test and an error() usable as a std::string. EXPECT lets the rows after a failed
// one still run.
template <class Read>
void check_rows(const std::vector<Row>& rows, Read read) {
    for (const Row& row : rows) {
        auto r = read(row.line);
        EXPECT_EQ(r ? std::string() : r.error(), row.error) << row.what << ": " << row.line;
    }
}

TEST(RecordReaders, SessionRecordsAreReadStrictly) {
    // This line is 346 bytes long, and the expected columns count bytes from 1, not characters: 嗯
    // takes three. A stray comma after the line is therefore reported at 347, and a missing field
    // at the closing brace: without the 31 bytes of polishedText that is 315.
    const std::string good = serialize_session_record(test::session("s1"));
    auto with = [&](const std::string& from, const std::string& to) { return replace_once(good, from, to); };
    // For a duplicate key or a wrong value the column is the last byte of the offending token. The
    // first mode entry and its comma end at byte 107, so the second "mode" key ends at 113 and is
    // refused before its value is read. The hit count starts at byte 240: 4294967296 ends at 249,
    // -1 at 241 and 2.5 at 242.
    const std::vector<Row> rows = {
        // tolerated
        {"spaces and a carriage return after it", good + "  \t\r", ""},
        {"white space between tokens", with(R"("id":"s1",)", " \"id\" :\t\"s1\" ,\n"), ""},
        {"unknown keys with nested values", with("{", R"({"extra":{"a":[1,{"b":null}]},"x":[[]],)"), ""},
        {"no lists", with(R"(,"dictionaryHits":["World"],"hotwords":["World","世界"])", ""), ""},
        {"an empty timestamp", with(R"("1700000000000")", R"("")"), ""},
        {"the largest hit count", with(R"("dictionaryHitCount":1)", R"("dictionaryHitCount":4294967295)"), ""},
        {"an integer duration", with(R"("durationSeconds":1.5)", R"("durationSeconds":4)"), ""},
        {"no duration", with(R"("durationSeconds":1.5,)", ""), ""},
        // refused
        {"the empty object", "{}", "missing field `id` at line 1 column 2"},
        {"mode twice with equal values", with(R"("mode":"dictation",)", R"("mode":"dictation","mode":"dictation",)"),
         "duplicate field `mode` at line 1 column 113"},
        {"no polished text", with(R"("polishedText":"Hello, World.",)", ""),
         "missing field `polishedText` at line 1 column 315"},
        {"snake_case", with(R"("sttProvider")", R"("stt_provider")"), "missing field `sttProvider` at line 1 column 347"},
        {"a count above u32", with(R"("dictionaryHitCount":1)", R"("dictionaryHitCount":4294967296)"),
         "invalid value: integer `4294967296`, expected u32 at line 1 column 249"},
        {"a negative count", with(R"("dictionaryHitCount":1)", R"("dictionaryHitCount":-1)"),
         "invalid value: integer `-1`, expected u32 at line 1 column 241"},
        {"a count with a fraction", with(R"("dictionaryHitCount":1)", R"("dictionaryHitCount":2.5)"),
         "invalid type: floating point `2.5`, expected u32 at line 1 column 242"},
        {"a second object on the line", good + " " + good, "trailing characters at line 1 column 348"},
        {"a comma after it", good + ",", "trailing characters at line 1 column 347"},
        {"null text", with(R"("rawText":"嗯 hello world")", R"("rawText":null)"),
         "invalid type: null, expected a string at line 1 column 121"},
        {"a string", R"("x")", "invalid type: string \"x\", expected struct SessionRecord at line 1 column 3"},
        {"null", "null", "invalid type: null, expected struct SessionRecord at line 1 column 4"},
        {"an ideographic space after it", good + "\u3000", "trailing characters at line 1 column 347"},
    };
    // An ideographic space is refused although a space, tab or carriage return is accepted: only
    // JSON's own white space may follow the object. Its three UTF-8 bytes start at 347, the column
    // reported.
    check_rows(rows, session_record_from_str);
}

TEST(RecordReaders, SessionDefaultsAndReWriting) {
    SessionRecord s = test::session("s1");
    const std::string good = serialize_session_record(s);
    std::string line = replace_once(good, R"("durationSeconds":1.5,)", "");
    line = replace_once(line, R"(,"dictionaryHits":["World"],"hotwords":["World","世界"])", "");
    // The unknown key is read over and not kept, which is why the rewritten line below has no
    // trace of it.
    line = replace_once(line, "{", R"({"extra":{"nested":[1,2]},)");
    auto r = session_record_from_str(line);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->duration_seconds);
    EXPECT_TRUE(r->dictionary_hits.empty());
    EXPECT_TRUE(r->hotwords.empty());
    std::string expected = replace_once(good, R"("durationSeconds":1.5)", R"("durationSeconds":null)");
    expected = replace_once(expected, R"("dictionaryHits":["World"],"hotwords":["World","世界"])",
                            R"("dictionaryHits":[],"hotwords":[])");
    EXPECT_EQ(serialize_session_record(*r), expected);

    auto four = session_record_from_str(replace_once(good, R"("durationSeconds":1.5)", R"("durationSeconds":4)"));
    ASSERT_TRUE(four);
    EXPECT_EQ(four->duration_seconds, 4.0);
    // The integer 4 was stored as a double, so it is written as 4.0; the comma in the search text
    // makes sure that no further digits follow.
    EXPECT_NE(serialize_session_record(*four).find(R"("durationSeconds":4.0,)"), std::string::npos);
}

TEST(RecordReaders, JudgeSamplesAndCorrectionPairsAreReadStrictly) {
    const std::string sample = serialize_judge_sample(test::judge_sample("j1", {"w"}));
    auto in_sample = [&](const std::string& from, const std::string& to) { return replace_once(sample, from, to); };
    // Absent and null are different cases: rawText may be left out but not be null, while
    // sessionId may be either. When injectedText and userUndone are both missing, the one that
    // comes first in the written order is named, at the closing brace: 296 bytes less the 30 and
    // 19 cut out gives 247. An array is taken as the fields in order, so [] fails for its length
    // and not for its type.
    check_rows(
        {
            {"no session and no texts or lists",
             replace_once(in_sample(R"("sessionId":"s1","rawText":"ni hao shi jie","polishedText":"你好世界",)", ""),
                          R"("hotwords":[],"dictionaryHits":[],)", ""),
             ""},
            {"a null session", in_sample(R"("sessionId":"s1")", R"("sessionId":null)"), ""},
            {"keys in another order", in_sample(R"("id":"j1","timestamp":"1700000000001",)",
                                                R"("timestamp":"1700000000001","id":"j1",)"),
             ""},
            {"no injected text and no undo flag",
             replace_once(in_sample(R"("injectedText":"你好世界",)", ""), R"(,"userUndone":false)", ""),
             "missing field `injectedText` at line 1 column 247"},
            {"undone as a number", in_sample(R"("userUndone":false)", R"("userUndone":0)"),
             "invalid type: integer `0`, expected a boolean at line 1 column 291"},
            {"null hotwords", in_sample(R"("hotwords":[])", R"("hotwords":null)"),
             "invalid type: null, expected a sequence at line 1 column 158"},
            {"null raw text", in_sample(R"("rawText":"ni hao shi jie")", R"("rawText":null)"),
             "invalid type: null, expected a string at line 1 column 70"},
            {"undone twice", in_sample(R"("userUndone":false)", R"("userUndone":false,"userUndone":false)"),
             "duplicate field `userUndone` at line 1 column 308"},
            {"followed by a comma", sample + ",", "trailing characters at line 1 column 297"},
            {"an array", "[]", "invalid length 0, expected struct JudgeSample with 13 elements at line 1 column 2"},
        },
        judge_sample_from_str);

    const std::string pair = serialize_correction_pair(test::correction("c1", {"w"}));
    auto in_pair = [&](const std::string& from, const std::string& to) { return replace_once(pair, from, to); };
    // The optional fields differ between these two types: a correction pair needs its rawText,
    // which a judge sample may omit, while polishedText is optional in both.
    check_rows(
        {
            {"no polished text", in_pair(R"("polishedText":"你好世界",)", ""), ""},
            {"no raw text", in_pair(R"("rawText":"ni hao shi jie",)", ""), "missing field `rawText` at line 1 column 207"},
            {"a number", "7", "invalid type: integer `7`, expected struct CorrectionPair at line 1 column 1"},
        },
        correction_pair_from_str);
}

TEST(RecordReaders, AJudgeSampleWithoutItsOptionalFieldsIsWrittenBackInFull) {
    const std::string line =
        R"({"id":"j","timestamp":"1","injectedText":"t","editSnapshots":["t2"],"judgeOutput":[],)"
        R"("acceptedWords":[],"filteredExisting":[],"userUndone":true})";
    auto r = judge_sample_from_str(line);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(serialize_judge_sample(*r),
              R"({"id":"j","timestamp":"1","sessionId":null,"rawText":"","polishedText":"","injectedText":"t",)"
              R"("hotwords":[],"dictionaryHits":[],"editSnapshots":["t2"],"judgeOutput":[],"acceptedWords":[],)"
              R"("filteredExisting":[],"userUndone":true})");
}

TEST(RecordTimestamp, MillisecondsSinceTheEpochOrNothingBeforeIt) {
    const system_clock::time_point epoch{};
    EXPECT_EQ(record_timestamp(epoch + milliseconds(1700000000123)), "1700000000123");
    // Microseconds are cut off, not rounded up: 123.999 ms still ends in 123.
    EXPECT_EQ(record_timestamp(epoch + microseconds(1700000000123999)), "1700000000123");
    EXPECT_EQ(record_timestamp(epoch), "0");
    EXPECT_EQ(record_timestamp(epoch + microseconds(999)), "0");
    // One microsecond before the epoch is less than a millisecond away, and a plain cast truncates
    // towards zero and would give 0, the same text as the epoch. The sign has to be judged before
    // the precision is dropped.
    EXPECT_EQ(record_timestamp(epoch - microseconds(1)), "");
    EXPECT_EQ(record_timestamp(epoch - seconds(86400)), "");
    // Thirteen digits hold for millisecond times from September 2001 to November 2286, so this
    // also catches a result in seconds or microseconds.
    EXPECT_EQ(record_timestamp(system_clock::now()).size(), 13u);
}

}  // namespace
}  // namespace talvo::data_collector
