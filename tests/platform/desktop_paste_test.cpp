// Pasting through the desktop shell's clipboard into the tests' GTK
// application when it fetches the text late, with the clipboard history's
// watcher polling beside the paste as it does in the running application.

#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "base/logging.hpp"
#include "clipboard_history/history.hpp"
#include "desktop_case.hpp"
#include "desktop_harness.hpp"
#include "injection/injectors.hpp"
#include "platform/input/xdo_input.hpp"
#include "runtime/runtime.hpp"
#include "test_gtk_app_client.hpp"
#include "x_client.hpp"

namespace talvo::test {
namespace {

namespace shell = platform::shell;
using namespace std::chrono_literals;

shell::Context one_window() {
    shell::Context ctx;
    ctx.windows.push_back(test_window("main"));
    return ctx;
}

bool shows(shell::Shell& sh, const std::string& text) {
    auto r = sh.read_clipboard();
    return r && r->text == text;
}

bool logged(const log::ScopedCapture& capture, std::string_view message) {
    for (const auto& r : capture.records()) {
        if (r.message == message) return true;
    }
    return false;
}

bool entry_changed(const TestGtkApp::Change& c) { return c.widget == "entry"; }

// The application focused, its window the active one.
bool focus_entry(TestGtkApp& app, XClient& x) {
    return app.command("focus entry") == "ok" && wait_until([&] { return x.active_window() == app.window_id() && app.active(); }, 10s);
}

// Only other clients' fetches count: the paste waits for the application,
// not for talvo's own reads. The offers stay held, and a paste pauses for
// nothing, until another client takes the selection.
TEST(DesktopPaste, OnlyAnotherClientsFetchesOfTheOfferAreCountedAndItIsHeldUntilTheSelectionIsTaken) {
    TALVO_DESKTOP_CASE();
    DesktopHarness h(one_window());
    const int status = h.run([&](shell::Shell& sh) {
        auto app = TestGtkApp::start();
        ASSERT_TRUE(app);
        ASSERT_TRUE(sh.write_clipboard_text("offered"));
        const auto before = sh.clipboard_fetches();
        ASSERT_TRUE(before);
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(shows(sh, "offered"));
        EXPECT_EQ(sh.clipboard_fetches(), before);
        EXPECT_EQ(app->command("read"), "clipboard offered");
        EXPECT_EQ(sh.clipboard_fetches(), *before + 1);

        ASSERT_TRUE(sh.write_primary_selection({"offered", false}));
        EXPECT_EQ(sh.offers_held(true), true);
        ASSERT_TRUE(sh.write_clipboard_text("offered again"));  // our own offer replaced
        EXPECT_EQ(sh.offers_held(true), true);
        ASSERT_EQ(app->command("own primary theirs"), "ok");
        EXPECT_TRUE(wait_until([&] { return sh.offers_held(true) == false; }, 10s));
        EXPECT_EQ(sh.offers_held(false), true);
        const auto changes = sh.clipboard_owner_changes();
        ASSERT_TRUE(changes);
        ASSERT_EQ(app->command("own text theirs"), "ok");
        EXPECT_TRUE(wait_until([&] { return sh.offers_held(false) == false; }, 10s));
        EXPECT_TRUE(wait_until([&] { return sh.clipboard_owner_changes() > changes; }, 10s));
    });
    EXPECT_EQ(status, 0);
}

TEST(DesktopPaste, AnApplicationThatFetchesLateGetsTheDictationWhileTheHistoryWatcherPolls) {
    TALVO_DESKTOP_CASE(with_window_manager());
    DesktopHarness h(one_window());
    const int status = h.run([&](shell::Shell& sh) {
        auto app = TestGtkApp::start();
        ASSERT_TRUE(app);
        ASSERT_EQ(app->command("focus entry"), "ok");
        auto x = XClient::open();
        ASSERT_TRUE(wait_until([&] { return x->active_window() == app->window_id() && app->active(); }, 5s));
        // What the user had copied before dictating.
        ASSERT_EQ(app->command("own text copied before"), "ok");
        ASSERT_TRUE(wait_until([&] { return shows(sh, "copied before"); }, 5s));

        // The watcher as the application runs it, its 2 s polls at 100 ms.
        auto loan = std::make_shared<injection::ClipboardLoan>();
        std::atomic<int> polls{0};
        ClipboardReader read = [&sh, loan, &polls] {
            ++polls;
            return injection::read_clipboard_unless_lent(sh, *loan);
        };
        auto history = new_clipboard_history();
        runtime::Runtime rt{runtime::Runtime::Options{.worker_threads = 2, .time_scale = 0.05}};
        rt.spawn(watch_clipboard(std::move(read), history));
        ASSERT_TRUE(wait_until([&] { return history->entries.blocking_lock()->size() == 1; }, 10s));

        ASSERT_EQ(app->command("late"), "ok");
        auto input = platform::input::make_xdo_input_system();
        auto pasted = std::async(std::launch::async, [&] {
            return injection::inject_via_clipboard("dictated words", sh, input, injection::PasteChord::ControlV, loan);
        });
        // The keys came; the application has not fetched yet. Polls go on
        // past the restore delay after them, which a poll counted as a
        // fetch would end.
        ASSERT_TRUE(wait_until([&] { return app->command("waiting") == "waiting yes"; }, 10s));
        const int seen = polls.load();
        ASSERT_TRUE(wait_until([&] { return polls.load() >= seen + 4; }, 5s));
        ASSERT_EQ(app->command("fetch"), "ok");
        auto landed = app->wait_change([](auto& c) { return c.widget == "entry"; });
        ASSERT_TRUE(landed);
        EXPECT_EQ(landed->text, "dictated words");
        auto r = pasted.get();
        EXPECT_TRUE(r) << r.error().display();
        EXPECT_EQ(app->command("read"), "clipboard copied before");
        // The dictation is not something the user copied.
        const int after = polls.load();
        ASSERT_TRUE(wait_until([&] { return polls.load() >= after + 2; }, 5s));
        EXPECT_EQ(*history->entries.blocking_lock(), ClipboardHistory::Entries{"copied before"});
        rt.shutdown(5s);
    });
    EXPECT_EQ(status, 0);
}

// Two dictations in a row: the first into an application busy when its
// paste keys come (it fetches the text later), the second into another one
// meanwhile. Whatever the clipboard holds when the busy one gets to it is
// what it pastes, so the second paste writes only once that fetch came:
// each gets its own text, and the clipboard of before the first comes back.
TEST(DesktopPaste, TwoPastesInARowIntoTwoApplicationsTheFirstFetchingLateEachGetTheirOwnText) {
    TALVO_DESKTOP_CASE(with_window_manager());
    DesktopHarness h(one_window());
    const int status = h.run([&](shell::Shell& sh) {
        auto busy = TestGtkApp::start();
        auto other = TestGtkApp::start();
        ASSERT_TRUE(busy && other);
        auto x = XClient::open();
        ASSERT_TRUE(x);
        ASSERT_EQ(busy->command("own text copied before"), "ok");
        ASSERT_TRUE(wait_until([&] { return shows(sh, "copied before"); }, 5s));
        ASSERT_TRUE(focus_entry(*busy, *x));
        ASSERT_EQ(busy->command("late"), "ok");

        auto loan = std::make_shared<injection::ClipboardLoan>();
        auto input = platform::input::make_xdo_input_system();
        log::ScopedCapture capture;
        auto paste = [&](std::string text) {
            return std::async(std::launch::async, [&sh, input, loan, text] {
                return injection::inject_via_clipboard(text, sh, input, injection::PasteChord::ControlV, loan);
            });
        };
        auto first = paste("first dictation");
        ASSERT_TRUE(wait_until([&] { return busy->command("waiting") == "waiting yes"; }, 10s));

        ASSERT_TRUE(focus_entry(*other, *x));
        auto second = paste("second dictation");
        ASSERT_TRUE(wait_until(
            [&] {
                return logged(capture, "Waiting for an earlier paste's text to be fetched (at most 5200ms)") ||
                       !other->changes().empty();
            },
            10s));
        // The busy application gets to its paste now.
        ASSERT_EQ(busy->command("fetch"), "ok");
        const auto first_landed = busy->wait_change(entry_changed);
        ASSERT_TRUE(first_landed);
        EXPECT_EQ(first_landed->text, "first dictation");
        const auto second_landed = other->wait_change(entry_changed);
        ASSERT_TRUE(second_landed);
        EXPECT_EQ(second_landed->text, "second dictation");
        auto r1 = first.get();
        EXPECT_TRUE(r1) << r1.error().display();
        auto r2 = second.get();
        EXPECT_TRUE(r2) << r2.error().display();
        EXPECT_EQ(other->command("read"), "clipboard copied before");
        EXPECT_EQ(busy->text("entry"), "first dictation");
        EXPECT_EQ(other->text("entry"), "second dictation");
    });
    EXPECT_EQ(status, 0);
}

// The user still holds the hotkey's Alt when the text is ready (a cloud
// recognition that broke while they held it to talk ends the recording at
// once): the paste keys wait for its release, as Control+Alt+V pastes
// nothing.
TEST(DesktopPaste, ThePasteKeysWaitUntilTheHotkeysHeldAltIsUp) {
    TALVO_DESKTOP_CASE(with_window_manager());
    DesktopHarness h(one_window());
    const int status = h.run([&](shell::Shell& sh) {
        auto app = TestGtkApp::start();
        ASSERT_TRUE(app);
        auto x = XClient::open();
        ASSERT_TRUE(x);
        ASSERT_EQ(app->command("own text copied before"), "ok");
        ASSERT_TRUE(wait_until([&] { return shows(sh, "copied before"); }, 5s));
        ASSERT_TRUE(focus_entry(*app, *x));

        x->key("Alt_L", true);
        ASSERT_TRUE(wait_until([&] { return x->key_is_down("Alt_L"); }, 5s));
        auto input = platform::input::make_xdo_input_system();
        log::ScopedCapture capture;
        auto pasted = std::async(std::launch::async, [&sh, input] {
            return injection::inject_via_clipboard("dictated words", sh, input);
        });
        ASSERT_TRUE(wait_until(
            [&] {
                return logged(capture, "Waiting for the held modifier keys to come up (at most 30000ms)") ||
                       !app->changes().empty();
            },
            10s))
            << "the keys went out with Alt held, and nothing landed";
        EXPECT_TRUE(app->changes().empty());
        x->key("Alt_L", false);

        const auto landed = app->wait_change(entry_changed);
        ASSERT_TRUE(landed);
        EXPECT_EQ(landed->text, "dictated words");
        auto r = pasted.get();
        EXPECT_TRUE(r) << r.error().display();
        EXPECT_EQ(app->command("read"), "clipboard copied before");
        EXPECT_FALSE(x->key_is_down("Control_L"));
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace talvo::test
