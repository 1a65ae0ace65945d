#pragma once
// Percentiles of samples in milliseconds, for benchmarks that report p50
// and p95 as counters.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace talvo::bench {

inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

inline double ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// `<name>_p50_ms` and `<name>_p95_ms`; nothing when there are no samples.
inline void report_percentiles(benchmark::State& state, const std::vector<double>& samples, const std::string& name) {
    if (samples.empty()) return;
    state.counters[name + "_p50_ms"] = percentile(samples, 0.50);
    state.counters[name + "_p95_ms"] = percentile(samples, 0.95);
}

}  // namespace talvo::bench
