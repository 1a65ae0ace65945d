/*
 * Checks the texts that errors show and how a result hands on a value or an error. Specific error
 * types convert implicitly to AppError, which puts the prefix of its kind before their message.
 */
#include "config/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace talvo {
namespace {

TEST(AppError, DisplayPrefixesEveryKind) {
    struct Row {
        AppError err;
        const char* text;
    };
    // A JSON error adds its line and column only when it was given them, as the two rows with the
    // same message show.
    const Row rows[] = {
        {AppError::audio("x"), "Audio error: x"},
        {AppError::vad("x"), "VAD error: x"},
        {AppError::stt("no model"), "STT error: no model"},
        {AppError::polish("x"), "Polish error: x"},
        {AppError::injection("x"), "Injection error: x"},
        {AppError::config("x"), "Config error: x"},
        {AppError::hotkey("x"), "Hotkey error: x"},
        {AppError::session("x"), "Session error: x"},
        {AppError::feishu("x"), "Feishu error: x"},
        {AppError::auth(""), "Auth error: "},
        {AppError::session("two\nlines"), "Session error: two\nlines"},
        {IoError{"disk full"}, "IO error: disk full"},
        {json::Error{"missing field `general`", 3, 1}, "Serialization error: missing field `general` at line 3 column 1"},
        {json::Error{"missing field `general`"}, "Serialization error: missing field `general`"},
        {HttpError{"timed out"}, "HTTP error: timed out"},
    };
    for (const auto& row : rows) EXPECT_EQ(row.err.display(), row.text);
}

TEST(AppError, OsErrorsEndWithTheirCode) {
    AppError e = IoError::from_errno(ENOENT);
    EXPECT_EQ(e.display(), "IO error: No such file or directory (os error 2)");
}

Result<int> half(int v) {
    if (v % 2) return fail(AppError::config("odd"));
    return v / 2;
}

// Passes a failure on from either step: an odd v fails in the first half, 6 only in the second.
Result<int> quarter(int v) {
    auto h = half(v);
    if (!h) return h.take_error();
    return half(*h);
}

TEST(Result, CarriesValueOrError) {
    // 8 becomes 4, then 2. 6 becomes 3, which is odd, so the second call fails.
    EXPECT_EQ(*quarter(8), 2);
    auto r = quarter(6);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "Config error: odd");
}

}  // namespace
}  // namespace talvo
