#pragma once
// Two builds measured one after the other on the same machine: the
// reference (`--reference=PATH` on the command line) and the build under
// test, in the order reference, new, new, reference, so that a drift in the
// machine's load falls on both alike. The samples of each build are pooled
// and reported as p50 and p95 with the ratio new / reference.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "percentiles.hpp"

namespace talvo::bench {

// Samples in milliseconds (or any unit), by measure.
using Samples = std::map<std::string, std::vector<double>>;

// The path given as `--reference=PATH`, taken out of the arguments.
inline std::optional<std::string> take_reference(int& argc, char** argv) {
    std::optional<std::string> out;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.rfind("--reference=", 0) == 0) out = std::string(arg.substr(12));
        else argv[kept++] = argv[i];
    }
    argc = kept;
    argv[argc] = nullptr;
    return out;
}

// Which build block `i` of four measures: true for the reference.
inline bool abba_is_reference(std::size_t i) { return i % 4 == 0 || i % 4 == 3; }

// Where a benchmark run on a desktop of its own leaves its samples for the
// program that started it to pool (TALVO_BENCH_SAMPLES), one "name\tvalue"
// line each.
inline constexpr const char* kSamplesFile = "TALVO_BENCH_SAMPLES";

inline void record_samples(const std::string& prefix, const Samples& samples) {
    const char* path = std::getenv(kSamplesFile);
    if (!path || !*path) return;
    std::ofstream out(path, std::ios::app);
    for (const auto& [name, values] : samples) {
        for (const double v : values) out << prefix << name << '\t' << v << '\n';
    }
}

inline void read_samples(const std::string& path, Samples& into) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const auto tab = line.find('\t');
        if (tab != std::string::npos) into[line.substr(0, tab)].push_back(std::stod(line.substr(tab + 1)));
    }
}

// The table: each measure's p50 and p95 for both builds and their ratios.
inline void print_abba(const Samples& reference, const Samples& tested, std::FILE* out = stdout) {
    if (reference.empty() || tested.empty()) return;
    std::fprintf(out, "\n%-44s %10s %10s %6s %10s %10s %6s %4s\n", "measure (ABBA: ref, new, new, ref)", "ref p50",
                 "new p50", "ratio", "ref p95", "new p95", "ratio", "n");
    for (const auto& [name, theirs] : reference) {
        const auto mine = tested.find(name);
        if (mine == tested.end() || theirs.empty() || mine->second.empty()) continue;
        const double r50 = percentile(theirs, 0.5), n50 = percentile(mine->second, 0.5);
        const double r95 = percentile(theirs, 0.95), n95 = percentile(mine->second, 0.95);
        std::fprintf(out, "%-44s %10.2f %10.2f %6.2f %10.2f %10.2f %6.2f %4zu\n", name.c_str(), r50, n50,
                     r50 > 0 ? n50 / r50 : 0.0, r95, n95, r95 > 0 ? n95 / r95 : 0.0, mine->second.size());
    }
    std::fflush(out);
}

}  // namespace talvo::bench
