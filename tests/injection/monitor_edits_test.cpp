// The correction monitor's pure steps: the similarity of the inserted text
// and a snapshot, which snapshots count as in-place edits, the duplicate
// step and the even sampling.

#include <gtest/gtest.h>

#include "injection/monitor/edits.hpp"

namespace talvo::injection {
namespace {

using Texts = std::vector<std::string>;

// Builds inputs that sit exactly on or one past the 4000 limit, so the limit can be tested without
// long literals.
std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

TEST(TextSimilarity, IsTheInsertedTextsShareKeptInOrderScalarByScalar) {
    struct Row {
        // The order matters: a is the inserted text and b the snapshot. The ratio divides by the
        // length of a alone, so extra characters in b cost nothing, and "abc" against "xaxbxcx" is
        // still 1.
        std::string a, b;
        float ratio;
    };
    // In the first row "open ", "it", "ub" and " now" survive in order, 5 + 2 + 2 + 4 = 13 of 16
    // characters; the match is case-sensitive, so g and h are lost. Reversing "abc" leaves one
    // character in order, hence a third.
    const std::vector<Row> rows = {
        {"open git hub now", "open GitHub now", 0.8125f},  // 13 of 16
        {"abc", "abc", 1.0f},
        {"abc", "xaxbxcx", 1.0f},
        {"abc", "cba", 1.0f / 3.0f},
        {"abc", "", 0.0f},
        {"", "anything", 1.0f},
        {"", "", 1.0f},
        {"a😀b", "ab", 2.0f / 3.0f},    // the emoji is one character
        {"你好世界", "你们好世界", 1.0f},
        {"你好世界", "再见", 0.0f},
        // past the bound nothing is measured
        {repeat("a", 4001), "b", 1.0f},
        {"a", repeat("b", 4001), 1.0f},
        {repeat("a", 4000), repeat("a", 2000), 0.5f},
    };
    for (const auto& row : rows) {
        // substr keeps a failure message short for the 4000-character rows and accepts an empty
        // string.
        EXPECT_FLOAT_EQ(text_similarity(row.a, row.b), row.ratio) << row.a.substr(0, 20) << " / " << row.b.substr(0, 20);
    }
}

TEST(FilterInPlaceEdits, KeepsSnapshotsThatLostTheTextButKeptHalfOfIt) {
    struct Row {
        std::string name;
        Texts snapshots;
        std::string trimmed;
        Texts edits;
    };
    const std::string longer = repeat("x", 4001);
    // The threshold is inclusive: "ab" keeps 2 of 4. Over the bound text_similarity returns 1, yet
    // the filter must still refuse, so a high ratio alone does not make an edit. The A, B, A row
    // returns A twice: the filter does not merge repeats, and dropping duplicates before filtering
    // would leave both.
    const std::vector<Row> rows = {
        {"a correction passes", {"open git hub now", "open GitHub now"}, "open git hub now", {"open GitHub now"}},
        {"an untouched text never passes", {"Notes: open git hub now", "open git hub now!"}, "open git hub now", {}},
        {"something unrelated is dropped", {"open git hub now", "lunch at noon"}, "open git hub now", {}},
        {"half of it is enough", {"abcd", "ab"}, "abcd", {"ab"}},
        {"A, B, A with B still holding the text", {"open GitHub now", "open git hub now.", "open GitHub now"},
         "open git hub now", {"open GitHub now", "open GitHub now"}},
        {"an empty trimmed text is in every snapshot", {"x", "y"}, "", {}},
        {"a snapshot over the bound is no edit", {longer, "ab"}, "abc", {"ab"}},
        {"an inserted text over the bound gives no edit", {"x"}, repeat("y", 4001), {}},
        {"a field of exactly the bound is measured", {"ab" + repeat("z", 3998)}, "abc", {"ab" + repeat("z", 3998)}},
    };
    for (const auto& row : rows) EXPECT_EQ(filter_in_place_edits(row.snapshots, row.trimmed), row.edits) << row.name;
}

TEST(DropConsecutiveDuplicates, KeepsOneOfEachRun) {
    // A returns after B because only neighbours are compared, not the whole list.
    EXPECT_EQ(drop_consecutive_duplicates({"A", "A", "B", "A", "A"}), (Texts{"A", "B", "A"}));
    EXPECT_EQ(drop_consecutive_duplicates({}), Texts{});
}

TEST(SampleEvenly, TakesFirstLastAndEvenlySpacedItemsBetween) {
    struct Row {
        std::size_t n, k;
        std::vector<std::size_t> indices;
    };
    // Position i maps to i * (n - 1) / (k - 1), rounded down. For 20 items and 5 picks that is 0,
    // 4.75, 9.5, 14.25, 19, giving 0, 4, 9, 14, 19. With n no larger than k every item is kept.
    const std::vector<Row> rows = {
        {0, 5, {}},
        {1, 5, {0}},
        {5, 5, {0, 1, 2, 3, 4}},
        {6, 5, {0, 1, 2, 3, 5}},
        {9, 5, {0, 2, 4, 6, 8}},
        {20, 5, {0, 4, 9, 14, 19}},
        {3, 2, {0, 2}},
        {4, 3, {0, 1, 3}},
    };
    for (const auto& row : rows) {
        // Each item is its own index as text, so a mismatch shows which positions were picked.
        Texts items;
        for (std::size_t i = 0; i < row.n; ++i) items.push_back(std::to_string(i));
        Texts expected;
        for (auto i : row.indices) expected.push_back(std::to_string(i));
        EXPECT_EQ(sample_evenly(items, row.k), expected) << row.n << " items, " << row.k;
    }
}

}  // namespace
}  // namespace talvo::injection
