// The desktop shell's pages: calls, answers, events, page operations and
// their permission check, the navigation rules and the content-security
// policy, each case on a private desktop with test pages served through the
// scheme (and once with the real front end).

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "child_processes.hpp"
#include "desktop_case.hpp"
#include "desktop_harness.hpp"
#include "x_client.hpp"
#include "platform/shell/definitions.hpp"
#include "ui_assets/ui_assets.hpp"

namespace talvo::test {
namespace {

namespace shell = platform::shell;

shell::Context three_windows() {
    shell::Context ctx;
    for (const char* label : {"main", "floating", "settings"}) ctx.windows.push_back(test_window(label));
    return ctx;
}

std::string answer_error(const std::optional<json::Value>& answer) {
    if (!answer || !answer->is_object() || answer->value("ok", true)) return "<no error answer>";
    return answer->value("error", "");
}

TEST(DesktopPages, EachPageCallsAsItsOwnWindowAndEveryEventReachesEveryPage) {
    TALVO_DESKTOP_CASE();
    DesktopHarness h(three_windows());
    const int status = h.run([&](shell::Shell& sh) {
        ASSERT_TRUE(h.wait_pages({"main", "floating", "settings"}));
        for (const std::string label : {"main", "floating", "settings"}) {
            SCOPED_TRACE(label);
            // Every page claims to be "main"; the shell names the view's window.
            auto hello = h.wait_call([&](const PageCall& c) { return c.cmd == "hello" && c.window == label; });
            ASSERT_TRUE(hello);
            EXPECT_EQ(hello->args["window"], "main");
            auto answer = h.wait_report(label, "hello");
            ASSERT_TRUE(answer);
            EXPECT_EQ((*answer)["ok"], true);
            EXPECT_EQ((*answer)["value"], label);  // the answer resolved the page's own promise
        }

        ASSERT_TRUE(sh.emit("ping:all", R"({"n":1,"text":"你好 \"quoted\" </script>"})"));
        for (const std::string label : {"main", "floating", "settings"}) {
            SCOPED_TRACE(label);
            auto got = h.wait_call([&](const PageCall& c) {
                return c.window == label && c.cmd == "event" && c.args["event"] == "ping:all";
            });
            ASSERT_TRUE(got);
            EXPECT_EQ(got->args["payload"]["text"], "你好 \"quoted\" </script>");
        }
    });
    EXPECT_EQ(status, 0);
}

// A window whose page waits for its first showing: what is sent before that
// is not its page's (the page reads what it shows when it loads); what comes
// while it loads reaches it once it has, in order. load_page loads it
// without showing the window.
TEST(DesktopPages, APageThatWaitsForItsWindowsFirstShowingLoadsThenAndHearsWhatCameWhileItLoaded) {
    TALVO_DESKTOP_CASE();
    shell::Context ctx;
    ctx.windows.push_back(test_window("main"));
    for (const char* label : {"settings", "chat"}) {
        auto w = test_window(label);
        w.load_page_when_shown = true;
        ctx.windows.push_back(w);
    }
    DesktopHarness h(std::move(ctx));
    const auto events_of = [&](const std::string& label) {
        std::vector<std::string> out;
        for (const auto& c : h.calls()) {
            if (c.window == label && c.cmd == "event") out.push_back(c.args["event"].get<std::string>());
        }
        return out;
    };
    const int status = h.run([&](shell::Shell& sh) {
        ASSERT_TRUE(h.wait_pages({"main"}));
        ASSERT_TRUE(sh.emit("ping:before", "null"));
        ASSERT_TRUE(h.wait_call([](const PageCall& c) {
            return c.window == "main" && c.cmd == "event" && c.args["event"] == "ping:before";
        }));

        ASSERT_TRUE(sh.window("settings")->show());
        ASSERT_TRUE(sh.emit("ping:loading-1", "null"));
        ASSERT_TRUE(sh.emit("ping:loading-2", "null"));
        ASSERT_TRUE(h.wait_pages({"settings"}));
        ASSERT_TRUE(h.wait_call([](const PageCall& c) {
            return c.window == "settings" && c.cmd == "event" && c.args["event"] == "ping:loading-2";
        }));
        EXPECT_EQ(events_of("settings"), (std::vector<std::string>{"ping:loading-1", "ping:loading-2"}));

        ASSERT_TRUE(sh.window("chat")->load_page());
        ASSERT_TRUE(sh.emit("ping:loading-3", "null"));
        ASSERT_TRUE(h.wait_pages({"chat"}));
        ASSERT_TRUE(h.wait_call([](const PageCall& c) {
            return c.window == "chat" && c.cmd == "event" && c.args["event"] == "ping:loading-3";
        }));
        EXPECT_EQ(events_of("chat"), (std::vector<std::string>{"ping:loading-3"}));
        const auto visible = sh.window("chat")->is_visible();
        ASSERT_TRUE(visible.ok());
        EXPECT_FALSE(*visible);
    });
    EXPECT_EQ(status, 0);
}

// The first page starts alone in the shared web process: the others load
// once it has shown its window, or, when it never does, once the bound after
// its load has passed.
TEST(DesktopPages, TheOtherPagesLoadOnceTheFirstHasShownItsWindow) {
    TALVO_DESKTOP_CASE();
    DesktopHarness h(three_windows());
    h.options().later_pages_at_the_latest = std::chrono::minutes(10);
    const auto hellos = [&] {
        std::vector<std::string> out;
        for (const auto& c : h.calls()) {
            if (c.cmd == "hello") out.push_back(c.window);
        }
        return out;
    };
    const int status = h.run([&](shell::Shell& sh) {
        ASSERT_TRUE(h.wait_pages({"main"}));
        // The first page answers while the others still wait: the bound is far off.
        ASSERT_TRUE(h.page_call(sh, "main", "window:scale-factor"));
        EXPECT_EQ(hellos(), std::vector<std::string>{"main"});
        ASSERT_TRUE(h.page_call(sh, "main", "window:show"));
        EXPECT_TRUE(h.wait_pages({"floating", "settings"}));
    });
    EXPECT_EQ(status, 0);
}

TEST(DesktopPages, TheOtherPagesLoadAfterTheBoundWhenTheFirstNeverShowsItsWindow) {
    TALVO_DESKTOP_CASE();
    DesktopHarness h(three_windows());
    h.options().later_pages_at_the_latest = std::chrono::milliseconds(50);
    const int status = h.run([&](shell::Shell& sh) {
        EXPECT_TRUE(h.wait_pages({"main", "floating", "settings"}));
        const auto shown = sh.window("main")->is_visible();
        ASSERT_TRUE(shown.ok());
        EXPECT_FALSE(*shown);
    });
    EXPECT_EQ(status, 0);
}

// What the shell sets for GTK and WebKit at start is theirs: a program
// talvo starts later (a terminal, the opener) inherits none of it.
TEST(DesktopPages, TheSettingsMadeForGtkAndWebKitAtStartAreNotLeftForLaterPrograms) {
    TALVO_DESKTOP_CASE();
    ::unsetenv("GDK_GL");
    ::unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    DesktopHarness h(three_windows());
    const int status = h.run([&](shell::Shell&) {
        ASSERT_TRUE(h.wait_pages({"main"}));
        EXPECT_EQ(std::getenv("GDK_GL"), nullptr);
        EXPECT_EQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), nullptr);
    });
    EXPECT_EQ(status, 0);
}

