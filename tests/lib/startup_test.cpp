#include "lib/startup.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "config/app_config.hpp"
#include "lib/exit_requested.hpp"
#include "platform/shell/fake_shell.hpp"

extern char** environ;

namespace talvo::lib {
namespace {

namespace fs = std::filesystem;
namespace shell = platform::shell;

shell::Context small_context() {
    shell::Context ctx;
    ctx.identifier = "com.talvo.app";
    ctx.windows.emplace_back().label = "main";
    ctx.tray_icon_id = "main";
    return ctx;
}

TEST(Startup, RegistersThePluginsInOrderRunsSetupOnceAndExitsWithTheShellsStatus) {
    EXIT_REQUESTED = false;
    shell::FakeBuilder builder;
    int setups = 0;
    bool handler_called = false;
    StartupParts parts;
    parts.build_context = small_context;
    parts.setup = [&](shell::Shell& sh) -> Result<void> {
        ++setups;
        EXPECT_NE(sh.window("main"), nullptr);  // the windows exist before setup
        EXPECT_TRUE(sh.has_tray_icon("main"));
        sh.exit(0);
        return {};
    };
    parts.commands = [&](shell::CommandCall) { return handler_called = true; };

    EXPECT_EQ(run_shell(builder, std::move(parts)), 0);
    EXPECT_EQ(builder.run_events().at(1), shell::RunEvent::ExitRequested);
    EXPECT_EQ(builder.plugins(),
              (std::vector<shell::Plugin>{shell::Plugin::Dialogs, shell::Plugin::GlobalShortcuts, shell::Plugin::Store,
                                          shell::Plugin::Clipboard, shell::Plugin::Autostart}));
    EXPECT_EQ(setups, 1);
    ASSERT_TRUE(builder.command_handler());
    builder.command_handler()(shell::CommandCall{"app_exit", "{}", "main", {}});
    EXPECT_TRUE(handler_called);
    EXPECT_TRUE(EXIT_REQUESTED.load());
}

TEST(Startup, TheContextIsBuiltOffTheMainThreadWithAnEightMebibyteStack) {
    shell::FakeBuilder builder;
    std::thread::id builder_thread;
    std::size_t stack = 0;
    StartupParts parts;
    parts.build_context = [&] {
        builder_thread = std::this_thread::get_id();
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        return small_context();
    };
    EXPECT_EQ(run_shell(builder, std::move(parts)), 0);
    EXPECT_NE(builder_thread, std::this_thread::get_id());
    EXPECT_GE(stack, kContextThreadStack);
    ASSERT_TRUE(builder.built_context().has_value());
    EXPECT_EQ(builder.built_context()->identifier, "com.talvo.app");
}

TEST(Startup, AFailingContextEndsWithStatus101BeforeAnyWindowExists) {
    shell::FakeBuilder builder;
    bool setup_ran = false;
    StartupParts parts;
    parts.build_context = []() -> shell::Context { throw std::runtime_error("bad asset table"); };
    parts.setup = [&](shell::Shell&) -> Result<void> {
        setup_ran = true;
        return {};
    };
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_shell(builder, std::move(parts)), 101);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "talvo: creating the generated application context failed\n");
    EXPECT_FALSE(setup_ran);
    EXPECT_EQ(builder.shell(), nullptr);
}

TEST(Startup, ASetupErrorStopsStartUpWithItsText) {
    shell::FakeBuilder builder;
    StartupParts parts;
    parts.build_context = small_context;
    parts.setup = [](shell::Shell&) -> Result<void> {
        return IoError::other("failed to create app data dir /nope: Permission denied (os error 13)");
    };
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_shell(builder, std::move(parts)), kFatalExitStatus);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("failed to create app data dir /nope: Permission denied (os error 13)"), std::string::npos)
        << err;
}

TEST(Startup, AnApplicationThatCannotBeBuiltIsFatal) {
    shell::FakeBuilder builder;
    builder.fail_build("no display");
    StartupParts parts;
    parts.build_context = small_context;
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_shell(builder, std::move(parts)), kFatalExitStatus);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("no display"), std::string::npos);
}

