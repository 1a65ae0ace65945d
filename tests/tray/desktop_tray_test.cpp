// The tray of the real executable on a private desktop. The test is the
// tray host (tests/support/tray_host.hpp).

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "desktop_case.hpp"
#include "tray_host.hpp"
#include "x_client.hpp"

namespace talvo::test {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(DesktopTray, TheHostSeesShowSettingsQuitAndItsClicksActOnTheApplication) {
    TALVO_DESKTOP_CASE();
    TrayHost watcher;
    ASSERT_TRUE(wait_until([&] { return watcher.owned(); })) << "the watcher name was not granted";
    auto x = XClient::open();
    ASSERT_TRUE(x);

    const fs::path log = fs::path(std::getenv("HOME")) / "talvo.out";
    const pid_t talvo = spawn_process({TALVO_EXECUTABLE}, {}, log);
    struct Stop {
        pid_t pid;
        ~Stop() { stop_process(pid); }
    } stop{talvo};

    ASSERT_TRUE(wait_until([&] { return watcher.item().has_value(); }, std::chrono::seconds(60)))
        << "no item registered\n"
        << read_text(log);

    const auto entries = watcher.menu_entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].label, "Show");
    EXPECT_EQ(entries[1].label, "Settings");
    EXPECT_EQ(entries[2].label, "Quit");

    // "Settings" maps the settings window.
    watcher.click(entries[1].id);
    XWindow settings = 0;
    EXPECT_TRUE(wait_until([&] { return (settings = x->find_window("talvo - Settings")) && x->viewable(settings); }))
        << read_text(log);

    // The middle click (the host's secondary activation) is "Show": the
    // main window comes up.
    watcher.secondary_activate();
    XWindow main = 0;
    EXPECT_TRUE(wait_until([&] { return (main = x->find_window("talvo")) && x->viewable(main); })) << read_text(log);

    // "Quit" ends the application with status 0.
    watcher.click(entries[2].id);
    EXPECT_EQ(wait_process(talvo, std::chrono::seconds(30)), 0) << read_text(log);
    stop.pid = -1;
}

}  // namespace
}  // namespace talvo::test
