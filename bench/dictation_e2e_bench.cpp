// A dictation's road on the Linux desktop, hotkey release to cleaned text in
// another application: the real executable on a private desktop of its own
// (the acceptance tests' desk, tests/e2e), 30 push-to-talk turns of
// Alt+Period held over a voice for each road: the GTK road (Control+V into
// the test application's entry) and the terminal road (each terminal's own
// chord into xterm, xfce4-terminal and kitty running `cat`). Each turn's time
// runs from the monotonic time of the XTest release to the test
// application's report of its entry's change, or to the text's arrival in
// the file the terminal's `cat` writes ("total"). Apart from it: the fakes'
// own time (the chat service's answer to the clean-up, from its records);
// the rest, pauses included, is talvo's overhead, split by stage from its
// log: release → `stop_session` → Ready → `inject_text` → paste (the focus
// checks done, the clipboard written) → change.
//
// Reports p50 and p95 in milliseconds of each. Run it on its own; it starts
// its desktop itself (Xvfb, openbox, PulseAudio, a D-Bus session):
//   build/bench/dictation_e2e_bench [--reference=OTHER_TALVO]
// With a reference build it runs four times, reference, this build, this
// build, reference, 15 turns a road each, and prints both builds' pooled
// figures with their ratios.

#include <gtest/gtest.h>

#include <benchmark/benchmark.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "abba.hpp"
#include "desk_bench_main.hpp"
#include "desktop_case.hpp"
#include "e2e_desk.hpp"
#include "percentiles.hpp"
#include "process_group.hpp"
#include "terminal_emulators.hpp"
#include "wakeups.hpp"

namespace {

using namespace std::chrono_literals;
using talvo::e2e::Desk;
using talvo::e2e::Micros;

int env_int(const char* name, int otherwise) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : otherwise;
}

// TALVO_BENCH_TURNS turns a road (half as many in each of the four runs of
// a comparison with a reference).
const int kRuns = env_int("TALVO_BENCH_TURNS", 30) / (std::getenv("TALVO_BENCH_HALF") ? 2 : 1);
// With TALVO_BENCH_CLIPBOARD_MANAGER=1 a clipboard manager takes over every
// text put on the clipboard, talvo's included.
const bool kClipboardManager = env_int("TALVO_BENCH_CLIPBOARD_MANAGER", 0) == 1;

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

std::string fmt_thread(const std::pair<double, std::string>& t) {
    char line[160];
    std::snprintf(line, sizeof line, "%s %.1f; ", t.second.c_str(), t.first);
    return line;
}

pid_t g_keeper = -1;  // the clipboard manager, when one runs

// One desk for every benchmark: talvo starts once.
std::unique_ptr<Desk>& shared_desk() {
    static std::unique_ptr<Desk> desk;
    if (!desk) {
        talvo::e2e::DeskOptions options;
        if (const char* other = std::getenv("TALVO_BENCH_EXECUTABLE")) options.executable = other;
        desk = std::make_unique<Desk>(std::move(options));
        if (kClipboardManager && desk->ready()) {
            g_keeper = talvo::test::spawn_process({TALVO_TEST_CLIPBOARD_KEEPER}, {},
                                                std::filesystem::path(std::getenv("HOME")) / "keeper.out");
            const bool up = talvo::test::wait_until(
                [] {
                    std::ifstream in(std::filesystem::path(std::getenv("HOME")) / "keeper.out");
                    std::string line;
                    return std::getline(in, line) && line == "ready";
                },
                10s);
            if (!up) ADD_FAILURE() << "the clipboard manager did not come up";
            // Owned again by the test application, as the desk left it, and
            // taken over by the manager.
            (void)desk->app().command("own text old");
        }
    }
    return desk;
}

// What a turn left: the whole text pasted (`whole`), and the user's
// clipboard ("old", which the test application owned) back after it.
struct Landed {
    Micros at = 0;
    bool whole = false;
};

