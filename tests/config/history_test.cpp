/*
 * Checks the JSON form of a history record, as text and as a value tree, by comparing either the
 * rewritten record or the exact error. Object inputs go through one round-trip helper, array
 * inputs are built one element at a time, and the writers are also called on a record made in
 * code. The expected strings fix key order, defaults, omissions and error columns, so a change to
 * the record's fields or their order shows up here.
 */
#include "config/history.hpp"

#include <gtest/gtest.h>

#include "config/json_codec.hpp"

namespace talvo {
namespace {

// Success and failure both come back as plain text, so one table row can expect either the
// rewritten record or the error with its position.
std::string reread(const std::string& text) {
    auto r = json::from_text<HistoryRecord>(text);
    return r ? json::to_text(*r) : r.error().json_error()->display();
}

TEST(HistoryRecord, FillsDefaultsAndWritesInDeclarationOrder) {
    // A missing required key is noticed at the closing brace: the fourth input is 60 bytes long
    // and its error is at column 60. When two are missing, the first in declaration order is
    // named, so the fifth reports `id` although `createdAt` is absent too.
    const std::pair<const char*, const char*> rows[] = {
        {R"({"id":"1","createdAt":"t","rawText":"r","injectedText":"i"})",
         R"({"id":"1","createdAt":"t","recordType":"transcription","rawText":"r","polishedText":null,"injectedText":"i","chatTurns":[],"poorQuality":false})"},
        {R"({"poorQuality":true,"durationSeconds":3,"injectedText":"i","rawText":"r","createdAt":"t","id":"1","recordType":{"chat":null},"chatTurns":[{"content":"c","role":"user","x":1}]})",
         R"({"id":"1","createdAt":"t","recordType":"chat","rawText":"r","polishedText":null,"injectedText":"i","chatTurns":[{"role":"user","content":"c"}],"durationSeconds":3.0,"poorQuality":true})"},
        {R"({"id":"1","createdAt":"t","rawText":"r","injectedText":"i","durationSeconds":null,"polishedText":"p"})",
         R"({"id":"1","createdAt":"t","recordType":"transcription","rawText":"r","polishedText":"p","injectedText":"i","chatTurns":[],"poorQuality":false})"},
        {R"({"id":"1","created_at":"t","rawText":"r","injectedText":"i"})", "missing field `createdAt` at line 1 column 60"},
        {R"({"created_at":"t","rawText":"r","injectedText":"i"})", "missing field `id` at line 1 column 51"},
        {R"({"id":"1","createdAt":"t","rawText":"r","injectedText":"i","recordType":"Chat"})",
         "unknown variant `Chat`, expected `transcription` or `chat` at line 1 column 78"},
        {R"({"id":"1","createdAt":"t","rawText":"r","injectedText":"i","chatTurns":null})",
         "invalid type: null, expected a sequence at line 1 column 75"},
        {R"({"id":"1","createdAt":"t","rawText":"r","injectedText":"i","chatTurns":[{"role":"user"}]})",
         "missing field `content` at line 1 column 87"},
        {R"({"id":"1","createdAt":"t","rawText":"r","injectedText":"i","chatTurns":[{}]})",
         "missing field `role` at line 1 column 74"},
    };
    for (const auto& [in, out] : rows) EXPECT_EQ(reread(in), out) << in;
}

TEST(HistoryRecord, ArrayFormCountsTheFirstMissingRequiredPosition) {
    const char* elements[] = {R"("1")", R"("t")", R"("chat")", R"("r")", "null", R"("i")", "[]", "2.5", "true"};
    // First required position the array does not reach. After two elements that is 3, not 2,
    // because recordType at 2 has a default; polishedText at 4 and durationSeconds at 7 accept
    // null but still need an element here.
    const int expected_index[] = {0, 1, 3, 3, 4, 5, 7, 7};
    for (int n = 0; n <= 8; ++n) {
        std::string text = "[";
        for (int i = 0; i < n; ++i) text += std::string(i ? "," : "") + elements[i];
        text += "]";
        auto r = json::from_text<HistoryRecord>(text);
        if (n == 8) {
            ASSERT_TRUE(r.ok());
            EXPECT_FALSE(r->poor_quality);
            EXPECT_EQ(r->duration_seconds, 2.5);
            continue;
        }
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_EQ(r.error().json_error()->message,
                  "invalid length " + std::to_string(expected_index[n]) + ", expected struct HistoryRecord with 9 elements")
            << text;
    }
}

TEST(HistoryRecord, ValueFormListsKeysInByteOrder) {
    HistoryRecord r{.id = "x", .created_at = "t", .raw_text = "r", .injected_text = "i"};
    EXPECT_EQ(json::to_compact(history_record_to_value(r)),
              R"({"chatTurns":[],"createdAt":"t","id":"x","injectedText":"i","polishedText":null,"poorQuality":false,"rawText":"r","recordType":"transcription"})");
    r.duration_seconds = 1e16;
    EXPECT_EQ(json::to_text(r).find(R"("durationSeconds":1e+16)") != std::string::npos, true);
}

TEST(HistoryConfig, RequiresRecordsAndRefusesNull) {
    EXPECT_EQ(json::from_text<HistoryConfig>("{}").error().json_error()->display(),
              "missing field `records` at line 1 column 2");
    // A value tree carries no source position, so this error has no line and column.
    auto v = json::from_value<HistoryConfig>(json::Value(nullptr));
    EXPECT_EQ(v.error().json_error()->display(), "invalid type: null, expected struct HistoryConfig");
}

}  // namespace
}  // namespace talvo