// ---- The executable ---------------------------------------------------------

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs the talvo executable with its own HOME and no display (or one that
// does not open), so it serves the browser bridge; once its start line is
// out, asks it to end as Ctrl+C would. Answers its exit status.
int run_talvo(const fs::path& home, const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> env_text = {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                                         "NO_COLOR=1", "PATH=/usr/bin:/bin"};
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = TALVO_EXECUTABLE;
    std::string err_path = (home / "stderr").string();
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char* argv[] = {exe.data(), nullptr};
    pid_t pid;
    int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        return -1;
    }
    std::string printed;
    char buf[256];
    ssize_t n;
    while (printed.find('\n') == std::string::npos && (n = ::read(out[0], buf, sizeof buf)) > 0) printed.append(buf, n);
    if (printed.starts_with("talvo bridge: http://127.0.0.1:")) ::kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    ::close(out[0]);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Executable, StartsLogsAndEndsWithStatusZeroAndASecondStartEmptiesTheLog) {
    std::string tmpl = (fs::temp_directory_path() / "talvo-start-XXXXXX").string();
    fs::path home = ::mkdtemp(tmpl.data());
    ASSERT_EQ(run_talvo(home), 0);
    std::string first = read_file(home / "talvo.log");
    ASSERT_EQ(run_talvo(home), 0);
    std::string second = read_file(home / "talvo.log");

    std::string announce = "  INFO talvo_lib: Logging to stderr and " + (home / "talvo.log").string() + "\n";
    EXPECT_EQ(first.substr(27, announce.size()), announce) << first;
    EXPECT_EQ(second.substr(27, announce.size()), announce) << second;
    // one run's records only
    EXPECT_EQ(second.find("Logging to", second.find("Logging to") + 1), std::string::npos) << second;
    EXPECT_EQ(read_file(home / "stderr"), second);
    fs::remove_all(home);
}

TEST(Executable, AnUnparsableStoredShortcutIsLoggedAndStartUpGoesOn) {
    std::string tmpl = (fs::temp_directory_path() / "talvo-start-XXXXXX").string();
    fs::path home = ::mkdtemp(tmpl.data());
    const fs::path app_dir = home / "data" / "com.talvo.app";
    fs::create_directories(app_dir);
    AppConfig stored = default_app_config();
    stored.hotkey.toggle = "Alt+Foo";
    std::ofstream(app_dir / "config.json") << write_app_config_pretty(stored);

    ASSERT_EQ(run_talvo(home), 0);
    const std::string log = read_file(home / "talvo.log");
    const std::string warned =
        "  WARN talvo_lib: Failed to pre-register hotkeys at startup: Invalid toggle shortcut 'Alt+Foo': unknown key `Foo`\n";
    const auto at = log.find(warned);
    EXPECT_NE(at, std::string::npos) << log;
    // Start-up went on past the hotkeys to the tray.
    EXPECT_NE(log.find("No tray icon main: running without the tray menu", at), std::string::npos) << log;
    fs::remove_all(home);
}

TEST(Executable, ADisplayThatDoesNotOpenIsLoggedAndTheBridgeServesTheWindows) {
    constexpr const char* kDisplay = ":4271";
    if (fs::exists("/tmp/.X11-unix/X4271")) GTEST_SKIP() << "a server answers on " << kDisplay;
    std::string tmpl = (fs::temp_directory_path() / "talvo-start-XXXXXX").string();
    fs::path home = ::mkdtemp(tmpl.data());
    EXPECT_EQ(run_talvo(home, {std::string("DISPLAY=") + kDisplay}), 0);  // it printed the bridge's start line
    const std::string log = read_file(home / "talvo.log");
    EXPECT_NE(log.find("GTK cannot open the display; serving the windows through the browser bridge instead "
                       "display=:4271"),
              std::string::npos)
        << log;
    fs::remove_all(home);
}

}  // namespace
}  // namespace talvo::lib
