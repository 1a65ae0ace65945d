// talvo's life on an ordinary desktop, through the real executable on a
// private desktop with a window manager: the main window closed from
// outside (what Alt+F4 and the taskbar's Close send) leaves talvo running
// with its hotkeys held, minimized where no tray shows the icon,
// and a second start on the same data
// folder brings the first one's window back and ends, touching none of its
// files.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "config/app_config.hpp"
#include "config/json_value.hpp"
#include "desktop_case.hpp"
#include "process_group.hpp"
#include "x_client.hpp"

namespace talvo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;
using test::wait_until;

constexpr const char* kMainTitle = "talvo";
// Start-up of talvo's pages on a loaded machine.
constexpr auto kStartLimit = 90s;
// A step a user sees the answer to.
constexpr auto kStepLimit = 30s;

fs::path home() { return std::getenv("HOME"); }
fs::path app_dir() { return fs::path(std::getenv("XDG_DATA_HOME")) / "com.talvo.app"; }

// Onboarding done, so that the dashboard shows, with this close action.
void store_settings(std::optional<CloseAction> close_action) {
    AppConfig settings = default_app_config();
    settings.general.onboarding_completed = true;
    settings.general.close_action = close_action;
    fs::create_directories(app_dir());
    std::ofstream(app_dir() / "config.json") << app_config_to_value(settings).dump(2);
}

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

class Talvo {
public:
    ~Talvo() {
        if (::testing::Test::HasFailure())
            std::cout << "==== talvo's output ====\n" << read_file(home() / "talvo.out") << "\n";
        if (pid_ > 0) test::stop_process(pid_, 15s);
    }

    // Started, and its main page has asked for the hotkeys.
    bool start() {
        pid_ = test::spawn_process({TALVO_EXECUTABLE},
                                   {{"SPDLOG_LEVEL", "talvo=debug,talvo_lib::platform::shell::desktop=trace"}},
                                   home() / "talvo.out");
        return wait_until([&] { return count(log(), "Page call cmd=register_hotkeys window=main") > 0; },
                          kStartLimit);
    }
    pid_t pid() const { return pid_; }
    std::string log() const { return read_file(home() / "talvo.log"); }

private:
    pid_t pid_ = -1;
};

test::XWindow wait_viewable(test::XClient& x) {
    test::XWindow w = 0;
    wait_until([&] { return (w = x.find_window(kMainTitle)) && x.viewable(w); }, kStepLimit);
    return w;
}

// talvo started with the close action "minimize", its main window shown,
// then closed from outside: hidden.
void start_and_close_main(Talvo& talvo, std::unique_ptr<test::XClient>& x, test::XWindow& main) {
    store_settings(CloseAction::Minimize);
    ASSERT_TRUE(talvo.start());
    x = test::XClient::open();
    ASSERT_TRUE(x);
    main = wait_viewable(*x);
    ASSERT_NE(main, 0u);
    x->request_close(main);
    ASSERT_TRUE(wait_until([&] { return !x->viewable(main); }, kStepLimit));
    ASSERT_FALSE(test::wait_process(talvo.pid(), 0ms).has_value()) << "talvo ended";
}

// The close from outside minimizes the main window (no tray here) instead
// of destroying it, and talvo runs on with its hotkeys held.
TEST(TalvoLife, AMainWindowClosedFromOutsideIsMinimizedAndTalvoKeepsItsHotkeys) {
    TALVO_DESKTOP_CASE(test::with_window_manager());
    Talvo talvo;
    std::unique_ptr<test::XClient> x;
    test::XWindow main = 0;
    ASSERT_NO_FATAL_FAILURE(start_and_close_main(talvo, x, main));
    // No tray host on this desktop: minimized to the taskbar, not hidden
    // out of reach.
    EXPECT_TRUE(wait_until([&] {
        const auto state = x->atom_list(main, "_NET_WM_STATE");
        return std::find(state.begin(), state.end(), "_NET_WM_STATE_HIDDEN") != state.end();
    }, kStepLimit)) << "the main window was not minimized";

    // The page registers the hotkeys again once its settings have loaded;
    // after the close talvo still holds them: no other client can take the
    // chord.
    ASSERT_TRUE(wait_until([&] { return count(talvo.log(), "Hotkeys registered: toggle=Alt+Period") >= 2; },
                           kStepLimit));
    const bool taken = x->grab_key("period", {"Alt"});
    if (taken) x->ungrab_key("period", {"Alt"});
    EXPECT_FALSE(taken) << "talvo let go of Alt+Period when its main window was closed";
    EXPECT_FALSE(test::wait_process(talvo.pid(), 0ms).has_value()) << "talvo ended";
}