// What one window's page stores in local storage (the theme, say) reaches
// the other windows' pages at once.
TEST(DesktopPages, AValueOnePageStoresReachesTheOtherPagesAsAStorageEvent) {
    TALVO_DESKTOP_CASE();
    DesktopHarness h(three_windows());
    const int status = h.run([&](shell::Shell& sh) {
        ASSERT_TRUE(h.wait_pages({"main", "floating", "settings"}));
        ASSERT_TRUE(sh.emit("test:store", R"({"window":"settings","key":"talvo-theme","value":"light"})"));
        for (const std::string label : {"main", "floating"}) {
            SCOPED_TRACE(label);
            auto seen = h.wait_call([&](const PageCall& c) { return c.window == label && c.cmd == "storage"; });
            ASSERT_TRUE(seen);
            EXPECT_EQ(seen->args["key"], "talvo-theme");
            EXPECT_EQ(seen->args["value"], "light");
        }
    });
    EXPECT_EQ(status, 0);
}

// The pages' web process may end under them (it crashed, or WebKit ended it
// for a message it judged wrong): every page loads again, those of hidden
// windows too, and hears what is sent after.
TEST(DesktopPages, PagesWhoseWebProcessEndedLoadAgainAndHearWhatComesAfter) {
    TALVO_DESKTOP_CASE();
    DesktopHarness h(three_windows());
    const std::vector<std::string> labels{"main", "floating", "settings"};
    const auto hello_of = [](const std::string& label) {
        return [label](const PageCall& c) { return c.cmd == "hello" && c.window == label; };
    };
    const int status = h.run([&](shell::Shell& sh) {
        ASSERT_TRUE(h.wait_pages(labels));
        const auto web = children_named(getpid(), "WebKitWebProcess");
        ASSERT_EQ(web.size(), 1u) << "the pages share one web process";
        ASSERT_EQ(kill(web[0], SIGKILL), 0);

        for (const auto& label : labels) {
            SCOPED_TRACE(label);
            ASSERT_TRUE(h.wait_calls(hello_of(label), 2, std::chrono::seconds(60))) << "the page did not load again";
        }
        ASSERT_TRUE(sh.emit("ping:after", "null"));
        for (const auto& label : labels) {
            SCOPED_TRACE(label);
            EXPECT_TRUE(h.wait_call([&](const PageCall& c) {
                return c.window == label && c.cmd == "event" && c.args["event"] == "ping:after";
            }));
        }
    });
    EXPECT_EQ(status, 0);
}

