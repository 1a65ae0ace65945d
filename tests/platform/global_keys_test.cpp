// Global shortcuts on X11 as a user's keyboard reaches them (XTest on a
// private Xvfb): one Pressed and one Released per hold whatever the
// auto-repeat and the lock keys do, a chord another client holds refused,
// the grab following a keyboard-mapping change, and the desktop shell's
// registration and removal. The key names' table needs no display.

#include <poll.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "desktop_case.hpp"
#include "desktop_harness.hpp"
#include "platform/global_keys/key_names.hpp"
#include "platform/global_keys/x11_global_keys.hpp"
#include "x_client.hpp"

namespace talvo::test {
namespace {

namespace shell = platform::shell;
using platform::global_keys::X11GlobalKeys;
using shell::KeyState;
using shell::Shortcut;
using namespace std::chrono_literals;

TEST(GlobalKeyNames, EveryCodeTheShortcutTextsStoreHasAnXName) {
    const std::pair<std::string_view, std::string_view> rows[] = {
        {"KeyA", "a"},         {"KeyZ", "z"},          {"Digit0", "0"},           {"Digit9", "9"},
        {"F1", "F1"},          {"F24", "F24"},         {"Period", "period"},      {"Quote", "apostrophe"},
        {"Backquote", "grave"}, {"Space", "space"},    {"Enter", "Return"},       {"PageUp", "Prior"},
        {"ArrowLeft", "Left"}, {"Numpad5", "KP_5"},    {"NumpadEnter", "KP_Enter"}, {"MediaPlayPause", "XF86AudioPlay"},
    };
    for (const auto& [code, name] : rows) EXPECT_EQ(platform::global_keys::keysym_name_for_code(code), name) << code;
    for (std::string_view unknown : {"", "Key", "KeyAA", "Keya", "Digit", "F25", "Fn"}) {
        EXPECT_FALSE(platform::global_keys::keysym_name_for_code(unknown)) << unknown;
    }
}

struct Heard {
    std::mutex m;
    std::vector<std::pair<std::string, KeyState>> events;
    shell::ShortcutHandler handler() {
        return [this](const Shortcut& s, KeyState state) {
            std::lock_guard lock(m);
            events.emplace_back(shell::to_string(s), state);
        };
    }
    std::vector<std::pair<std::string, KeyState>> all() {
        std::lock_guard lock(m);
        return events;
    }
};

// Lets the grabber read what the server sent for `span`.
void pump(X11GlobalKeys& keys, std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    do {
        pollfd p{keys.connection_fd(), POLLIN, 0};
        ::poll(&p, 1, 20);
        keys.dispatch();
    } while (std::chrono::steady_clock::now() < end);
}

std::unique_ptr<X11GlobalKeys> open_keys() {
    auto keys = X11GlobalKeys::open();
    EXPECT_TRUE(keys) << (keys ? "" : keys.error().detail());
    return keys ? std::move(*keys) : nullptr;
}

const Shortcut kAltPeriod{Shortcut::Alt, "Period"};

TEST(GlobalKeys, AHeldChordIsOnePressAndOneReleaseWithOrWithoutNumLock) {
    TALVO_DESKTOP_CASE();
    auto x = XClient::open();
    auto keys = open_keys();
    ASSERT_TRUE(x && keys);
    Heard heard;
    ASSERT_TRUE(keys->grab(kAltPeriod, heard.handler()));
    for (bool num_lock : {false, true}) {
        SCOPED_TRACE(num_lock ? "NumLock on" : "NumLock off");
        if (num_lock) x->tap("Num_Lock");
        heard.events.clear();
        x->key("Alt_L", true);
        x->key("period", true);
        pump(*keys, 1500ms);  // long enough for the server's auto-repeat
        x->key("period", false);
        x->key("Alt_L", false);
        pump(*keys, 200ms);
        const std::vector<std::pair<std::string, KeyState>> want{{"Alt+Period", KeyState::Pressed},
                                                                 {"Alt+Period", KeyState::Released}};
        EXPECT_EQ(heard.all(), want);
    }
    x->tap("Num_Lock");
}

TEST(GlobalKeys, OtherChordsAndTheBareKeyAreNotHeard) {
    TALVO_DESKTOP_CASE();
    auto x = XClient::open();
    auto keys = open_keys();
    ASSERT_TRUE(x && keys);
    Heard heard;
    ASSERT_TRUE(keys->grab(kAltPeriod, heard.handler()));
    x->tap("period");
    x->key("Control_L", true);
    x->tap("period");
    x->key("Control_L", false);
    pump(*keys, 200ms);
    EXPECT_TRUE(heard.all().empty());
    // Released after the modifier went up first still counts.
    x->key("Alt_L", true);
    x->key("period", true);
    x->key("Alt_L", false);
    x->key("period", false);
    pump(*keys, 200ms);
    EXPECT_EQ(heard.all().size(), 2u);
}

TEST(GlobalKeys, AChordTheWindowManagerHoldsIsRefusedWhileAFreeOneFires) {
    TALVO_DESKTOP_CASE(with_window_manager_keys());
    auto x = XClient::open();
    auto keys = open_keys();
    ASSERT_TRUE(x && keys);
    Heard heard;
    auto taken = keys->grab(Shortcut{Shortcut::Alt, "Space"}, heard.handler());
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().detail(), "Alt+Space is taken by another application");
    EXPECT_EQ(keys->grabbed(), 0u);
    ASSERT_TRUE(keys->grab(kAltPeriod, heard.handler()));
    EXPECT_FALSE(keys->grab(kAltPeriod, heard.handler())) << "the same chord twice";
    x->key("Alt_L", true);
    x->tap("period");
    x->key("Alt_L", false);
    pump(*keys, 300ms);
    EXPECT_EQ(heard.all().size(), 2u);
}

TEST(GlobalKeys, AfterAMappingChangeTheChordIsGrabbedOnItsNewKey) {
    TALVO_DESKTOP_CASE();
    auto x = XClient::open();
    auto keys = open_keys();
    ASSERT_TRUE(x && keys);
    Heard heard;
    ASSERT_TRUE(keys->grab(kAltPeriod, heard.handler()));
    const int old_code = x->keycode("period");
    const int new_code = x->free_keycode();
    ASSERT_NE(new_code, 0);
    x->remap(new_code, "period");
    x->remap(old_code, "");
    pump(*keys, 300ms);  // the mapping notices
    x->key("Alt_L", true);
    x->key_code(new_code, true);
    x->key_code(new_code, false);
    x->key_code(old_code, true);  // no longer the chord's key
    x->key_code(old_code, false);
    x->key("Alt_L", false);
    pump(*keys, 300ms);
    const std::vector<std::pair<std::string, KeyState>> want{{"Alt+Period", KeyState::Pressed},
                                                             {"Alt+Period", KeyState::Released}};
    EXPECT_EQ(heard.all(), want);
}

// Lets the grabber read what the server sends until `count` events were
// heard, at most `limit`.
std::vector<std::pair<std::string, KeyState>> pump_until(X11GlobalKeys& keys, Heard& heard, std::size_t count,
                                                         std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (heard.all().size() < count && std::chrono::steady_clock::now() < end) {
        pollfd p{keys.connection_fd(), POLLIN, 0};
        ::poll(&p, 1, 20);
        keys.dispatch();
    }
    return heard.all();
}

// What was heard once `count` events were (another thread pumps), at most
// `limit`.
std::vector<std::pair<std::string, KeyState>> heard_when(Heard& heard, std::size_t count,
                                                         std::chrono::milliseconds limit = 10s) {
    wait_until([&] { return heard.all().size() >= count; }, limit);
    return heard.all();
}

// A layout switch or a headset with buttons plugged in while push-to-talk is
// held: the release still ends the chord, once.
TEST(GlobalKeys, AChordHeldAcrossAMappingChangeIsReleasedOnce) {
    struct Row {
        const char* name;
        bool moves_the_chords_key;
    };
    TALVO_DESKTOP_CASE();
    auto x = XClient::open();
    ASSERT_TRUE(x);
    for (const Row row : {Row{"another key code is remapped", false}, Row{"the chord's own key moves", true}}) {
        SCOPED_TRACE(row.name);
        auto keys = open_keys();
        ASSERT_TRUE(keys);
        Heard heard;
        ASSERT_TRUE(keys->grab(kAltPeriod, heard.handler()));
        const int period = x->keycode("period");
        const int spare = x->free_keycode();
        ASSERT_NE(spare, 0);
        x->key("Alt_L", true);
        x->key_code(period, true);
        // The server sends the press, the mapping change and the release in
        // this order: the grabber meets them in it.
        if (row.moves_the_chords_key) {
            x->remap(spare, "period");
            x->remap(period, "");
        } else {
            x->remap(spare, "F20");
        }
        x->key_code(period, false);
        x->key("Alt_L", false);
        const std::vector<std::pair<std::string, KeyState>> want{{"Alt+Period", KeyState::Pressed},
                                                                 {"Alt+Period", KeyState::Released}};
        EXPECT_EQ(pump_until(*keys, heard, want.size()), want);
        // The chord works on as before, once more and only once.
        x->key("Alt_L", true);
        x->key_code(row.moves_the_chords_key ? spare : period, true);
        x->key_code(row.moves_the_chords_key ? spare : period, false);
        x->key("Alt_L", false);
        EXPECT_EQ(pump_until(*keys, heard, 4).size(), 4u);
    }
}

// The server sends a mapping change for far more than a layout switch (the
// next key from another keyboard than the last one, XTest's after a paste
// included); a chord whose key stayed where it was is held throughout, or a
// press in between would reach the focused application instead.
TEST(GlobalKeys, AMappingChangeThatLeavesTheChordInPlaceNeverLetsItGo) {
    TALVO_DESKTOP_CASE();
    auto x = XClient::open();
    auto keys = open_keys();
    ASSERT_TRUE(x && keys);
    Heard heard;
    ASSERT_TRUE(keys->grab(kAltPeriod, heard.handler()));
    std::atomic<bool> stop{false};
    std::thread grabber([&] {
        while (!stop) {
            pollfd p{keys->connection_fd(), POLLIN, 0};
            ::poll(&p, 1, 5);
            keys->dispatch();
        }
    });
    const int spare = x->free_keycode();
    ASSERT_NE(spare, 0);
    int taken = 0;
    for (int round = 0; round < 100; ++round) {
        x->remap(spare, round % 2 ? "F20" : "F21");
        // Another client tries for the chord while the change is handled.
        const auto end = std::chrono::steady_clock::now() + 10ms;
        while (std::chrono::steady_clock::now() < end) {
            if (x->grab_key("period", {"Alt"})) {
                ++taken;
                x->ungrab_key("period", {"Alt"});
            }
        }
    }
    x->remap(spare, "");
    x->key("Alt_L", true);
    x->tap("period");
    x->key("Alt_L", false);
    const auto heard_now = heard_when(heard, 2);
    stop = true;
    grabber.join();
    EXPECT_EQ(taken, 0) << "the chord was free while the mapping change was handled";
    const std::vector<std::pair<std::string, KeyState>> want{{"Alt+Period", KeyState::Pressed},
                                                             {"Alt+Period", KeyState::Released}};
    EXPECT_EQ(heard_now, want);
}

// Moves "period" onto a free key that `other` holds with Alt; the old key
// and the new one, the new one 0 when there was none to take.
std::pair<int, int> move_period_onto_a_taken_key(XClient& x, XClient& other) {
    const int old_code = x.keycode("period");
    const int new_code = x.free_keycode();
    if (new_code == 0 || !other.grab_key_code(new_code, {"Alt"})) return {old_code, 0};
    x.remap(new_code, "period");
    x.remap(old_code, "");
    return {old_code, new_code};
}

// A keyboard change that moves a chord onto a key another client holds
// leaves it lost, not taken for held: the key it left is let go, a retry
// and the next change try again, and once the key is free it fires.
TEST(GlobalKeys, AChordWhoseNewKeyIsTakenIsTriedAgainUntilItIsHad) {
    TALVO_DESKTOP_CASE();
    auto x = XClient::open();
    auto other = XClient::open();
    auto keys = open_keys();
    ASSERT_TRUE(x && other && keys);
    Heard heard;
    ASSERT_TRUE(keys->grab(kAltPeriod, heard.handler()));
    const auto [old_code, new_code] = move_period_onto_a_taken_key(*x, *other);
    ASSERT_NE(new_code, 0);
    pump(*keys, 300ms);  // the mapping notices
    auto lost = keys->lost();
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].shortcut, kAltPeriod);
    EXPECT_EQ(lost[0].reason, "Alt+Period is taken by another application");
    EXPECT_TRUE(other->grab_key_code(old_code, {"Alt"})) << "the key the chord left is still grabbed";
    other->ungrab_key_code(old_code, {"Alt"});
    keys->retry();
    EXPECT_EQ(keys->lost().size(), 1u) << "had while another client holds it";

    // Freed, then a change elsewhere on the keyboard: the chord is had again.
    other->ungrab_key_code(new_code, {"Alt"});
    const int spare = x->free_keycode();
    ASSERT_NE(spare, 0);
    x->remap(spare, "F20");
    pump(*keys, 300ms);
    EXPECT_TRUE(keys->lost().empty());
    EXPECT_FALSE(other->grab_key_code(new_code, {"Alt"})) << "the chord is not held on its new key";
    x->key("Alt_L", true);
    x->key_code(new_code, true);
    x->key_code(new_code, false);
    x->key("Alt_L", false);
    const std::vector<std::pair<std::string, KeyState>> want{{"Alt+Period", KeyState::Pressed},
                                                             {"Alt+Period", KeyState::Released}};
    EXPECT_EQ(pump_until(*keys, heard, 2), want);
    x->remap(spare, "");
    x->remap(old_code, "period");
    x->remap(new_code, "");
}

