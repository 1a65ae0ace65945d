// Reading and writing described records: the same table through the text
// reader and the value reader.
#include <map>

#include <gtest/gtest.h>

#include "config/json_codec.hpp"

namespace talvo::testing {

// Hide has no entry in the description below, so no JSON text reads as it and the unknown-variant
// error lists just the other two.
enum class Mode { Quit, Minimize, Hide };
TALVO_JSON_DECLARE(Mode);

struct Sample {
    std::string name;
    // False here but true when a record is read without the key, so a test can tell the member
    // initialiser from the reader's default.
    bool enabled = false;
    std::uint32_t count = 0;
    std::optional<double> ratio;
    Mode mode = Mode::Quit;
    std::vector<std::string> tags;
    std::map<std::string, std::int64_t> limits;
};
TALVO_JSON_DECLARE(Sample);

}  // namespace talvo::testing

namespace talvo::json {
using talvo::testing::Mode;
using talvo::testing::Sample;

template <>
struct Describe<Mode> {
    static constexpr auto desc = enumeration(std::pair{Mode::Quit, std::string_view("quit")},
                                             std::pair{Mode::Minimize, std::string_view("minimize")});
};

inline bool default_enabled() { return true; }

// A specialisation has to be declared before anything instantiates the template for that type, so
// this stands ahead of the TALVO_JSON_DEFINE lines.
template <>
struct Describe<Sample> {
    using R = Sample;
    // The order of the fields is the order of the written keys and the meaning of each array
    // position. An alias shares its field's slot, so giving both spellings counts as a duplicate,
    // reported under the main name. `count` has no default and must be present; `ratio` may be
    // left out of an object, but an array needs an element for it.
    static constexpr auto desc = record<R>("Sample",
                                           field("name", &R::name),
                                           field("enabled", &R::enabled).alias("is_enabled").or_default(default_enabled),
                                           field("count", &R::count),
                                           field("ratio", &R::ratio).omit_when_none(),
                                           field("mode", &R::mode).or_default(),
                                           field("tags", &R::tags).or_default(),
                                           field("limits", &R::limits).or_default());
};

}  // namespace talvo::json

