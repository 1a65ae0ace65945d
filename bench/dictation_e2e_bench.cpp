// A dictation's road on the Linux desktop, hotkey release to cleaned text in
// another application: the real executable on a private desktop of its own
// (the acceptance tests' desk, tests/e2e), 30 push-to-talk turns of
// Alt+Period held over a voice for each road: the GTK road (Control+V into
// the test application's entry) and the terminal road (each terminal's own
// chord into xterm, xfce4-terminal and kitty running `cat`). Each turn's time
// runs from the monotonic time of the XTest release to the test
// application's report of its entry's change, or to the text's arrival in
// the file the terminal's `cat` writes. Apart from it: the fakes' own time (the chat service's answer to
// the clean-up, from its records) and the fixed pause after the clipboard's
// read-back (30 ms); the rest is talvo's overhead, split by stage from its
// log: release → `stop_session` → Ready → `inject_text` → paste (the focus
// checks done, the clipboard written) → change.
//
// Reports p50 and p95 in milliseconds of each. Run it on its own; it starts
// its desktop itself (Xvfb, openbox, PulseAudio, a D-Bus session):
//   build/bench/dictation_e2e_bench

#include <gtest/gtest.h>

#include <benchmark/benchmark.h>

#include <ctime>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "desk_bench_main.hpp"
#include "desktop_case.hpp"
#include "e2e_desk.hpp"
#include "percentiles.hpp"
#include "process_group.hpp"
#include "terminal_emulators.hpp"

