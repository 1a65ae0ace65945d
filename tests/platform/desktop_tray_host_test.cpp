// Whether the desktop shell knows a tray host shows its icon: Ayatana falls
// back silently without a StatusNotifier host (GNOME Shell without its
// extension), where a window hidden "to the tray" has no way back.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "desktop_case.hpp"
#include "desktop_harness.hpp"
#include "tray_host.hpp"

namespace talvo::test {
namespace {

namespace shell = platform::shell;

TEST(DesktopTrayHost, TheShellTellsWhetherATrayHostShowsTheIconAndWhenThatChanges) {
    TALVO_DESKTOP_CASE();
    shell::Context ctx;
    ctx.windows.push_back(test_window("main"));
    ctx.tray_icon_id = "main";
    DesktopHarness h(ctx);
    const int status = h.run([&](shell::Shell& sh) {
        ASSERT_TRUE(h.wait_pages({"main"}));
        // The session bus of the case has no watcher at all.
        ASSERT_TRUE(sh.has_tray_icon("main"));
        EXPECT_FALSE(sh.tray_shown());
        auto heard = [&](bool shown) {
            const std::string payload = shown ? "true" : "false";
            return h.wait_call([&](const PageCall& c) {
                return c.cmd == "event" && c.args.value("event", std::string()) == shell::kTrayShownEvent &&
                       c.args["payload"].value("shown", !shown) == shown;
            }).has_value();
        };

        // On a connection of its own, so that its end takes the name away.
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        ASSERT_NE(bus, nullptr);
        auto host = std::make_unique<TrayHost>(std::string(bus));
        ASSERT_TRUE(wait_until([&] { return host->owned(); }));
        EXPECT_TRUE(wait_until([&] { return sh.tray_shown(); }));
        EXPECT_TRUE(heard(true));
        host.reset();
        EXPECT_TRUE(wait_until([&] { return !sh.tray_shown(); }));
        EXPECT_TRUE(heard(false));
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace talvo::test
