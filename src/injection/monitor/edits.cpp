#include "injection/monitor/edits.hpp"

#include <algorithm>
#include <cstdint>

#include "base/scalars.hpp"
#include "base/unicode.hpp"

namespace talvo::injection {

float text_similarity(std::string_view a, std::string_view b) {
    if (a.empty()) return 1.0f;
    const std::u32string xs = to_scalars(a);
    const std::u32string ys = to_scalars(b);
    const std::size_t m = xs.size();
    const std::size_t n = ys.size();
    if (m > kSimilarityBound || n > kSimilarityBound) return 1.0f;

    // One row of the LCS table; `diagonal` is the previous row's cell j - 1.
    std::vector<std::uint32_t> row(n + 1, 0);
    for (const char32_t x : xs) {
        std::uint32_t diagonal = 0;
        for (std::size_t j = 1; j <= n; ++j) {
            const std::uint32_t old = row[j];
            row[j] = x == ys[j - 1] ? diagonal + 1 : std::max(row[j - 1], old);
            diagonal = old;
        }
    }
    return static_cast<float>(row[n]) / static_cast<float>(m);
}

std::vector<std::string> filter_in_place_edits(const std::vector<std::string>& snapshots, std::string_view trimmed) {
    std::vector<std::string> edits;
    if (scalar_count(trimmed) > kSimilarityBound) return edits;
    for (const auto& snapshot : snapshots) {
        if (snapshot.find(trimmed) != std::string::npos) continue;
        if (scalar_count(snapshot) > kSimilarityBound) continue;
        if (text_similarity(trimmed, snapshot) >= kEditSimilarity) edits.push_back(snapshot);
    }
    return edits;
}

std::vector<std::string> drop_consecutive_duplicates(std::vector<std::string> items) {
    items.erase(std::unique(items.begin(), items.end()), items.end());
    return items;
}

std::vector<std::string> sample_evenly(const std::vector<std::string>& items, std::size_t k) {
    const std::size_t n = items.size();
    if (k >= n) return items;
    std::vector<std::size_t> indices{0};
    for (std::size_t i = 1; i + 1 < k; ++i) {
        const std::size_t index = i * (n - 1) / (k - 1);
        if (index != n - 1 && std::find(indices.begin(), indices.end(), index) == indices.end()) {
            indices.push_back(index);
        }
    }
    indices.push_back(n - 1);
    std::sort(indices.begin(), indices.end());
    indices.erase(std::unique(indices.begin(), indices.end()), indices.end());

    std::vector<std::string> chosen;
    chosen.reserve(indices.size());
    for (const std::size_t index : indices) chosen.push_back(items[index]);
    return chosen;
}

}  // namespace talvo::injection
