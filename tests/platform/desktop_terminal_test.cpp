// Pasting into real terminal emulators on a private desktop: the focus probe
// recognises each (its window's class, and the accessibility layer's role
// where the terminal tells it), and the clipboard injector pastes through
// the chord chosen for it, with the desktop shell's CLIPBOARD and PRIMARY and
// libxdo's keys. Each terminal runs `cat` in raw mode into a file, so the
// test reads exactly what arrived, or bash at its prompt with bracketed
// paste off, which runs every line break it gets.

#include <cstdlib>
#include <filesystem>
#include <utility>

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

// What each case has on its desktop. Another application owns CLIPBOARD and
// PRIMARY, so the injector has old texts to put back and waits for the
// paste's fetch before it answers.
struct Desk {
    std::unique_ptr<XClient> x = XClient::open();
    std::unique_ptr<TestGtkApp> app = TestGtkApp::start();
    std::shared_ptr<platform::focus::FocusProbe> probe = platform::focus::make_atspi_focus_probe();
    std::shared_ptr<platform::input::InputSystem> input = platform::input::make_xdo_input_system();
    fs::path dir = std::getenv("HOME");

    bool up() const {
        return x && app && app->command("own text old") == "ok" && app->command("own primary selected") == "ok";
    }
};

TEST(DesktopTerminals, EachTerminalIsRecognisedAndGetsExactlyThePastedTextWithBothSelectionsBack) {
    TALVO_DESKTOP_CASE(with_window_manager());
    DesktopHarness h(one_window());
    const int status = h.run([&](shell::Shell& sh) {
        Desk d;
        ASSERT_TRUE(d.up());
        auto& [x, app, probe, input, dir] = d;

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
            // Once, bracketed, no ^V; a line break as a space.
            const std::pair<std::string, std::string> texts[] = {
                {"Hello there, this is a test of dictation.", "Hello there, this is a test of dictation."},
                {"Héllo 你好 a😀b", "Héllo 你好 a😀b"},
                {"line one\nline two\n", "line one line two"},
            };
            for (const auto& [text, pasted] : texts) {
                const std::string expected = arrived + as_pasted(pasted, terminal);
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

// The chord the focus checks choose for the focused terminal, once the
// accessibility layer has caught up with a terminal that tells it.
injection::FocusTarget terminal_target(platform::focus::FocusProbe& probe, const TerminalEmulator& terminal) {
    std::optional<WindowClass> window;
    wait_until([&] { return (window = probe.focused_window_class()) && window->instance == terminal.instance; }, 10s);
    Result<FocusedElement> element = probe.focused_element();
    if (terminal.accessible) {
        wait_until([&] { return (element = probe.focused_element()) && element->terminal; }, 10s);
    }
    return injection::focus_target(element, window);
}

// A dictation of two lines into bash with bracketed paste off: nothing runs
// until the user's own Return, which runs the words as one line.
TEST(DesktopTerminals, TwoDictatedLinesRunNothingInAShellWithoutBracketedPasteAndLandAsOneLine) {
    TALVO_DESKTOP_CASE(with_window_manager());
    DesktopHarness h(one_window());
    const int status = h.run([&](shell::Shell& sh) {
        Desk d;
        ASSERT_TRUE(d.up());
        auto& [x, app, probe, input, dir] = d;

        for (const auto& terminal : terminal_emulators()) {
            SCOPED_TRACE(terminal.program);
            std::string why_not;
            auto t = ShellTerminal::start(terminal, dir, *x, why_not);
            ASSERT_TRUE(t) << why_not;
            const injection::FocusTarget target = terminal_target(*probe, terminal);
            ASSERT_TRUE(target.text_input);
            ASSERT_TRUE(injection::into_terminal(target.chord)) << injection::chord_name(target.chord);

            log::ScopedCapture capture;
            auto r = injection::inject_via_clipboard("touch first\ntouch second\n", sh, input, target.chord);
            ASSERT_TRUE(r) << r.error().display();
            EXPECT_EQ(t->prompts(), 1u) << "a line ran before the user's Return";
            x->tap("Return");
            ASSERT_TRUE(wait_until([&] { return t->prompts() >= 2 && fs::exists(t->folder() / "second"); }))
                << "prompts " << t->prompts() << warnings(capture);
            // One line "touch first touch second" makes a file named touch.
            EXPECT_TRUE(fs::exists(t->folder() / "first"));
            EXPECT_TRUE(fs::exists(t->folder() / "touch")) << "the two lines ran apart";
            EXPECT_EQ(t->prompts(), 2u);
        }
    });
    EXPECT_EQ(status, 0);
}

// A terminal's own dialogs (xfce4-terminal's title dialog) have the
// terminal's window class, but their entries are an application's: one gets
// Control+V, and its length is read for the check after the paste. Played by
// the test application's entry in a window of xfce4-terminal's class.
TEST(DesktopTerminals, AnEntryInATerminalsOwnDialogGetsTheOrdinaryPaste) {
    TALVO_DESKTOP_CASE(with_window_manager());
    DesktopHarness h(one_window());
    const int status = h.run([&](shell::Shell& sh) {
        Desk d;
        ASSERT_TRUE(d.up());
        auto& [x, app, probe, input, dir] = d;
        const TerminalEmulator& vte = terminal_emulators().at(1);
        ASSERT_EQ(vte.program, "xfce4-terminal");
        auto dialog = TestGtkApp::start({{"TALVO_TEST_APP_CLASS", vte.instance + "/" + vte.class_name}});
        ASSERT_TRUE(dialog);
        ASSERT_EQ(dialog->command("set entry title"), "ok");
        ASSERT_EQ(dialog->command("focus entry"), "ok");
        ASSERT_TRUE(wait_until([&] { return x->active_window() == dialog->window_id(); }));

        Result<FocusedElement> element = probe->focused_element();
        ASSERT_TRUE(wait_until([&] { return (element = probe->focused_element()) && element->value == "title"; }))
            << (element ? "another element" : element.error().detail());
        const std::optional<WindowClass> window = probe->focused_window_class();
        ASSERT_TRUE(window);
        EXPECT_EQ(*window, (WindowClass{vte.instance, vte.class_name}));
        const injection::FocusTarget target = injection::focus_target(element, window);
        EXPECT_TRUE(target.text_input);
        EXPECT_EQ(target.chord, PasteChord::ControlV) << injection::chord_name(target.chord);
        EXPECT_EQ(target.text_len, 5u);

        auto r = injection::inject_via_clipboard(" from talvo", sh, input, target.chord);
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_TRUE(dialog->wait_change([](auto& c) { return c.widget == "entry" && c.text.find("from talvo") != std::string::npos; }))
            << dialog->text("entry").value_or("no text");
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace talvo::test
