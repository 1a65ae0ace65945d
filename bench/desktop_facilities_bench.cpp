// The desktop facilities against the tests' GTK application: one focus
// probe of its entry through AT-SPI, a clipboard write until the read-back
// shows it, and a Ctrl+V through libxdo until the entry reports the change
// (its own monotonic time), as p50 and p95 in milliseconds; and how long a
// running GTK main loop is held while a correction monitor's probes run
// (a 1 ms heartbeat on the loop: the longest gap between two beats, less
// the beat, during each probe). Needs a display and a D-Bus session:
//   xvfb-run -a dbus-run-session -- build/bench/desktop_facilities_bench

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clipboard/desktop_clipboard.hpp"
#include "platform/focus/atspi_probe.hpp"
#include "platform/input/xdo_input.hpp"
#include "test_gtk_app_client.hpp"
#include "percentiles.hpp"

namespace {

using namespace talvo;
using Clock = std::chrono::steady_clock;

using talvo::bench::ms;
using talvo::bench::percentile;

void report(benchmark::State& state, const std::vector<double>& samples) {
    state.counters["p50_ms"] = percentile(samples, 0.50);
    state.counters["p95_ms"] = percentile(samples, 0.95);
}

std::unique_ptr<test::TestGtkApp>& app() {
    static std::unique_ptr<test::TestGtkApp> a = [] {
        auto started = test::TestGtkApp::start();
        if (started) (void)started->command("focus entry");
        return started;
    }();
    return a;
}

// A probe that has found the bus and the entry. Until then this process's
// own loop is turned between tries: the desktop's registry may be waiting for
// this process's accessibility bridge, which only that loop answers.
std::shared_ptr<platform::focus::FocusProbe> ready_probe() {
    auto probe = platform::focus::make_atspi_focus_probe();
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (!probe->focused_element() && Clock::now() < until) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }
    return probe;
}

void BM_FocusProbe(benchmark::State& state) {
    if (!app()) return state.SkipWithError("the test application did not start");
    (void)app()->command("set entry a😀b");
    auto probe = ready_probe();
    std::vector<double> samples;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto e = probe->focused_element();
        samples.push_back(ms(Clock::now() - start));
        if (!e) return state.SkipWithError(e.error().detail().c_str());
    }
    report(state, samples);
}
BENCHMARK(BM_FocusProbe)->Iterations(100)->Unit(benchmark::kMillisecond);

// The main loop's heartbeat: the longest gap between two beats since the
// last reset, and how many beats there were.
struct Heartbeat {
    static constexpr auto kBeat = std::chrono::milliseconds(1);
    std::mutex m;
    Clock::time_point last = Clock::now();
    Clock::duration longest{};
    std::atomic<std::uint64_t> beats{0};

    void beat() {
        std::lock_guard lock(m);
        const auto now = Clock::now();
        longest = std::max(longest, now - last);
        last = now;
        ++beats;
    }
    void reset() {
        std::lock_guard lock(m);
        longest = {};
    }
    double longest_hold_ms() {
        std::lock_guard lock(m);
        return std::max(0.0, ms(longest - kBeat));
    }
};

void BM_MainLoopHoldDuringMonitorProbes(benchmark::State& state) {
    if (!app()) return state.SkipWithError("the test application did not start");
    (void)app()->command("set entry a😀b");
    auto probe = ready_probe();
    // One monitor watch: ten seconds of reads every 500 ms; here at a tenth
    // of the pace, as the pause between reads holds nothing.
    constexpr int kReadsPerWatch = 20;
    constexpr auto kReadPause = std::chrono::milliseconds(50);

    Heartbeat heart;
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    const guint beat = g_timeout_add(
        static_cast<guint>(Heartbeat::kBeat.count()),
        +[](gpointer data) -> gboolean {
            static_cast<Heartbeat*>(data)->beat();
            return G_SOURCE_CONTINUE;
        },
        &heart);
    std::vector<double> holds;
    bool failed = false;
    for (auto _ : state) {
        std::thread watch([&] {
            for (int i = 0; i < kReadsPerWatch && !failed; ++i) {
                heart.reset();
                auto e = probe->focused_element();
                // A hold still going on when the probe returned ends with the next beat.
                const auto seen = heart.beats.load();
                while (heart.beats.load() < seen + 2) std::this_thread::sleep_for(std::chrono::microseconds(200));
                holds.push_back(heart.longest_hold_ms());
                failed = !e;
                std::this_thread::sleep_for(kReadPause);
            }
            g_idle_add(+[](gpointer l) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(l));
                return G_SOURCE_REMOVE;
            }, loop);
        });
        g_main_loop_run(loop);
        watch.join();
        if (failed) break;
    }
    g_source_remove(beat);
    g_main_loop_unref(loop);
    if (failed) return state.SkipWithError("a probe failed");
    report(state, holds);
    state.counters["max_ms"] = *std::max_element(holds.begin(), holds.end());
}
BENCHMARK(BM_MainLoopHoldDuringMonitorProbes)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_ClipboardWriteToReadBack(benchmark::State& state) {
    // This thread runs GTK: the clipboard iterates its main context in place.
    auto clipboard = platform::clipboard::make_gtk_desktop_clipboard(nullptr, [] { return true; });
    std::vector<double> samples;
    int n = 0;
    for (auto _ : state) {
        const std::string text = "sample " + std::to_string(++n);
        const auto start = Clock::now();
        if (auto w = clipboard->write(text, false); !w) return state.SkipWithError(w.error().detail().c_str());
        auto r = clipboard->read();
        samples.push_back(ms(Clock::now() - start));
        if (!r || r->text != text) return state.SkipWithError("the read-back differs");
    }
    report(state, samples);
}
BENCHMARK(BM_ClipboardWriteToReadBack)->Iterations(100)->Unit(benchmark::kMillisecond);

void BM_CtrlVToTheEntrysChange(benchmark::State& state) {
    if (!app()) return state.SkipWithError("the test application did not start");
    auto input = platform::input::make_xdo_input_system();
    std::vector<double> samples;
    int n = 0;
    for (auto _ : state) {
        const std::string text = "paste " + std::to_string(++n);
        (void)app()->command("set entry ");
        (void)app()->command("own text " + text);
        auto ctx = input->create_context();
        if (!ctx) return state.SkipWithError(ctx.error().detail().c_str());
        const auto start = Clock::now();
        (void)(*ctx)->press(platform::input::Key::Control);
        (void)(*ctx)->click(platform::input::Key::V);
        (void)(*ctx)->release(platform::input::Key::Control);
        auto change = app()->wait_change([&](const auto& c) { return c.widget == "entry" && c.text == text; });
        if (!change) return state.SkipWithError("the entry did not change");
        const auto at = Clock::time_point(std::chrono::microseconds(change->monotonic_us));
        samples.push_back(ms(at - start));
    }
    report(state, samples);
}
BENCHMARK(BM_CtrlVToTheEntrysChange)->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "desktop_facilities_bench needs a display (run it under xvfb-run and dbus-run-session)\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    app().reset();
    return 0;
}
