// get_clipboard and set_clipboard against the recording clipboard: the
// text handed over whole, trimmed on reading, counted in characters, and
// the facility's failures as the tools' texts.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/clipboard/fake_clipboard.hpp"
#include "tool_box.hpp"
#include "runtime/runtime.hpp"
#include "tools/builtin/clipboard.hpp"

namespace talvo {
namespace {

// The test holds the same fake that the tools use, so it can plant a text or a failure before a
// call and look at what was stored after it.
class ClipboardToolsTest : public ::testing::Test {
protected:
    ToolOutcome run(std::string_view name, json::Value args = json::Value::object()) {
        return box_.run(name, std::move(args));
    }

    std::shared_ptr<platform::clipboard::FakeClipboard> clipboard_ =
        std::make_shared<platform::clipboard::FakeClipboard>();
    // Built from clipboard_, so it has to be declared after it.
    ToolBox box_{make_clipboard_tools(clipboard_)};
};

TEST_F(ClipboardToolsTest, GetClipboardAnswersTheTextTrimmedAndNothingForNoText) {
    struct Row {
        const char* name;
        // No value means that the clipboard holds something other than text, which differs from
        // holding an empty text though both read as "".
        std::optional<std::string> held;
        std::string output;
    } rows[] = {
        {"blanks and line breaks around", " \t\r\nline one\nline two \n\u3000", "line one\nline two"},
        {"no text at all (a picture)", std::nullopt, ""},
        {"empty", "", ""},
        {"blanks only", " \n ", ""},
        {"a secret-looking text is still text", "it's \"quoted\" ’typographic’", "it's \"quoted\" ’typographic’"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        clipboard_->set_text(row.held);
        // The argument is a plain string instead of an object, to show that get_clipboard takes no
        // notice of what it is given. Trimming also removes the wide blank U+3000, while the line
        // break inside the text stays.
        EXPECT_EQ(run("get_clipboard", json::Value("ignored")), ToolOutcome::success(row.output));
    }
    clipboard_->fail_with("no display is open");
    EXPECT_EQ(run("get_clipboard"), ToolOutcome::failure("failed to read clipboard: no display is open"));
}

TEST_F(ClipboardToolsTest, SetClipboardHandsTheTextOverWholeAndCountsCharacters) {
    struct Row {
        const char* name;
        json::Value args;
        ToolOutcome expected;
        // What the clipboard must hold afterwards; no value means that nothing was written. A
        // number is not turned into text but refused like a missing parameter, and an empty text
        // is a valid one that gets written.
        std::optional<std::string> held;
    } rows[] = {
        {"an apostrophe", json::Value{{"text", "it's"}}, ToolOutcome::success("Copied 4 characters to clipboard"),
         "it's"},
        {"two Chinese characters", json::Value{{"text", "你好"}}, ToolOutcome::success("Copied 2 characters to clipboard"),
         "你好"},
        {"quotes and shell text", json::Value{{"text", "’x’ \"y\" $(rm) `id`; & |"}},
         ToolOutcome::success("Copied 23 characters to clipboard"), "’x’ \"y\" $(rm) `id`; & |"},
        {"empty", json::Value{{"text", ""}}, ToolOutcome::success("Copied 0 characters to clipboard"), ""},
        {"a number", json::Value{{"text", 12}}, ToolOutcome::failure("missing 'text' parameter"), std::nullopt},
        {"missing", json::Value::object(), ToolOutcome::failure("missing 'text' parameter"), std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Cleared before each row, so a refused call is seen to write nothing and the text of the
        // row before cannot pass for a new one.
        clipboard_->set_text(std::nullopt);
        EXPECT_EQ(run("set_clipboard", row.args), row.expected);
        EXPECT_EQ(clipboard_->text(), row.held);
    }
    // The facility's own message is passed on unchanged behind the tool's prefix, so the model
    // learns the cause.
    clipboard_->fail_with("the clipboard did not answer within 3000 ms");
    EXPECT_EQ(run("set_clipboard", json::Value{{"text", "x"}}),
              ToolOutcome::failure("failed to write clipboard: the clipboard did not answer within 3000 ms"));
}

}  // namespace
}  // namespace talvo
