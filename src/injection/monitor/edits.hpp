#pragma once
// Which of the field's texts, read after an insertion, look like the user
// correcting the inserted text in place, and which of them the judge sees.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::injection {

// A snapshot that keeps at least this share of the inserted characters, in
// order, is an edit of them rather than something new.
inline constexpr float kEditSimilarity = 0.5f;
// The similarity is measured over texts of at most this many characters
// (scalar values): 4000 × 4000 steps of one row. A longer text is not
// measured, and is no edit: a whole document in the field says nothing of a
// correction and is not sent out.
inline constexpr std::size_t kSimilarityBound = 4000;

// The length of the longest common subsequence of a and b, scalar by scalar,
// divided by a's length: 1.0 for an empty a, and also, unmeasured, when
// either text is longer than kSimilarityBound.
float text_similarity(std::string_view a, std::string_view b);

// The snapshots, in order, that no longer contain `trimmed` but keep at
// least kEditSimilarity of it; none when either is over kSimilarityBound.
std::vector<std::string> filter_in_place_edits(const std::vector<std::string>& snapshots, std::string_view trimmed);

// The items without those equal to the one directly before them.
std::vector<std::string> drop_consecutive_duplicates(std::vector<std::string> items);

// At most k (≥ 2) items spread evenly over the list, first and last
// included, in list order.
std::vector<std::string> sample_evenly(const std::vector<std::string>& items, std::size_t k);

}  // namespace talvo::injection
