// The chat window's page under a long streamed answer: 4,000 "chat:delta"
// events growing to 40 KB pushed into headless Chromium behind a stand-in
// bridge (ui/bench/chat-stream.mjs does the pushing and the measuring in the
// page). Reports, over the runs, the median and the 95th percentile of the
// lag from the last delta's arrival to its text painted in the bubble, and
// of the longest main-thread task during the stream, in milliseconds.

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

constexpr int kRuns = 5;

double at(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

void BM_ChatStream4000Deltas(benchmark::State& state) {
    std::vector<double> lag, longest;
    for (auto _ : state) {
        const std::string command = std::string("cd '") + TALVO_UI_DIR + "' && node bench/chat-stream.mjs " +
                                    std::to_string(kRuns) + " 2>/dev/null";
        FILE* out = ::popen(command.c_str(), "r");
        if (!out) {
            state.SkipWithError("node could not start");
            return;
        }
        static const std::regex line(R"re(\{"lagMs":([0-9.]+),"longestTaskMs":([0-9.]+)\})re");
        char buf[512];
        while (std::fgets(buf, sizeof buf, out)) {
            std::cmatch m;
            if (std::regex_search(buf, m, line)) {
                lag.push_back(std::stod(m[1]));
                longest.push_back(std::stod(m[2]));
            }
        }
        ::pclose(out);
    }
    if (lag.empty()) {
        state.SkipWithError("no run finished (is Chromium installed and ui/node_modules set up?)");
        return;
    }
    state.counters["runs"] = static_cast<double>(lag.size());
    state.counters["last_delta_to_screen_p50_ms"] = at(lag, 0.5);
    state.counters["last_delta_to_screen_p95_ms"] = at(lag, 0.95);
    state.counters["longest_task_p50_ms"] = at(longest, 0.5);
    state.counters["longest_task_p95_ms"] = at(longest, 0.95);
}
BENCHMARK(BM_ChatStream4000Deltas)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
