// A dictation's road on the Linux desktop, hotkey release to cleaned text in
// another application: the real executable on a private desktop of its own
// (the acceptance tests' desk, tests/e2e), 30 push-to-talk turns of
// Alt+Period held over a voice. Each turn's time runs from the monotonic time
// of the XTest release to the test application's report of its entry's
// change. Apart from it: the fakes' own time (the chat service's answer to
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
#include <map>

#include "desk_bench_main.hpp"
#include "desktop_case.hpp"
#include "e2e_desk.hpp"
#include "percentiles.hpp"
#include "process_group.hpp"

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

void BM_HotkeyReleaseToEntryChange(benchmark::State& state) {
    Desk desk;
    if (!desk.ready()) {
        state.SkipWithError("the desk did not come up");
        return;
    }
    const Micros offset = wall_minus_monotonic();
    std::map<std::string, std::vector<double>> ms;
    std::size_t landed = 0;
    auto turn = [&](bool measured) -> bool {
        const std::size_t from = desk.talvo_log().size();
        const std::size_t answered = desk.service().requests().size();
        const auto released = desk.hold_and_speak("period");
        if (!released) return false;
        if (!talvo::test::wait_until([&] { return desk.app().changes().size() > landed; }, 60s)) return false;
        const auto change = desk.app().changes()[landed];
        landed = desk.app().changes().size();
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
        const double total = (change.monotonic_us - *released) / 1000.0;
        const double service = (cleanup.answered - cleanup.arrived) / 1000.0;
        ms["total"].push_back(total);
        ms["fake_service"].push_back(service);
        ms["overhead"].push_back(total - service - kFixedPauseMs);
        ms["stage_release_to_stop"].push_back((*stop - *released) / 1000.0);
        ms["stage_stop_to_ready_less_service"].push_back((*ready - *stop) / 1000.0 - service);
        ms["stage_ready_to_inject"].push_back((*inject - *ready) / 1000.0);
        ms["stage_inject_to_paste"].push_back((*paste - *inject) / 1000.0);
        ms["stage_paste_to_change_less_pause"].push_back((change.monotonic_us - *paste) / 1000.0 - kFixedPauseMs);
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
BENCHMARK(BM_HotkeyReleaseToEntryChange)->Iterations(kRuns)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return talvo::bench::desk_bench_main(argc, argv, {"BM_HotkeyReleaseToEntryChange"}, std::chrono::minutes(30));
}
