// The record store: reading a "sessions.jsonl" of 10,000 records (the whole
// file parsed, as the export, the statistics and the upload do), and
// appending one record to it (folder lock, open, one write, close). Reports
// p50 and p95 per call.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "data_collector/writer/record_store.hpp"
#include "session_fixture.hpp"

namespace {

using namespace talvo::data_collector;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRecords = 10000;

using talvo::bench::session;

fs::path fresh_folder(const char* name) {
    const fs::path dir = fs::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    for (int i = 0; i < kRecords; ++i) (void)append_session(dir, session(i));
    return dir;
}

void report(benchmark::State& state, std::vector<double>& us) {
    std::sort(us.begin(), us.end());
    if (us.empty()) return;
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p95_us"] = us[us.size() * 95 / 100];
}

void BM_ReadTenThousandSessions(benchmark::State& state) {
    const fs::path dir = fresh_folder("talvo-bench-read");
    std::vector<double> us;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto r = read_sessions(dir);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (r.records.size() != kRecords) state.SkipWithError("wrong number of records");
        benchmark::DoNotOptimize(r);
    }
    report(state, us);
    fs::remove_all(dir);
}
BENCHMARK(BM_ReadTenThousandSessions)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_AppendOneSession(benchmark::State& state) {
    const fs::path dir = fresh_folder("talvo-bench-append");
    const SessionRecord record = session(kRecords);
    std::vector<double> us;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto done = append_session(dir, record);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (!done) state.SkipWithError(done.error().c_str());
    }
    report(state, us);
    fs::remove_all(dir);
}
BENCHMARK(BM_AppendOneSession)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