TEST(DesktopPages, OperationsOutsideThePermissionSetOrFromAnUnlistedWindowAreRefused) {
    TALVO_DESKTOP_CASE();
    DesktopHarness h(three_windows());
    const int status = h.run([&](shell::Shell& sh) {
        ASSERT_TRUE(h.wait_pages({"main"}));
        struct Row {
            const char* cmd;
            const char* args;
            const char* error;
        };
        const Row rows[] = {
            {"clipboard-manager:read-text", "{}", "operation `clipboard-manager:read-text` is not allowed for window `main`"},
            {"global-shortcut:register", "{}", "operation `global-shortcut:register` is not allowed for window `main`"},
            {"webview:create-webview-window", "{}", "operation `webview:create-webview-window` is not allowed for window `main`"},
            {"window:set-title", "{}", "operation `window:set-title` is not allowed for window `main`"},
            // In the set, but no page of this front end calls it.
            {"window:center", "{}", "operation `window:center` is not available in this shell"},
            {"window:set-size", R"({"width":"wide","height":1})",
             "invalid args `width` for operation `window:set-size`: expected a number of logical pixels"},
            {"window:start-resize-dragging", R"({"direction":"Up"})",
             "invalid args `direction` for operation `window:start-resize-dragging`: expected one of the eight "
             "compass directions"},
        };
        for (const auto& r : rows) {
            SCOPED_TRACE(r.cmd);
            EXPECT_EQ(answer_error(h.page_call(sh, "main", r.cmd, r.args)), r.error);
        }
        // A permitted operation answers.
        auto factor = h.page_call(sh, "main", "window:scale-factor");
        ASSERT_TRUE(factor);
        EXPECT_EQ((*factor)["value"], 1);

        // A window the permission set does not name may call no operation.
        auto stranger = sh.create_window(test_window("stranger"));
        ASSERT_TRUE(stranger.ok()) << stranger.error().display();
        ASSERT_TRUE(h.wait_pages({"stranger"}));
        EXPECT_EQ(answer_error(h.page_call(sh, "stranger", "window:show")),
                  "operation `window:show` is not allowed for window `stranger`");
        EXPECT_FALSE((*stranger)->is_visible().value());
    });
    EXPECT_EQ(status, 0);
}