// A second start on the folder: the first shows its window, the second
// ends with status 0 and a line saying so; the settings and the log stay
// as the first left them.
TEST(TalvoLife, ASecondStartShowsTheFirstsWindowAndEndsLeavingItsFilesAlone) {
    TALVO_DESKTOP_CASE(test::with_window_manager());
    Talvo talvo;
    std::unique_ptr<test::XClient> x;
    test::XWindow main = 0;
    ASSERT_NO_FATAL_FAILURE(start_and_close_main(talvo, x, main));

    const std::string settings = read_file(app_dir() / "config.json");
    struct stat before{};
    ASSERT_EQ(::stat((app_dir() / "config.json").c_str(), &before), 0);
    const std::string log = talvo.log();

    const pid_t second = test::spawn_process({TALVO_EXECUTABLE}, {}, home() / "second.out");
    const auto status = test::wait_process(second, kStartLimit);
    if (!status) test::stop_process(second);
    ASSERT_EQ(status, 0) << read_file(home() / "second.out");
    EXPECT_NE(read_file(home() / "second.out").find("talvo 已在运行"), std::string::npos)
        << read_file(home() / "second.out");
    EXPECT_TRUE(wait_until([&] { return x->viewable(main); }, kStepLimit)) << "the first's window stayed hidden";

    EXPECT_FALSE(test::wait_process(talvo.pid(), 0ms).has_value()) << "the first ended";
    EXPECT_EQ(read_file(app_dir() / "config.json"), settings);
    struct stat after{};
    ASSERT_EQ(::stat((app_dir() / "config.json").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "config.json was written again";
    EXPECT_EQ(talvo.log().rfind(log, 0), 0u) << "the first's log was emptied";
}

// A start that finds the folder held by a talvo it cannot reach (one that
// hangs, or another user's program holding the lock) ends without touching
// the files, and says why in a dialog: started from the desktop, nobody
// reads standard error.
// A start refused before it touched anything: the dialog shows, and once it
// is closed talvo ends with status 1, its line naming `why`, the settings
// and the log untouched.
void expect_start_refused_in_a_dialog(const std::string& why) {
    const std::string settings = read_file(app_dir() / "config.json");
    const pid_t talvo = test::spawn_process({TALVO_EXECUTABLE}, {}, home() / "talvo.out");
    auto x = test::XClient::open();
    ASSERT_TRUE(x);
    test::XWindow dialog = 0;
    EXPECT_TRUE(wait_until([&] { return (dialog = x->find_window("talvo 无法启动")) && x->viewable(dialog); }, 60s))
        << read_file(home() / "talvo.out");
    if (dialog) x->request_close(dialog);
    const auto status = test::wait_process(talvo, kStepLimit);
    if (!status) test::stop_process(talvo);
    EXPECT_EQ(status, 1);
    EXPECT_NE(read_file(home() / "talvo.out").find(why), std::string::npos) << read_file(home() / "talvo.out");
    EXPECT_EQ(read_file(app_dir() / "config.json"), settings);
    EXPECT_FALSE(fs::exists(home() / "talvo.log"));
}

TEST(TalvoLife, AStartThatCannotReachTheRunningOneSaysWhyInADialogAndEnds) {
    TALVO_DESKTOP_CASE(test::with_window_manager());
    store_settings(CloseAction::Minimize);
    const int held = ::open((app_dir() / "talvo.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    expect_start_refused_in_a_dialog("联系不上它");
    ::close(held);
}

// Without the lock nothing tells whether another talvo writes the folder:
// a lock file that cannot be opened refuses the start the same way.
TEST(TalvoLife, ALockFileThatCannotBeOpenedSaysWhyInADialogAndEnds) {
    TALVO_DESKTOP_CASE(test::with_window_manager());
    store_settings(CloseAction::Minimize);
    fs::create_symlink(home() / "elsewhere", app_dir() / "talvo.lock");
    expect_start_refused_in_a_dialog("无法锁定数据文件夹");
    EXPECT_FALSE(fs::exists(home() / "elsewhere"));
}

}  // namespace
}  // namespace talvo::e2e
