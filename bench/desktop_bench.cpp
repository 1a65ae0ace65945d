// The real executable's start on a private desktop (Xvfb and a D-Bus
// session of its own, a fresh HOME each launch): the time from launch to
// "app:ready" being sent, to the six windows' pages loaded, and the memory
// (PSS) of talvo with its WebKit processes once idle, in total and split by
// process (talvo itself, its web processes, its network process), each also
// as the "own" PSS that other programs on the machine do not move (see
// process_memory.hpp). Reports the median and the 95th percentile of each.
//
// TALVO_BENCH_EXECUTABLE names another build of talvo to launch, so that
// two builds can be measured back to back under the same conditions.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "desktop_case.hpp"
#include "process_memory.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using talvo::test::spawn_process;
using talvo::test::stop_process;

constexpr int kPages = 6;
// Long enough for the pages' start-up work (fonts, layout, first timers)
// to settle before memory is read.
constexpr auto kIdle = std::chrono::seconds(3);
constexpr auto kLaunchLimit = std::chrono::seconds(60);

struct Desktop {
    pid_t xvfb = -1;
    std::string display;
};

Desktop start_xvfb() {
    int p[2];
    if (::pipe(p) != 0) return {};
    Desktop d;
    d.xvfb = spawn_process({"Xvfb", "-displayfd", std::to_string(p[1]), "-nolisten", "tcp", "-screen", "0",
                            "1920x1080x24"});
    ::close(p[1]);
    std::string number;
    char c;
    pollfd pfd{p[0], POLLIN, 0};
    while (::poll(&pfd, 1, 20000) > 0 && ::read(p[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(p[0]);
    if (!number.empty()) d.display = ":" + number;
    return d;
}

struct Launch {
    double ready_ms = -1;
    double pages_ms = -1;
    talvo::bench::GroupMemory memory;
};

Launch launch(const std::string& display) {
    Launch out;
    std::string tmpl = (fs::temp_directory_path() / "talvo-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return out;
    const fs::path home = tmpl;
    for (const char* sub : {"run", "data", "config", "cache"}) fs::create_directories(home / sub);
    fs::permissions(home / "run", fs::perms::owner_all);
    const fs::path log = home / "out.log";

    const auto start = Clock::now();
    const char* other = std::getenv("TALVO_BENCH_EXECUTABLE");
    const pid_t session = spawn_process({"dbus-run-session", "--", other && *other ? other : TALVO_EXECUTABLE},
                                        {{"DISPLAY", display},
                                         {"HOME", home.string()},
                                         {"XDG_RUNTIME_DIR", (home / "run").string()},
                                         {"XDG_DATA_HOME", (home / "data").string()},
                                         {"XDG_CONFIG_HOME", (home / "config").string()},
                                         {"XDG_CACHE_HOME", (home / "cache").string()},
                                         {"NO_COLOR", "1"},
                                         {"SPDLOG_LEVEL", "talvo=debug,talvo_lib::platform::shell::desktop=trace"}},
                                        log);
    // Follows the log as it grows; a line's time is when it was first seen.
    std::ifstream in;
    std::string pending;
    int pages = 0;
    while (Clock::now() - start < kLaunchLimit && pages < kPages) {
        if (!in.is_open()) in.open(log);
        std::string line;
        bool any = false;
        while (in.is_open() && std::getline(in, line)) {
            if (in.eof()) {  // a partial line: keep it for the next read
                pending += line;
                break;
            }
            any = true;
            line = pending + line;
            pending.clear();
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            if (out.ready_ms < 0 && line.find("Event app:ready") != std::string::npos) out.ready_ms = ms;
            if (line.find("Page loaded") != std::string::npos && ++pages == kPages) out.pages_ms = ms;
        }
        in.clear();
        if (!any) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (pages == kPages) {
        std::this_thread::sleep_for(kIdle);
        out.memory = talvo::bench::talvo_memory(session);
    }
    stop_process(session);
    fs::remove_all(home);
    return out;
}

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

void BM_DesktopStart(benchmark::State& state) {
    if (!talvo::test::has_program("Xvfb") || !talvo::test::has_program("dbus-run-session")) {
        state.SkipWithError("Xvfb and dbus-run-session are needed (scripts/setup.sh installs them)");
        return;
    }
    const Desktop desktop = start_xvfb();
    if (desktop.display.empty()) {
        state.SkipWithError("Xvfb could not start");
        return;
    }
    std::vector<double> ready, pages, web_processes;
    std::map<std::string, std::vector<double>> mib;
    bool own = true;
    for (auto _ : state) {
        const Launch l = launch(desktop.display);
        if (l.pages_ms < 0 || l.ready_ms < 0) {
            state.SkipWithError("a launch did not load its six pages within 60 s");
            break;
        }
        ready.push_back(l.ready_ms);
        pages.push_back(l.pages_ms);
        const auto& m = l.memory;
        for (const auto& [name, value] :
             {std::pair{"idle_pss", m.pss_mib}, std::pair{"talvo_pss", m.talvo_pss_mib}, std::pair{"web_pss", m.web_pss_mib},
              std::pair{"network_pss", m.network_pss_mib}, std::pair{"idle_own_pss", m.own_pss_mib},
              std::pair{"talvo_own_pss", m.talvo_own_mib}, std::pair{"web_own_pss", m.web_own_mib},
              std::pair{"network_own_pss", m.network_own_mib}}) {
            mib[name].push_back(value);
        }
        own = own && m.own_pss_mib >= 0;
        web_processes.push_back(m.web_processes);
    }
    stop_process(desktop.xvfb);
    state.counters["ready_p50_ms"] = percentile(ready, 0.5);
    state.counters["ready_p95_ms"] = percentile(ready, 0.95);
    state.counters["pages_p50_ms"] = percentile(pages, 0.5);
    state.counters["pages_p95_ms"] = percentile(pages, 0.95);
    for (const auto& [name, samples] : mib) {
        if (!own && name.find("_own_") != std::string::npos) continue;  // page frames not readable here
        state.counters[name + "_p50_MiB"] = percentile(samples, 0.5);
        state.counters[name + "_p95_MiB"] = percentile(samples, 0.95);
    }
    state.counters["web_processes"] = percentile(web_processes, 0.5);
}
BENCHMARK(BM_DesktopStart)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