namespace talvo::testing {

TALVO_JSON_DEFINE(Mode)
TALVO_JSON_DEFINE(Sample)

namespace {

struct Case {
    const char* input;
    const char* from_text;   // error text, or the compact rewrite when it reads
    // Set where the two readers word a failure differently, because one meets it token by token
    // and the other sees a finished tree.
    const char* from_value = nullptr;  // nullptr: same as from_text without the position
};

std::string read_text(const std::string& input) {
    auto r = json::from_text<Sample>(input);
    return r ? json::to_text(*r) : r.error().json_error()->display();
}

// Syntax errors stop at the first step and give a fixed marker, so a row can show that the record
// reader was never reached.
std::string read_value(const std::string& input) {
    auto v = json::parse_value(input);
    if (!v) return "(not JSON)";
    auto r = json::from_value<Sample>(*v);
    return r ? json::to_text(*r) : r.error().json_error()->display();
}

// Searches from the end, since the position is the last part of a message. The rewrite of a record
// that reads has no such suffix and comes back unchanged.
std::string strip_position(const std::string& s) {
    auto at = s.rfind(" at line ");
    return at == std::string::npos ? s : s.substr(0, at);
}

TEST(JsonRecord, ReadsBothFormsWithExactErrors) {
    // Some pairs of rows mark a boundary. Four array elements are enough because the last three
    // fields have defaults, but three are not, as `ratio` lacks its element. A repeated key inside
    // `limits` keeps the last value, while a repeated record field is refused, at column 39, where
    // the second key ends and before its value is read. 4294967296 is one above the u32 maximum,
    // and 2.0 is refused for `count` although it is whole. With eight elements the text reader
    // stops at the eighth, whereas the value reader can report the full length.
    const Case cases[] = {
        // Reads, with defaults filled and aliases accepted.
        {R"({"name":"a","count":1})", R"({"name":"a","enabled":true,"count":1,"mode":"quit","tags":[],"limits":{}})"},
        {R"({"count":7,"is_enabled":false,"name":"b","ratio":3,"x":{"deep":[1,{"y":null}]}})",
         R"({"name":"b","enabled":false,"count":7,"ratio":3.0,"mode":"quit","tags":[],"limits":{}})"},
        {R"({"name":"c","count":0,"ratio":null,"mode":{"minimize":null},"limits":{"a":-1,"a":2}})",
         R"({"name":"c","enabled":true,"count":0,"mode":"minimize","tags":[],"limits":{"a":2}})"},
        {R"(["a",false,3,null])", R"({"name":"a","enabled":false,"count":3,"mode":"quit","tags":[],"limits":{}})"},
        // Missing, duplicate, null.
        {R"({"count":1})", "missing field `name` at line 1 column 11"},
        {R"({"count":1,"enabled":true})", "missing field `name` at line 1 column 26"},
        {R"({"name":"a","enabled":true,"is_enabled":false,"count":1})", "duplicate field `enabled` at line 1 column 39"},
        {R"({"name":"a","is_enabled":true,"enabled":false,"count":1})", "duplicate field `enabled` at line 1 column 39",
         "duplicate field `enabled`"},
        {R"({"name":null,"count":1})", "invalid type: null, expected a string at line 1 column 12"},
        {R"({"name":"a","enabled":null,"count":1})", "invalid type: null, expected a boolean at line 1 column 26"},
        // Integers.
        {R"({"name":"a","count":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
        {R"({"name":"a","count":2.0})", "invalid type: floating point `2.0`, expected u32 at line 1 column 23"},
        {R"({"name":"a","count":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 22"},
        {R"({"name":"a","count":"1"})", "invalid type: string \"1\", expected u32 at line 1 column 23"},
        {R"({"name":"a","count":1,"limits":{"k":1.5}})",
         "invalid type: floating point `1.5`, expected i64 at line 1 column 39"},
        // Whole record of the wrong type.
        {"5", "invalid type: integer `5`, expected struct Sample at line 1 column 1"},
        {"\"x\\ty\"", "invalid type: string \"x\\ty\", expected struct Sample at line 1 column 6"},
        // Enumerations.
        {R"({"name":"a","count":1,"mode":"Quit"})",
         "unknown variant `Quit`, expected `quit` or `minimize` at line 1 column 35"},
        {R"({"name":"a","count":1,"mode":{"minimize":1}})",
         "invalid type: integer `1`, expected unit at line 1 column 42"},
        {R"({"name":"a","count":1,"mode":3})", "expected value at line 1 column 30",
         "invalid type: integer `3`, expected string or map"},
        {R"({"name":"a","count":1,"mode":{}})", "expected value at line 1 column 31",
         "invalid value: map, expected map with a single key"},
        {R"({"name":"a","count":1,"mode":{"quit":null,"hide":null}})", "expected value at line 1 column 41",
         "invalid value: map, expected map with a single key"},
        // Array form.
        {R"(["a",false])", "invalid length 2, expected struct Sample with 7 elements at line 1 column 11"},
        // An optional field without a default still needs its element.
        {R"(["a",false,3])", "invalid length 3, expected struct Sample with 7 elements at line 1 column 13"},
        {R"([])", "invalid length 0, expected struct Sample with 7 elements at line 1 column 2"},
        {R"(["a",true,3,null,"quit",[],{},1])", "trailing characters at line 1 column 31",
         "invalid length 8, expected fewer elements in array"},
        {R"(["a",true,3,null,"quit",[],{},])", "trailing comma at line 1 column 31",
         "(not JSON)"},
        // A failure deep inside fails the whole record.
        {R"({"name":"a","count":1,"tags":["x",7]})", "invalid type: integer `7`, expected a string at line 1 column 35"},
        {R"({"name":"a","count":1,"tags":null})", "invalid type: null, expected a sequence at line 1 column 33"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_text(c.input), c.from_text) << c.input;
        // Without an expectation of its own, the value reader must give the same message less its
        // position, or the same rewrite.
        const std::string expected_value = c.from_value ? c.from_value : strip_position(c.from_text);
        EXPECT_EQ(read_value(c.input), expected_value) << c.input;
    }
}

TEST(JsonRecord, AllThreeWritersAgreeOnOrderAndOmissions) {
    // `enabled` is left at its member initialiser and is written as false: the default of true
    // applies to reading, not to writing.
    Sample s;
    s.name = "n";
    s.count = 2;
    s.tags = {"t"};
    EXPECT_EQ(json::to_text(s), R"({"name":"n","enabled":false,"count":2,"mode":"quit","tags":["t"],"limits":{}})");
    EXPECT_EQ(json::to_pretty_text(s),
              "{\n  \"name\": \"n\",\n  \"enabled\": false,\n  \"count\": 2,\n  \"mode\": \"quit\",\n"
              "  \"tags\": [\n    \"t\"\n  ],\n  \"limits\": {}\n}");
    // The value form lists keys in byte order.
    EXPECT_EQ(json::to_compact(json::to_value(s)),
              R"({"count":2,"enabled":false,"limits":{},"mode":"quit","name":"n","tags":["t"]})");
    // Omission depends on whether the optional is set, not on how its value prints. NaN is set, so
    // the key appears with null, and reading that null back gives an empty optional.
    s.ratio = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(json::to_compact(json::to_value(s)),
              R"({"count":2,"enabled":false,"limits":{},"mode":"quit","name":"n","ratio":null,"tags":["t"]})");
}

// Skipping a value still runs the full syntax check. In the first text the error is at column 42,
// the bracket found where `tru` needed its `e`.
TEST(JsonRecord, UnknownValuesAreSkippedButMustBeWellFormed) {
    EXPECT_EQ(read_text(R"({"name":"a","count":1,"junk":[1,{"a":[tru]}]})"), "expected ident at line 1 column 42");
    EXPECT_EQ(read_text(R"({"name":"a","count":1,"junk":"\q"})"), "invalid escape at line 1 column 32");
    // The record's own brace uses one of the 128 levels, leaving 127 for the skipped value. Its
    // brackets start at column 30, so the 128th, at column 30 + 127 = 157, is the one refused.
    const std::string deep = R"({"name":"a","count":1,"junk":)" + std::string(200, '[') + std::string(200, ']') + "}";
    EXPECT_EQ(read_text(deep), "recursion limit exceeded at line 1 column 157");
}

}  // namespace
}  // namespace talvo::testing
