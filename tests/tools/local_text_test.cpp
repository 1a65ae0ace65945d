// Whether the user's machine gave a conversation any text: one that is not
// blank is enough, however short; what a conversation holds is its own.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/runtime.hpp"
#include "tools/local_text.hpp"

namespace talvo {
namespace {

// Gives an empty list behind its own lock on each call, so what one case keeps cannot reach the
// next.
LocalTexts fresh() { return std::make_shared<runtime::AsyncMutex<std::vector<std::string>>>(); }

TEST(LocalText, AnyTextThatIsNotBlankCountsHoweverShortAndBlankOnesDoNot) {
    runtime::Runtime rt;
    struct Row {
        const char* what;
        std::vector<std::string> kept;
        bool holds;
    } rows[] = {
        {"nothing read", {}, false},
        {"only blanks and line breaks", {"", "  \n\t", "\u3000"}, false},
        {"a three-character password", {"a7Q"}, true},
        {"a key after a blank answer", {" ", "sk-7f3a9c0e1b2d4f6a8c0e"}, true},
    };
    for (const Row& row : rows) {
        LocalTexts texts = fresh();
        // In the last row the blank comes first: since one text at most is kept, a blank that took
        // the place would hide the key after it and turn the answer to false. U+3000, the
        // ideographic space, counts as blank too.
        for (const std::string& t : row.kept) rt.block_on(keep_local_text(texts, t));
        EXPECT_EQ(rt.block_on(holds_local_text(texts)), row.holds) << row.what;
    }
    // A null list is accepted by both calls: keeping does nothing and asking answers false.
    rt.block_on(keep_local_text(nullptr, "a key"));
    EXPECT_FALSE(rt.block_on(holds_local_text(nullptr)));
}

TEST(LocalText, OneTextIsEnoughSoOnlyTheFirstIsKept) {
    runtime::Runtime rt;
    LocalTexts texts = fresh();
    for (const char* t : {"first file", "second file", "third file"}) rt.block_on(keep_local_text(texts, t));
    // Read straight through the lock, since holds_local_text would answer true for one text or
    // three.
    EXPECT_EQ(*texts->blocking_lock(), std::vector<std::string>{"first file"});
}

TEST(LocalText, TheLocalToolsAndTheToolsThatSendOut) {
    // The two questions exclude each other for these tools; the last group answers no to both.
    for (const char* tool : {"read_file", "list_directory", "get_clipboard", "run_command", "memory_set_core",
                             "memory_save", "memory_recall", "memory_forget"}) {
        EXPECT_TRUE(returns_local_text(tool)) << tool;
        EXPECT_FALSE(sends_arguments_out(tool)) << tool;
    }
    for (const char* tool : {"open_url", "open_app", "web_search", "web_fetch"}) {
        EXPECT_TRUE(sends_arguments_out(tool)) << tool;
        EXPECT_FALSE(returns_local_text(tool)) << tool;
    }
    for (const char* tool : {"write_file", "move_path", "delete_path", "set_clipboard"}) {
        EXPECT_FALSE(sends_arguments_out(tool) || returns_local_text(tool)) << tool;
    }
}

}  // namespace
}  // namespace talvo
