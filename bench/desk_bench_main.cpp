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

// Runs this program inside a new private desktop with `args`; answers its status.
int run_on_desktop(const std::string& program, std::vector<std::string> args, std::chrono::minutes limit) {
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
    args.insert(args.begin(), {"dbus-run-session", "--", fs::read_symlink("/proc/self/exe").string()});
    const fs::path out = desktop->home() / "bench.out";
    const pid_t child = test::spawn_process(args, env, out);
    const auto ended = test::wait_process(child, limit);
    if (!ended) test::stop_process(child);
    std::cout << test::read_file(out);
    return ended.value_or(1);
}

int run_on_desktops(int argc, char** argv, const std::vector<std::string>& own_desktop, std::chrono::minutes limit) {
    const std::string program = fs::path(argv[0]).filename().string();
    if (own_desktop.empty()) return run_on_desktop(program, {argv + 1, argv + argc}, limit);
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
        if (const int s = run_on_desktop(program, std::move(args), limit); s != 0) status = s;
    }
    return status;
}

}  // namespace

int desk_bench_main(int argc, char** argv, const std::vector<std::string>& own_desktop, std::chrono::minutes limit,
                    const std::function<void()>& after) {
    if (!std::getenv(kInside)) return run_on_desktops(argc, argv, own_desktop, limit);
    ::testing::InitGoogleTest(&argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (after) after();
    benchmark::Shutdown();
    return ::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed() ? 1 : 0;
}

}  // namespace talvo::bench
