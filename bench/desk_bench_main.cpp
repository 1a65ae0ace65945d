#include "desk_bench_main.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <regex>

#include "abba.hpp"
#include "desktop_case.hpp"
#include "process_group.hpp"

namespace talvo::bench {
namespace {

namespace fs = std::filesystem;
constexpr const char* kInside = "TALVO_DESK_BENCH_INSIDE";

// Runs this program inside a new private desktop with `args`; answers its status.
int run_on_desktop(const std::string& program, std::vector<std::string> args, std::chrono::minutes limit,
                   const std::map<std::string, std::string>& extra_env) {
    auto options = test::with_window_manager();
    options.sound_server = true;
    std::string why_not;
    bool skipped = false;
    auto desktop = test::PrivateDesktop::start(options, why_not, skipped);
    if (!desktop) {
        std::cerr << program << ": no desktop: " << why_not << "\n";
        return skipped ? 0 : 1;
    }
    auto env = desktop->env();
    env[kInside] = "1";
    for (const auto& [name, value] : extra_env) env[name] = value;
    args.insert(args.begin(), {"dbus-run-session", "--", fs::read_symlink("/proc/self/exe").string()});
    const fs::path out = desktop->home() / "bench.out";
    const pid_t child = test::spawn_process(args, env, out);
    const auto ended = test::wait_process(child, limit);
    if (!ended) test::stop_process(child);
    std::cout << test::read_file(out);
    return ended.value_or(1);
}

int run_on_desktops(int argc, char** argv, const std::vector<std::string>& own_desktop, std::chrono::minutes limit,
                    const std::map<std::string, std::string>& extra_env) {
    const std::string program = fs::path(argv[0]).filename().string();
    if (own_desktop.empty()) return run_on_desktop(program, {argv + 1, argv + argc}, limit, extra_env);
    std::vector<std::string> passed;
    std::regex wanted(".");
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--benchmark_filter=", 0) == 0) wanted = std::regex(arg.substr(19));
        else passed.push_back(arg);
    }
    int status = 0;
    for (const std::string& name : own_desktop) {
        if (!std::regex_search(name, wanted)) continue;
        auto args = passed;
        args.push_back("--benchmark_filter=^" + name + "(/|$)");
        if (const int s = run_on_desktop(program, std::move(args), limit, extra_env); s != 0) status = s;
    }
    return status;
}

// With a reference build: four runs, each on a fresh desktop, of the
// reference, this build, this build and the reference, half the turns each;
// their samples pooled by build.
int run_abba(int argc, char** argv, const std::vector<std::string>& own_desktop, std::chrono::minutes limit,
             const std::string& reference) {
    Samples pooled[2];
    int status = 0;
    for (std::size_t block = 0; block < 4; ++block) {
        const bool is_reference = abba_is_reference(block);
        const fs::path file = fs::temp_directory_path() / ("talvo-abba-" + std::to_string(::getpid()) + "-" +
                                                            std::to_string(block) + ".tsv");
        fs::remove(file);
        std::cout << "---- block " << block + 1 << " of 4: " << (is_reference ? reference : "this build") << "\n"
                  << std::flush;
        const char* mine = std::getenv("TALVO_BENCH_EXECUTABLE");  // this build's, when another than the bench's
        const std::map<std::string, std::string> env = {{"TALVO_BENCH_EXECUTABLE", is_reference ? reference : mine ? mine : ""},
                                                        {kSamplesFile, file.string()},
                                                        {"TALVO_BENCH_HALF", "1"}};
        if (const int s = run_on_desktops(argc, argv, own_desktop, limit, env); s != 0) status = s;
        read_samples(file.string(), pooled[is_reference ? 0 : 1]);
        fs::remove(file);
    }
    print_abba(pooled[0], pooled[1]);
    return status;
}

}  // namespace

int desk_bench_main(int argc, char** argv, const std::vector<std::string>& own_desktop, std::chrono::minutes limit,
                    const std::function<void()>& after) {
    if (!std::getenv(kInside)) {
        if (auto reference = take_reference(argc, argv)) return run_abba(argc, argv, own_desktop, limit, *reference);
        return run_on_desktops(argc, argv, own_desktop, limit, {});
    }
    ::testing::InitGoogleTest(&argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (after) after();
    benchmark::Shutdown();
    return ::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed() ? 1 : 0;
}

}  // namespace talvo::bench
