// Whether talvo's memory grows with use, on the Linux desktop: the real
// executable on a private desktop of its own (the acceptance tests' desk,
// tests/e2e), driven as a user drives it. Two runs, each with a fresh talvo:
// 100 push-to-talk dictations (Alt+Period held over a voice, the cleaned
// text pasted into another application), and 100 voice chat turns (Alt+Space
// held over a voice, the reply streamed into the chat window). After the
// 10th and after the 100th turn, once its history record is written and the
// same settle as desktop_bench's has passed, it reads the memory of talvo
// and its WebKit processes: the PSS and the own PSS (see process_memory.hpp).
// Reports both readings, the growth from the 10th to the 100th turn in per
// cent, and the size of the settings file (which holds the history) at both;
// and the own PSS once more 30 s after the 100th reading.
//
// Run it on its own; it starts its desktop itself (Xvfb, openbox,
// PulseAudio, a D-Bus session):
//   build/bench/desktop_growth_bench

#include <gtest/gtest.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "desk_bench_main.hpp"
#include "desktop_case.hpp"
#include "e2e_desk.hpp"
#include "process_group.hpp"
#include "process_memory.hpp"

namespace {

using namespace std::chrono_literals;
using talvo::e2e::Desk;

constexpr int kFew = 10;
constexpr int kMany = 100;
// As desktop_bench: long enough for the pages' work after a change (layout,
// timers, a collection of the JavaScript heap) to settle before memory is read.
constexpr auto kSettle = std::chrono::seconds(3);
// A second reading after the 100th turn: what the pages' heaps and the
// allocators give back over half a minute more.
constexpr auto kLongSettle = std::chrono::seconds(30);

std::size_t history_size(const Desk& desk) {
    const auto records = desk.config()["history"]["records"];
    return records.is_array() ? records.size() : 0;
}

// Runs 100 turns of `key` held over the voice; `done(desk, n)` waits for the
// n-th turn's end. Reads the memory after the 10th and the 100th.
void run(benchmark::State& state, const std::string& key, const std::function<bool(Desk&, int)>& done) {
    Desk desk;
    if (!desk.ready()) {
        state.SkipWithError("the desk did not come up");
        return;
    }
    desk.service().release_chat();  // replies stream whole
    talvo::bench::GroupMemory few, many, later;
    double config_few_kib = 0, config_many_kib = 0;
    for (auto _ : state) {
        for (int turn = 1; turn <= kMany; ++turn) {
            if (!desk.hold_and_speak(key) || !done(desk, turn)) {
                state.SkipWithError(("turn " + std::to_string(turn) + " did not end").c_str());
                return;
            }
            if (turn == kFew || turn == kMany) {
                std::this_thread::sleep_for(kSettle);
                (turn == kFew ? few : many) = talvo::bench::talvo_memory(desk.talvo_pid());
                std::error_code ec;
                const auto bytes = std::filesystem::file_size(desk.app_dir() / "config.json", ec);
                (turn == kFew ? config_few_kib : config_many_kib) = ec ? -1 : static_cast<double>(bytes) / 1024;
            }
            if (turn == kMany) {
                std::this_thread::sleep_for(kLongSettle);
                later = talvo::bench::talvo_memory(desk.talvo_pid());
            }
        }
    }
    state.counters["pss_after_10_MiB"] = few.pss_mib;
    state.counters["pss_after_100_MiB"] = many.pss_mib;
    state.counters["pss_growth_pct"] = (many.pss_mib / few.pss_mib - 1) * 100;
    // What the settings document (the history with it) weighs meanwhile.
    state.counters["config_after_10_KiB"] = config_few_kib;
    state.counters["config_after_100_KiB"] = config_many_kib;
    if (few.own_pss_mib >= 0 && many.own_pss_mib >= 0) {
        state.counters["own_pss_after_10_MiB"] = few.own_pss_mib;
        state.counters["own_pss_after_100_MiB"] = many.own_pss_mib;
        state.counters["own_pss_growth_pct"] = (many.own_pss_mib / few.own_pss_mib - 1) * 100;
        state.counters["web_own_pss_after_10_MiB"] = few.web_own_mib;
        state.counters["web_own_pss_after_100_MiB"] = many.web_own_mib;
        state.counters["talvo_own_pss_after_10_MiB"] = few.talvo_own_mib;
        state.counters["talvo_own_pss_after_100_MiB"] = many.talvo_own_mib;
        state.counters["own_pss_30s_later_MiB"] = later.own_pss_mib;
        state.counters["own_pss_growth_30s_later_pct"] = (later.own_pss_mib / few.own_pss_mib - 1) * 100;
        state.counters["web_own_pss_30s_later_MiB"] = later.web_own_mib;
        state.counters["talvo_own_pss_30s_later_MiB"] = later.talvo_own_mib;
    }
}

// The n-th turn's session went back to idle and its history record is written.
bool turn_ended(Desk& desk, int turn) {
    const auto n = static_cast<std::size_t>(turn);
    return talvo::test::wait_until([&] { return desk.count_log("Session state: Ready -> Idle") >= n; }, 60s) &&
           talvo::test::wait_until([&] { return history_size(desk) >= n; }, 30s);
}

void BM_Dictations(benchmark::State& state) {
    run(state, "period", [](Desk& desk, int turn) {
        const auto n = static_cast<std::size_t>(turn);
        return talvo::test::wait_until([&] { return desk.app().changes().size() >= n; }, 60s) && turn_ended(desk, turn);
    });
}
BENCHMARK(BM_Dictations)->Iterations(1)->Unit(benchmark::kSecond);

void BM_ChatTurns(benchmark::State& state) {
    run(state, "space", [](Desk& desk, int turn) {
        const auto n = static_cast<std::size_t>(turn);
        return talvo::test::wait_until([&] { return desk.service().requests().size() >= n; }, 60s) &&
               turn_ended(desk, turn);
    });
}
BENCHMARK(BM_ChatTurns)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    return talvo::bench::desk_bench_main(argc, argv, {"BM_Dictations", "BM_ChatTurns"}, std::chrono::minutes(60));
}
