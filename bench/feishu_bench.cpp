// The Feishu tool runs that hold the main thread, on the fake lark-cli
// program: one run_lark_cli with its finding (the managed copy missing, the
// tool then found on PATH by its version probe), and one list_chats (two
// such runs, the chats and the chatted contacts). Reports p50 and p95.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include <unistd.h>

#include "feishu/chats.hpp"
#include "feishu/cli.hpp"
#include "platform/process/process.hpp"
#include "support/fake_lark_tool.hpp"

namespace {

using namespace talvo;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Fixture {
    fs::path root;
    testing::FakeLarkTool tool;
    feishu::LarkCli cli;

    Fixture()
        : root(make_root()),
          tool(root / "tool", false),
          cli(platform::process::make_linux_launcher(),
              std::make_shared<const platform::process::Environment>(platform::process::Environment(
                  {"PATH=" + (root / "bin").string(), "HOME=" + (root / "home").string(), tool.environment_entry()})),
              root / "app") {
        tool.place(root / "bin" / "lark-cli");
        tool.on_prefix({"api", "GET", "/open-apis/im/v1/chats"},
                       {{0, R"({"data":{"items":[{"chat_id":"oc_1","name":"Team","chat_type":"group"},)"
                            R"({"chat_id":"oc_2","name":"Ops","chat_type":"group"}]}})",
                         "", 0}});
        tool.on_prefix({"contact", "+search-user"},
                       {{0, R"({"data":{"users":[{"p2p_chat_id":"oc_3","localized_name":"Li"}]}})", "", 0}});
    }
    ~Fixture() { fs::remove_all(root); }

    static fs::path make_root() {
        std::string tmpl = (fs::temp_directory_path() / "talvo-feishu-bench-XXXXXX").string();
        return ::mkdtemp(tmpl.data());
    }
};

void report(benchmark::State& state, std::vector<double>& ms) {
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) return;
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p95_ms"] = ms[ms.size() * 95 / 100];
}

template <class F>
void timed(benchmark::State& state, F body) {
    std::vector<double> ms;
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!body()) state.SkipWithError("the tool run failed");
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    report(state, ms);
}

void BM_RunLarkCliWithFinding(benchmark::State& state) {
    Fixture f;
    timed(state, [&] {
        return f.cli.run_lark_cli({"api", "GET", "/open-apis/im/v1/chats", "--as", "user", "--page-all", "--format",
                                   "json"})
            .ok();
    });
}

void BM_ListChats(benchmark::State& state) {
    Fixture f;
    timed(state, [&] {
        auto list = feishu::list_chats(f.cli);
        return list.ok() && list->size() == 3;
    });
}

}  // namespace

BENCHMARK(BM_RunLarkCliWithFinding)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListChats)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
