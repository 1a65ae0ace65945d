// The Feishu tool runs that hold the main thread, on the fake lark-cli
// program: one run_lark_cli with its finding (the managed copy missing, the
// tool then found on PATH by its version probe), and one list_chats (two
// such runs, the chats and the chatted contacts). Reports p50 and p95.

#include <benchmark/benchmark.h>

#include "feishu/chats.hpp"
#include "feishu_bench_support.hpp"

namespace {

using namespace talvo;

struct Fixture : bench::FakeToolOnPath {
    Fixture() {
        tool.on_prefix({"api", "GET", "/open-apis/im/v1/chats"},
                       {{0, R"({"data":{"items":[{"chat_id":"oc_1","name":"Team","chat_type":"group"},)"
                            R"({"chat_id":"oc_2","name":"Ops","chat_type":"group"}]}})",
                         "", 0}});
        tool.on_prefix({"contact", "+search-user"},
                       {{0, R"({"data":{"users":[{"p2p_chat_id":"oc_3","localized_name":"Li"}]}})", "", 0}});
    }
};

void BM_RunLarkCliWithFinding(benchmark::State& state) {
    Fixture f;
    bench::timed_ms(state, [&] {
        return f.cli.run_lark_cli({"api", "GET", "/open-apis/im/v1/chats", "--as", "user", "--page-all", "--format",
                                   "json"})
            .ok();
    });
}

void BM_ListChats(benchmark::State& state) {
    Fixture f;
    bench::timed_ms(state, [&] {
        auto list = feishu::list_chats(f.cli);
        return list.ok() && list->size() == 3;
    });
}

}  // namespace

BENCHMARK(BM_RunLarkCliWithFinding)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListChats)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
