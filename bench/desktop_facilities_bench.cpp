// The desktop facilities against the tests' GTK application: one focus
// probe of its entry through AT-SPI, a clipboard write until the read-back
// shows it, and a Ctrl+V through libxdo until the entry reports the change
// (its own monotonic time), as p50 and p95 in milliseconds. Needs a display
// and a D-Bus session:
//   xvfb-run -a dbus-run-session -- build/bench/desktop_facilities_bench

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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

void BM_FocusProbe(benchmark::State& state) {
    if (!app()) return state.SkipWithError("the test application did not start");
    (void)app()->command("set entry a😀b");
    auto probe = platform::focus::make_atspi_focus_probe();
    (void)probe->focused_element();  // finds the bus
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
