#pragma once
// The main of a benchmark that drives the real executable on the desktop
// acceptance tests' desk (tests/e2e). Run from a shell, it starts a private
// desktop (Xvfb, openbox, PulseAudio) and runs this program again inside
// that desktop's D-Bus session, passing its output on: one desktop for all
// the benchmarks, or, when `own_desktop` names them, one for each of those a
// --benchmark_filter selects (a desk's keyring serves one desk only). Inside,
// it runs the benchmarks, then `after` (which may end a desk they share); the
// desk reports its failures through GoogleTest's assertions, which fail the
// program. `--reference=PATH` runs it all four times (see abba.hpp): on the
// reference build, this one (or the one TALVO_BENCH_EXECUTABLE names), this
// one and the reference, each on fresh desktops with TALVO_BENCH_EXECUTABLE
// naming the build and TALVO_BENCH_HALF
// set (a benchmark then runs half its turns), and prints the pooled table.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace talvo::bench {

int desk_bench_main(int argc, char** argv, const std::vector<std::string>& own_desktop, std::chrono::minutes limit,
                    const std::function<void()>& after = {});

}  // namespace talvo::bench
