#include "base/url_encoding.hpp"

#include <gtest/gtest.h>

namespace talvo {
namespace {

struct Row {
    std::string_view input;
    std::string_view percent;  // percent_encode
    std::string_view form;     // form_urlencode
};

// The two encoders differ exactly in the space, "~" and "*".
TEST(UrlEncoding, BothEncodersKeepTheirOwnUnreservedSetsAndWriteUpperCaseHex) {
    const Row rows[] = {
        {"", "", ""},
        {"AZaz09", "AZaz09", "AZaz09"},
        {"-._", "-._", "-._"},
        {"~", "~", "%7E"},
        {"*", "%2A", "*"},
        {" ", "%20", "+"},
        {"a b  c", "a%20b%20%20c", "a+b++c"},
        {"+", "%2B", "%2B"},
        {"/:?&=#%", "%2F%3A%3F%26%3D%23%25", "%2F%3A%3F%26%3D%23%25"},
        {"é", "%C3%A9", "%C3%A9"},
        {"飞", "%E9%A3%9E", "%E9%A3%9E"},
        {std::string_view("\0\x7f\xff", 3), "%00%7F%FF", "%00%7F%FF"},
        {"http://127.0.0.1:5/callback", "http%3A%2F%2F127.0.0.1%3A5%2Fcallback", "http%3A%2F%2F127.0.0.1%3A5%2Fcallback"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(percent_encode(r.input), r.percent) << r.input;
        EXPECT_EQ(form_urlencode(r.input), r.form) << r.input;
    }
}

TEST(UrlEncoding, AFormBodyKeepsItsFieldsInOrderAndEncodesKeysAndValues) {
    EXPECT_EQ(form_body({{"grant_type", "refresh_token"}, {"refresh_token", "a b+c~"}, {"client_id", ""}}),
              "grant_type=refresh_token&refresh_token=a+b%2Bc%7E&client_id=");
    EXPECT_EQ(form_body({}), "");
    EXPECT_EQ(form_body({{"k y", "v"}}), "k+y=v");
}

TEST(UrlEncoding, FormDecodingTakesOnlyCompleteEscapes) {
    const std::pair<std::string_view, std::string_view> rows[] = {
        {"a+b", "a b"},           {"%2B%2b", "++"},    {"%e4%BD%a0", "你"}, {"100%", "100%"},
        {"%4", "%4"},             {"%zz%2", "%zz%2"},  {"%%41", "%A"},      {"", ""},
        {"%ff", "\xff"},
    };
    for (const auto& [in, out] : rows) EXPECT_EQ(form_decode(in), out) << in;
}

TEST(UrlEncoding, EveryTrailingSlashIsRemovedAndNothingElse) {
    const std::pair<std::string_view, std::string_view> rows[] = {
        {"https://h", "https://h"},     {"https://h/", "https://h"}, {"https://h//", "https://h"},
        {"https://h/a/", "https://h/a"}, {"/", ""},                  {"", ""},
        {"https://h/ ", "https://h/ "},
    };
    for (const auto& [in, out] : rows) EXPECT_EQ(trim_trailing_slashes(in), out) << in;
}

}  // namespace
}  // namespace talvo
