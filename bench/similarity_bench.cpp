// The correction monitor's similarity at its bound: 4000 × 4000 characters,
// ASCII and Chinese, and the whole filter over five snapshots of that size.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "injection/monitor/edits.hpp"

namespace {

using namespace talvo;

std::string text_of(std::string_view piece, std::size_t chars, std::size_t shift) {
    std::string out;
    for (std::size_t i = 0; i < chars; ++i) out += piece[(i + shift) % piece.size()];
    return out;
}

std::string chinese(std::size_t chars, std::size_t shift) {
    static const std::vector<std::string> pieces = {"你", "好", "世", "界", "语", "音", "输", "入"};
    std::string out;
    for (std::size_t i = 0; i < chars; ++i) out += pieces[(i * 3 + shift) % pieces.size()];
    return out;
}

void BM_SimilarityAscii(benchmark::State& state) {
    const std::string a = text_of("the quick brown fox jumps over", injection::kSimilarityBound, 0);
    const std::string b = text_of("the quick brown fox jumps over", injection::kSimilarityBound, 7);
    for (auto _ : state) benchmark::DoNotOptimize(injection::text_similarity(a, b));
}
BENCHMARK(BM_SimilarityAscii)->Unit(benchmark::kMillisecond)->Repetitions(20)->ReportAggregatesOnly(false);

void BM_SimilarityChinese(benchmark::State& state) {
    const std::string a = chinese(injection::kSimilarityBound, 0);
    const std::string b = chinese(injection::kSimilarityBound, 1);
    for (auto _ : state) benchmark::DoNotOptimize(injection::text_similarity(a, b));
}
BENCHMARK(BM_SimilarityChinese)->Unit(benchmark::kMillisecond)->Repetitions(20)->ReportAggregatesOnly(false);

void BM_FilterFiveSnapshots(benchmark::State& state) {
    const std::string inserted = text_of("the quick brown fox jumps over", injection::kSimilarityBound, 0);
    std::vector<std::string> snapshots;
    for (std::size_t i = 1; i <= 5; ++i) snapshots.push_back(text_of("the quick brown fox jumps over", injection::kSimilarityBound, i));
    for (auto _ : state) benchmark::DoNotOptimize(injection::filter_in_place_edits(snapshots, inserted));
}
BENCHMARK(BM_FilterFiveSnapshots)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(false);

}  // namespace

BENCHMARK_MAIN();
