// The desktop shell's windows as another X client and the window manager
// see them: the pill shown without activation, input shapes, scaling,
// always on top, minimise, maximise, drags, focus changes and the save
// dialog. Each case runs on a private desktop (Xvfb, with openbox where a
// window manager is part of the behaviour).

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "desktop_case.hpp"
#include "base/logging.hpp"
#include "desktop_harness.hpp"
#include "lib/floating.hpp"
#include "platform/shell/definitions.hpp"
#include "platform/shell/desktop_window.hpp"
#include "ui_assets/ui_assets.hpp"
#include "x_client.hpp"

namespace talvo::test {
namespace {

namespace fs = std::filesystem;
namespace shell = platform::shell;

// Runs `fn` on the application's main thread and waits for it, as the
// dispatcher runs the synchronous window commands.
void on_main(shell::Shell& sh, std::function<void()> fn) {
    std::promise<void> done;
    ASSERT_TRUE(sh.run_on_main_thread([&] {
        fn();
        done.set_value();
    }));
    done.get_future().wait();
}

// The application's own definition of a window.
shell::WindowDefinition defined(const std::string& label) {
    auto ctx = shell::context_from_definitions(ui_assets::window_definitions_json());
    for (auto& w : ctx->windows) {
        if (w.label == label) return w;
    }
    ADD_FAILURE() << "no window " << label;
    return {};
}

bool has(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

XWindow wait_viewable(XClient& x, const std::string& title) {
    XWindow w = 0;
    wait_until([&] { return (w = x.find_window(title)) && x.viewable(w); });
    return w;
}

// A click gives `w` the focus through the window manager; on a loaded
// machine a click can go astray, so the user clicks again.
void focus_client(XClient& x, XWindow w) {
    bool focused = false;
    for (int attempt = 0; attempt < 3 && !focused; ++attempt) {
        const auto g = x.geometry(w);
        x.click(g.x + 10, g.y + 10);
        focused = wait_until([&] { return x.active_window() == w; }, std::chrono::seconds(5));
    }
    ASSERT_TRUE(focused) << "the window manager did not focus the client";
}

TEST(DesktopWindows, ThePillShowsAboveWithoutTakingTheFocusEvenWhenClicked) {
    TALVO_DESKTOP_CASE(with_window_manager());
    shell::Context ctx;
    ctx.windows.push_back(defined("floating"));
    DesktopHarness h(ctx);
    const int status = h.run([&](shell::Shell& sh) {
        ASSERT_TRUE(h.wait_pages({"floating"}));
        auto x = XClient::open();
        ASSERT_TRUE(x);
        const XWindow client = x->make_window("another application", 40, 40, 300, 120);
        ASSERT_TRUE(wait_until([&] { return x->viewable(client); }));
        focus_client(*x, client);

        // As the setup step leaves it, then as the page's command shows it.
        on_main(sh, [&] {
            auto w = sh.window("floating");
            (void)w->set_focusable(false);
            (void)w->set_ignore_cursor_events(true);
            lib::apply_no_activate(*w);
        });
        on_main(sh, [&] { lib::show_floating_noactivate(sh); });

        const XWindow pill = wait_viewable(*x, "talvo floating");
        ASSERT_NE(pill, 0u);
        EXPECT_EQ(x->input_hint(pill), false);
        EXPECT_EQ(x->cardinal(pill, "_NET_WM_USER_TIME"), 0);
        EXPECT_EQ(x->active_window(), client);
        // Centred on the 1280 x 800 monitor, its top at 72 % of the height.
        EXPECT_TRUE(wait_until([&] { return x->geometry(pill) == XGeometry{580, 576, 120, 40}; }))
            << x->geometry(pill).x << "," << x->geometry(pill).y << " " << x->geometry(pill).width << "x"
            << x->geometry(pill).height;
        EXPECT_TRUE(wait_until([&] { return has(x->atom_list(pill, "_NET_WM_STATE"), "_NET_WM_STATE_ABOVE"); }));
        EXPECT_GT(x->input_rectangles(pill), 0);  // clickable again

        // A click reaches the page, and the focus stays where it was.
        ASSERT_TRUE(sh.emit("test:on-press", R"({"window":"floating","tag":"pressed","cmd":"window:scale-factor"})"));
        x->click(640, 596);
        ASSERT_TRUE(h.wait_report("floating", "pressed"));
        EXPECT_EQ(x->active_window(), client);

        // Click-through is an empty input shape.
        ASSERT_TRUE(sh.window("floating")->set_ignore_cursor_events(true));
        EXPECT_TRUE(wait_until([&] { return x->input_rectangles(pill) == 0; }));
        on_main(sh, [&] { lib::hide_floating(sh); });
        EXPECT_TRUE(wait_until([&] { return !x->viewable(pill); }));
    });
    EXPECT_EQ(status, 0);
}

TEST(DesktopWindows, AtScaleTwoLogicalPixelsAreTwoPhysicalOnes) {
    TALVO_DESKTOP_CASE(scaled(2, "1920x1080x24"));
    shell::Context ctx;
    ctx.windows.push_back(defined("floating"));
    DesktopHarness h(ctx);
    const int status = h.run([&](shell::Shell& sh) {
        ASSERT_TRUE(h.wait_pages({"floating"}));
        auto x = XClient::open();
        ASSERT_TRUE(x);
        auto w = sh.window("floating");
        auto monitor = w->primary_monitor();
        ASSERT_TRUE(monitor.ok() && monitor->has_value());
        EXPECT_EQ((*monitor)->size, (shell::PhysicalSize{1920, 1080}));
        EXPECT_EQ((*monitor)->scale_factor, 2);

        on_main(sh, [&] { lib::show_floating_noactivate(sh); });
        const XWindow pill = wait_viewable(*x, "talvo floating");
        ASSERT_NE(pill, 0u);
        // 120 x 40 logical; centred by its physical width.
        EXPECT_TRUE(wait_until([&] { return x->geometry(pill) == XGeometry{840, 777, 240, 80}; }))
            << x->geometry(pill).x << "," << x->geometry(pill).y << " " << x->geometry(pill).width << "x"
            << x->geometry(pill).height;
        EXPECT_EQ(w->outer_size().value(), (shell::PhysicalSize{240, 80}));

        auto current = h.page_call(sh, "floating", "window:current-monitor");
        ASSERT_TRUE(current);
        EXPECT_EQ((*current)["value"], json::parse_value(
                                           R"({"position":{"x":0,"y":0},"size":{"width":1920,"height":1080},)"
                                           R"("scaleFactor":2})")
                                           .value());
        auto factor = h.page_call(sh, "floating", "window:scale-factor");
        ASSERT_TRUE(factor);
        EXPECT_EQ((*factor)["value"], 2);
        ASSERT_TRUE(h.page_call(sh, "floating", "window:set-size", R"({"width":150,"height":50})"));
        EXPECT_TRUE(wait_until([&] {
            const auto g = x->geometry(pill);
            return g.width == 300 && g.height == 100;
        }));
    });
    EXPECT_EQ(status, 0);
}

TEST(DesktopWindows, PageOperationsAsTheWindowManagerSeesThem) {
    TALVO_DESKTOP_CASE(with_window_manager());
    shell::Context ctx;
    ctx.windows.push_back(test_window("main", 400, 300));
    DesktopHarness h(ctx);
    const int status = h.run([&](shell::Shell& sh) {
        ASSERT_TRUE(h.wait_pages({"main"}));
        auto x = XClient::open();
        ASSERT_TRUE(x);
        const auto ok = [&](const char* cmd, const char* args = "{}") {
            auto a = h.page_call(sh, "main", cmd, args);
            return a && (*a)["ok"] == true;
        };
        const auto state = [&](XWindow w) { return x->atom_list(w, "_NET_WM_STATE"); };

        ASSERT_TRUE(ok("window:show"));
        const XWindow w = wait_viewable(*x, "talvo test main");
        ASSERT_NE(w, 0u);

        ASSERT_TRUE(ok("window:set-position", R"({"x":100,"y":80})"));
        ASSERT_TRUE(ok("window:set-size", R"({"width":500,"height":350})"));
        EXPECT_TRUE(wait_until([&] { return x->geometry(w) == XGeometry{100, 80, 500, 350}; }));

        ASSERT_TRUE(ok("window:set-always-on-top", R"({"value":true})"));
        EXPECT_TRUE(wait_until([&] { return has(state(w), "_NET_WM_STATE_ABOVE"); }));
        ASSERT_TRUE(ok("window:set-always-on-top", R"({"value":false})"));
        EXPECT_TRUE(wait_until([&] { return !has(state(w), "_NET_WM_STATE_ABOVE"); }));

        ASSERT_TRUE(ok("window:toggle-maximize"));
        EXPECT_TRUE(wait_until([&] {
            const auto s = state(w);
            return has(s, "_NET_WM_STATE_MAXIMIZED_VERT") && has(s, "_NET_WM_STATE_MAXIMIZED_HORZ");
        }));
        // The double click on a drag region toggles it back.
        ASSERT_TRUE(ok("window:internal-toggle-maximize"));
        EXPECT_TRUE(wait_until([&] { return !has(state(w), "_NET_WM_STATE_MAXIMIZED_VERT"); }));

        ASSERT_TRUE(ok("window:minimize"));
        EXPECT_TRUE(wait_until([&] { return has(state(w), "_NET_WM_STATE_HIDDEN") && x->wm_state(w) == 3; }));
        ASSERT_TRUE(sh.window("main")->unminimize());
        EXPECT_TRUE(wait_until([&] { return x->wm_state(w) == 1 && !has(state(w), "_NET_WM_STATE_HIDDEN"); }));

        ASSERT_TRUE(ok("window:hide"));
        EXPECT_TRUE(wait_until([&] { return !x->viewable(w); }));
    });
    EXPECT_EQ(status, 0);
}

// A press inside the window near a corner, the page asks for the drag, and
// the pointer moves on with the button held.
void drag_case(const char* cmd, const char* args) {
    shell::Context ctx;
    auto d = test_window("main", 300, 200);
    d.position = std::pair{100.0, 100.0};
    ctx.windows.push_back(d);
    DesktopHarness h(ctx);
    const int status = h.run([&](shell::Shell& sh) {
        ASSERT_TRUE(h.wait_pages({"main"}));
        auto x = XClient::open();
        ASSERT_TRUE(x);
        ASSERT_TRUE(sh.window("main")->show());
        const XWindow w = wait_viewable(*x, "talvo test main");
        ASSERT_NE(w, 0u);
        ASSERT_TRUE(wait_until([&] { return x->geometry(w).width == 300; }));
        const auto before = x->geometry(w);

        std::string payload = R"({"window":"main","tag":"drag","cmd":")" + std::string(cmd) + R"(","args":)" + args + "}";
        ASSERT_TRUE(sh.emit("test:on-press", payload));
        const int px = before.x + static_cast<int>(before.width) - 6, py = before.y + static_cast<int>(before.height) - 6;
        x->move_pointer(px, py);
        x->button(1, true);
        auto answer = h.wait_report("main", "drag");
        ASSERT_TRUE(answer);
        EXPECT_EQ((*answer)["ok"], true) << answer->dump();
        for (int step = 1; step <= 10; ++step) {
            x->move_pointer(px + step * 12, py + step * 9);
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
        }
        x->button(1, false);
        if (std::string(cmd) == "window:start-dragging") {
            EXPECT_TRUE(wait_until([&] {
                const auto g = x->geometry(w);
                return g.x >= before.x + 100 && g.y >= before.y + 70 && g.width == before.width;
            })) << x->geometry(w).x << "," << x->geometry(w).y;
        } else {
            EXPECT_TRUE(wait_until([&] {
                const auto g = x->geometry(w);
                return g.width >= before.width + 100 && g.height >= before.height + 70;
            })) << x->geometry(w).width << "x" << x->geometry(w).height;
        }
    });
    EXPECT_EQ(status, 0);
}

TEST(DesktopWindows, AResizeDragResizesWithAWindowManager) {
    TALVO_DESKTOP_CASE(with_window_manager());
    drag_case("window:start-resize-dragging", R"({"direction":"SouthEast"})");
}

TEST(DesktopWindows, AResizeDragResizesWithoutAWindowManager) {
    TALVO_DESKTOP_CASE();
    drag_case("window:start-resize-dragging", R"({"direction":"SouthEast"})");
}

TEST(DesktopWindows, AMoveDragMovesWithAWindowManager) {
    TALVO_DESKTOP_CASE(with_window_manager());
    drag_case("window:start-dragging", "{}");
}

// How often the page of `window` asked for `cmd`.
std::size_t page_asked(const log::ScopedCapture& calls, const std::string& window, const std::string& cmd) {
    const auto has_field = [](const log::CapturedRecord& r, const std::string& key, const std::string& value) {
        return std::find(r.fields.begin(), r.fields.end(), std::pair{key, value}) != r.fields.end();
    };
    std::size_t n = 0;
    for (const auto& r : calls.records()) {
        if (r.message == "Page call" && has_field(r, "cmd", cmd) && has_field(r, "window", window)) ++n;
    }
    return n;
}

// The Feishu window as the application makes it, over the real front end,
// alone (the start-up windows' pages only slow it down): `body` runs once
// the page has drawn and asks for the sign-in.
void feishu_window_case(const std::function<void(XClient&, XWindow, const log::ScopedCapture&)>& body) {
    auto ctx = shell::context_from_definitions(ui_assets::window_definitions_json());
    ASSERT_TRUE(ctx.ok()) << ctx.error().display();
    ctx->tray_icon_id.reset();
    ASSERT_EQ(ctx->runtime_windows.size(), 1u);
    const auto feishu = ctx->runtime_windows[0];
    ctx->windows.clear();
    log::ScopedCapture calls;
    DesktopHarness h(std::move(*ctx), /*real_front_end=*/true);
    const int status = h.run([&](shell::Shell& sh) {
        auto x = XClient::open();
        ASSERT_TRUE(x);
        ASSERT_TRUE(sh.create_window(feishu).ok());
        const XWindow w = wait_viewable(*x, "talvo - 飞书");
        ASSERT_NE(w, 0u);
        ASSERT_TRUE(h.wait_call([](const PageCall& c) { return c.window == "feishu" && c.cmd == "feishu_auth_status"; },
                                std::chrono::seconds(90)));
        body(*x, w, calls);
    });
    EXPECT_EQ(status, 0);
}

// Presses the left button at (px, py) and waits for the page to ask for `cmd`.
void press_for(XClient& x, const log::ScopedCapture& calls, const std::string& cmd, int px, int py) {
    const std::size_t earlier = page_asked(calls, "feishu", cmd);
    x.move_pointer(px, py);
    x.button(1, true);
    ASSERT_TRUE(wait_until([&] { return page_asked(calls, "feishu", cmd) > earlier; }))
        << "a press at " << px << "," << py << " asked for no " << cmd;
}

// Moves the held pointer from (px, py) by (dx, dy) in ten steps.
void move_by(XClient& x, int px, int py, int dx, int dy) {
    for (int step = 1; step <= 10; ++step) {
        x.move_pointer(px + step * dx / 10, py + step * dy / 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
}

// The window manager draws no frame or title bar around the Feishu window,
// and pressing on the page's own title bar and moving drags the window.
TEST(DesktopWindows, TheFeishuWindowHasOnlyItsPagesTitleBarWhichMovesIt) {
    TALVO_DESKTOP_CASE(with_window_manager());
    feishu_window_case([](XClient& x, XWindow w, const log::ScopedCapture& calls) {
        std::vector<long> frame;
        ASSERT_TRUE(wait_until([&] { return (frame = x.cardinals(w, "_NET_FRAME_EXTENTS")).size() == 4; }))
            << "the window manager never framed the window";
        EXPECT_EQ(frame, (std::vector<long>{0, 0, 0, 0})) << "left, right, top, bottom";
        // _MOTIF_WM_HINTS: flags, functions, decorations, ...; bit 1 of the
        // flags says the decorations field counts.
        const auto motif = x.cardinals(w, "_MOTIF_WM_HINTS");
        ASSERT_GE(motif.size(), 3u);
        EXPECT_TRUE(motif[0] & 2);
        EXPECT_EQ(motif[2], 0);

        const auto before = x.geometry(w);
        const int px = before.x + static_cast<int>(before.width) / 2, py = before.y + 20;
        press_for(x, calls, "window:start-dragging", px, py);
        move_by(x, px, py, 120, 90);
        x.button(1, false);
        EXPECT_TRUE(wait_until([&] {
            const auto g = x.geometry(w);
            return g.x >= before.x + 100 && g.y >= before.y + 70 && g.width == before.width;
        })) << x.geometry(w).x << "," << x.geometry(w).y << " from " << before.x << "," << before.y;
    });
}

// Without a frame, the page's own edges resize the window, down to its
// minimum size and no further.
TEST(DesktopWindows, TheFeishuWindowsCornerResizesItDownToItsMinimumSize) {
    TALVO_DESKTOP_CASE(with_window_manager());
    feishu_window_case([](XClient& x, XWindow w, const log::ScopedCapture& calls) {
        const auto before = x.geometry(w);
        ASSERT_EQ(before.width, 1000u);
        ASSERT_EQ(before.height, 700u);
        const int px = before.x + static_cast<int>(before.width) - 3;
        const int py = before.y + static_cast<int>(before.height) - 3;
        press_for(x, calls, "window:start-resize-dragging", px, py);
        // The window follows the corner while it is held...
        move_by(x, px, py, -100, -80);
        XGeometry g;
        EXPECT_TRUE(wait_until([&] {
            g = x.geometry(w);
            return g.width == 900u && g.height == 620u;
        })) << g.width << "x" << g.height;
        // ...but stops at 860 x 560, however far it goes.
        move_by(x, px - 100, py - 80, -500, -420);
        x.button(1, false);
        EXPECT_TRUE(wait_until([&] {
            g = x.geometry(w);
            return g.width == 860u && g.height == 560u;
        })) << g.width << "x" << g.height;
        EXPECT_EQ(g.x, before.x);
        EXPECT_EQ(g.y, before.y);
    });
}

TEST(DesktopWindows, ADragWithoutAHeldButtonIsRefused) {
    TALVO_DESKTOP_CASE();
    shell::Context ctx;
    ctx.windows.push_back(test_window("main"));
    DesktopHarness h(ctx);
    const int status = h.run([&](shell::Shell& sh) {
        ASSERT_TRUE(h.wait_pages({"main"}));
        auto a = h.page_call(sh, "main", "window:start-dragging");
        ASSERT_TRUE(a);
        EXPECT_EQ((*a)["error"], "no mouse button is held down on the window");
    });
    EXPECT_EQ(status, 0);
}

// The page asks for a move some time after the press; by then the button
// may be up at the server while GTK has yet to read the release. Starting
// the move then left the window manager holding the pointer until the next
// click, which never reached the page: the second click of a double click.
TEST(DesktopWindows, ADragAskedForAfterTheButtonCameUpIsRefusedAndTheNextClickReachesThePage) {
    TALVO_DESKTOP_CASE(with_window_manager());
    shell::Context ctx;
    ctx.windows.push_back(test_window("main", 300, 200));
    DesktopHarness h(ctx);
    const int status = h.run([&](shell::Shell& sh) {
        ASSERT_TRUE(h.wait_pages({"main"}));
        auto x = XClient::open();
        ASSERT_TRUE(x);
        ASSERT_TRUE(sh.window("main")->show());
        const XWindow w = wait_viewable(*x, "talvo test main");
        ASSERT_TRUE(w);
        const auto g = x->geometry(w);
        const int px = g.x + 100, py = g.y + 100;

        // GTK has seen the press: the page heard it.
        ASSERT_TRUE(sh.emit("test:on-press", R"({"window":"main","tag":"pressed","cmd":"window:scale-factor"})"));
        x->move_pointer(px, py);
        x->button(1, true);
        ASSERT_TRUE(h.wait_report("main", "pressed"));
        // The release reaches the server while the main loop is busy, so the
        // drag is asked for before GTK reads it.
        std::optional<Result<std::string>> drag;
        on_main(sh, [&] {
            x->button(1, false);
            auto* window = dynamic_cast<shell::DesktopWindow*>(sh.window("main").get());
            ASSERT_NE(window, nullptr);
            shell::PageOperation op;
            op.kind = shell::PageOperation::Kind::StartDragging;
            drag = window->apply(op);
        });
        ASSERT_TRUE(drag);
        ASSERT_FALSE(drag->ok());
        EXPECT_EQ(drag->error().detail(), "no mouse button is held down on the window");

        ASSERT_TRUE(sh.emit("test:on-press", R"({"window":"main","tag":"again","cmd":"window:scale-factor"})"));
        x->click(px, py);
        EXPECT_TRUE(h.wait_report("main", "again")) << "the next click did not reach the page";
    });
    EXPECT_EQ(status, 0);
}

TEST(DesktopWindows, FocusChangesReachThatPageOnly) {
    TALVO_DESKTOP_CASE(with_window_manager());
    shell::Context ctx;
    for (auto [label, x] : {std::pair{"main", 20.0}, std::pair{"settings", 420.0}}) {
        auto d = test_window(label, 300, 200);
        d.position = std::pair{x, 100.0};
        ctx.windows.push_back(d);
    }
    ctx.windows.push_back(test_window("floating"));
    DesktopHarness h(ctx);
    const int status = h.run([&](shell::Shell& sh) {
        ASSERT_TRUE(h.wait_pages({"main", "settings", "floating"}));
        auto x = XClient::open();
        ASSERT_TRUE(x);
        // What each page heard, in order. A window's focus alternates, and so
        // does what its page hears when only its own window's changes reach
        // it; another window's change would show as two alike in a row. The
        // window manager may move the focus once more than the clicks do
        // while a window maps, so the test counts nothing, it follows states.
        const auto heard = [&](const std::string& window) {
            std::vector<bool> seen;
            for (const auto& c : h.calls()) {
                if (c.window == window && c.cmd == "event" && c.args["event"] == "window:focus-changed")
                    seen.push_back(c.args["payload"] == true);
            }
            return seen;
        };
        const auto now = [&](const std::string& window, bool focused) {
            const auto seen = heard(window);
            return !seen.empty() && seen.back() == focused;
        };
        const auto in_order = [&] {
            std::string text;
            for (const auto& c : h.calls()) {
                if (c.cmd == "event" && c.args["event"] == "window:focus-changed")
                    text += c.window + "=" + c.args["payload"].dump() + " ";
            }
            return "focus events in order: " + text;
        };
        // Each window is shown and focused, and its page has heard of it, before
        // the next focus change is made.
        ASSERT_TRUE(sh.window("main")->show());
        const XWindow main = wait_viewable(*x, "talvo test main");
        ASSERT_TRUE(main);
        focus_client(*x, main);
        ASSERT_TRUE(wait_until([&] { return now("main", true); })) << in_order();
        ASSERT_TRUE(sh.window("settings")->show());
        const XWindow settings = wait_viewable(*x, "talvo test settings");
        ASSERT_TRUE(settings);
        focus_client(*x, settings);
        ASSERT_TRUE(wait_until([&] { return now("settings", true) && now("main", false); })) << in_order();
        focus_client(*x, main);
        ASSERT_TRUE(wait_until([&] { return now("main", true) && now("settings", false); })) << in_order();

        // Each page heard of its own window only.
        for (const std::string window : {"main", "settings"}) {
            const auto seen = heard(window);
            for (std::size_t i = 0; i < seen.size(); ++i) {
                ASSERT_EQ(seen[i], i % 2 == 0) << window << " heard another window's change; " << in_order();
            }
        }
        EXPECT_GE(heard("main").size(), 3u) << in_order();  // in, out, in again
        EXPECT_TRUE(heard("floating").empty()) << in_order();
    });
    EXPECT_EQ(status, 0);
}

// The pill's and the chat window's see-through edges: where a transparent
// window's page draws nothing, its pixels stay fully transparent however the
// pages are drawn.
TEST(DesktopWindows, ATransparentWindowIsSeeThroughWhereItsPageDrawsNothing) {
    TALVO_DESKTOP_CASE();
    shell::Context ctx;
    ctx.windows.push_back(test_window("floating", 120, 40));
    DesktopHarness h(ctx);
    const int status = h.run([&](shell::Shell& sh) {
        ASSERT_TRUE(h.wait_pages({"floating"}));
        auto x = XClient::open();
        ASSERT_TRUE(x);
        ASSERT_TRUE(sh.window("floating")->show());
        const XWindow w = wait_viewable(*x, "talvo test floating");
        ASSERT_NE(w, 0u);
        EXPECT_EQ(x->depth(w), 32);
        // Painted once the page's square shows.
        std::optional<std::uint32_t> mark;
        EXPECT_TRUE(wait_until([&] { return (mark = x->pixel(w, 116, 36)) && (*mark & 0xffffff) == kTestPageMark; }))
            << std::hex << mark.value_or(0);
        const auto clear = x->pixel(w, 60, 20);
        ASSERT_TRUE(clear);
        EXPECT_EQ(*clear >> 24, 0u) << std::hex << *clear;
        EXPECT_EQ(*mark >> 24, 0xffu) << std::hex << *mark;
    });
    EXPECT_EQ(status, 0);
}

// Alt+F4 or the taskbar's Close: the window is never destroyed under the
// application, which holds on to it (the main page drives the dictation).
// Without a close handler it is hidden; with one, the handler decides.
TEST(DesktopWindows, AWindowTheWindowManagerClosesStaysAndIsShownAgain) {
    TALVO_DESKTOP_CASE();
    shell::Context ctx;
    ctx.windows.push_back(test_window("main"));
    ctx.windows.push_back(test_window("settings"));
    auto feishu = test_window("feishu", 500, 350);
    feishu.decorations = true;
    feishu.transparent = false;
    DesktopHarness h(ctx);
    const int status = h.run([&](shell::Shell& sh) {
        ASSERT_TRUE(h.wait_pages({"main", "settings"}));
        auto x = XClient::open();
        ASSERT_TRUE(x);
        feishu.visible = true;
        ASSERT_TRUE(sh.create_window(feishu).ok());
        const XWindow f = wait_viewable(*x, "talvo test feishu");
        ASSERT_NE(f, 0u);
        x->request_close(f);
        ASSERT_TRUE(wait_until([&] { return !x->viewable(f); }));
        ASSERT_NE(sh.window("feishu"), nullptr);

        ASSERT_TRUE(sh.window("main")->show());
        const XWindow m = wait_viewable(*x, "talvo test main");
        ASSERT_NE(m, 0u);
        x->request_close(m);
        ASSERT_TRUE(wait_until([&] { return !x->viewable(m); }));
        auto main = sh.window("main");
        ASSERT_NE(main, nullptr);
        EXPECT_FALSE(h.ended());
        // What the tray's 显示 does brings the same window and page back.
        ASSERT_TRUE(main->unminimize());
        ASSERT_TRUE(main->show());
        ASSERT_TRUE(main->set_focus());
        EXPECT_EQ(wait_viewable(*x, "talvo test main"), m);
        auto hello = h.page_call(sh, "main", "hello");  // the same page lives on
        ASSERT_TRUE(hello);
        EXPECT_EQ((*hello)["value"], "main");

        std::mutex heard_m;
        std::vector<std::string> heard;
        sh.on_close_requested([&](std::string_view label) {
            std::lock_guard lock(heard_m);
            heard.emplace_back(label);
        });
        x->request_close(m);
        ASSERT_TRUE(wait_until([&] {
            std::lock_guard lock(heard_m);
            return heard == std::vector<std::string>{"main"};
        }));
        EXPECT_TRUE(x->viewable(m));
        EXPECT_FALSE(h.ended());
    });
    EXPECT_EQ(status, 0);
}

// A window of the start destroyed all the same (nothing the user can do
// now, but a fault could): the application hears it is gone, and it is made
// again, so that what shows it finds it.
TEST(DesktopWindows, AStartWindowDestroyedIsAnnouncedAndMadeAgain) {
    TALVO_DESKTOP_CASE();
    shell::Context ctx;
    ctx.windows.push_back(test_window("main"));
    DesktopHarness h(ctx);
    const int status = h.run([&](shell::Shell& sh) {
        ASSERT_TRUE(h.wait_pages({"main"}));
        std::mutex gone_m;
        std::vector<std::string> gone;
        sh.on_window_gone([&](std::string_view label) {
            std::lock_guard lock(gone_m);
            gone.emplace_back(label);
        });
        auto first = sh.window("main");
        on_main(sh, [&] { static_cast<shell::DesktopWindow&>(*first).destroy(); });
        {
            std::lock_guard lock(gone_m);
            EXPECT_EQ(gone, std::vector<std::string>{"main"});
        }
        ASSERT_TRUE(wait_until([&] {
            auto again = sh.window("main");
            return again && again != first;
        }));
        EXPECT_FALSE(h.ended());
        // What the tray's 显示 does shows it, with its page.
        ASSERT_TRUE(sh.window("main")->show());
        ASSERT_TRUE(h.wait_calls([](const PageCall& c) { return c.cmd == "hello" && c.window == "main"; }, 2));
    });
    EXPECT_EQ(status, 0);
}

void save_dialog_case(bool accept) {
    shell::Context ctx;
    ctx.windows.push_back(test_window("main"));
    DesktopHarness h(ctx);
    const fs::path folder = fs::path(std::getenv("HOME")) / "exports";
    fs::create_directories(folder);
    const fs::path typed = folder / "words.txt";
    const int status = h.run([&](shell::Shell& sh) {
        ASSERT_TRUE(h.wait_pages({"main"}));
        auto x = XClient::open();
        ASSERT_TRUE(x);
        std::promise<std::optional<fs::path>> answered;
        shell::SaveDialogOptions options;
        options.file_name = "talvo-dictionary.txt";
        options.filters.push_back({"文本文件", {"txt"}});
        sh.save_file_dialog(options, [&](std::optional<fs::path> p) { answered.set_value(std::move(p)); });

        // The dialog takes the focus with the suggested name selected.
        XWindow dialog = 0;
        ASSERT_TRUE(wait_until([&] { return (dialog = x->active_window()) != 0 && x->viewable(dialog); }));
        if (accept) {
            x->key("Control_L", true);
            x->tap("a");
            x->key("Control_L", false);
            x->type(typed.string());
            x->tap("Return");
        } else {
            x->tap("Escape");
        }
        auto future = answered.get_future();
        ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        const auto chosen = future.get();
        if (accept) {
            EXPECT_EQ(chosen, typed);
        } else {
            EXPECT_EQ(chosen, std::nullopt);
        }
        EXPECT_TRUE(wait_until([&] { return !x->viewable(dialog); }));
    });
    EXPECT_EQ(status, 0);
}

TEST(DesktopWindows, TheSaveDialogAnswersATypedPathOnReturn) {
    TALVO_DESKTOP_CASE(with_window_manager());
    save_dialog_case(true);
}

TEST(DesktopWindows, TheSaveDialogAnswersNothingOnEscape) {
    TALVO_DESKTOP_CASE(with_window_manager());
    save_dialog_case(false);
}

// Started from the desktop, nobody reads stderr: a start that fails (a data
// folder that cannot be created) tells why in a dialog before run answers it.
// The windows are gone by then: a page that showed itself would wait behind
// it for a back end that never answers ("正在连接…").
TEST(DesktopWindows, AStartThatFailsShowsWhyUntilTheDialogIsClosed) {
    TALVO_DESKTOP_CASE(with_window_manager());
    const std::string reason = "无法创建数据文件夹 /nope：Permission denied (os error 13)";
    auto builder = shell::make_desktop_builder();
    builder->on_setup([&](shell::Shell&) -> Result<void> { return IoError::other(reason); });
    shell::Context ctx;
    auto main = test_window("main");
    main.visible = true;
    ctx.windows.push_back(main);
    auto app = builder->build(std::move(ctx));
    ASSERT_TRUE(app.ok()) << app.error().display();
    std::atomic<bool> shown{false};
    std::atomic<bool> main_hidden{false};
    std::thread user([&] {
        auto x = XClient::open();
        if (!x) return;
        XWindow dialog = 0;
        shown = wait_until([&] { return (dialog = x->find_window("talvo 无法启动")) != 0 && x->viewable(dialog); });
        const XWindow behind = x->find_window("talvo test main");
        main_hidden = behind == 0 || !x->viewable(behind);
        if (shown) x->request_close(dialog);
    });
    auto status = (*app)->run({});
    user.join();
    EXPECT_TRUE(shown);
    EXPECT_TRUE(main_hidden) << "the main window stayed behind the dialog";
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().detail(), reason);
}

TEST(DesktopWindows, ASaveDialogStillOpenAtExitAnswersAsCancelled) {
    TALVO_DESKTOP_CASE(with_window_manager());
    shell::Context ctx;
    ctx.windows.push_back(test_window("main"));
    DesktopHarness h(ctx);
    std::promise<std::optional<fs::path>> answered;
    auto future = answered.get_future();
    const int status = h.run([&](shell::Shell& sh) {
        auto x = XClient::open();
        ASSERT_TRUE(x);
        sh.save_file_dialog({"talvo-dictionary.txt", {{"文本文件", {"txt"}}}},
                            [&](std::optional<fs::path> p) { answered.set_value(std::move(p)); });
        ASSERT_TRUE(wait_until([&] { return x->active_window() != 0; }));
    });
    EXPECT_EQ(status, 0);
    ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(future.get(), std::nullopt);
}

}  // namespace
}  // namespace talvo::test
