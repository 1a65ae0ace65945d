#pragma once
// What the Feishu benchmarks share: the fake lark-cli program on a PATH of
// their own (the managed copy missing), and wall time per iteration in
// milliseconds, reported as the p50_ms and p95_ms counters.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "feishu/cli.hpp"
#include "platform/process/process.hpp"
#include "support/fake_lark_tool.hpp"

namespace talvo::bench {

namespace fs = std::filesystem;

struct FakeToolOnPath {
    fs::path root;
    testing::FakeLarkTool tool;
    feishu::LarkCli cli;

    // The tool keeps no call log: every rule gives its first answer.
    FakeToolOnPath()
        : root(make_root()),
          tool(root / "tool", false),
          cli(platform::process::make_linux_launcher(),
              std::make_shared<const platform::process::Environment>(platform::process::Environment(
                  {"PATH=" + (root / "bin").string(), "HOME=" + (root / "home").string(), tool.environment_entry()})),
              root / "app") {
        tool.place(root / "bin" / "lark-cli");
    }
    ~FakeToolOnPath() { fs::remove_all(root); }

    static fs::path make_root() {
        std::string tmpl = (fs::temp_directory_path() / "talvo-feishu-bench-XXXXXX").string();
        return ::mkdtemp(tmpl.data());
    }
};

// Times `body` (which answers whether the run worked) once per iteration.
template <class F>
void timed_ms(benchmark::State& state, F body) {
    std::vector<double> ms;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!body()) state.SkipWithError("the run failed");
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) return;
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}

}  // namespace talvo::bench
