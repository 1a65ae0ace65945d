#pragma once
// The main of a benchmark that drives the real executable on the desktop
// acceptance tests' desk (tests/e2e). Run from a shell, it starts for each
// of `benchmarks` (those a --benchmark_filter names) a private desktop of its
// own (Xvfb, openbox, PulseAudio), as a desk's keyring serves one desk only,
// and runs this program again inside that desktop's D-Bus session, passing
// its output on. Inside, it runs the benchmark; the desk reports its failures
// through GoogleTest's assertions, which fail the program.

#include <chrono>
#include <string>
#include <vector>

namespace talvo::bench {

int desk_bench_main(int argc, char** argv, const std::vector<std::string>& benchmarks, std::chrono::minutes limit);

}  // namespace talvo::bench
