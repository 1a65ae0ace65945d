// The machine tools a chat turn calls most: run_command "true" from call to
// answer (spawn, both pipes drained, the exit collected, the answer
// composed) on the real launcher, list_directory of a folder of 10,000
// entries (the checks, the enumeration with each entry's type, the byte
// sort), read_file of a small ordinary file a few folders deep, where
// judging the path against the private places is most of the work. Each
// reports p50 and p95.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "config/json_value.hpp"
#include "platform/process/process.hpp"
#include "runtime/runtime.hpp"
#include "tools/builtin/file_ops.hpp"
#include "tools/builtin/private_places.hpp"
#include "tools/builtin/shell.hpp"

namespace {

using namespace talvo;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kEntries = 10000;

void report(benchmark::State& state, std::vector<double>& us) {
    std::sort(us.begin(), us.end());
    if (us.empty()) return;
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p95_us"] = us[us.size() * 95 / 100];
}

// Calls `tool` with `args` once per iteration, timing each call.
void measure(benchmark::State& state, const Tool& tool, const json::Value& args) {
    runtime::Runtime rt(runtime::Runtime::Options{2, 8, 1.0});
    std::vector<double> us;
    for (auto _ : state) {
        const auto start = Clock::now();
        ToolOutcome out = rt.block_on(tool.execute(args));
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (!out.ok()) {
            state.SkipWithError(out.text().c_str());
            break;
        }
    }
    report(state, us);
    rt.shutdown(std::chrono::seconds(1));
}

void BM_RunCommandTrue(benchmark::State& state) {
    auto tool = make_run_command_tool(
        ShellToolContext{platform::process::make_linux_launcher(), platform::process::Environment::from_process()});
    measure(state, *tool, json::Value{{"command", "true"}});
}
BENCHMARK(BM_RunCommandTrue)->Unit(benchmark::kMillisecond)->Iterations(500)->UseRealTime();

void BM_ListDirectory10000(benchmark::State& state) {
    const fs::path dir = fs::temp_directory_path() / ("talvo-tools-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // Files and folders mixed, names of the lengths people give them.
    for (int i = 0; i < kEntries; ++i) {
        const fs::path p = dir / fmt::format("{}_{:05}_report", i % 7 == 0 ? "Folder" : "file", (i * 7919) % kEntries);
        if (i % 7 == 0) fs::create_directory(p);
        else std::ofstream(p.string() + ".txt") << "x";
    }
    // The user's private places as the executable knows them: each listing
    // looks its folder up among them.
    auto tools = make_file_tools(PrivatePlaces(platform::process::Environment::from_process(), {}));
    const auto& list = *std::find_if(tools.begin(), tools.end(), [](const auto& t) { return t->name() == "list_directory"; });
    measure(state, *list, json::Value{{"path", dir.string()}});
    fs::remove_all(dir);
}
BENCHMARK(BM_ListDirectory10000)->Unit(benchmark::kMillisecond)->Iterations(200)->UseRealTime();

void BM_ReadFileSmall(benchmark::State& state) {
    const fs::path dir = fs::temp_directory_path() / ("talvo-tools-bench-read-" + std::to_string(::getpid()));
    const fs::path file = dir / "projects/notes/2024/todo.txt";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "buy milk\n";
    auto tools = make_file_tools(PrivatePlaces(platform::process::Environment::from_process(), {}));
    const auto& read = *std::find_if(tools.begin(), tools.end(), [](const auto& t) { return t->name() == "read_file"; });
    measure(state, *read, json::Value{{"path", file.string()}});
    fs::remove_all(dir);
}
BENCHMARK(BM_ReadFileSmall)->Unit(benchmark::kMicrosecond)->Iterations(2000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
