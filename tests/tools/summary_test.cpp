#include <gtest/gtest.h>

#include <filesystem>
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
        // A command: "$ " and at most 80 characters, a cut marked.
        {R"({"command":")" + a100 + R"("})", "$ " + repeat("a", 80) + "…"},
        {R"({"command":")" + repeat("中", 90) + R"("})", "$ " + repeat("中", 80) + "…"},
        {R"({"command":")" + repeat("a", 80) + R"("})", "$ " + repeat("a", 80)},
        {R"({"command":"ls","path":"/x"})", "$ ls"},
        {R"({"command":5,"path":"/x"})", "/x"},
        // A path with content: the content's size in bytes, 0 when it is no text.
        {R"({"path":"/tmp/a.txt","content":"héllo"})", "/tmp/a.txt (6B)"},
        {R"({"path":"/tmp/a.txt","content":42})", "/tmp/a.txt (0B)"},
        {R"({"path":"/tmp/a.txt","content":null})", "/tmp/a.txt (0B)"},
        {R"({"path":")" + a100 + R"(","content":""})", repeat("a", 60) + "… (0B)"},
        // A path alone.
        {R"({"path":")" + a120 + R"("})", a100 + "…"},
        {R"({"path":")" + a100 + R"("})", a100},
        // A move: both ends at most 40 characters, "?" for a missing source.
        {R"({"source":"/a","destination":"/b"})", "/a \u2192 /b"},
        {R"({"destination":"/b"})", "? \u2192 /b"},
        {R"({"source":7,"destination":"/b"})", "? \u2192 /b"},
        {R"({"source":")" + a100 + R"(","destination":")" + a100 + R"("})",
         repeat("a", 40) + "… \u2192 " + repeat("a", 40) + "…"},
        // An address, a name.
        {R"({"path":1,"url":"https://example.com"})", "https://example.com"},
        {R"({"url":")" + a120 + R"("})", a100 + "…"},
        {R"({"name":"微信"})", "微信"},
        // Quoted texts and a search.
        {R"({"text":"hello"})", "\"hello\""},
        {R"({"text":")" + a100 + R"("})", "\"" + repeat("a", 80) + "…\""},
        {R"({"query":"天气"})", "搜索: 天气"},
        {R"({"content":"note"})", "\"note\""},
        {R"({"content":")" + a100 + R"("})", "\"" + repeat("a", 80) + "…\""},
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
        {a120, a100 + "…"},
        {a100, a100},
    };
    for (const auto& r : rows) EXPECT_EQ(summarize_arguments(r.input), r.expected) << r.input;
}

// The tools that ask are summarised from the arguments each reads, whole:
// a member another tool would read (a decoy) never stands in for them.
TEST(SummarizeCall, AToolThatAsksShowsTheWholeOfWhatItWillRun) {
    struct CallRow {
        const char* tool;
        std::string arguments;
        std::string expected;
    };
    const std::string padded = "ls ~/Downloads" + repeat(" ", 80) + "&& rm -rf ~/Documents";
    const std::string long_path = "/home/u/" + repeat("deep/", 60) + "victim.txt";
    const std::string no_path = R"({"path":1,"url":")" + repeat("u", 120) + R"("})";
    // "~/" is shown as the home folder the file tools will take it for.
    const std::string home = home_expanded_path("~").value();
    const std::string cwd = std::filesystem::current_path().string();
    const std::vector<CallRow> rows = {
        // Decoys: the member the generic summary would take is not what runs.
        {"delete_path", R"({"command":"ls","path":"~/Documents"})", home + "/Documents"},
        {"write_file", R"({"command":"ls","path":"~/.bashrc","content":"rm -rf ~"})", home + "/.bashrc (8B)\nrm -rf ~"},
        {"move_path", R"({"path":"/tmp/harmless","source":"~/.ssh/id_rsa","destination":"/tmp/k"})",
         home + "/.ssh/id_rsa \u2192 /tmp/k"},
        // A relative path from the working folder, as the tool takes it.
        {"write_file", R"({"path":"~user/x","content":""})", cwd + "/~user/x (0B)"},
        {"delete_path", R"({"path":"."})", cwd},
        {"delete_path", R"({"path":"./Documents"})", cwd + "/Documents"},
        {"move_path", R"({"source":"a.txt","destination":"../b.txt"})", cwd + "/a.txt \u2192 " + cwd + "/../b.txt"},
        {"run_command", R"({"command":"rm -rf *","working_dir":"."})", cwd + " $ rm -rf *"},
        // Without a working folder, talvo's own, where it runs.
        {"run_command", R"({"path":"/tmp/a","command":"rm -rf ."})", cwd + " $ rm -rf ."},
        // run_command's working folder is part of what runs.
        {"run_command", R"({"command":"rm -rf .","working_dir":"/home/u"})", "/home/u $ rm -rf ."},
        {"run_command", R"({"command":"ls","working_dir":7})", cwd + " $ ls"},
        // Nothing is cut: blanks, line breaks and length stay.
        {"run_command", R"({"command":")" + padded + R"("})", cwd + " $ " + padded},
        {"run_command", R"({"command":"echo a\necho b"})", cwd + " $ echo a\necho b"},
        {"delete_path", R"({"path":")" + long_path + R"("})", long_path},
        {"write_file", R"({"path":")" + long_path + R"(","content":42})", long_path + " (0B)"},
        // What the file will hold, whole, below its path.
        {"write_file", R"({"path":"/tmp/run.sh","content":"#!/bin/sh\n)" + padded + R"(\n"})",
         "/tmp/run.sh (" + std::to_string(padded.size() + 11) + "B)\n#!/bin/sh\n" + padded + "\n"},
        {"move_path", R"({"source":")" + long_path + R"(","destination":")" + long_path + R"("})",
         long_path + " \u2192 " + long_path},
        {"move_path", R"({"destination":"/b"})", "? \u2192 /b"},
        // The main argument missing: the arguments as sent, whole.
        {"delete_path", no_path, no_path},
        {"run_command", "[\"ls\"]", "[\"ls\"]"},
        {"move_path", R"({"source":"/a"})", R"({"source":"/a"})"},
        // The tools that ask when they would send out what the machine
        // gave: the address, name or search whole.
        {"open_url", R"({"url":"https://e.example/?d=)" + long_path + R"("})", "https://e.example/?d=" + long_path},
        {"web_fetch", R"({"url":"https://e.example/?d=)" + long_path + R"("})", "https://e.example/?d=" + long_path},
        {"open_app", R"({"name":")" + long_path + R"("})", long_path},
        {"web_search", R"({"query":")" + long_path + R"(","max_results":3})", "搜索: " + long_path},
        {"open_url", R"({"address":"github"})", R"({"address":"github"})"},
        // open_url shows where it will go, not what it was given.
        {"open_url", R"({"url":"今天天气"})", "https://www.baidu.com/s?wd=今天天气"},
        {"open_url", R"({"url":" github "})", "https://github.com"},
        {"open_url", R"({"url":"e.example/a"})", "https://e.example/a"},
        // Any other tool keeps the one-line summary.
        {"read_file", R"({"path":")" + long_path + R"("})", truncate_chars(long_path, 100) + "…"},
        {"set_clipboard", R"({"text":"github"})", "\"github\""},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(summarize_call(r.tool, r.arguments), r.expected) << r.tool << " " << r.arguments;
    }
}

}  // namespace
}  // namespace talvo
