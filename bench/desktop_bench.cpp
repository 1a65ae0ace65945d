// The real executable's start on a private desktop (Xvfb and a D-Bus
// session of its own, a fresh HOME each launch): the time from launch to
// "app:ready" being sent, to the six windows usable (every page that loads
// at start has loaded; the others load when first shown), and the memory
// (PSS) of talvo with its WebKit processes once idle, in total and split by
// process (talvo itself, its web processes, its network process), each also
// as the "own" PSS that other programs on the machine do not move (see
// process_memory.hpp). Then the first showing of the settings, from the
// tray's "Settings" (the bench is the tray's host) to its page drawn in the
// window, and the chat's page: from Alt+Space heard to the page loaded (no
// microphone answers here; a real chat shows the window with the reply's
// first piece, seconds later). Reports the median and the 95th percentile
// of each. Beside them, on launches of their own: "hotkeys held", from
// launch to the first press of the dictation chord that starts a recording
// (the bench taps Alt+Period every 10 ms until the main page calls
// `start_session`), and "main page usable", from launch to the main page
// having its settings loaded and its hotkeys asked for. BM_IdleWakeups
// counts, over 30 s of an idle talvo (no recording, windows hidden), how
// often each of its threads was switched to, and reports the busiest
// thread's and the whole process's wake-ups per second.
//
// TALVO_BENCH_EXECUTABLE names another build of talvo to launch;
// `--reference=PATH` measures that build too, in the order reference, new,
// new, reference, and prints each figure's ratio new / reference.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "config/app_config.hpp"
#include "config/json_value.hpp"
#include "abba.hpp"
#include "desktop_case.hpp"
#include "process_memory.hpp"
#include "tray_host.hpp"
#include "wakeups.hpp"
#include "x_client.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using talvo::test::spawn_process;
using talvo::test::stop_process;

constexpr const char* kWindows[] = {"main", "floating", "settings", "dictionary-toast", "fallback", "chat"};
// Long enough for the pages' start-up work (fonts, layout, first timers)
// to settle before memory is read.
constexpr auto kIdle = std::chrono::seconds(3);
constexpr auto kLaunchLimit = std::chrono::seconds(60);

// A server that writes the line it is reached by into a descriptor it is
// given (`make_argv` puts the descriptor's number into its arguments):
// the process and that line, empty when none came within 20 s.
struct Server {
    pid_t pid = -1;
    std::string line;
};

Server start_server(const std::function<std::vector<std::string>(const std::string& fd)>& make_argv) {
    int p[2];
    if (::pipe(p) != 0) return {};
    Server s;
    s.pid = spawn_process(make_argv(std::to_string(p[1])));
    ::close(p[1]);
    char c;
    pollfd pfd{p[0], POLLIN, 0};
    while (::poll(&pfd, 1, 20000) > 0 && ::read(p[0], &c, 1) == 1 && c != '\n') s.line += c;
    ::close(p[0]);
    return s;
}

// A desktop of the bench's own: its display's name in `line`, ":" and the number.
Server start_xvfb() {
    Server d = start_server([](const std::string& fd) {
        return std::vector<std::string>{"Xvfb", "-displayfd", fd, "-nolisten", "tcp", "-screen", "0", "1920x1080x24"};
    });
    if (!d.line.empty()) d.line = ":" + d.line;
    return d;
}

// A D-Bus session bus of a launch's own: its address in `line`.
Server start_bus() {
    return start_server([](const std::string& fd) {
        return std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=" + fd};
    });
}

// The value of `name=` in a log line.
std::string field_of(const std::string& line, const std::string& name) {
    const auto at = line.find(" " + name + "=");
    if (at == std::string::npos) return {};
    const auto from = at + name.size() + 2;
    return line.substr(from, line.find(' ', from) - from);
}

// Follows a log as it grows; a line's time is when it was first seen.
class LogFollower {
public:
    explicit LogFollower(fs::path path) : path_(std::move(path)) {}
    // The complete lines added since the last call.
    std::vector<std::string> next() {
        std::vector<std::string> out;
        if (!in_.is_open()) in_.open(path_);
        std::string line;
        while (in_.is_open() && std::getline(in_, line)) {
            if (in_.eof()) {  // a partial line: keep it for the next read
                pending_ += line;
                break;
            }
            out.push_back(pending_ + line);
            pending_.clear();
        }
        in_.clear();
        return out;
    }

private:
    fs::path path_;
    std::ifstream in_;
    std::string pending_;
};

