#include "base/unicode.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace talvo {
namespace {

TEST(WhiteSpace, IsExactlyTheWhiteSpaceProperty) {
    const char32_t spaces[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20,   0x85,   0xA0,   0x1680, 0x2000,
                               0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    for (char32_t c : spaces) EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
    const char32_t others[] = {0x00, 0x08, 0x0E, 0x1C, 0x1F, 'a', 0x200B, 0x180E, 0x2060, 0xFEFF, 0x3001, 0x10FFFF};
    for (char32_t c : others) EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(WhiteSpace, TrimRemovesItAtBothEndsOnly) {
    struct Row {
        std::string in, out;
    };
    const Row rows[] = {
        {" \t\r\n\v\f a b \u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000", "a b"},
        {"\u200b x \u200b", "\u200b x \u200b"},  // zero-width space is not white space
        {"\u3000", ""},
        {"", ""},
        {"中 ", "中"},
        {"\u3000中\u3000文\u3000", "中\u3000文"},
        {"a😀 ", "a😀"},
        // Ill-formed bytes are text, never white space.
        {"\xe3\x80", "\xe3\x80"},
        {" \xe3\x80 ", "\xe3\x80"},
        {"\x80 ", "\x80"},
        {" \xff", "\xff"},
        {"\xc0\xa0x", "\xc0\xa0x"},  // an overlong space
        {"x\xed\xa0\x80", "x\xed\xa0\x80"},
    };
    for (const Row& row : rows) EXPECT_EQ(trim_white_space(row.in), row.out) << row.in;
}

TEST(ZeroWidth, TheFiveInvisibleCharactersTrimmedWithWhiteSpaceAtBothEndsOnly) {
    for (char32_t c : {0x200B, 0x200C, 0x200D, 0x2060, 0xFEFF})
        EXPECT_TRUE(is_zero_width(c)) << std::hex << static_cast<unsigned>(c);
    for (char32_t c : {0x200A, 0x200E, 0x205F, 0x00AD, 0x180E, 0x20, 0xFEFE})
        EXPECT_FALSE(is_zero_width(c)) << std::hex << static_cast<unsigned>(c);
    struct Row {
        std::string in, out;
    };
    const Row rows[] = {
        {"\u200b\ufeff a\u200cb \u2060\u200d\u3000", "a\u200cb"},
        {"\u200b", ""},
        {"\xe2\x80 \u200b", "\xe2\x80"},  // ill-formed bytes stay text
        {"x\u200e", "x"},                     // a direction mark shows nothing either
    };
    for (const Row& row : rows) EXPECT_EQ(trim_white_space_and_invisible(row.in), row.out) << row.in;
}

TEST(Invisible, EveryFormatCharacterAndNothingThatShows) {
    // The zero-width five, soft hyphen, Arabic letter mark, Mongolian vowel
    // separator, the direction marks, embeddings, overrides and isolates,
    // invisible operators, interlinear annotation, musical formatting,
    // language tag and tag characters, their cancel tag.
    const char32_t invisible[] = {0x200B, 0x200C, 0x200D, 0x2060, 0xFEFF,  0x00AD,  0x061C,  0x180E,
                                  0x200E, 0x200F, 0x202A, 0x202E, 0x2066,  0x2069,  0x2064,  0xFFF9,
                                  0xFFFB, 0x1D173, 0xE0001, 0xE0020, 0xE0041, 0xE007F};
    for (char32_t c : invisible) EXPECT_TRUE(is_invisible(c)) << std::hex << static_cast<unsigned>(c);
    // White space, controls, letters, a private-use character, a
    // non-character, the replacement character, a Hangul filler (a letter)
    // and a variation selector (a mark) are not format characters.
    const char32_t others[] = {0x20,   0x3000, 0x200A, 0x0A,   0x1B,    0x85,    'a',     0x4E2D,
                               0xE000, 0xFFFE, 0xFFFD, 0x3164, 0xFE0F, 0xE0100, 0x10FFFF};
    for (char32_t c : others) EXPECT_FALSE(is_invisible(c)) << std::hex << static_cast<unsigned>(c);

    struct Row {
        std::string in, out;
    };
    const Row rows[] = {
        {"\u00ad\u200e k\u202e\U000E0041\u2066", "k"},
        {" \u3000a\u00adb\u2066 ", "a\u00adb"},  // inside they stay
        {"\u200f\u2069", ""},
        {"\U000E0041x\xf3\xa0\x81", "x\xf3\xa0\x81"},  // a tag character cut short is text
    };
    for (const Row& row : rows) EXPECT_EQ(trim_white_space_and_invisible(row.in), row.out) << row.in;
}

TEST(WhiteSpace, OnlyWhiteSpaceMeansNothingElse) {
    EXPECT_TRUE(is_white_space_only(""));
    EXPECT_TRUE(is_white_space_only(" \t\r"));
    EXPECT_TRUE(is_white_space_only("\u3000\u3000 "));
    EXPECT_FALSE(is_white_space_only(" {} "));
    EXPECT_FALSE(is_white_space_only("\u3000\u200b"));
    EXPECT_FALSE(is_white_space_only(" \xe3\x80"));
}

TEST(LowerCase, FullMappingWithoutTheLocale) {
    struct Row {
        std::string in, out;
    };
    const Row rows[] = {
        {"ABC xyz", "abc xyz"},
        {"ÀÉÎ", "àéî"},
        {"İ", "i\u0307"},    // one character becomes two
        {"ΟΔΟΣ", "οδος"},    // final sigma
        {"Σ", "σ"},
        {"\u212A", "k"},     // Kelvin sign
        {"中文 OK", "中文 ok"},
        {"ǅ", "ǆ"},
        {"", ""},
        {"A\xff", "a\uFFFD"},
    };
    for (const Row& row : rows) EXPECT_EQ(to_lower_full(row.in), row.out) << row.in;
}

TEST(MatchingFold, FoldsLookAlikesAndDropsWhatAddressParsersDrop) {
    struct Row {
        std::string in, out;
    };
    const Row rows[] = {
        {"Secret\tKey\r\nValue", "secretkeyvalue"},                      // ASCII separators anywhere
        {"\uFF33\uFF45\uFF43\uFF52\uFF45\uFF54", "secret"},                     // full-width forms
        {"se\u00ADcr\u200Bet\u2060\uFEFFke\u200Dy\uFE0F", "secretkey"},         // default-ignorables
        {"\uFB01le \u2460 \u00B2", "file 1 2"},                               // compatibility forms
        {"Stra\u00DFe \u212A", "strasse k"},                                 // case folding
        {"\u4E2D\u6587\u3000OK", "\u4E2D\u6587 ok"},                           // ideographic space is a blank
        {"a b\u00A0c", "a b c"},                                            // other blanks stay blanks
        {"x\x01y\x7f", "x\x01y\x7f"},                                        // other controls stay
        {"A\xff\t", "a\uFFFD"},
        {"", ""},
    };
    for (const Row& row : rows) EXPECT_EQ(fold_for_matching(row.in), row.out) << row.in;
}

TEST(ControlCharacters, TheFirstOneOfCategoryCcIsFound) {
    struct Row {
        std::string in;
        std::optional<char32_t> found;
    };
    const Row rows[] = {
        {"https://example.org/a?b=c", std::nullopt},
        {"https://example.org/\u00e9\u4E2D \u200B\u00AD", std::nullopt},  // format characters are not controls
        {"a\tb", U'\t'},
        {"a\rb\nc", U'\r'},
        {std::string("a\0b", 3), U'\0'},
        {"a\x1f" "b", U'\x1f'},
        {"a\x7f", U'\x7f'},
        {"a\u0085b", U'\u0085'},
        {"a\u009f", U'\u009f'},
        {"\xc2", std::nullopt},  // ill-formed, not a control
    };
    for (const Row& row : rows) EXPECT_EQ(first_control_character(row.in), row.found) << row.in;
}

TEST(Lengths, CountScalarsAndUtf16Units) {
    struct Row {
        std::string text;
        std::size_t scalars, units;
    };
    const Row rows[] = {
        {"", 0, 0},
        {"abc", 3, 3},
        {"a😀b", 3, 4},
        {"中文", 2, 2},
        {"é", 1, 1},
        {"\xff\xfe", 2, 2},       // each ill-formed byte is one replacement
        {"\xe4\xb8", 1, 1},       // a cut sequence is one
        {"😀😀", 2, 4},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(scalar_count(row.text), row.scalars) << row.text;
        EXPECT_EQ(utf16_length(row.text), row.units) << row.text;
    }
}

}  // namespace
}  // namespace talvo
