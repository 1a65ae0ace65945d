#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/summary.hpp"

namespace talvo {
namespace {

std::string repeat(const std::string& piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

struct Row {
    std::string input;
    std::string expected;
};

TEST(TruncateChars, KeepsAtMostNCharactersAndNeverSplitsOne) {
    struct Cut {
        std::string text;
        std::size_t n;
        std::string expected;
    };
    const std::vector<Cut> rows = {
        {"", 0, ""},
        {"abc", 0, ""},
        {"abc", 3, "abc"},
        {"abcd", 3, "abc"},
        {"日本語", 2, "日本"},
        {"日本語", 3, "日本語"},  // nine bytes, three characters
        {"a日b", 2, "a日"},
        {"😀x", 1, "😀"},
        {"é", 1, "é"},
    };
    for (const auto& r : rows) EXPECT_EQ(truncate_chars(r.text, r.n), r.expected) << r.text << " " << r.n;
}

TEST(SummarizeArguments, TheFirstRuleThatHoldsGivesTheSummary) {
    const std::string a100 = repeat("a", 100);
    const std::string a120 = repeat("a", 120);
    const std::vector<Row> rows = {
        // A command: "$ " and at most 80 characters, nothing marking the cut.
        {R"({"command":")" + a100 + R"("})", "$ " + repeat("a", 80)},
        {R"({"command":")" + repeat("中", 90) + R"("})", "$ " + repeat("中", 80)},
        {R"({"command":"ls","path":"/x"})", "$ ls"},
        {R"({"command":5,"path":"/x"})", "/x"},
        // A path with content: the content's size in bytes, 0 when it is no text.
        {R"({"path":"/tmp/a.txt","content":"héllo"})", "/tmp/a.txt (6B)"},
        {R"({"path":"/tmp/a.txt","content":42})", "/tmp/a.txt (0B)"},
        {R"({"path":"/tmp/a.txt","content":null})", "/tmp/a.txt (0B)"},
        {R"({"path":")" + a100 + R"(","content":""})", repeat("a", 60) + " (0B)"},
        // A path alone.
        {R"({"path":")" + a120 + R"("})", a100},
        // A move: both ends at most 40 characters, "?" for a missing source.
        {R"({"source":"/a","destination":"/b"})", "/a \u2192 /b"},
        {R"({"destination":"/b"})", "? \u2192 /b"},
        {R"({"source":7,"destination":"/b"})", "? \u2192 /b"},
        {R"({"source":")" + a100 + R"(","destination":")" + a100 + R"("})",
         repeat("a", 40) + " \u2192 " + repeat("a", 40)},
        // An address, a name.
        {R"({"path":1,"url":"https://example.com"})", "https://example.com"},
        {R"({"url":")" + a120 + R"("})", a100},
        {R"({"name":"微信"})", "微信"},
        // Quoted texts and a search.
        {R"({"text":"hello"})", "\"hello\""},
        {R"({"text":")" + a100 + R"("})", "\"" + repeat("a", 80) + "\""},
        {R"({"query":"天气"})", "搜索: 天气"},
        {R"({"content":"note"})", "\"note\""},
        {R"({"content":")" + a100 + R"("})", "\"" + repeat("a", 80) + "\""},
        // Nothing applies: the text as received, at most 100 characters.
        {"{}", "{}"},
        {R"( { "other" : 1 } )", R"( { "other" : 1 } )"},
        {R"({"text":1,"query":null})", R"({"text":1,"query":null})"},
        {"[1,2,3]", "[1,2,3]"},
        {R"(["command","ls"])", R"(["command","ls"])"},
        {R"("just text")", R"("just text")"},
        // Not JSON: the text itself, at most 100 characters.
        {"", ""},
        {"not json", "not json"},
        {R"({"command":"ls")", R"({"command":"ls")"},
        {a120, a100},
    };
    for (const auto& r : rows) EXPECT_EQ(summarize_arguments(r.input), r.expected) << r.input;
}

}  // namespace
}  // namespace talvo