TEST(GlobalKeys, WithoutAnX11SessionThereAreNoGlobalShortcuts) {
    const std::pair<const char*, const char*> envs[] = {{"WAYLAND_DISPLAY", "wayland-9"}, {"DISPLAY", nullptr}};
    for (const auto& [name, value] : envs) {
        const char* before = std::getenv(name);
        const std::string saved = before ? before : "";
        if (value) setenv(name, value, 1);
        else unsetenv(name);
        auto keys = X11GlobalKeys::open();
        if (before) setenv(name, saved.c_str(), 1);
        else unsetenv(name);
        ASSERT_FALSE(keys) << name;
        EXPECT_EQ(keys.error().detail(), "global shortcuts need an X11 session");
    }
}

// Runs `fn` on the shell's main thread and waits for it.
template <class F>
auto on_main(shell::Shell& sh, F fn) {
    std::promise<decltype(fn())> done;
    EXPECT_TRUE(sh.run_on_main_thread([&] { done.set_value(fn()); }));
    return done.get_future().get();
}

TEST(GlobalKeys, TheDesktopShellRegistersAndRemovesShortcutsAndCallsOnItsMainThread) {
    TALVO_DESKTOP_CASE();
    shell::Context ctx;
    ctx.windows.push_back(test_window("main"));
    DesktopHarness h(ctx);
    Heard heard;
    std::atomic<bool> off_main{false};
    const int status = h.run([&](shell::Shell& sh) {
        auto x = XClient::open();
        ASSERT_TRUE(x);
        const std::thread::id main_id = on_main(sh, [] { return std::this_thread::get_id(); });
        auto handler = [&, inner = heard.handler()](const Shortcut& s, KeyState k) {
            if (std::this_thread::get_id() != main_id) off_main = true;
            inner(s, k);
        };
        ASSERT_TRUE(sh.register_shortcut(kAltPeriod, handler));
        auto taken = sh.register_shortcut(kAltPeriod, handler);
        EXPECT_FALSE(taken);
        x->key("Alt_L", true);
        x->key("period", true);
        std::this_thread::sleep_for(1s);
        x->key("period", false);
        x->key("Alt_L", false);
        EXPECT_TRUE(wait_until([&] { return heard.all().size() >= 2; }, 5s));
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(heard.all().size(), 2u);

        ASSERT_TRUE(sh.unregister_all_shortcuts());
        x->key("Alt_L", true);
        x->tap("period");
        x->key("Alt_L", false);
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(heard.all().size(), 2u) << "nothing fires after the removal";
        // The chord is free again for the next registration.
        EXPECT_TRUE(sh.register_shortcut(kAltPeriod, handler));
    });
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(off_main);
}

