// A whole dictation through the dispatcher: start and stop over a scripted
// microphone and the fake speech library, then inject_text into the virtual
// desktop's focused field.

#include <gtest/gtest.h>

#include "platform/virtual_desktop/virtual_desktop.hpp"
#include "session_harness.hpp"

namespace talvo::session::testing {
namespace {

TEST(Dictation, TheDictatedTextLandsInTheFieldAndTheClipboardGetsItsOldTextBack) {
    auto desk = std::make_shared<platform::virtual_desktop::VirtualDesktop>(nullptr);
    Options options;
    options.injection.input = desk;
    options.injection.focus = desk;
    SessionHarness s(options);
    desk->attach_shell(s.h.shell);
    s.manage();
    desk->focus_edit("Notes: ");
    s.h.shell->set_clipboard("what the user copied");

    ASSERT_TRUE(s.start().ok);
    ASSERT_TRUE(s.started());
    auto stopped = s.call("stop_session");
    ASSERT_TRUE(stopped.ok) << stopped.text;
    EXPECT_EQ(stopped.text, R"("dictated text")");

    // The floating window inserts the final text; the harness turns the main
    // loop while it waits.
    auto injected = s.h.answer("inject_text", R"({"text":"dictated text"})", "floating");
    ASSERT_TRUE(injected.ok) << injected.text;
    EXPECT_EQ(injected.text, R"({"success":true,"method":"clipboard","error":null})");
    EXPECT_EQ(desk->field_text(), "Notes: dictated text");
    EXPECT_EQ(s.h.shell->clipboard(), "what the user copied");
    ASSERT_FALSE(s.states().empty());
    EXPECT_EQ(s.states().back(), "idle");
    EXPECT_EQ(s.events("injection:result").size(), 1u);
}

}  // namespace
}  // namespace talvo::session::testing