namespace {

using namespace std::chrono_literals;
using talvo::e2e::Desk;
using talvo::e2e::Micros;

constexpr int kRuns = 30;
// The clipboard injector's fixed pause once the clipboard read back the text.
constexpr double kFixedPauseMs = 30;

// talvo's log stamps wall-clock time; the turns are timed on the monotonic
// clock. The offset between the two, taken once.
Micros wall_minus_monotonic() {
    const auto wall = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    return wall - talvo::e2e::now_us();
}

// "2026-12-16T16:23:55.242873Z ..." as microseconds since the epoch.
std::optional<Micros> stamp(const std::string& line) {
    std::tm tm{};
    int micros = 0;
    if (std::sscanf(line.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, &micros) != 7)
        return std::nullopt;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<Micros>(timegm(&tm)) * 1000000 + micros;
}

// The monotonic time of the first line after `from` holding `needle`.
std::optional<Micros> logged(const std::string& log, std::size_t from, const std::string& needle, Micros offset) {
    const auto at = log.find(needle, from);
    if (at == std::string::npos) return std::nullopt;
    const auto start = log.rfind('\n', at);
    const auto t = stamp(log.substr(start == std::string::npos ? 0 : start + 1, 40));
    if (!t) return std::nullopt;
    return *t - offset;
}

// One desk for every benchmark: talvo starts once.
std::unique_ptr<Desk>& shared_desk() {
    static std::unique_ptr<Desk> desk;
    if (!desk) desk = std::make_unique<Desk>();
    return desk;
}

// Push-to-talk turns; `arrived` waits for the text to land after the release
// and answers the monotonic time it landed, or none.
void time_turns(benchmark::State& state, Desk& desk, const std::function<std::optional<Micros>()>& arrived) {
    const Micros offset = wall_minus_monotonic();
    std::map<std::string, std::vector<double>> ms;
    auto turn = [&](bool measured) -> bool {
        const std::size_t from = desk.talvo_log().size();
        const std::size_t answered = desk.service().requests().size();
        const auto released = desk.hold_and_speak("period");
        if (!released) return false;
        const auto landed = arrived();
        if (!landed) return false;
        // The turn is over once its session is idle again and its log is written.
        if (!desk.wait_log("Session state: Ready -> Idle", from, 30s) ||
            !talvo::test::wait_until([&] { return desk.service().requests().size() > answered; }, 10s))
            return false;
        if (!measured) return true;
        const std::string log = desk.talvo_log();
        const auto stop = logged(log, from, "stop_session invoked", offset);
        const auto ready = logged(log, from, "Session state: Processing -> Ready", offset);
        const auto inject = logged(log, from, "inject_text invoked", offset);
        const auto paste = logged(log, from, "pre-inject text_len_before", offset);
        if (!stop || !ready || !inject || !paste) return false;
        const auto& cleanup = desk.service().requests()[answered];
        const double total = (*landed - *released) / 1000.0;
        const double service = (cleanup.answered - cleanup.arrived) / 1000.0;
        ms["total"].push_back(total);
        ms["fake_service"].push_back(service);
        ms["overhead"].push_back(total - service - kFixedPauseMs);
        ms["stage_release_to_stop"].push_back((*stop - *released) / 1000.0);
        ms["stage_stop_to_ready_less_service"].push_back((*ready - *stop) / 1000.0 - service);
        ms["stage_ready_to_inject"].push_back((*inject - *ready) / 1000.0);
        ms["stage_inject_to_paste"].push_back((*paste - *inject) / 1000.0);
        ms["stage_paste_to_change_less_pause"].push_back((*landed - *paste) / 1000.0 - kFixedPauseMs);
        return true;
    };
    // One turn first: the recognizer and the pages' first use.
    if (!turn(false)) {
        state.SkipWithError("the first dictation did not land");
        return;
    }
    for (auto _ : state) {
        if (!turn(true)) {
            state.SkipWithError("a dictation did not land");
            return;
        }
        state.SetIterationTime(ms["total"].back() / 1000.0);
    }
    for (const auto& [name, samples] : ms) talvo::bench::report_percentiles(state, samples, name);
}

// The GTK road: Control+V into the test application's entry.
void BM_HotkeyReleaseToEntryChange(benchmark::State& state) {
    Desk& desk = *shared_desk();
    if (!desk.ready()) {
        state.SkipWithError("the desk did not come up");
        return;
    }
    if (desk.app().command("focus entry") != "ok" ||
        !talvo::test::wait_until([&] { return desk.x().active_window() == desk.app().window_id(); }, 10s)) {
        state.SkipWithError("the entry did not take the focus");
        return;
    }
    std::size_t landed = desk.app().changes().size();
    time_turns(state, desk, [&]() -> std::optional<Micros> {
        if (!talvo::test::wait_until([&] { return desk.app().changes().size() > landed; }, 60s)) return std::nullopt;
        const auto change = desk.app().changes()[landed];
        landed = desk.app().changes().size();
        return change.monotonic_us;
    });
}
BENCHMARK(BM_HotkeyReleaseToEntryChange)->Iterations(kRuns)->UseManualTime()->Unit(benchmark::kMillisecond);

// The terminal road: the terminal's own chord (and for xterm, PRIMARY) into
// `cat`, timed to the text's arrival in its file (polled every millisecond).
void BM_HotkeyReleaseToTerminalText(benchmark::State& state) {
    const auto& terminal = talvo::test::terminal_emulators().at(static_cast<std::size_t>(state.range(0)));
    state.SetLabel(terminal.program);
    Desk& desk = *shared_desk();
    if (!desk.ready()) {
        state.SkipWithError("the desk did not come up");
        return;
    }
    std::string why_not;
    auto t = talvo::test::CatTerminal::start(terminal, std::getenv("HOME"), desk.x(), why_not);
    if (!t) {
        state.SkipWithError(why_not.c_str());
        return;
    }
    std::size_t expected = 0;
    time_turns(state, desk, [&]() -> std::optional<Micros> {
        expected += talvo::test::as_pasted(talvo::e2e::kCleaned, terminal).size();
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (t->received().size() < expected) {
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(1ms);
        }
        return talvo::e2e::now_us();
    });
}
BENCHMARK(BM_HotkeyReleaseToTerminalText)
    ->DenseRange(0, 2)
    ->Iterations(kRuns)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // All the benchmarks on one desktop, as they share one desk.
    return talvo::bench::desk_bench_main(argc, argv, {}, std::chrono::minutes(30), [] { shared_desk().reset(); });
}
