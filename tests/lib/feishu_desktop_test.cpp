// The whole application on a private desktop while Feishu's tool is slow:
// a hotkey pressed while a Feishu command waits for the tool is still
// answered at once, because the tool never runs on the main loop.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/logging.hpp"
#include "desktop_case.hpp"
#include "lib/app_main.hpp"
#include "noting_builder.hpp"
#include "platform/credentials/memory_credentials.hpp"
#include "platform/shell/definitions.hpp"
#include "platform/shell/desktop_shell.hpp"
#include "support/fake_lark_tool.hpp"
#include "ui_assets/ui_assets.hpp"
#include "x_client.hpp"

namespace talvo::lib {
namespace {

namespace fs = std::filesystem;
namespace shell = platform::shell;
using namespace std::chrono_literals;
using talvo::test::wait_until;

// How long the tool takes to say whether it is signed in.
constexpr int kSlowToolMs = 5000;
// A hotkey is answered within this, whatever the tool does.
constexpr auto kHotkeyAnswer = 100ms;
// A page's whole script: it answers a hotkey's release with a call the
// test can see.
constexpr const char* kHeardScript =
    "window.__talvoReceive = (text) => {"
    "  if (JSON.parse(text).event === 'hotkey:toggle_released')"
    "    window.webkit.messageHandlers.talvo.postMessage(JSON.stringify({ id: 1, cmd: 'heard_release', args: {} }));"
    "};";
// The windows whose pages load at start-up (the others' wait for their
// first showing).
std::size_t startup_pages() {
    auto ctx = shell::context_from_definitions(ui_assets::window_definitions_json());
    if (!ctx) return 0;
    return static_cast<std::size_t>(std::count_if(ctx->windows.begin(), ctx->windows.end(),
                                                  [](const auto& w) { return !w.load_page_when_shown; }));
}
// What the hotkey's handler logs.
constexpr const char* kPressed = "Toggle shortcut Alt+Period pressed";
constexpr const char* kReleased = "Toggle shortcut Alt+Period released";

// How many records say exactly `message`.
std::size_t count_logged(const log::ScopedCapture& capture, const std::string& message) {
    std::size_t n = 0;
    for (const auto& r : capture.records()) n += r.message == message;
    return n;
}

// When the `nth` (from 0) record with `message` was written.
std::chrono::steady_clock::time_point logged_at(const log::ScopedCapture& capture, const std::string& message,
                                                std::size_t nth) {
    for (const auto& r : capture.records()) {
        if (r.message == message && nth-- == 0) return r.at;
    }
    return {};
}

TEST(FeishuDesktop, AHotkeyIsAnsweredAtOnceWhileTheToolTakesFiveSeconds) {
    TALVO_DESKTOP_CASE();
    const fs::path home = std::getenv("HOME");
    talvo::testing::FakeLarkTool tool(home / "tool");
    tool.on({"auth", "status"}, {{0, R"({"identity":"user","userOpenId":"ou_me"})", "", kSlowToolMs}});
    tool.place(home / "fake-bin" / "lark-cli");
    ::setenv("PATH", ((home / "fake-bin").string() + ":/usr/bin:/bin").c_str(), 1);
    const std::string scenario = tool.environment_entry();
    const auto eq = scenario.find('=');
    ::setenv(scenario.substr(0, eq).c_str(), scenario.substr(eq + 1).c_str(), 1);

    log::ScopedCapture capture;
    testing::Scene scene;
    std::atomic<bool> registered{false}, signed_in{false};
    std::optional<std::chrono::steady_clock::duration> answered_in;

    shell::DesktopOptions options;
    options.exit_on_signals = false;
    options.bridge_without_display = false;
    // Pages that call nothing but say when a hotkey's release reached them:
    // the test is the only caller.
    options.files = [](std::string_view path) -> std::optional<shell::PageFile> {
        if (path.ends_with("heard.js")) return shell::PageFile{"text/javascript; charset=utf-8", kHeardScript};
        return shell::PageFile{"text/html; charset=utf-8",
                               "<!doctype html><title>talvo</title><script src=\"heard.js\"></script>"};
    };
    auto builder = std::make_unique<testing::NotingBuilder>(shell::make_desktop_builder(options), scene);

    // The user's part, on a thread of its own; the application ends after it
    // whatever happened.
    const auto drive = [&] {
        ASSERT_TRUE(wait_until([&] { return scene.shell.load() != nullptr; }, 60s));
        // Started: every page that loads at start-up has loaded (the main
        // loop's own work of the start-up is done).
        const std::size_t pages = startup_pages();
        ASSERT_GT(pages, 0u);
        ASSERT_TRUE(wait_until([&] { return count_logged(capture, "Page loaded") == pages; }, 60s));
        testing::call(scene, "register_hotkeys",
                      R"({"config":{"toggle":"Alt+Period","toggleTranslate":"Alt+Slash","toggleChat":"Alt+Space"}})",
                      "main", [&](bool ok, std::string text) {
                          EXPECT_TRUE(ok) << text;
                          registered = true;
                      });
        ASSERT_TRUE(wait_until([&] { return registered.load(); }, 30s));

        // The hotkey works before the tool runs: pressed until it is heard
        // (the grab reaches the display a moment after the answer, and the
        // first key event a display sends pays for setting up its keyboard).
        auto x = test::XClient::open();
        ASSERT_TRUE(x);
        bool heard = false;
        for (int attempt = 0; attempt < 10 && !heard; ++attempt) {
            x->key("Alt_L", true);
            x->key("period", true);
            x->key("period", false);
            x->key("Alt_L", false);
            heard = wait_until([&] { return count_logged(capture, kReleased) >= 1; }, 3s);
        }
        ASSERT_TRUE(heard) << "the hotkey was never heard";
        const std::size_t presses = count_logged(capture, kPressed);
        // ...and what it set off is over: every page has had its events and
        // answered. The first page texts after an idle spell make WebKit build
        // a fresh script context on talvo's main loop (a few ms when quiet,
        // over 100 ms on a loaded machine); the timed press must not share
        // the loop with that.
        const auto releases_heard = [&] {
            std::size_t n = 0;
            for (const auto& r : capture.records()) {
                const std::pair<std::string, std::string> heard{"cmd", "heard_release"};
                n += r.message == "Page call" && std::ranges::count(r.fields, heard) > 0;
            }
            return n;
        };
        ASSERT_TRUE(wait_until([&] { return releases_heard() >= pages; }, 30s))
            << "the pages did not all answer the release";

        testing::call(scene, "feishu_auth_status", "{}", "feishu", [&](bool ok, std::string text) {
            EXPECT_TRUE(ok) << text;
            EXPECT_NE(text.find("ou_me"), std::string::npos) << text;
            signed_in = true;
        });
        // The press comes while the tool runs.
        ASSERT_TRUE(wait_until([&] { return !tool.tool_runs().empty(); }, 30s));
        x->key("Alt_L", true);
        x->key("period", true);  // returns once the display has taken the press
        const auto pressed = std::chrono::steady_clock::now();
        // Timed by when talvo logged the press, not by when this thread's
        // polling noticed it: on a loaded machine the latter adds the test's
        // own wake-ups.
        if (wait_until([&] { return count_logged(capture, kPressed) == presses + 1; }, 10s)) {
            answered_in = logged_at(capture, kPressed, presses) - pressed;
        }
        x->key("period", false);
        x->key("Alt_L", false);
        EXPECT_FALSE(signed_in.load()) << "the tool answered before the press was looked at";
        EXPECT_TRUE(wait_until([&] { return signed_in.load(); }, 30s));
    };
    std::thread driver([&] {
        drive();
        if (scene.shell.load()) testing::call(scene, "app_exit", "{}");
    });

    const int status = run_app(
        [] {
            auto ctx = shell::context_from_definitions(ui_assets::window_definitions_json());
            if (!ctx) std::abort();
            ctx->tray_icon_id.reset();
            return std::move(*ctx);
        },
        std::move(builder), AppOptions{std::make_shared<platform::credentials::MemoryFacility>()});
    driver.join();
    EXPECT_EQ(status, 0);
    ASSERT_TRUE(answered_in) << "the press was never answered";
    EXPECT_LE(*answered_in, kHotkeyAnswer)
        << "answered after " << std::chrono::duration_cast<std::chrono::milliseconds>(*answered_in).count() << " ms";
}

}  // namespace
}  // namespace talvo::lib