// The windows hear which shortcut a keyboard change cost, a window starting
// later can read it, and it is in force again once the key is free: the
// shell tries on its own timer, with no further change of the keyboard.
TEST(GlobalKeys, TheDesktopShellTellsTheWindowsOfALostChordAndRetriesItOnATimer) {
    TALVO_DESKTOP_CASE();
    shell::Context ctx;
    ctx.windows.push_back(test_window("main"));
    DesktopHarness h(ctx);
    Heard heard;
    auto lost_event = [](std::size_t lost) {
        return [lost](const PageCall& c) {
            if (c.cmd != "event" || c.args.value("event", "") != shell::kShortcutsLostEvent) return false;
            const auto payload = c.args.find("payload");
            return payload != c.args.end() && payload->is_object() &&
                   payload->value("lost", json::Value::array()).size() == lost;
        };
    };
    const int status = h.run([&](shell::Shell& sh) {
        ASSERT_TRUE(h.wait_pages({"main"}));
        auto x = XClient::open();
        auto other = XClient::open();
        ASSERT_TRUE(x && other);
        ASSERT_TRUE(sh.register_shortcut(kAltPeriod, heard.handler()));
        const auto [old_code, new_code] = move_period_onto_a_taken_key(*x, *other);
        ASSERT_NE(new_code, 0);
        auto told = h.wait_call(lost_event(1));
        ASSERT_TRUE(told) << "the windows were not told";
        // A window that starts now reads what the others were told.
        auto read = json::parse_value(sh.lost_shortcuts_json());
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, told->args.at("payload"));
        EXPECT_EQ(read->at("lost").at(0).value("shortcut", ""), "Alt+Period");
        other->ungrab_key_code(new_code, {"Alt"});
        EXPECT_TRUE(h.wait_call(lost_event(0))) << "not had again";
        EXPECT_EQ(sh.lost_shortcuts_json(), R"({"lost":[]})");
        x->key("Alt_L", true);
        x->key_code(new_code, true);
        x->key_code(new_code, false);
        x->key("Alt_L", false);
        EXPECT_TRUE(wait_until([&] { return heard.all().size() >= 2; }, 5s));
        x->remap(old_code, "period");
        x->remap(new_code, "");
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace talvo::test
