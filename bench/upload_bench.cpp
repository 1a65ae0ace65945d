// The two upload passes against the fake upload service: the JSON-lines
// pass over 10,000 new session records and the incremental pass over 5,000
// new history records, each from reading to the saved bookkeeping. Reports
// p50 and p95 per pass and the process's peak resident memory during one
// (the fake service runs in a child process, so its copy of the request is
// not counted): at its highest, and above what was live before the first pass
// of a run.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "data_collector/uploader/passes.hpp"
#include "data_collector/writer/record_store.hpp"
#include "runtime/runtime.hpp"
#include "session_fixture.hpp"
#include "support/fake_upload_service.hpp"

namespace {

using namespace talvo;
using namespace talvo::data_collector;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kSessions = 10000;
constexpr int kHistory = 5000;
constexpr const char* kToken = "tok-bench";
constexpr const char* kServeFlag = "--serve-fake-upload-service";

using talvo::bench::session;

std::shared_ptr<const AppConfig> settings_with_history() {
    AppConfig c = default_app_config();
    c.auth.user = UserSummary{"user-bench", "bench", "bench@example.com", std::nullopt, std::nullopt};
    for (int i = 0; i < kHistory; ++i) {
        HistoryRecord r;
        r.id = "7d2c9a10-1b2e-4c3d-8e4f-" + std::to_string(200000000000 + i);
        r.created_at = "2025-06-01T08:00:00Z";
        r.raw_text = "嗯今天我们来讨论一下项目的进度 and the next steps";
        r.polished_text = "今天我们来讨论项目进度和下一步计划。";
        r.injected_text = *r.polished_text;
        r.duration_seconds = 4.25;
        c.history.records.push_back(std::move(r));
    }
    return std::make_shared<const AppConfig>(std::move(c));
}

// The fake service in a child process of this program; its address.
class ServiceProcess {
public:
    ServiceProcess() {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::string self = fs::read_symlink("/proc/self/exe").string();
        std::string flag = kServeFlag;
        char* argv[] = {self.data(), flag.data(), nullptr};
        if (posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        char buf[128];
        std::string line;
        ssize_t n;
        while (line.find('\n') == std::string::npos && (n = ::read(out[0], buf, sizeof buf)) > 0) line.append(buf, n);
        ::close(out[0]);
        base_url_ = line.substr(0, line.find('\n'));
    }
    ~ServiceProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& base_url() const { return base_url_; }

private:
    pid_t pid_ = -1;
    std::string base_url_;
};

// Serves until killed, forgetting each request once answered.
[[noreturn]] void serve() {
    talvo::test::FakeUploadService service(kToken);
    service.set_recording(false);
    std::printf("%s\n", service.base_url().c_str());
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// A line of /proc/self/status ("VmHWM:", the peak resident size since the
// last reset; "VmRSS:", the current one), in MiB.
double status_mib(std::string_view name) {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == name) {
            double kib = 0;
            status >> kib;
            return kib / 1024.0;
        }
        status.ignore(4096, '\n');
    }
    return 0;
}

// Starts a new peak; the resident size then. With `trim`, freed memory goes
// back to the system first, so what is resident is what is live (and the
// pass pays for fresh pages, as the first one in a process does).
double reset_peak_rss(bool trim) {
    if (trim) ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    return status_mib("VmRSS:");
}

void report(benchmark::State& state, std::vector<double>& ms, double peak, double growth) {
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) return;
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p95_ms"] = ms[ms.size() * 95 / 100];
    state.counters["peak_rss_MiB"] = peak;
    state.counters["peak_growth_MiB"] = growth;
}

template <class Pass>
void measure(benchmark::State& state, const fs::path& dir, Pass pass, std::uint64_t expected) {
    static ServiceProcess service;
    runtime::Runtime rt(runtime::Runtime::Options{2, 16, 1.0});
    std::vector<double> ms;
    double peak = 0, growth = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(dir / "upload_offsets.json");
        fs::remove(dir / "sync_state.json");
        // The first pass of a run measures the memory; the others reuse what
        // the allocator kept, as later passes in a process do.
        const bool first = ms.empty();
        const double before = reset_peak_rss(first);
        state.ResumeTiming();
        const auto start = Clock::now();
        auto sent = rt.block_on(pass(service.base_url()));
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        const double high = status_mib("VmHWM:");
        peak = std::max(peak, high);
        if (first) growth = std::max(growth, high - before);
        if (!sent || *sent != expected)
            state.SkipWithError(sent ? "wrong number of records sent" : sent.error().display().c_str());
    }
    report(state, ms, peak, growth);
}

void BM_JsonLinesPassTenThousandSessions(benchmark::State& state) {
    const fs::path dir = fs::temp_directory_path() / ("talvo-bench-upload-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    for (int i = 0; i < kSessions; ++i) (void)append_session(dir, session(i));
    measure(state, dir, [&](std::string base) { return upload_new_records(dir, std::move(base), kToken); }, kSessions);
    fs::remove_all(dir);
}
BENCHMARK(BM_JsonLinesPassTenThousandSessions)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_IncrementalPassFiveThousandHistoryRecords(benchmark::State& state) {
    const fs::path dir = fs::temp_directory_path() / ("talvo-bench-sync-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    const auto settings = settings_with_history();
    measure(
        state, dir, [&](std::string base) { return incremental_sync(settings, dir, std::move(base), kToken); },
        kHistory);
    fs::remove_all(dir);
}
BENCHMARK(BM_IncrementalPassFiveThousandHistoryRecords)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == kServeFlag) serve();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
