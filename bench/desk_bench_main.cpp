#include "desk_bench_main.hpp"

#include <gtest/gtest.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <regex>

#include "desktop_case.hpp"
#include "process_group.hpp"

namespace talvo::bench {
namespace {

namespace fs = std::filesystem;
constexpr const char* kInside = "TALVO_DESK_BENCH_INSIDE";

int run_on_desktops(int argc, char** argv, const std::vector<std::string>& benchmarks, std::chrono::minutes limit) {
    const std::string program = fs::path(argv[0]).filename().string();
    std::vector<std::string> passed;
    std::regex wanted(".");
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--benchmark_filter=", 0) == 0) wanted = std::regex(arg.substr(19));
        else passed.push_back(arg);
    }
    int status = 0;
    for (const std::string& name : benchmarks) {
        if (!std::regex_search(name, wanted)) continue;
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
        std::vector<std::string> args{"dbus-run-session", "--", fs::read_symlink("/proc/self/exe").string()};
        args.insert(args.end(), passed.begin(), passed.end());
        args.push_back("--benchmark_filter=^" + name + "(/|$)");
        const fs::path out = desktop->home() / "bench.out";
        const pid_t child = test::spawn_process(args, env, out);
        const auto ended = test::wait_process(child, limit);
        if (!ended) test::stop_process(child);
        std::cout << test::read_file(out);
        if (ended.value_or(1) != 0) status = ended.value_or(1);
    }
    return status;
}

}  // namespace

int desk_bench_main(int argc, char** argv, const std::vector<std::string>& benchmarks, std::chrono::minutes limit) {
    if (!std::getenv(kInside)) return run_on_desktops(argc, argv, benchmarks, limit);
    ::testing::InitGoogleTest(&argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return ::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed() ? 1 : 0;
}

}  // namespace talvo::bench
