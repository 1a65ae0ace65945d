// Quitting the whole application (runtime, bridge shell, dispatcher) while a
// blocking job is still running and still sending events to the windows:
// the job outlasts the runtime's wait, so the process must end at once with
// the status asked for, never destroying what the job still uses. Run under
// AddressSanitizer (scripts/asan.sh) a use after free fails the exit status.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/app_main.hpp"
#include "noting_builder.hpp"
#include "platform/credentials/memory_credentials.hpp"
#include "platform/process/process.hpp"
#include "platform/shell/bridge_shell.hpp"
#include "platform/shell/definitions.hpp"
#include "ui_assets/ui_assets.hpp"

namespace talvo::lib {
namespace {

namespace fs = std::filesystem;
namespace shell = platform::shell;
using namespace std::chrono_literals;
using testing::NotingBuilder;

// What the test's threads share with the application; never freed, so that
// nothing of the test itself is touched after its end.
struct QuitScene : testing::Scene {
    std::atomic<bool> job_started{false};
};

// Where the child notes when it asked to quit. The death test's child runs
// the test anew (its own folder), so the file is named by the test's process.
fs::path quit_time_file(pid_t test_process) {
    return fs::temp_directory_path() / ("talvo-quit-at-" + std::to_string(test_process));
}

// The whole application on the bridge shell over `data_dir`, until it ends.
int run_bridged_app(QuitScene& scene, std::shared_ptr<platform::credentials::MemoryFacility> facility,
                    const fs::path& data_dir) {
    shell::BridgeOptions options;
    options.announce = [](const std::string&) {};
    options.app_data_dir = data_dir;
    options.exit_on_signals = false;
    auto builder = std::make_unique<NotingBuilder>(shell::make_bridge_builder(std::move(options)), scene);
    return run_app(
        [] {
            auto ctx = shell::context_from_definitions(ui_assets::window_definitions_json());
            if (!ctx) std::abort();
            return std::move(*ctx);
        },
        std::move(builder), AppOptions{std::move(facility)});
}

// The child's whole life: start, set a key (whose keyring write then hangs
// for 6 s, emitting every 10 ms), quit through app_exit. Answers only when
// run_app returns instead of ending the process.
[[noreturn]] void quit_during_a_blocking_job(const fs::path& data_dir) {
    auto* scene = new QuitScene();
    auto facility = std::make_shared<platform::credentials::MemoryFacility>();
    facility->set_hook([scene](platform::credentials::MemoryFacility::Op op) {
        if (op != platform::credentials::MemoryFacility::Op::Write) return;
        scene->job_started = true;
        for (int i = 0; i < 600; ++i) {
            (void)scene->shell.load()->emit("test:tick", "null");
            std::this_thread::sleep_for(10ms);
        }
    });


    std::thread([scene, quit_at = quit_time_file(::getppid())] {
        while (!scene->shell.load()) std::this_thread::sleep_for(1ms);
        testing::call(*scene, "set_api_key", R"({"provider":"openai","key":"sk-quit-test"})");
        while (!scene->job_started) std::this_thread::sleep_for(1ms);
        // The steady clock is the machine's monotonic one, shared with the test.
        std::ofstream(quit_at) << std::chrono::steady_clock::now().time_since_epoch().count();
        testing::call(*scene, "app_exit", "{}");
    }).detach();

    const int status = run_bridged_app(*scene, facility, data_dir);
    // The job's next emits land on what run_app destroyed; under
    // AddressSanitizer that shows as a report before this exit.
    std::this_thread::sleep_for(200ms);
    std::_Exit(100 + status);
}

TEST(Quit, QuittingWhileABlockingJobKeepsEmittingEndsAtOnceWithTheAskedStatus) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string tmpl = (fs::temp_directory_path() / "talvo-quit-XXXXXX").string();
    const fs::path dir = ::mkdtemp(tmpl.data());
    // 100 + status would mean run_app returned and tore the application down
    // under the running job.
    EXPECT_EXIT(quit_during_a_blocking_job(dir / "app"), ::testing::ExitedWithCode(0), "");
    const auto ended = std::chrono::steady_clock::now();
    // The 2 s wait after app_exit, not the job's 6 s; the start-up, slow on a
    // busy machine, is not counted.
    std::chrono::steady_clock::rep quit_at = 0;
    EXPECT_TRUE(std::ifstream(quit_time_file(::getpid())) >> quit_at);
    EXPECT_LT(ended - std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(quit_at)), 5s);
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::remove(quit_time_file(::getpid()), ec);
}

