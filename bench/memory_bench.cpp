// The assistant's memory at a size a long-used installation reaches: 20 core
// facts and 1,000 notes. memory_save end to end (arguments, lock, change,
// both files rewritten atomically with fsync on the blocking pool), and the
// memory text that every chat turn builds. Each reports p50 and p95.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "config/json_value.hpp"
#include "memory/store.hpp"
#include "memory/tools.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace talvo;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kCoreEntries = 20;
constexpr int kNotes = 1000;

MemoryStore full_store() {
    MemoryStore store;
    for (int i = 0; i < kCoreEntries; ++i) {
        store.core.push_back({fmt::format("core_{:04x}", i), "用户使用 Linux 桌面，偏好简短的中文回答", 1700000000000 + i});
    }
    for (int i = 0; i < kNotes; ++i) {
        // Access times out of list order, with ties, as recalls leave them.
        const std::int64_t accessed = 1700000000000 + (i * 7919) % 600;
        store.extended.push_back({fmt::format("ext_{:04x}", i), "episode", fmt::format("第 {} 次会议的纪要", i),
                                  "讨论了项目进度、下一步计划和需要跟进的问题。" + std::string(200, 'x'),
                                  accessed, accessed});
    }
    return store;
}

void report(benchmark::State& state, std::vector<double>& us) {
    std::sort(us.begin(), us.end());
    if (us.empty()) return;
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p95_us"] = us[us.size() * 95 / 100];
}

void BM_MemorySaveEndToEnd(benchmark::State& state) {
    const fs::path dir = fs::temp_directory_path() / ("talvo-memory-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    runtime::Runtime rt(runtime::Runtime::Options{2, 8, 1.0});
    auto memory = std::make_shared<runtime::AsyncMutex<MemoryStore>>(full_store());
    auto tools = make_memory_tools(MemoryToolContext{memory, dir, system_memory_clock(), {}});
    const Tool& save = *tools.at(1);
    const json::Value args{{"category", "fact"}, {"title", "用户的项目"}, {"content", "项目名为 talvo，使用 C++20。"}};
    std::vector<double> us;
    for (auto _ : state) {
        const auto start = Clock::now();
        ToolOutcome out = rt.block_on(save.execute(args));
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (!out.ok()) {
            state.SkipWithError(out.text().c_str());
            break;
        }
        state.PauseTiming();
        memory->blocking_lock()->extended.pop_back();  // the next round saves the same amount
        state.ResumeTiming();
    }
    report(state, us);
    rt.shutdown(std::chrono::seconds(1));
    fs::remove_all(dir);
}
BENCHMARK(BM_MemorySaveEndToEnd)->Unit(benchmark::kMillisecond)->Iterations(300)->UseRealTime();

void BM_BuildMemoryPrompt(benchmark::State& state) {
    const MemoryStore store = full_store();
    std::vector<double> us;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto text = build_memory_prompt(store);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        benchmark::DoNotOptimize(text);
    }
    report(state, us);
}
BENCHMARK(BM_BuildMemoryPrompt)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
