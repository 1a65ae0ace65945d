// The shells' reading of the compiled-in window definitions.

#include <gtest/gtest.h>

#include "platform/shell/definitions.hpp"
#include "ui_assets/ui_assets.hpp"

namespace talvo::platform::shell {
namespace {

// Compares the parsed windows with a table by index, so order is part of the check: a window added
// to the definitions needs a row at the same place in `rows`.
TEST(Definitions, TheSixWindowsComeInOrderWithTheirSizesPlacesAndFlags) {
    auto ctx = context_from_definitions(ui_assets::window_definitions_json());
    // Stops the test here, because the lines below read through `ctx`, which holds a value only
    // when parsing succeeded.
    ASSERT_TRUE(ctx.ok()) << ctx.error().display();
    EXPECT_EQ(ctx->identifier, "com.talvo.app");
    EXPECT_EQ(ctx->product_name, "talvo");
    EXPECT_EQ(ctx->tray_icon_id, "main");
    ASSERT_TRUE(ctx->content_security_policy);
    // Only the start of the policy and one later directive are pinned; the other directives can
    // change without failing here.
    EXPECT_TRUE(ctx->content_security_policy->starts_with("default-src 'self'; script-src 'self';"));
    EXPECT_NE(ctx->content_security_policy->find("object-src 'none'"), std::string::npos);

    // Rows are filled by position, so the order of the eight flags must stay in step with `rows`
    // and with both arrays compared in the loop. An empty `min` or `position` means the definition
    // gives none.
    struct Row {
        const char* label;
        const char* title;
        const char* url;
        LogicalSize size;
        std::optional<LogicalSize> min;
        std::optional<std::pair<double, double>> position;
        bool center, resizable, focus, on_top, skip_taskbar, all_workspaces, first_mouse, shadow;
    };
    // For example, "floating" is 120 by 40, has no minimum size and sits at (540, 800). Its flags
    // 0, 0, 0, 1, 1, 1, 1, 0 read: not centred, not resizable, no focus, on top, off the taskbar,
    // on all workspaces, takes the first mouse press, no shadow.
    const Row rows[] = {
        {"main", "talvo", "index.html", {900, 640}, LogicalSize{860, 600}, {}, 1, 1, 1, 0, 0, 0, 0, 1},
        {"floating", "talvo floating", "/", {120, 40}, {}, std::pair{540.0, 800.0}, 0, 0, 0, 1, 1, 1, 1, 0},
        {"settings", "talvo - Settings", "/", {900, 640}, LogicalSize{860, 600}, {}, 1, 1, 1, 0, 0, 0, 0, 1},
        {"dictionary-toast", "talvo toast", "/", {380, 80}, {}, {}, 0, 0, 0, 1, 1, 1, 1, 0},
        {"fallback", "talvo fallback", "/", {360, 160}, {}, {}, 0, 1, 0, 1, 1, 1, 1, 0},
        {"chat", "talvo chat", "/", {360, 480}, {}, {}, 0, 1, 0, 1, 1, 1, 1, 0},
    };
    // Must hold before the loop, which indexes `ctx->windows` up to the number of rows.
    ASSERT_EQ(ctx->windows.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& w = ctx->windows[i];
        const auto& r = rows[i];
        SCOPED_TRACE(r.label);
        EXPECT_EQ(w.label, r.label);
        EXPECT_EQ(w.title, r.title);
        EXPECT_EQ(w.url, r.url);
        EXPECT_EQ(w.inner_size, r.size);
        EXPECT_EQ(w.min_inner_size, r.min);
        EXPECT_EQ(w.position, r.position);
        // The extra parentheses keep the commas inside the braces from splitting the macro's
        // arguments.
        EXPECT_EQ((std::array{w.center, w.resizable, w.focus, w.always_on_top, w.skip_taskbar,
                              w.visible_on_all_workspaces, w.accept_first_mouse, w.shadow}),
                  (std::array{r.center, r.resizable, r.focus, r.on_top, r.skip_taskbar, r.all_workspaces,
                              r.first_mouse, r.shadow}));
        // The fields all six share: no frame, transparent, hidden at creation.
        EXPECT_FALSE(w.decorations);
        EXPECT_TRUE(w.transparent);
        EXPECT_FALSE(w.visible);
        // Nothing needs the chat's page before a chat, which asks for it
        // itself; a dictation needs the pill's, the card's and the toast's at
        // once, and the settings' first showing would wait for its page.
        EXPECT_EQ(w.load_page_when_shown, r.label == std::string("chat"));
    }
}

// This window is expected in `runtime_windows`, apart from the six in `windows`, and is visible
// where those are hidden.
TEST(Definitions, TheFeishuWindowIsMadeLaterFramelessAndTransparentDrawingItsOwnTitleBar) {
    auto ctx = context_from_definitions(ui_assets::window_definitions_json());
    ASSERT_TRUE(ctx.ok()) << ctx.error().display();
    ASSERT_EQ(ctx->runtime_windows.size(), 1u);
    const auto& w = ctx->runtime_windows[0];
    EXPECT_EQ(w.label, "feishu");
    EXPECT_EQ(w.title, "talvo - 飞书");
    EXPECT_EQ(w.url, "/");
    EXPECT_EQ(w.inner_size, (LogicalSize{1000, 700}));
    EXPECT_EQ(w.min_inner_size, (LogicalSize{860, 560}));
    EXPECT_TRUE(w.center);
    EXPECT_TRUE(w.resizable);
    EXPECT_TRUE(w.focus);
    EXPECT_FALSE(w.skip_taskbar);
    EXPECT_FALSE(w.decorations);
    EXPECT_TRUE(w.transparent);
    EXPECT_TRUE(w.visible);
}

// Each common value here is the opposite of what the run-time window must end up with, so a leak
// of any of the three fails the test.
TEST(Definitions, RunTimeWindowsTakeNoCommonFields) {
    auto ctx = context_from_definitions(R"({
        "app": {"productName": "p", "identifier": "i"},
        "common": {"decorations": false, "transparent": true, "visible": false},
        "windows": [],
        "runtimeWindows": [{"label": "r", "title": "R", "url": "/", "width": 1, "height": 2}]})");
    ASSERT_TRUE(ctx.ok()) << ctx.error().display();
    EXPECT_TRUE(ctx->windows.empty());
    ASSERT_EQ(ctx->runtime_windows.size(), 1u);
    EXPECT_TRUE(ctx->runtime_windows[0].decorations);
    EXPECT_FALSE(ctx->runtime_windows[0].transparent);
    EXPECT_TRUE(ctx->runtime_windows[0].visible);
}

// `visible` is set in both places and the window's true wins; `decorations` comes from the common
// fields; `transparent` is given nowhere and stays false. `x` without `y` and `minWidth` without
// `minHeight` leave the position and the minimum size unset.
TEST(Definitions, AWindowsOwnFieldsWinOverTheCommonOnesAndAHalfGivenPairIsUnused) {
    auto ctx = context_from_definitions(R"({
        "app": {"productName": "p", "identifier": "i"},
        "common": {"decorations": false, "visible": false},
        "windows": [
            {"label": "a", "title": "A", "url": "/", "width": 10, "height": 20, "visible": true, "x": 5,
             "minWidth": 1}
        ]})");
    ASSERT_TRUE(ctx.ok()) << ctx.error().display();
    // A definition without a tray icon id still parses.
    EXPECT_EQ(ctx->tray_icon_id, std::nullopt);
    ASSERT_EQ(ctx->windows.size(), 1u);
    const auto& w = ctx->windows[0];
    EXPECT_TRUE(w.visible);
    EXPECT_FALSE(w.decorations);
    EXPECT_FALSE(w.transparent);
    EXPECT_EQ(w.position, std::nullopt);
    EXPECT_EQ(w.min_inner_size, std::nullopt);
}

// The five texts are empty, an array instead of an object, without "windows", with an "app" that
// lacks its names, and with a label that is a number.
TEST(Definitions, ATextThatIsNoDefinitionsFileFails) {
    for (const char* text : {"", "[]", R"({"app": {"productName": "p", "identifier": "i"}})",
                             R"({"app": {}, "windows": []})",
                             R"({"app": {"productName": "p", "identifier": "i"}, "windows": [{"label": 1}]})"}) {
        EXPECT_FALSE(context_from_definitions(text).ok()) << text;
    }
}

}  // namespace
}  // namespace talvo::platform::shell