TEST(DesktopPages, NoPageLeavesTheSchemeOrOpensAWindowAndWebAddressesGoToTheDesktop) {
    TALVO_DESKTOP_CASE();
    DesktopHarness h(three_windows());
    const int status = h.run([&](shell::Shell& sh) {
        ASSERT_TRUE(h.wait_pages({"main", "floating", "settings"}));
        const auto opened = [&](std::size_t n) { return wait_until([&] { return h.opener().opened().size() >= n; }); };
        ASSERT_TRUE(sh.emit("test:navigate", R"({"window":"main","url":"https://example.com/a"})"));
        ASSERT_TRUE(opened(1));
        ASSERT_TRUE(sh.emit("test:navigate", R"({"window":"main","url":"mailto:someone@example.com"})"));
        ASSERT_TRUE(opened(2));
        // Refused without a trace outside.
        ASSERT_TRUE(sh.emit("test:navigate", R"({"window":"main","url":"file:///etc/passwd"})"));

        // A link to a new window, clicked by the user.
        auto main = sh.window("main");
        ASSERT_TRUE(main->show());
        auto x = XClient::open();
        ASSERT_TRUE(x);
        XWindow w = 0;
        ASSERT_TRUE(wait_until([&] { return (w = x->find_window("talvo test main")) && x->viewable(w); }));
        ASSERT_TRUE(h.page_call(sh, "main", "window:scale-factor"));  // the page is still ours and answers
        ASSERT_TRUE(sh.emit("test:link", R"({"window":"main","tag":"link","url":"http://example.com/new"})"));
        ASSERT_TRUE(h.wait_report("main", "link"));
        const auto g = x->geometry(w);
        x->click(g.x + static_cast<int>(g.width) / 2, g.y + static_cast<int>(g.height) / 2);
        ASSERT_TRUE(opened(3));

        EXPECT_EQ(h.opener().opened(), (std::vector<std::string>{"https://example.com/a", "mailto:someone@example.com",
                                                                   "http://example.com/new"}));
        // No page loaded anew, none in a new window.
        int hellos = 0;
        for (const auto& c : h.calls()) hellos += c.cmd == "hello";
        EXPECT_EQ(hellos, 3);
    });
    EXPECT_EQ(status, 0);
}

TEST(DesktopPages, OurShownPageMayCaptureTheMicrophone) {
    TALVO_DESKTOP_CASE(with_sound_server());
    DesktopHarness h(three_windows());
    const int status = h.run([&](shell::Shell& sh) {
        ASSERT_TRUE(h.wait_pages({"main"}));
        // The web view holds capture back while its page is hidden.
        ASSERT_TRUE(sh.window("main")->show());
        ASSERT_TRUE(sh.emit("test:media", R"({"window":"main","tag":"audio","constraints":{"audio":true}})"));
        EXPECT_EQ(h.wait_report("main", "audio"), "granted");
    });
    EXPECT_EQ(status, 0);
}

TEST(DesktopPages, ThePolicyRunsThePagesOwnInlineScriptAndNoOther) {
    TALVO_DESKTOP_CASE();
    DesktopHarness h(three_windows());
    const int status = h.run([&](shell::Shell&) {
        ASSERT_TRUE(h.wait_pages({"main"}));  // the page's own inline script ran
        auto refused = h.wait_call([](const PageCall& c) { return c.window == "main" && c.cmd == "csp"; });
        ASSERT_TRUE(refused);
        EXPECT_TRUE(refused->args["directive"].get<std::string>().starts_with("script-src"));
        for (const auto& c : h.calls()) EXPECT_NE(c.cmd, "injected");
    });
    EXPECT_EQ(status, 0);
}

// The chat window's page loads when a chat starts, while the chat already
// announces itself: the real page still hears the chat's first events.
TEST(DesktopPages, TheRealChatPageLoadedAsAChatStartsHearsTheChatsRecording) {
    TALVO_DESKTOP_CASE();
    auto ctx = shell::context_from_definitions(ui_assets::window_definitions_json());
    ASSERT_TRUE(ctx.ok()) << ctx.error().display();
    ctx->tray_icon_id.reset();
    std::erase_if(ctx->windows, [](const shell::WindowDefinition& w) { return w.label != "chat"; });
    ASSERT_EQ(ctx->windows.size(), 1u);
    ASSERT_TRUE(ctx->windows[0].load_page_when_shown);
    DesktopHarness h(std::move(*ctx), /*real_front_end=*/true);
    const int status = h.run([&](shell::Shell& sh) {
        ASSERT_TRUE(sh.window("chat")->load_page());
        ASSERT_TRUE(sh.emit("session:state_changed", R"({"state":"recording","isChat":true})"));
        EXPECT_TRUE(h.wait_call([](const PageCall& c) { return c.window == "chat" && c.cmd == "abort_tool_execution"; }));
    });
    EXPECT_EQ(status, 0);
}

TEST(DesktopPages, TheRealFrontEndRunsUnderItsPolicyAndCallsAsItsWindow) {
    TALVO_DESKTOP_CASE();
    auto ctx = shell::context_from_definitions(ui_assets::window_definitions_json());
    ASSERT_TRUE(ctx.ok()) << ctx.error().display();
    ASSERT_TRUE(ctx->content_security_policy);
    ctx->tray_icon_id.reset();
    DesktopHarness h(std::move(*ctx), /*real_front_end=*/true);
    const int status = h.run([&](shell::Shell&) {
        // The main page asks for readiness, then loads the settings.
        EXPECT_TRUE(h.wait_call([](const PageCall& c) { return c.window == "main" && c.cmd == "app_is_ready"; }));
        EXPECT_TRUE(h.wait_call([](const PageCall& c) { return c.window == "main" && c.cmd == "get_config"; }));
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace talvo::test
