// Number and string output, and the syntax errors of the text reader.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "config/json_value.hpp"
#include "config/json_writer.hpp"

namespace talvo::json {
namespace {

// Positional notation covers decimal exponents from -5 to 15: 0.00001 and 9999999999999998.0 stay
// positional, while 0.000001 and 1e16 switch to an exponent. Whole numbers keep `.0` so that they
// read back as floats, negative zero keeps its sign, and NaN and infinity become null because JSON
// has no form for them.
TEST(JsonFloat, ShortestFormWithPositionalRange) {
    const std::pair<double, const char*> rows[] = {
        {12.5, "12.5"},
        {3.0, "3.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {42.0, "42.0"},
        {0.25, "0.25"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {1e16, "1e+16"},
        {9999999999999998.0, "9999999999999998.0"},
        {2.5e20, "2.5e+20"},
        {-1234.5678, "-1234.5678"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e300, "1e+300"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& [v, text] : rows) EXPECT_EQ(format_f64(v), text) << v;
}

// A float must not be widened to double before its digits are chosen: 0.3f would then print as
// 0.30000001192092896. The positional range differs as well, with 1e-6f still positional and 1e13f
// already in exponent form.
TEST(JsonFloat, ThirtyTwoBitValuesUseTheirOwnShortestDigits) {
    const std::pair<float, const char*> rows[] = {
        {0.3f, "0.3"},
        {0.7f, "0.7"},
        {1.0f, "1.0"},
        {1e-6f, "0.000001"},
        {1e-7f, "1e-7"},
        {1e12f, "1000000000000.0"},
        {1e13f, "1e+13"},
    };
    for (const auto& [v, text] : rows) EXPECT_EQ(format_f32(v), text) << v;
}

// The comparison is exact, not approximate, since the shortest form must still identify one
// double. The last two values are the smallest normal and the largest finite double.
TEST(JsonFloat, WrittenFloatsReadBackExactly) {
    for (double v : {0.1, 1.0 / 3, 123456.789e10, 2.2250738585072014e-308, 1.7976931348623157e308}) {
        auto back = parse_value(format_f64(v));
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(back->get<double>(), v);
    }
}

TEST(JsonString, EscapesOnlyQuoteBackslashAndControls) {
    std::string out;
    append_quoted(out, "\t\"\xc3\xa9\\/\x7f\x1f\b\f\n\r\x01");
    EXPECT_EQ(out, "\"\\t\\\"\xc3\xa9\\\\/\x7f\\u001f\\b\\f\\n\\r\\u0001\"");
}

// The parsed object holds its keys sorted, so `a` comes before `b` in both layouts whatever the
// input order. Empty arrays and objects stay on one line even in the pretty form.
TEST(JsonWriter, PrettyAndCompactLayout) {
    auto v = parse_value(R"({"b":[1,{"x":null},[]],"a":{},"c":"z"})");
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(to_compact(*v), R"({"a":{},"b":[1,{"x":null},[]],"c":"z"})");
    EXPECT_EQ(to_pretty(*v),
              "{\n  \"a\": {},\n  \"b\": [\n    1,\n    {\n      \"x\": null\n    },\n    []\n  ],\n  \"c\": \"z\"\n}");
}

TEST(JsonValue, NumbersKeepTheirKind) {
    // An integer stays an integer while it fits 64 bits; 18446744073709551616 is one too many and
    // becomes a float. `-0` is a float because an integer would lose the sign, and `1e2` is one
    // because of its exponent. Underflow is accepted as 0.0, whereas overflow such as 1e400 is an
    // error in the syntax table below.
    auto v = parse_value(R"([0, 18446744073709551615, -5, -0, 1.5, 1e2, 18446744073709551616, 1e-400])");
    ASSERT_TRUE(v.ok());
    const auto& a = *v;
    EXPECT_TRUE(a[0].is_number_unsigned());
    EXPECT_EQ(a[1].get<std::uint64_t>(), UINT64_MAX);
    EXPECT_EQ(a[2].get<std::int64_t>(), -5);
    EXPECT_TRUE(a[3].is_number_float());
    EXPECT_TRUE(std::signbit(a[3].get<double>()));
    EXPECT_TRUE(a[5].is_number_float());
    EXPECT_TRUE(a[6].is_number_float());
    EXPECT_EQ(a[7].get<double>(), 0.0);
    EXPECT_EQ(to_compact(a), "[0,18446744073709551615,-5,-0.0,1.5,100.0,1.8446744073709552e+19,0.0]");
}

TEST(JsonValue, DuplicateKeysKeepTheLastValue) {
    auto v = parse_value(R"({"a":1,"a":2})");
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(to_compact(*v), R"({"a":2})");
}

TEST(JsonValue, DecodesEscapesAndSurrogatePairs) {
    // The two escapes d83d and de00 form one code point: 0x10000 + (0x3d << 10) + 0x200 = 0x1f600,
    // four bytes in UTF-8. Decoded separately they would give two surrogates, which are not valid
    // UTF-8.
    auto v = parse_value(R"("\u00e9\ud83d\ude00\n\/")");
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->get<std::string>(), "\xc3\xa9\xf0\x9f\x98\x80\n/");
}

TEST(JsonSyntax, MalformedTextsFailWithMessageAndPosition) {
    const std::pair<std::string, const char*> rows[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"trux", "expected ident at line 1 column 4"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"x", "expected value at line 1 column 1"},
        {"01", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-x", "invalid number at line 1 column 2"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"1e400", "number out of range at line 1 column 5"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
        {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
        {"{\n  \"a\": [\n    1,\n    x\n  ]\n}", "expected value at line 4 column 5"},
        {"\x0b", "expected value at line 1 column 1"},
    };
    for (const auto& [text, message] : rows) {
        auto v = parse_value(text);
        ASSERT_FALSE(v.ok()) << text;
        // The pointer is checked first because the next line dereferences it.
        ASSERT_NE(v.error().json_error(), nullptr);
        EXPECT_EQ(v.error().json_error()->display(), message) << text;
    }
}

TEST(JsonSyntax, NestingBeyondTheLimitIsRefusedWithoutRecursingDeeper) {
    // The limit is inclusive: 128 open brackets are read, and the 129th is refused where it
    // stands, at column 129.
    const std::string ok = std::string(128, '[') + std::string(128, ']');
    EXPECT_TRUE(parse_value(ok).ok());
    const std::string deep = std::string(129, '[') + std::string(129, ']');
    auto v = parse_value(deep);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().json_error()->display(), "recursion limit exceeded at line 1 column 129");
    // A hostile document far deeper than any stack would allow.
    const std::string huge(1 << 20, '[');
    // These 1,048,576 brackets are never closed, so the text is invalid at any limit. What matters
    // is that the call returns an error instead of exhausting the stack.
    EXPECT_FALSE(parse_value(huge).ok());
}

}  // namespace
}  // namespace talvo::json
