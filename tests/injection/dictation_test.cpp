// A whole dictation through the dispatcher: start and stop over a scripted
// microphone and the fake speech library, then inject_text into the virtual
// desktop's focused field.

#include <gtest/gtest.h>

#include <future>

#include "fake_volc_server.hpp"
#include "platform/virtual_desktop/virtual_desktop.hpp"
#include "session_harness.hpp"

namespace talvo::session::testing {
namespace {

using platform::virtual_desktop::VirtualDesktop;

// The session harness with the virtual desktop for inject_text.
struct Desktop {
    explicit Desktop(Options options = {}) : s([&] {
        options.injection.input = desk;
        options.injection.focus = desk;
        return options;
    }()) {
        desk->attach_shell(s.h.shell);
    }

    // What the floating pill does on Ready, on a thread of its own.
    std::future<lib::testing::Answer> inject(const std::string& text) {
        const std::string payload = json::to_compact(json::Value{{"text", text}});
        return std::async(std::launch::async, [this, payload] { return s.h.answer("inject_text", payload, "floating"); });
    }

    std::shared_ptr<VirtualDesktop> desk = std::make_shared<VirtualDesktop>(nullptr);
    SessionHarness s;
};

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

// A cloud recognition that breaks while the user holds the hotkey to talk
// ends the recording at once, and the text is ready before the hotkey's Alt
// is up: the paste keys wait for it, since Control+Alt+V pastes nothing.
TEST(Dictation, ACloudBreakWhileTheHotkeyIsHeldPastesOnlyOnceItsModifierIsUp) {
    using stt::testing::FakeVolcServer;
    FakeVolcServer server({.script = stt::testing::broken_after_text("已经识别")});
    Options o;
    o.scale = 0.1;
    o.cloud_origin = "ws://127.0.0.1:" + std::to_string(server.port());
    Desktop d(o);
    d.s.manage(SessionHarness::own_cloud_settings());
    d.desk->focus_edit();
    d.s.h.shell->set_clipboard("old");
    d.desk->hold_modifier(true);  // Alt, of Alt+Period held to talk

    ASSERT_EQ(d.s.start().text, "null");
    ASSERT_TRUE(eventually([&] { return !d.s.events("session:error").empty(); }));
    ASSERT_EQ(d.s.states().back(), "ready");
    auto injected = d.inject("已经识别");
    ASSERT_TRUE(eventually([&] { return d.desk->modifier_queries() >= 3; })) << "the keys did not wait";
    EXPECT_EQ(d.desk->count("press Control"), 0u);
    EXPECT_EQ(d.s.states().back(), "ready");
    d.desk->hold_modifier(false);

    const auto answer = injected.get();
    EXPECT_EQ(answer.text, R"({"success":true,"method":"clipboard","error":null})");
    EXPECT_EQ(d.desk->field_text(), "已经识别");
    EXPECT_EQ(d.s.h.shell->clipboard(), "old");
    EXPECT_EQ(d.s.states().back(), "idle");
}

// The first dictation's paste went to an application that never fetches it;
// that it failed is known only after the next dictation has started. The
// event says so, and the fallback card does not cover the new recording.
TEST(Dictation, AFailureKnownOnlyOnceTheNextDictationStartedSaysSo) {
    Options o;
    o.scale = 0.5;  // the paste's 5.2 s limit: 2.6 s, room to start the next one first
    Desktop d(o);
    d.s.manage();
    d.s.h.shell->count_clipboard_fetches();
    d.desk->focus_edit();
    d.desk->ignore_input(true);

    ASSERT_TRUE(d.s.start().ok);
    ASSERT_TRUE(d.s.started());
    ASSERT_TRUE(d.s.call("stop_session").ok);
    auto first = d.inject("dictated text");
    ASSERT_TRUE(eventually([&] { return d.s.states().back() == "idle"; }));
    ASSERT_TRUE(d.s.events("injection:result").empty()) << "the outcome came before the next start";
    ASSERT_TRUE(d.s.start().ok);
    EXPECT_EQ(first.get().text,
              R"({"success":false,"method":"clipboard","error":"Injection error: No application fetched the pasted text within 5200ms"})");
    const auto results = d.s.events("injection:result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(json::parse_value(results[0])->value("superseded", false), true) << results[0];
    ASSERT_TRUE(d.s.started());

    // The next one's own failure is its own.
    ASSERT_TRUE(d.s.call("stop_session").ok);
    EXPECT_EQ(d.inject("dictated text").get().text,
              R"({"success":false,"method":"clipboard","error":"Injection error: No application fetched the pasted text within 5200ms"})");
    ASSERT_EQ(d.s.events("injection:result").size(), 2u);
    EXPECT_EQ(json::parse_value(d.s.events("injection:result")[1])->value("superseded", true), false);
}

}  // namespace
}  // namespace talvo::session::testing
