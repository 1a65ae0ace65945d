// The real executable's start on a private desktop (Xvfb and a D-Bus
// session of its own, a fresh HOME each launch): the time from launch to
// "app:ready" being sent, to the six windows' pages loaded, and the memory
// (PSS) of talvo with its WebKit processes once idle, in total and split by
// process (talvo itself, its web processes, its network process). Reports
// the median and the 95th percentile of each.
//
// TALVO_BENCH_EXECUTABLE names another build of talvo to launch, so that
// two builds can be measured back to back under the same conditions.

#include <dirent.h>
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
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "desktop_case.hpp"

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

std::vector<pid_t> processes() {
    std::vector<pid_t> out;
    if (DIR* dir = ::opendir("/proc")) {
        while (dirent* e = ::readdir(dir)) {
            if (e->d_name[0] >= '0' && e->d_name[0] <= '9') out.push_back(std::atoi(e->d_name));
        }
        ::closedir(dir);
    }
    return out;
}

pid_t parent_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = s.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(s.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    return ppid;
}

std::string comm_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

long pss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Pss:", 0) == 0) return std::atol(line.c_str() + 4);
    }
    return 0;
}

// talvo and the WebKit processes it started, below `root`.
struct Memory {
    double pss_mib = 0;
    double talvo_mib = 0;
    double web_mib = 0;  // every web process together
    double network_mib = 0;
    int web_processes = 0;
};
Memory memory_below(pid_t root) {
    std::map<pid_t, pid_t> parent;
    for (pid_t p : processes()) parent[p] = parent_of(p);
    Memory m;
    for (const auto& [pid, ppid] : parent) {
        bool below = false;
        for (pid_t up = ppid; up > 1; up = parent.count(up) ? parent[up] : 0) {
            if (up == root) {
                below = true;
                break;
            }
        }
        if (!below) continue;
        const std::string name = comm_of(pid);
        if (name != "talvo" && name.rfind("WebKit", 0) != 0) continue;
        const double mib = static_cast<double>(pss_kib(pid)) / 1024.0;
        m.pss_mib += mib;
        // Names are cut to 15 characters.
        if (name == "talvo") {
            m.talvo_mib += mib;
        } else if (name.rfind("WebKitWebProces", 0) == 0) {
            m.web_mib += mib;
            ++m.web_processes;
        } else if (name.rfind("WebKitNetworkPr", 0) == 0) {
            m.network_mib += mib;
        }
    }
    return m;
}

struct Launch {
    double ready_ms = -1;
    double pages_ms = -1;
    Memory memory;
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
        out.memory = memory_below(session);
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
    std::vector<double> ready, pages, pss, talvo, web, network, web_processes;
    for (auto _ : state) {
        const Launch l = launch(desktop.display);
        if (l.pages_ms < 0 || l.ready_ms < 0) {
            state.SkipWithError("a launch did not load its six pages within 60 s");
            break;
        }
        ready.push_back(l.ready_ms);
        pages.push_back(l.pages_ms);
        pss.push_back(l.memory.pss_mib);
        talvo.push_back(l.memory.talvo_mib);
        web.push_back(l.memory.web_mib);
        network.push_back(l.memory.network_mib);
        web_processes.push_back(l.memory.web_processes);
    }
    stop_process(desktop.xvfb);
    state.counters["ready_p50_ms"] = percentile(ready, 0.5);
    state.counters["ready_p95_ms"] = percentile(ready, 0.95);
    state.counters["pages_p50_ms"] = percentile(pages, 0.5);
    state.counters["pages_p95_ms"] = percentile(pages, 0.95);
    for (const auto& [name, samples] : {std::pair{"idle_pss", &pss}, std::pair{"talvo_pss", &talvo},
                                        std::pair{"web_pss", &web}, std::pair{"network_pss", &network}}) {
        state.counters[std::string(name) + "_p50_MiB"] = percentile(*samples, 0.5);
        state.counters[std::string(name) + "_p95_MiB"] = percentile(*samples, 0.95);
    }
    state.counters["web_processes"] = percentile(web_processes, 0.5);
}
BENCHMARK(BM_DesktopStart)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
