// GDK ends the process itself when its display goes away (a logout, a
// crashed X server), without the run's own end: the last rites the
// application gave the builder run first, and end what it runs.

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "desktop_case.hpp"
#include "desktop_harness.hpp"
#include "process_group.hpp"
#include "platform/process/process.hpp"
#include "x_client.hpp"

namespace talvo::test {
namespace {

namespace fs = std::filesystem;
namespace shell = platform::shell;
using namespace std::chrono_literals;

TEST(DesktopLostDisplay, TheLastRitesRunBeforeGdkEndsTheProcessAndEndItsChildren) {
    TALVO_DESKTOP_CASE();
    const fs::path dir = fs::path(std::getenv("HOME")) / "lost-display";
    fs::create_directories(dir);
    const fs::path pid_file = dir / "command.pid";
    const fs::path rites = dir / "rites";

    // The application in a process of its own: GDK ends that one.
    const pid_t app = ::fork();
    if (app == 0) {
        auto builder = shell::make_desktop_builder(shell::DesktopOptions{.bridge_without_display = false});
        builder->on_abrupt_end([rites] {
            std::ofstream(rites) << "ran";
            platform::process::end_running_children(300ms);
        });
        shell::Context ctx;
        auto main = test_window("main");
        main.visible = true;
        ctx.windows.push_back(main);
        auto built = builder->build(ctx);
        if (!built) ::_exit(3);
        std::thread([pid_file] {
            const std::string script = "echo $$ > '" + pid_file.string() + ".tmp'; mv '" + pid_file.string() +
                                       ".tmp' '" + pid_file.string() + "'; exec sleep 60";
            (void)platform::process::make_linux_launcher()->run_with(
                {"/bin/sh", "-c", script}, platform::process::Environment({"PATH=/usr/bin:/bin"}), {});
        }).detach();
        (void)(*built)->run({});
        ::_exit(4);
    }

    auto x = XClient::open();
    ASSERT_TRUE(x);
    XWindow w = 0;
    ASSERT_TRUE(wait_until([&] { return fs::exists(pid_file) && (w = x->find_window("talvo test main")) != 0; }, 60s));
    pid_t command = 0;
    std::ifstream(pid_file) >> command;
    ASSERT_GT(command, 0);
    x->kill_client(w);
    const auto status = wait_process(app, 30s);
    if (!status) ::kill(app, SIGKILL);
    EXPECT_EQ(status, 1) << "GDK's own end";
    EXPECT_TRUE(fs::exists(rites)) << "the last rites did not run";
    // The command leads a process group of its own.
    EXPECT_TRUE(group_ends(command, 5s)) << "the command outlived the application";
    ::kill(-command, SIGKILL);
}

}  // namespace
}  // namespace talvo::test
