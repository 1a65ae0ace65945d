// Pasting into real terminal emulators on a private desktop: the focus probe
// recognises each (its window's class, and the accessibility layer's role
// where the terminal tells it), and the clipboard injector pastes through
// the chord chosen for it, with the desktop shell's CLIPBOARD and PRIMARY and
// libxdo's keys. Each terminal runs `cat` in raw mode into a file, so the
// test reads exactly what arrived; a line break arrives inside the
// terminal's own paste brackets.

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "desktop_case.hpp"
#include "base/logging.hpp"
#include "desktop_harness.hpp"
#include "injection/focus_checks.hpp"
#include "injection/injectors.hpp"
#include "platform/focus/atspi_probe.hpp"
#include "platform/input/xdo_input.hpp"
#include "terminal_emulators.hpp"
#include "test_gtk_app_client.hpp"
#include "x_client.hpp"

namespace talvo::test {
namespace {

namespace fs = std::filesystem;
namespace shell = platform::shell;
using injection::PasteChord;
using platform::focus::FocusedElement;
using platform::focus::WindowClass;
using namespace std::chrono_literals;

// The injector's warnings, one per line, to tell why a paste went wrong.
std::string warnings(const log::ScopedCapture& capture) {
    std::string out;
    for (const auto& r : capture.records()) {
        if (r.level >= log::Level::Warn) out += r.message + "\n";
    }
    return out;
}

shell::Context one_window() {
    shell::Context ctx;
    ctx.windows.push_back(test_window("main"));
    return ctx;
}

TEST(DesktopTerminals, EachTerminalIsRecognisedAndGetsExactlyThePastedTextWithBothSelectionsBack) {
    TALVO_DESKTOP_CASE(with_window_manager());
    DesktopHarness h(one_window());
    const int status = h.run([&](shell::Shell& sh) {
        auto x = XClient::open();
        ASSERT_TRUE(x);
        auto app = TestGtkApp::start();
        ASSERT_TRUE(app);
        ASSERT_EQ(app->command("own text old"), "ok");
        ASSERT_EQ(app->command("own primary selected"), "ok");
        auto probe = platform::focus::make_atspi_focus_probe();
        auto input = platform::input::make_xdo_input_system();
        const fs::path dir = std::getenv("HOME");

        for (const auto& terminal : terminal_emulators()) {
            SCOPED_TRACE(terminal.program);
            std::string why_not;
            auto t = CatTerminal::start(terminal, dir, *x, why_not);
            ASSERT_TRUE(t) << why_not;

            std::optional<WindowClass> window;
            ASSERT_TRUE(wait_until([&] { return (window = probe->focused_window_class()) && window->instance == terminal.instance; }, 10s))
                << "the focused window's class: " << (window ? window->instance + "/" + window->name : "none");
            EXPECT_EQ(window->name, terminal.class_name);
            Result<FocusedElement> element = probe->focused_element();
            if (terminal.accessible) {
                EXPECT_TRUE(wait_until([&] { return (element = probe->focused_element()) && element->terminal; }, 10s))
                    << (element ? "role not terminal" : element.error().detail());
            }
            const injection::FocusTarget target = injection::focus_target(element, window);
            EXPECT_TRUE(target.text_input);
            EXPECT_EQ(target.chord, terminal.program == "xterm" ? PasteChord::ShiftInsert : PasteChord::ControlShiftV)
                << injection::chord_name(target.chord);

            std::string arrived;
            for (const std::string text : {"Hello there, this is a test of dictation.", "Héllo 你好 a😀b",
                                           "line one\nline two"}) {
                const std::string expected = arrived + as_pasted(text, terminal);  // once, bracketed, no ^V
                log::ScopedCapture capture;
                auto r = injection::inject_via_clipboard(text, sh, input, target.chord);
                ASSERT_TRUE(r) << r.error().display();
                arrived = t->wait_received(expected.size());
                EXPECT_EQ(arrived, expected) << warnings(capture);
                EXPECT_FALSE(x->key_is_down("Control_L"));
                EXPECT_FALSE(x->key_is_down("Shift_L"));
                EXPECT_EQ(app->command("read"), "clipboard old");
                EXPECT_EQ(app->command("read primary"), "primary selected");
            }
        }
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace talvo::test