// Push-to-talk turns; `arrived` waits for the text to land after the release
// and answers the monotonic time it landed, or none. Every turn is also
// checked for its whole text and the clipboard given back, counted in
// `whole_text_turns` and `clipboard_restored_turns` (of `turns`).
void time_turns(benchmark::State& state, const std::string& road, Desk& desk,
                const std::function<std::optional<Landed>()>& arrived) {
    const Micros offset = wall_minus_monotonic();
    std::map<std::string, std::vector<double>> ms;
    int turns = 0, whole = 0, restored = 0, settled = 0;
    auto turn = [&](bool measured) -> bool {
        const std::size_t from = desk.talvo_log().size();
        const std::size_t answered = desk.service().requests().size();
        const auto released = desk.hold_and_speak("period");
        if (!released) return false;
        const auto got = arrived();
        if (!got) return false;
        const std::optional<Micros> landed = got->at;
        // The turn is over once its session is idle again and its log is written.
        if (!desk.wait_log("Session state: Ready -> Idle", from, 30s) ||
            !talvo::test::wait_until([&] { return desk.service().requests().size() > answered; }, 10s))
            return false;
        // The old text goes back a moment after the paste was fetched.
        const bool given_back =
            talvo::test::wait_until([&] { return desk.app().command("read") == "clipboard old"; }, 10s);
        if (!measured) return true;
        ++turns;
        whole += got->whole ? 1 : 0;
        restored += given_back ? 1 : 0;
        const std::string log = desk.talvo_log();
        // The paste waited for another owner of the clipboard (a manager) to settle.
        if (log.find("served by another owner", from) != std::string::npos) ++settled;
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
        ms["overhead"].push_back(total - service);
        ms["stage_release_to_stop"].push_back((*stop - *released) / 1000.0);
        ms["stage_stop_to_ready_less_service"].push_back((*ready - *stop) / 1000.0 - service);
        ms["stage_ready_to_inject"].push_back((*inject - *ready) / 1000.0);
        ms["stage_inject_to_paste"].push_back((*paste - *inject) / 1000.0);
        ms["stage_paste_to_change"].push_back((*landed - *paste) / 1000.0);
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
    state.counters["turns"] = turns;
    state.counters["whole_text_turns"] = whole;
    state.counters["clipboard_restored_turns"] = restored;
    state.counters["settled_for_another_owner_turns"] = settled;
    talvo::bench::record_samples(road + " ", ms);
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
    time_turns(state, "gtk", desk, [&]() -> std::optional<Landed> {
        // Emptied first (its change reported before the answer), so that the
        // next change shows what one paste put in.
        if (desk.app().command("set entry ") != "ok") return std::nullopt;
        landed = desk.app().changes().size();
        if (!talvo::test::wait_until([&] { return desk.app().changes().size() > landed; }, 60s)) return std::nullopt;
        const auto change = desk.app().changes()[landed];
        landed = desk.app().changes().size();
        // A paste is one change; a part of the text would show as less.
        return Landed{change.monotonic_us, change.text == talvo::e2e::kCleaned};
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
    std::string expected;
    time_turns(state, terminal.program, desk, [&]() -> std::optional<Landed> {
        expected += talvo::test::as_pasted(talvo::e2e::kCleaned, terminal);
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (t->received().size() < expected.size()) {
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(1ms);
        }
        const Micros at = talvo::e2e::now_us();
        return Landed{at, t->received() == expected};
    });
}
BENCHMARK(BM_HotkeyReleaseToTerminalText)
    ->DenseRange(0, 2)
    ->Iterations(kRuns)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// After the dictations, with the session idle: each of talvo's threads'
// wake-ups per second over 30 s.
void BM_IdleWakeupsAfterDictations(benchmark::State& state) {
    Desk& desk = *shared_desk();
    if (!desk.ready()) {
        state.SkipWithError("the desk did not come up");
        return;
    }
    talvo::bench::Samples per_s;
    for (auto _ : state) {
        // The correction monitor's watch of the last paste has ended.
        std::this_thread::sleep_for(13s);
        const auto w = talvo::bench::count_wakeups(desk.talvo_pid(), 30s);
        per_s["idle_busiest_thread_wakeups_per_s"].push_back(w.busiest_per_s);
        per_s["idle_all_threads_wakeups_per_s"].push_back(w.total_per_s);
        std::string busiest;
        for (std::size_t t = 0; t < w.threads.size() && t < 6; ++t) {
            busiest += fmt_thread(w.threads[t]);
        }
        state.SetLabel(busiest);
    }
    for (const auto& [name, samples] : per_s) state.counters[name] = samples.front();
    talvo::bench::record_samples("desk ", per_s);
}
BENCHMARK(BM_IdleWakeupsAfterDictations)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // All the benchmarks on one desktop, as they share one desk.
    return talvo::bench::desk_bench_main(argc, argv, {}, std::chrono::minutes(30), [] {
        shared_desk().reset();
        if (g_keeper > 0) talvo::test::stop_process(g_keeper);
    });
}
