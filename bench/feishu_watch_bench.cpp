// The Feishu fan-out on the fake lark-cli program with a 50 ms read: an
// inbox over 64 chats and one watcher cycle over the same chats. With at
// most 8 reads at once the reads alone take 64 / 8 * 50 ms = 400 ms (the
// bound_ms counter); the rest is starting the processes, the chat list and
// the name look-up. Reports wall-time p50 and p95.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "feishu/inbox.hpp"
#include "feishu/messages.hpp"
#include "feishu/watcher.hpp"
#include "feishu_bench_support.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace talvo;

constexpr int kChats = 64;
constexpr int kReadMs = 50;

struct Fixture : bench::FakeToolOnPath {
    runtime::Runtime rt{runtime::Runtime::Options{.worker_threads = 2, .max_blocking_threads = 64}};
    std::int64_t now = feishu::system_millis();

    Fixture() {
        std::string chats;
        for (int i = 0; i < kChats; ++i) {
            const std::string id = "oc_" + std::to_string(i);
            chats += (i ? "," : "") + (R"({"chat_id":")" + id + R"(","name":"c","chat_type":"group"})");
            const std::string items = R"({"data":{"items":[{"message_id":"m)" + std::to_string(i) +
                                      R"(","sender":{"id":"ou_a","sender_type":"user"},"create_time":")" +
                                      std::to_string(now) +
                                      R"(","msg_type":"text","body":{"content":"{\"text\":\"hi\"}"}}]}})";
            for (std::uint32_t page : {feishu::kInboxPageSize, feishu::kWatchPageSize}) {
                tool.on(feishu::list_messages_args(id, page), {{0, items, "", kReadMs}});
            }
        }
        tool.on_prefix({"api", "GET", "/open-apis/im/v1/chats"}, {{0, R"({"data":{"items":[)" + chats + "]}}", "", 0}});
        tool.on_prefix({"contact", "+search-user"}, {{0, R"({"data":{"users":[]}})", "", 0}});
        tool.on_prefix({"api", "GET", "/open-apis/contact/v3/users/"}, {{0, R"({"data":{"user":{"name":"A"}}})", "", 0}});
    }
    ~Fixture() { rt.shutdown(std::chrono::seconds(10)); }
};

feishu::SharedIdMap empty_map() { return std::make_shared<runtime::AsyncMutex<feishu::IdMap>>(); }

template <class F>
void timed(benchmark::State& state, F body) {
    bench::timed_ms(state, std::move(body));
    state.counters["bound_ms"] = static_cast<double>((kChats + 7) / 8 * kReadMs);
}

void BM_Inbox64Chats(benchmark::State& state) {
    Fixture f;
    timed(state, [&] {
        const std::int64_t now = f.now;
        auto answer = f.rt.block_on(feishu::fetch_inbox(f.cli, "ou_me", empty_map(), [now] { return now; }));
        return answer.ok && answer.text.size() > 2;
    });
}

void BM_WatchCycle64Chats(benchmark::State& state) {
    Fixture f;
    timed(state, [&] {
        int events = 0;
        feishu::EventSink sink = [&](std::string_view, std::string_view) -> Result<void> {
            ++events;
            return {};
        };
        f.rt.block_on(feishu::watch_cycle(f.cli, sink, empty_map()));
        return events == kChats;
    });
}

}  // namespace

BENCHMARK(BM_Inbox64Chats)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_WatchCycle64Chats)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK_MAIN();
