// The foreground context: what the capture reads through the window system
// and the focused element's selection (both scripted here), and the prompt
// section made from it.

#include "context/context.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/window/fake_window_system.hpp"

namespace talvo::context {
namespace {

using platform::window::FakeWindowSystem;
using Lines = std::vector<std::string>;

std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

ForegroundContext ctx(std::string name, std::string title, std::optional<std::string> selection = std::nullopt) {
    return ForegroundContext{std::move(name), std::move(title), std::move(selection)};
}

// The focused element's selection, scripted; it counts how often it is asked.
class Selection final : public platform::focus::FocusProbe {
public:
    explicit Selection(std::optional<std::string> text, bool fails = false) : text_(std::move(text)), fails_(fails) {}
    Result<platform::focus::FocusedElement> focused_element() override { return AppError::injection("not scripted"); }
    Result<std::optional<std::string>> focused_selection() override {
        ++asked;
        if (fails_) return AppError::injection("scripted failure");
        return text_;
    }
    int asked = 0;

private:
    std::optional<std::string> text_;
    bool fails_;
};

TEST(FormatContextSection, OneLineForTheApplicationOrWindowThenOneForTheSelection) {
    struct Row {
        const char* name;
        ForegroundContext context;
        std::optional<std::string> section;
    };
    const Row rows[] = {
        {"nothing", ctx("", ""), std::nullopt},
        {"nothing, no selection asked", ctx("", "", std::nullopt), std::nullopt},
        {"name and title", ctx("notepad", "a.txt - Notepad"), "## 当前上下文\n- 应用：notepad（a.txt - Notepad）"},
        {"name alone", ctx("notepad", ""), "## 当前上下文\n- 应用：notepad"},
        {"title alone", ctx("", "Untitled"), "## 当前上下文\n- 窗口：Untitled"},
        {"name, title and selection", ctx("gedit", "notes", "hello"),
         "## 当前上下文\n- 应用：gedit（notes）\n- 选中文本：hello"},
        {"title and selection", ctx("", "notes", "hello"), "## 当前上下文\n- 窗口：notes\n- 选中文本：hello"},
        {"selection alone", ctx("", "", "hello"), "## 当前上下文\n- 选中文本：hello"},
        {"present but empty selection adds nothing", ctx("", "", ""), std::nullopt},
        {"empty selection beside a name", ctx("gedit", "", ""), "## 当前上下文\n- 应用：gedit"},
    };
    for (const auto& r : rows) EXPECT_EQ(format_context_section(r.context), r.section) << r.name;
}

TEST(FormatContextSection, ASelectionIsCutAfter500CharactersNotBytes) {
    struct Row {
        const char* name;
        std::string selection;
        std::string shown;
    };
    const Row rows[] = {
        {"500 ASCII stay whole", repeat("a", 500), repeat("a", 500)},
        {"501 ASCII: 500 and an ellipsis", repeat("a", 501), repeat("a", 500) + "…"},
        {"500 Chinese (1,500 bytes) stay whole", repeat("中", 500), repeat("中", 500)},
        {"501 Chinese", repeat("中", 501), repeat("中", 500) + "…"},
        {"501 four-byte characters", repeat("😀", 501), repeat("😀", 500) + "…"},
        {"mixed, cut inside the Chinese", repeat("a", 499) + "中文", repeat("a", 499) + "中…"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(format_context_section(ctx("", "", r.selection)), "## 当前上下文\n- 选中文本：" + r.shown)
            << r.name;
    }
}

TEST(AppName, IsTheImageFileNameWithoutItsLastExtension) {
    struct Row {
        const char* image;
        const char* name;
    };
    const Row rows[] = {
        {"/usr/bin/gedit", "gedit"},
        {"/opt/tools/setup.tar.exe", "setup.tar"},
        {"/usr/bin/python3.11", "python3"},
        {"/home/u/.profile", ".profile"},
        {"/opt/编辑器/写字板.bin", "写字板"},
        {"/opt/x/\xff\xfe.bin", ""},
    };
    for (const auto& r : rows) EXPECT_EQ(app_name_from_image_path(r.image), r.name) << r.image;
}

TEST(CaptureForegroundContext, ReadsTitleThenProcessAndTheSelectionOnlyWhenAsked) {
    FakeWindowSystem ws;
    ws.add_window(7, {"report.txt - Editor", 42});
    ws.add_process(42, "/opt/tools/setup.tar.exe");
    Selection selection("选中的 text");

    EXPECT_EQ(capture_foreground_context(ws, 7, false, &selection), ctx("setup.tar", "report.txt - Editor"));
    EXPECT_EQ(ws.calls(), (Lines{"window_title 7", "window_process_id 7", "process_image_path 42"}));
    EXPECT_EQ(selection.asked, 0);

    EXPECT_EQ(capture_foreground_context(ws, 7, true, &selection),
              ctx("setup.tar", "report.txt - Editor", "选中的 text"));
    EXPECT_EQ(selection.asked, 1);
    // Without the focused element there is no selection to read.
    EXPECT_EQ(capture_foreground_context(ws, 7, true, nullptr), ctx("setup.tar", "report.txt - Editor"));
}

TEST(CaptureForegroundContext, UnreadablePartsStayEmptyAndTheRestIsKept) {
    struct Row {
        const char* name;
        std::vector<std::string> failures;
        bool selection_fails;
        bool want_selection;
        ForegroundContext expected;
    };
    const Row rows[] = {
        {"title and image unreadable, no selection asked", {"window_title", "process_image_path"}, false, false,
         ctx("", "")},
        {"process unknown", {"window_process_id"}, false, false, ctx("", "Doc")},
        {"selection unreadable", {}, true, true, ctx("gedit", "Doc")},
        {"everything unreadable", {"window_title", "window_process_id"}, true, true, ctx("", "")},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        FakeWindowSystem ws;
        ws.add_window(7, {"Doc", 42});
        ws.add_process(42, "/usr/bin/gedit");
        Selection selection("sel", r.selection_fails);
        for (const auto& f : r.failures) ws.fail(f);
        const auto got = capture_foreground_context(ws, 7, r.want_selection, &selection);
        EXPECT_EQ(got, r.expected);
        if (got == ctx("", "")) {
            EXPECT_EQ(format_context_section(got), std::nullopt);
        }
    }
}

TEST(CaptureForegroundContext, ProcessIdZeroOpensNoProcessAndNoWindowReadsNothing) {
    FakeWindowSystem ws;
    ws.add_window(9, {"Desktop", 0});
    EXPECT_EQ(capture_foreground_context(ws, 9, false, nullptr), ctx("", "Desktop"));
    EXPECT_EQ(ws.calls(), (Lines{"window_title 9", "window_process_id 9"}));

    FakeWindowSystem none;
    Selection selection("still read");
    EXPECT_EQ(capture_foreground_context(none, 0, true, &selection), ctx("", "", "still read"));
    EXPECT_EQ(none.calls(), Lines{});
}

TEST(CaptureForegroundContext, NoSelectionOrAnEmptyOneGivesNone) {
    for (std::optional<std::string> selection : {std::optional<std::string>(), std::optional<std::string>("")}) {
        FakeWindowSystem ws;
        ws.add_window(7, {"Doc", 0});
        Selection focused(selection);
        EXPECT_EQ(capture_foreground_context(ws, 7, true, &focused).selected_text, std::nullopt);
    }
}

TEST(CaptureForegroundContext, PlatformTextBecomesValidUtf8AndTitlesAreCapped) {
    struct Row {
        const char* name;
        std::string raw;
        std::string title;
    };
    const Row rows[] = {
        {"invalid bytes become U+FFFD", "caf\xe9 \xff!", "caf\xEF\xBF\xBD \xEF\xBF\xBD!"},
        {"a surrogate encoded in UTF-8 is invalid", "a\xed\xa0\x80z", "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz"},
        {"a truncated sequence at the end", "ok\xe4\xb8", "ok\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"511 UTF-16 units kept", repeat("a", 600), repeat("a", 511)},
        {"511 BMP characters kept", repeat("中", 600), repeat("中", 511)},
        {"a pair that would pass unit 511 is dropped whole", repeat("a", 510) + "😀b", repeat("a", 510)},
        {"a pair ending at unit 511 is kept", repeat("a", 509) + "😀b", repeat("a", 509) + "😀"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        FakeWindowSystem ws;
        ws.add_window(7, {r.raw, 0});
        Selection selection(r.raw);
        const auto got = capture_foreground_context(ws, 7, true, &selection);
        EXPECT_EQ(got.window_title, r.title);
    }
    // The selection is cleaned but not capped.
    FakeWindowSystem ws;
    ws.add_window(7, {"", 0});
    Selection selection(repeat("中", 600) + "\xff");
    EXPECT_EQ(capture_foreground_context(ws, 7, true, &selection).selected_text, repeat("中", 600) + "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace talvo::context