// The child's whole life: start, set a key, whose keyring write runs a
// command as an approved run_command does (a blocking job waiting for
// `sleep 30`), then quit. Ends with 100 + status once run_app returns.
[[noreturn]] void quit_during_a_command(const fs::path& data_dir, const fs::path& pid_file) {
    auto* scene = new QuitScene();
    auto facility = std::make_shared<platform::credentials::MemoryFacility>();
    facility->set_hook([pid_file](platform::credentials::MemoryFacility::Op op) {
        if (op != platform::credentials::MemoryFacility::Op::Write) return;
        const std::string script = "echo $$ > '" + pid_file.string() + ".tmp'; mv '" + pid_file.string() + ".tmp' '" +
                                   pid_file.string() + "'; exec sleep 30";
        (void)platform::process::make_linux_launcher()->run_with(
            {"/bin/sh", "-c", script}, platform::process::Environment({"PATH=/usr/bin:/bin"}), {});
    });


    std::thread([scene, pid_file] {
        while (!scene->shell.load()) std::this_thread::sleep_for(1ms);
        std::thread([scene] { testing::call(*scene, "set_api_key", R"({"provider":"openai","key":"sk-quit-test"})"); })
            .detach();
        while (!fs::exists(pid_file)) std::this_thread::sleep_for(1ms);
        testing::call(*scene, "app_exit", "{}");
    }).detach();

    const int status = run_bridged_app(*scene, facility, data_dir);
    std::_Exit(100 + status);
}

fs::path command_pid_file(pid_t test_process) {
    return fs::temp_directory_path() / ("talvo-quit-command-" + std::to_string(test_process));
}

bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// A command still running at quit ends with talvo, and so does the job
// waiting for it: run_app returns on its own, with nothing left behind.
TEST(Quit, QuittingWhileACommandRunsEndsTheCommand) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string tmpl = (fs::temp_directory_path() / "talvo-quit-XXXXXX").string();
    const fs::path dir = ::mkdtemp(tmpl.data());
    const fs::path pid_file = command_pid_file(::getpid());
    // The death test's child runs the test anew: it names the file by its parent.
    EXPECT_EXIT(quit_during_a_command(dir / "app", command_pid_file(::getppid())), ::testing::ExitedWithCode(100), "");
    std::ifstream in(pid_file);
    pid_t command = 0;
    ASSERT_TRUE(in >> command) << "the command never started";
    for (int i = 0; i < 500 && alive(command); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(alive(command)) << "sleep 30 outlived talvo";
    if (alive(command)) ::kill(command, SIGKILL);
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::remove(pid_file, ec);
}

// Asks app_is_ready until it answers yes. The flag is shared: an earlier
// call's answer may come after the wait has ended.
void wait_until_ready(QuitScene& scene) {
    auto ready = std::make_shared<std::atomic<bool>>(false);
    while (!*ready) {
        testing::call(scene, "app_is_ready", "{}", "main", [ready](bool ok, std::string) {
            if (ok) *ready = true;
        });
        std::this_thread::sleep_for(10ms);
    }
}

