// The tests' desktop: a focused field that pastes, types and takes Return,
// the clipboard it shares with the FakeShell, and the FakeShell's clipboard
// lag, non-text content and main-thread modes.

#include <gtest/gtest.h>

#include "platform/virtual_desktop/virtual_desktop.hpp"

namespace talvo::platform::virtual_desktop {
namespace {

using input::Key;
using Lines = std::vector<std::string>;

struct Desk {
    std::shared_ptr<shell::FakeShell> shell = std::make_shared<shell::FakeShell>();
    std::shared_ptr<VirtualDesktop> desk = std::make_shared<VirtualDesktop>(shell);
};

TEST(VirtualDesktop, CtrlVAppendsTheSharedClipboardToTheFocusedEdit) {
    Desk d;
    d.desk->focus_edit("abc");
    d.shell->set_clipboard("x");
    auto ctx = d.desk->create_context();
    ASSERT_TRUE(ctx);
    ASSERT_TRUE((*ctx)->press(Key::Control));
    ASSERT_TRUE((*ctx)->click(Key::V));
    ASSERT_TRUE((*ctx)->release(Key::Control));
    EXPECT_EQ(d.desk->field_text(), "abcx");
    EXPECT_EQ(d.desk->log(), (Lines{"create", "press Control", "click v", "paste x", "release Control"}));
    auto probed = d.desk->focused_element();
    ASSERT_TRUE(probed);
    EXPECT_EQ(probed->value, "abcx");
}

TEST(VirtualDesktop, TypingAndReturnChangeTheFieldAndAVWithoutCtrlIsALetter) {
    Desk d;
    d.desk->focus_edit();
    auto ctx = d.desk->create_context();
    ASSERT_TRUE(ctx);
    ASSERT_TRUE((*ctx)->type_text("héllo 你好"));
    ASSERT_TRUE((*ctx)->click(Key::Return));
    ASSERT_TRUE((*ctx)->click(Key::V));
    EXPECT_EQ(d.desk->field_text(), "héllo 你好\nv");
}

TEST(VirtualDesktop, AFailedStepIsLoggedAndChangesNothing) {
    Desk d;
    d.desk->focus_edit("abc");
    d.shell->set_clipboard("x");
    d.desk->fail("click v", "BadAccess", 1);
    d.desk->fail("type");
    auto ctx = d.desk->create_context();
    ASSERT_TRUE(ctx);
    ASSERT_TRUE((*ctx)->press(Key::Control));
    auto v = (*ctx)->click(Key::V);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().detail(), "BadAccess");
    EXPECT_FALSE((*ctx)->type_text("zz"));
    EXPECT_TRUE((*ctx)->click(Key::V));  // the failure was for once
    EXPECT_EQ(d.desk->field_text(), "abcx");
    EXPECT_EQ(d.desk->count("click v"), 2u);

    d.desk->fail("create", "no display");
    auto refused = d.desk->create_context();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().detail(), "no display");
    d.desk->fail("probe");
    EXPECT_FALSE(d.desk->focused_element());
}

TEST(VirtualDesktop, TheProbeAnswersUnavailableAndAFieldWithoutValueTakesNothing) {
    Desk d;
    focus::FocusedElement button;
    button.control_type = focus::ControlType::Button;
    d.desk->focus_on(button);
    d.shell->set_clipboard("x");
    auto ctx = d.desk->create_context();
    ASSERT_TRUE(ctx);
    ASSERT_TRUE((*ctx)->press(Key::Control));
    ASSERT_TRUE((*ctx)->click(Key::V));
    EXPECT_EQ(d.desk->field_text(), std::nullopt);
    d.desk->automation_unavailable();
    auto probed = d.desk->focused_element();
    ASSERT_FALSE(probed);
    EXPECT_EQ(probed.error().detail(), focus::kAutomationUnavailable);
}

TEST(FakeShellClipboard, ALaggingClipboardShowsTheOldTextForItsReadsThenTheNew) {
    shell::FakeShell s;
    s.set_clipboard("old");
    s.lag_clipboard_reads(2);
    ASSERT_TRUE(s.write_clipboard_text("new"));
    EXPECT_EQ(s.read_clipboard_text().value(), "old");
    EXPECT_EQ(s.read_clipboard_text().value(), "old");
    EXPECT_EQ(s.read_clipboard_text().value(), "new");
    EXPECT_EQ(s.clipboard(), "new");  // what an application pasting now gets
}

TEST(FakeShellClipboard, NonTextContentReadsAsNoTextUntilTextIsWritten) {
    shell::FakeShell s;
    s.set_clipboard_non_text();
    EXPECT_FALSE(s.read_clipboard_text());
    EXPECT_EQ(s.clipboard_non_text(), "image/png");
    ASSERT_TRUE(s.write_clipboard_text("t"));
    EXPECT_EQ(s.clipboard_non_text(), std::nullopt);
    EXPECT_EQ(s.read_clipboard_text().value(), "t");
}

TEST(FakeShellMainThread, HeldClosuresWaitAndDroppedOnesAreDestroyedUnrun) {
    shell::FakeShell s;
    int ran = 0;
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    s.set_main_thread_mode(shell::FakeShell::MainThreadMode::Hold);
    ASSERT_TRUE(s.run_on_main_thread([&ran, token] { ++ran; }));
    token.reset();
    EXPECT_EQ(s.run_main_thread_tasks(), 0u);
    EXPECT_FALSE(watch.expired());
    s.set_main_thread_mode(shell::FakeShell::MainThreadMode::Drop);
    EXPECT_EQ(s.run_main_thread_tasks(), 0u);
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(ran, 0);
    s.set_main_thread_mode(shell::FakeShell::MainThreadMode::Run);
    ASSERT_TRUE(s.run_on_main_thread([&ran] { ++ran; }));
    EXPECT_EQ(s.run_main_thread_tasks(), 1u);
    EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace talvo::platform::virtual_desktop
