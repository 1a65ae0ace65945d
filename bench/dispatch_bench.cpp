// A no-op command's round trip through the dispatcher, in process: the call
// handed to the command handler until its answer arrives. The asynchronous
// one runs as a task on the runtime; the synchronous one is queued to the
// main thread, which this thread turns. Reports p50 and p95 per call.
// Also the setup step on an empty data folder, which emits "app:ready".

// g++ 12 pairs Asio's coroutine-frame allocation (aligned_alloc) with the
// frame's own operator delete when both are inlined, and warns wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <vector>

#include <unistd.h>

#include "config/credential_store.hpp"
#include "lib/command_table.hpp"
#include "lib/dispatcher.hpp"
#include "lib/setup.hpp"
#include "platform/credentials/memory_credentials.hpp"
#include "platform/shell/fake_shell.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace talvo;
using namespace talvo::lib;
namespace shell = talvo::platform::shell;
using Clock = std::chrono::steady_clock;

runtime::Task<CommandAnswer> no_op_async() { co_return CommandAnswer::value("null"); }

struct Fixture {
    shell::FakeShell fake;
    runtime::Runtime rt{runtime::Runtime::Options{2, 8, 1.0}};
    std::shared_ptr<AppHandle> app = std::make_shared<AppHandle>(
        rt.executor(),
        std::make_shared<CredentialStore>(std::make_shared<platform::credentials::MemoryFacility>()));
    std::shared_ptr<Dispatcher> dispatcher;

    Fixture() {
        app->attach_shell(&fake);
        app->manage(std::make_shared<AppState>(build_app_state(default_app_config(), "/tmp/talvo-bench")));
        auto table = make_command_table({
            async("no_op", no_op_async),
            sync("no_op_sync", [] { return CommandAnswer::value("null"); }),
            async("no_op_args", [](const std::shared_ptr<AppState>&, const std::string&, std::uint32_t) {
                return no_op_async();
            }, state(), arg<std::string>("chatId"), arg<std::uint32_t>("limit")),
        });
        dispatcher = std::make_shared<Dispatcher>(app, table, CommandPermissions::for_windows({"main"}));
    }
    ~Fixture() { rt.shutdown(std::chrono::seconds(1)); }
};

void report(benchmark::State& state, std::vector<double>& us) {
    std::sort(us.begin(), us.end());
    if (us.empty()) return;
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p95_us"] = us[us.size() * 95 / 100];
}

void round_trips(benchmark::State& state, const char* name, const char* payload, bool main_thread) {
    Fixture f;
    std::vector<double> us;
    for (auto _ : state) {
        std::atomic<bool> done{false};
        const auto start = Clock::now();
        f.dispatcher->invoke({name, payload, "main", [&](bool, std::string) { done.store(true); }});
        while (!done.load()) {
            if (main_thread) f.fake.run_main_thread_tasks();
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (us.size() % 4096 == 0) f.fake.clear_calls();  // the fake records every queued call
    }
    report(state, us);
}

void BM_NoOpAsyncCommand(benchmark::State& state) { round_trips(state, "no_op", "{}", false); }
void BM_NoOpSyncCommand(benchmark::State& state) { round_trips(state, "no_op_sync", "{}", true); }
void BM_AsyncCommandReadingThreeArguments(benchmark::State& state) {
    round_trips(state, "no_op_args", R"({"chatId":"oc_0123456789","limit":20})", false);
}

// From the setup hook's call to its return, on a folder that does not exist
// yet: the folder is made, the defaults are used (no settings file), the
// state is built and handed over, and "app:ready" and "app:status" go out.
void BM_SetupOnAnEmptyDataFolder(benchmark::State& state) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "talvo-bench-XXXXXX").string();
    const std::filesystem::path root = ::mkdtemp(tmpl.data());
    runtime::Runtime rt{runtime::Runtime::Options{2, 8, 1.0}};
    auto credentials = std::make_shared<CredentialStore>(std::make_shared<platform::credentials::MemoryFacility>());
    std::vector<double> us;
    int n = 0;
    for (auto _ : state) {
        shell::FakeShell fake;
        fake.set_app_data_dir(root / std::to_string(n++));
        auto app = std::make_shared<AppHandle>(rt.executor(), credentials);
        app->attach_shell(&fake);
        const auto start = Clock::now();
        auto r = app_setup(fake, *app);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (!r || fake.emits().empty()) state.SkipWithError("setup failed");
        state.PauseTiming();
        std::filesystem::remove_all(root / std::to_string(n - 1));
        state.ResumeTiming();
    }
    rt.shutdown(std::chrono::seconds(1));
    std::filesystem::remove_all(root);
    report(state, us);
}

BENCHMARK(BM_NoOpAsyncCommand)->UseRealTime();
BENCHMARK(BM_NoOpSyncCommand)->UseRealTime();
BENCHMARK(BM_AsyncCommandReadingThreeArguments)->UseRealTime();
BENCHMARK(BM_SetupOnAnEmptyDataFolder)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