// The child's whole life: start, then in one turn of the main thread send
// a crowd of writes whose payloads take a while to read, the close action
// last, and app_exit right behind them. Ends with 100 + status once run_app
// returns.
[[noreturn]] void quit_right_after_writes(const fs::path& data_dir) {
    auto* scene = new QuitScene();
    auto facility = std::make_shared<platform::credentials::MemoryFacility>();
    std::thread([scene] {
        while (!scene->shell.load()) std::this_thread::sleep_for(1ms);
        // The settings commands need the state the setup step hands over.
        wait_until_ready(*scene);
        // Built here, so that the main thread only hands them over.
        auto padded = std::make_shared<std::vector<std::string>>();
        for (int i = 0; i < 40; ++i) padded->push_back(R"({"partial":{},"padding":")" + std::string(1 << 20, 'x') + "\"}");
        (void)scene->shell.load()->run_on_main_thread([scene, padded] {
            platform::shell::CommandHandler handler;
            {
                std::lock_guard lock(scene->m);
                handler = scene->commands;
            }
            auto ignore = [](bool, std::string) {};
            for (auto& payload : *padded) handler({"update_config", std::move(payload), "main", ignore});
            handler({"update_config", R"({"partial":{"general":{"closeAction":"quit"}}})", "main", ignore});
            handler({"app_exit", "{}", "main", ignore});
        });
    }).detach();
    const int status = run_bridged_app(*scene, facility, data_dir);
    std::_Exit(100 + status);
}

fs::path writes_data_dir(pid_t test_process) {
    return fs::temp_directory_path() / ("talvo-quit-writes-" + std::to_string(test_process));
}

// Writes the windows sent before the quit are carried out, also those whose
// turn on the blocking pool had not come when the quit was asked for.
TEST(Quit, WritesReceivedBeforeTheQuitAreOnDisk) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const fs::path dir = writes_data_dir(::getpid());
    std::error_code ec;
    fs::remove_all(dir, ec);
    // The death test's child runs the test anew: it names the folder by its parent.
    EXPECT_EXIT(quit_right_after_writes(writes_data_dir(::getppid())), ::testing::ExitedWithCode(100), "");
    std::ifstream in(dir / "config.json");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(R"("closeAction": "quit")"), std::string::npos) << text;
    fs::remove_all(dir, ec);
}

// The child's whole life: start, quit through app_exit. Ends with 100 once
// run_app returns having let go of the application (its keyring facility
// with it), 101 while the hook kept for an abrupt end still holds it.
[[noreturn]] void quit_and_count_the_holders(const fs::path& data_dir) {
    auto* scene = new QuitScene();
    auto facility = std::make_shared<platform::credentials::MemoryFacility>();
    std::thread([scene] {
        while (!scene->shell.load()) std::this_thread::sleep_for(1ms);
        // Once the start-up's own work is done, so that the quit need not
        // end the process under it.
        wait_until_ready(*scene);
        testing::call(*scene, "app_exit", "{}");
    }).detach();
    (void)run_bridged_app(*scene, facility, data_dir);
    // The test's own copy of the command handler holds the application too.
    {
        std::lock_guard lock(scene->m);
        scene->commands = nullptr;
    }
    std::_Exit(facility.use_count() == 1 ? 100 : 101);
}

// The hook for an abrupt end lives until the process ends; the application
// must not, or it would be torn down after the runtime it refers to.
TEST(Quit, AQuitLetsGoOfTheApplicationThoughTheAbruptEndHookStaysKept) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string tmpl = (fs::temp_directory_path() / "talvo-quit-XXXXXX").string();
    const fs::path dir = ::mkdtemp(tmpl.data());
    // 0: the start-up's work outlasted the runtime's wait (a busy machine)
    // and the process ended itself at once, with nothing torn down late.
    auto never_held = [](int status) {
        return WIFEXITED(status) && (WEXITSTATUS(status) == 100 || WEXITSTATUS(status) == 0);
    };
    EXPECT_EXIT(quit_and_count_the_holders(dir / "app"), never_held, "");
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace talvo::lib
