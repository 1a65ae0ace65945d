// Texts as scalar values: the split the similarity works on and the prefix
// an error shows.

#include <gtest/gtest.h>

#include "base/scalars.hpp"

namespace talvo {
namespace {

TEST(Scalars, SplitsIntoScalarValuesWithIllFormedBytesAsReplacements) {
    EXPECT_EQ(to_scalars(""), U"");
    EXPECT_EQ(to_scalars("a😀b"), U"a😀b");
    EXPECT_EQ(to_scalars("你好"), U"你好");
    EXPECT_EQ(to_scalars("a\xFF" "b"), U"a\uFFFDb");
    EXPECT_EQ(to_scalars("\xE4\xBD"), U"\uFFFD");  // a sequence cut short is one
}

TEST(Scalars, APrefixNeverSplitsACharacter) {
    struct Row {
        std::string text;
        std::size_t n;
        std::string prefix;
    };
    const std::vector<Row> rows = {
        {"abc", 2, "ab"}, {"abc", 5, "abc"}, {"a😀b", 2, "a😀"}, {"你好世界", 3, "你好世"}, {"", 3, ""}, {"abc", 0, ""},
    };
    for (const auto& row : rows) EXPECT_EQ(prefix_scalars(row.text, row.n), row.prefix) << row.text;
}

}  // namespace
}  // namespace talvo
