// update_config adding one history record to a document of 10,000 records,
// end to end: merge, read back, atomic save with fsync, compact answer.
#include <benchmark/benchmark.h>

#include <filesystem>

#include <unistd.h>

#include "config/commands.hpp"
#include "config/credential_store.hpp"
#include "config/json_codec.hpp"
#include "support/fake_settings_host.hpp"

namespace {

using namespace talvo;
namespace fs = std::filesystem;

using BenchHost = test::FakeSettingsHost;

HistoryRecord record(int i) {
    HistoryRecord r;
    r.id = "1734300000" + std::to_string(i) + "-a1b2c3";
    r.created_at = "2026-12-16T04:06:29.123Z";
    r.raw_text = "嗯今天我们来讨论一下项目的进度 and the next steps";
    r.polished_text = "今天我们来讨论项目进度和下一步计划。";
    r.injected_text = *r.polished_text;
    r.duration_seconds = 3.25;
    return r;
}

void BM_UpdateConfigAddsOneHistoryRecord(benchmark::State& state) {
    const fs::path dir = fs::temp_directory_path() / ("talvo-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    BenchHost host(dir);
    for (int i = 0; i < 10000; ++i) host.live.history.records.push_back(record(i));
    int next = 10000;
    for (auto _ : state) {
        state.PauseTiming();
        HistoryConfig list = host.live.history;
        list.records.insert(list.records.begin(), record(next++));
        json::Value patch = json::Value::object();
        patch["history"] = json::to_value(list);
        state.ResumeTiming();
        auto answer = update_config(host, std::move(patch));
        if (!answer.ok) state.SkipWithError(answer.text.c_str());
        benchmark::DoNotOptimize(answer);
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_UpdateConfigAddsOneHistoryRecord)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