// The time of day of a log line ("2026-12-17T03:19:48.824056Z ..."), in seconds.
double seconds_of(const std::string& line) {
    if (line.size() < 26 || line[10] != 'T') return 0;
    return std::stod(line.substr(11, 2)) * 3600 + std::stod(line.substr(14, 2)) * 60 + std::stod(line.substr(17, 9));
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// From `from` until the window titled `title` shows its page: the pixel at
// `x`, `y` is watched for 3 s (a window shows nothing, black or white there
// before its page draws) and the time is when it took the value it kept to
// the end. -1 when the window never showed.
double until_drawn(talvo::test::XClient& x, const std::string& title, int px, int py, Clock::time_point from) {
    constexpr auto kWatch = std::chrono::seconds(3);
    unsigned long w = 0;
    std::optional<std::uint32_t> last;
    double since = -1;
    while (Clock::now() - from < kWatch) {
        if (!w) w = x.find_window(title);
        const auto pixel = w ? x.pixel(w, px, py) : std::nullopt;
        if (pixel != last) {
            last = pixel;
            since = ms_since(from);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return last ? since : -1;
}

// Settings as a user leaves them after onboarding, with the local
// recognizer's files in place, so that the chat hotkey starts a chat.
void write_settings(const fs::path& data) {
    const fs::path app = data / "com.talvo.app";
    const fs::path model = app / "models" / "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-2024-07-17";
    fs::create_directories(model);
    for (const char* f : {"model.onnx", "tokens.txt"}) std::ofstream(model / f) << "stand-in";
    auto config = talvo::app_config_to_value(talvo::default_app_config());
    config["general"]["onboardingCompleted"] = true;
    config["stt"]["provider"] = "local";
    config["stt"]["modelId"] = "sensevoice-small";
    config["polish"]["enabled"] = false;
    std::ofstream(app / "config.json") << config.dump(2);
}

// What a launch measures: the start, the memory and the first showings; the
// start with the dictation chord tapped until it starts a recording; or the
// wake-ups of an idle talvo.
enum class Mode { Start, Held, Idle };

struct Launch {
    double ready_ms = -1;
    double main_usable_ms = -1;
    double hotkeys_held_ms = -1;
    talvo::bench::Wakeups wakeups;
    double pages_ms = -1;
    talvo::bench::GroupMemory memory;
    double settings_shown_ms = -1;
    double chat_page_ms = -1;
};

Launch launch(const std::string& display, const std::string& executable, Mode mode) {
    Launch out;
    std::string tmpl = (fs::temp_directory_path() / "talvo-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return out;
    const fs::path home = tmpl;
    for (const char* sub : {"run", "data", "config", "cache"}) fs::create_directories(home / sub);
    fs::permissions(home / "run", fs::perms::owner_all);
    write_settings(home / "data");
    const fs::path log = home / "out.log";
    const Server bus = start_bus();
    std::optional<talvo::test::TrayHost> tray;
    if (!bus.line.empty()) tray.emplace(bus.line);
    auto x = talvo::test::XClient::open();
    if (!tray || !talvo::test::wait_until([&] { return tray->owned(); }) || !x) {
        stop_process(bus.pid);
        fs::remove_all(home);
        return out;
    }

    const auto start = Clock::now();
    const pid_t talvo = spawn_process({executable},
                                      {{"DISPLAY", display},
                                       {"DBUS_SESSION_BUS_ADDRESS", bus.line},
                                       {"HOME", home.string()},
                                       {"XDG_RUNTIME_DIR", (home / "run").string()},
                                       {"XDG_DATA_HOME", (home / "data").string()},
                                       {"XDG_CONFIG_HOME", (home / "config").string()},
                                       {"XDG_CACHE_HOME", (home / "cache").string()},
                                       {"PULSE_SERVER", "unix:" + (home / "no-sound-server").string()},
                                       {"NO_COLOR", "1"},
                                       {"SPDLOG_LEVEL", "talvo=debug,talvo_lib::platform::shell::desktop=trace"}},
                                      log);
    LogFollower follow(log);
    std::set<std::string> loaded, waiting;
    bool hotkeys = false;
    const auto usable = [&] {
        for (const char* w : kWindows) {
            if (!loaded.count(w) && !waiting.count(w)) return false;
        }
        return true;
    };
    // Then the main page has registered the hotkeys: the chat's key works.
    // When the chord is tapped, until a tap has started a recording.
    const bool tapping = mode == Mode::Held;
    auto next_tap = start;
    while (Clock::now() - start < kLaunchLimit && (out.pages_ms < 0 || !hotkeys || (tapping && out.hotkeys_held_ms < 0))) {
        if (tapping && out.hotkeys_held_ms < 0 && Clock::now() >= next_tap) {
            x->key("Alt_L", true);
            x->key("period", true);
            x->key("period", false);
            x->key("Alt_L", false);
            next_tap = Clock::now() + std::chrono::milliseconds(10);
        }
        const auto lines = follow.next();
        for (const auto& line : lines) {
            if (out.ready_ms < 0 && line.find("Event app:ready") != std::string::npos) out.ready_ms = ms_since(start);
            if (line.find("Page loaded") != std::string::npos) loaded.insert(field_of(line, "window"));
            if (line.find("waits for the window's first showing") != std::string::npos) {
                waiting.insert(field_of(line, "window"));
            }
            if (!hotkeys && line.find("Page call cmd=register_hotkeys window=main") != std::string::npos) {
                hotkeys = true;
                out.main_usable_ms = ms_since(start);
            }
            if (out.hotkeys_held_ms < 0 && line.find("Page call cmd=start_session window=main") != std::string::npos) {
                out.hotkeys_held_ms = ms_since(start);
            }
        }
        if (out.pages_ms < 0 && usable()) out.pages_ms = ms_since(start);
        if (lines.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (mode == Mode::Idle && out.pages_ms >= 0 && hotkeys) {
        std::this_thread::sleep_for(kIdle);
        out.wakeups = talvo::bench::count_wakeups(talvo, std::chrono::seconds(30));
    }
    if (mode == Mode::Start && out.pages_ms >= 0 && hotkeys) {
        std::this_thread::sleep_for(kIdle);
        out.memory = talvo::bench::talvo_memory(talvo);

        for (const auto& entry : tray->menu_entries()) {
            if (entry.label != "Settings") continue;
            const auto clicked = Clock::now();
            tray->click(entry.id);
            out.settings_shown_ms = until_drawn(*x, "talvo - Settings", 450, 320, clicked);
        }
        // The chat window shows with the reply's first piece, seconds after
        // the key; what its page needs by then is to have loaded. By talvo's
        // own clock: from the key heard to the page loaded (0 when it had
        // loaded at start).
        x->key("Alt_L", true);
        x->key("space", true);
        std::optional<double> heard_at, chat_loaded_at;
        if (loaded.count("chat")) chat_loaded_at = 0;
        const auto pressed = Clock::now();
        while ((!heard_at || !chat_loaded_at) && Clock::now() - pressed < std::chrono::seconds(30)) {
            const auto lines = follow.next();
            for (const auto& line : lines) {
                if (line.find("Toggle-chat shortcut Alt+Space pressed") != std::string::npos) heard_at = seconds_of(line);
                if (line.find("Page loaded window=chat") != std::string::npos) chat_loaded_at = seconds_of(line);
            }
            if (lines.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        x->key("space", false);
        x->key("Alt_L", false);
        if (heard_at && chat_loaded_at) {
            out.chat_page_ms = *chat_loaded_at == 0 ? 0 : std::max(0.0, (*chat_loaded_at - *heard_at) * 1000);
        }
    }
    stop_process(talvo);
    if (mode == Mode::Start && (out.settings_shown_ms < 0 || out.chat_page_ms < 0)) {
        std::ifstream in(log);
        std::cerr << "---- talvo's log of a launch whose windows did not all show ----\n" << in.rdbuf();
    }
    tray.reset();
    stop_process(bus.pid);
    fs::remove_all(home);
    return out;
}

std::string g_reference;  // --reference=PATH

std::string tested_executable() {
    const char* other = std::getenv("TALVO_BENCH_EXECUTABLE");
    return other && *other ? other : TALVO_EXECUTABLE;
}

// The bench's own desktop, its DISPLAY set; empty after skipping.
Server bench_desktop(benchmark::State& state) {
    if (!talvo::test::has_program("Xvfb") || !talvo::test::has_program("dbus-run-session")) {
        state.SkipWithError("Xvfb and dbus-run-session are needed (scripts/setup.sh installs them)");
        return {};
    }
    Server desktop = start_xvfb();
    if (desktop.line.empty()) {
        state.SkipWithError("Xvfb could not start");
        return desktop;
    }
    ::setenv("DISPLAY", desktop.line.c_str(), 1);
    // The desktop's first XTest key moves the core keyboard onto the XTest
    // device, which XKB clients hear as a keyboard-mapping change: it goes
    // before any talvo grabs its hotkeys.
    if (auto x = talvo::test::XClient::open()) x->tap("Shift_L");
    return desktop;
}

// The build of iteration `i`: with a reference, ABBA in turn.
std::pair<bool, std::string> build_of(std::size_t i) {
    if (!g_reference.empty() && talvo::bench::abba_is_reference(i)) return {true, g_reference};
    return {false, tested_executable()};
}

void report(benchmark::State& state, const talvo::bench::Samples& tested, const talvo::bench::Samples& reference,
            const char* unit) {
    for (const auto& [name, samples] : tested) {
        state.counters[name + "_p50_" + unit] = talvo::bench::percentile(samples, 0.5);
        state.counters[name + "_p95_" + unit] = talvo::bench::percentile(samples, 0.95);
    }
    if (!g_reference.empty()) talvo::bench::print_abba(reference, tested);
}

// A build's figures: in milliseconds, and in other units (MiB, per second).
struct Figures {
    talvo::bench::Samples ms, other;
};

// The launches of `mode`, one an iteration, ABBA with a reference; `take`
// files a launch's figures, or answers why the launch failed.
void run_launches(benchmark::State& state, Mode mode, const char* other_unit,
                  const std::function<const char*(const Launch&, Figures&)>& take) {
    const Server desktop = bench_desktop(state);
    if (desktop.line.empty()) return;
    Figures tested, reference;
    std::size_t i = 0;
    for (auto _ : state) {
        const auto [is_reference, executable] = build_of(i++);
        if (const char* why = take(launch(desktop.line, executable, mode), is_reference ? reference : tested)) {
            state.SkipWithError(why);
            break;
        }
    }
    stop_process(desktop.pid);
    report(state, tested.ms, reference.ms, "ms");
    report(state, tested.other, reference.other, other_unit);
}

void BM_DesktopStart(benchmark::State& state) {
    bool own = true;
    run_launches(state, Mode::Start, "MiB", [&](const Launch& l, Figures& f) -> const char* {
        if (l.pages_ms < 0 || l.ready_ms < 0) return "a launch did not make its six windows usable within 60 s";
        if (l.settings_shown_ms < 0 || l.chat_page_ms < 0) {
            return "the settings window did not show its page, or the chat's did not load, within 30 s";
        }
        f.ms["ready"].push_back(l.ready_ms);
        f.ms["pages"].push_back(l.pages_ms);
        f.ms["main_usable"].push_back(l.main_usable_ms);
        f.ms["settings_first_show"].push_back(l.settings_shown_ms);
        f.ms["chat_page_after_key"].push_back(l.chat_page_ms);
        const auto& m = l.memory;
        // The own PSS only where the page frames could be read.
        own = own && m.own_pss_mib >= 0;
        for (const auto& [name, value] :
             {std::pair{"idle_pss", m.pss_mib}, std::pair{"talvo_pss", m.talvo_pss_mib}, std::pair{"web_pss", m.web_pss_mib},
              std::pair{"network_pss", m.network_pss_mib}, std::pair{"idle_own_pss", m.own_pss_mib},
              std::pair{"talvo_own_pss", m.talvo_own_mib}, std::pair{"web_own_pss", m.web_own_mib},
              std::pair{"network_own_pss", m.network_own_mib}}) {
            if (own || std::string_view(name).find("_own_") == std::string_view::npos) f.other[name].push_back(value);
        }
        f.other["web_processes"].push_back(m.web_processes);
        return nullptr;
    });
}
BENCHMARK(BM_DesktopStart)->Iterations(20)->Unit(benchmark::kMillisecond);

// Launch to the dictation chord starting a recording.
void BM_DesktopHotkeysHeld(benchmark::State& state) {
    run_launches(state, Mode::Held, "", [](const Launch& l, Figures& f) -> const char* {
        if (l.hotkeys_held_ms < 0) return "no tap of the dictation chord started a recording within 60 s";
        f.ms["hotkeys_held"].push_back(l.hotkeys_held_ms);
        f.ms["ready"].push_back(l.ready_ms);
        return nullptr;
    });
}
BENCHMARK(BM_DesktopHotkeysHeld)->Iterations(20)->Unit(benchmark::kMillisecond);

// Wake-ups per second of an idle talvo over 30 s.
void BM_IdleWakeups(benchmark::State& state) {
    run_launches(state, Mode::Idle, "per_s", [](const Launch& l, Figures& f) -> const char* {
        if (l.wakeups.busiest_per_s < 0) return "a launch did not come up within 60 s";
        f.other["busiest_thread_wakeups"].push_back(l.wakeups.busiest_per_s);
        f.other["all_threads_wakeups"].push_back(l.wakeups.total_per_s);
        std::printf("wake-ups per second over 30 s, busiest threads:");
        for (std::size_t t = 0; t < l.wakeups.threads.size() && t < 6; ++t) {
            std::printf(" %s %.1f;", l.wakeups.threads[t].second.c_str(), l.wakeups.threads[t].first);
        }
        std::printf("\n");
        return nullptr;
    });
}
BENCHMARK(BM_IdleWakeups)->Iterations(4)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (auto r = talvo::bench::take_reference(argc, argv)) g_reference = *r;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
