// The global shortcuts of the real executable on a private desktop where
// another X client holds one chord (Ctrl+Alt+T, as many desktops do): a
// shortcut field takes the keys before the global shortcuts do; the
// other two still work after the settings give that chord to dictation and
// after a restart, and the failure shows under the field that asked and, at
// start, on the main window. Also where the chord held is the default a
// stored text that no longer parses is repaired to (Alt+Space, which many
// window managers take): the repair is announced and its failure shown.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>

#include "accessible_window.hpp"
#include "config/app_config.hpp"
#include "config/json_value.hpp"
#include "desktop_case.hpp"
#include "process_group.hpp"
#include "x_client.hpp"

namespace talvo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;
using test::wait_until;

constexpr const char* kMain = "talvo";
const std::vector<std::string> kHeldModifiers = {"Control", "Alt"};
// The facility names the chord by its key code.
constexpr const char* kFailure = "Failed to register toggle shortcut: Control+Alt+KeyT is taken by another application";
// Start-up of talvo's pages on a loaded two-core machine.
constexpr auto kStartLimit = 90s;
// A step a user sees the answer to (a page reacting, a setting saved).
constexpr auto kStepLimit = 30s;

// The real executable on this desktop, with its log.
class Talvo {
public:
    Talvo() : home_(std::getenv("HOME")) {}
    ~Talvo() {
        if (::testing::Test::HasFailure())
            std::cout << "==== talvo's output ====\n" << read_file(home_ / "talvo.out") << "\n";
        stop();
    }

    // Started, and the main window has asked for the hotkeys.
    bool start() {
        stop();
        // The last run's log must not answer for this one.
        std::error_code ec;
        fs::remove(home_ / "talvo.log", ec);
        pid_ = test::spawn_process({TALVO_EXECUTABLE},
                                   {{"SPDLOG_LEVEL", "talvo=debug,talvo_lib::platform::shell::desktop=trace"}},
                                   home_ / "talvo.out");
        return wait_log("Page call cmd=register_hotkeys window=main", kStartLimit);
    }
    void stop() {
        if (pid_ > 0) test::stop_process(pid_, 15s);
        pid_ = -1;
    }

    // The log of the running process (each start empties it).
    std::string log() const { return read_file(home_ / "talvo.log"); }
    std::size_t count(const std::string& needle) const {
        const std::string text = log();
        std::size_t n = 0;
        for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
        return n;
    }
    bool wait_log(const std::string& needle, std::chrono::milliseconds limit) const {
        return wait_count(needle, 1, limit);
    }
    bool wait_count(const std::string& needle, std::size_t n, std::chrono::milliseconds limit) const {
        return wait_until([&] { return count(needle) >= n; }, limit);
    }

private:
    fs::path home_;
    pid_t pid_ = -1;
};

fs::path app_dir() { return fs::path(std::getenv("XDG_DATA_HOME")) / "com.talvo.app"; }

std::string stored_shortcut(const std::string& field) {
    auto parsed = json::parse_value(read_file(app_dir() / "config.json"));
    if (!parsed || !parsed->is_object()) return "";
    return (*parsed)["hotkey"].value(field, std::string());
}
std::string stored_toggle() { return stored_shortcut("toggle"); }

void store_settings(const AppConfig& settings) {
    fs::create_directories(app_dir());
    std::ofstream(app_dir() / "config.json") << app_config_to_value(settings).dump(2);
}

// Alt with `key`, pressed and released: talvo's handler logs `heard` once
// more, so the shortcut works. Pressed only once the registration asked for
// last has answered, since it releases every shortcut before it grabs.
bool works(test::XClient& x, const Talvo& talvo, const std::string& key, const std::string& heard) {
    const std::size_t before = talvo.count(heard);
    x.key("Alt_L", true);
    x.key(key, true);
    x.key(key, false);
    x.key("Alt_L", false);
    return wait_until([&] { return talvo.count(heard) > before; }, kStepLimit);
}

bool works_translate(test::XClient& x, const Talvo& talvo) {
    return works(x, talvo, "slash", "Toggle-translate shortcut Alt+Slash pressed");
}
bool works_chat(test::XClient& x, const Talvo& talvo) {
    return works(x, talvo, "space", "Toggle-chat shortcut Alt+Space pressed");
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// Clicks the middle of a part of the main window until `done` holds, as a
// user clicks again when nothing happened: a window the window manager
// moved after the page placed its parts takes the first click elsewhere.
::testing::AssertionResult click_until(test::XClient& x, const std::string& name, const std::string& role,
                                       const std::function<bool()>& done) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (done()) return ::testing::AssertionSuccess();
        std::optional<test::XGeometry> box;
        if (!wait_until([&] { return (box = accessible_box(kMain, name, role)).has_value(); }, kStepLimit))
            return ::testing::AssertionFailure() << "no " << name << " on the page:\n" << joined(accessible_lines(kMain));
        x.click(box->x + static_cast<int>(box->width / 2), box->y + static_cast<int>(box->height / 2));
        if (wait_until(done, kStepLimit)) return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "clicking " << name << " did nothing:\n" << joined(accessible_lines(kMain));
}

bool shows(const std::string& name, const std::string& role = "") { return accessible_box(kMain, name, role).has_value(); }

TEST(HotkeysDesktop, AChordAnotherClientHoldsCostsOnlyItsOwnActionAfterAChangeAndAfterARestart) {
    auto options = test::with_window_manager();
    // Two starts of talvo's pages on a loaded machine, and room for every
    // check to report when the shortcuts do not work.
    options.limit = 300s;
    TALVO_DESKTOP_CASE(options);
    // A user past the onboarding, with the local recognizer and the default
    // shortcuts.
    AppConfig settings = default_app_config();
    settings.general.onboarding_completed = true;
    settings.stt.provider = "local";
    store_settings(settings);

    // The desktop's first XTest key moves the core keyboard onto the XTest
    // device, which talvo would hear as a keyboard change and grab anew:
    // that key goes before talvo starts.
    auto x = test::XClient::open();
    auto holder = test::XClient::open();
    ASSERT_TRUE(x && holder);
    x->tap("Shift_L");

    Talvo talvo;
    ASSERT_TRUE(talvo.start()) << "talvo did not start";
    // Registered at start-up and again by the main window.
    ASSERT_TRUE(talvo.wait_count("Hotkeys registered: toggle=Alt+Period", 2, kStepLimit)) << talvo.log();
    ASSERT_TRUE(works_translate(*x, talvo));
    ASSERT_TRUE(works_chat(*x, talvo));

    // A capture field takes the keys first: the chat's chord pressed there
    // starts no chat, and the field refuses it as another action's. Once
    // the field lets go the stored shortcuts are registered again.
    std::vector<std::string> page;
    ASSERT_TRUE(click_until(*x, "设置", "push button", [] { return shows("快捷键", "push button"); }));
    ASSERT_TRUE(click_until(*x, "快捷键", "push button", [] { return shows("语音输入（切换） shortcut"); }));
    ASSERT_TRUE(click_until(*x, "语音输入（切换） shortcut", "", [&] {
        return between(page = accessible_lines(kMain), "语音输入（切换） shortcut", "请按下想修改的按键组合",
                       "翻译输入（切换）");
    }));
    ASSERT_TRUE(talvo.wait_log("Page call cmd=set_shortcut_capture", kStepLimit)) << talvo.log();
    ASSERT_TRUE(talvo.wait_log("Global shortcuts let go while a shortcut field captures keys", kStepLimit))
        << talvo.log();
    const std::size_t chats = talvo.count("Toggle-chat shortcut Alt+Space pressed");
    x->key("Alt_L", true);
    x->key("space", true);
    x->key("space", false);
    x->key("Alt_L", false);
    EXPECT_TRUE(wait_until([&] {
        return between(page = accessible_lines(kMain), "语音输入（切换） shortcut",
                       "此快捷键已用于「随便说（切换）」，请使用其他组合键", "翻译输入（切换）");
    }, kStepLimit)) << joined(page);
    ASSERT_TRUE(talvo.wait_count("Hotkeys registered: toggle=Alt+Period", 3, kStepLimit)) << talvo.log();
    EXPECT_EQ(talvo.count("Toggle-chat shortcut Alt+Space pressed"), chats) << "the chord started the chat";
    ASSERT_TRUE(works_chat(*x, talvo)) << "the chat's shortcut did not come back";

    // 语音输入 becomes Ctrl+Alt+T in the settings. The other application
    // takes the chord while the keys are down: the field has heard them,
    // talvo's registration finds the chord held.
    ASSERT_TRUE(click_until(*x, "语音输入（切换） shortcut", "", [&] {
        return between(page = accessible_lines(kMain), "语音输入（切换） shortcut", "请按下想修改的按键组合",
                       "翻译输入（切换）");
    }));
    x->key("Control_L", true);
    x->key("Alt_L", true);
    x->key("t", true);
    const bool shown = wait_until([&] {
        return between(page = accessible_lines(kMain), "语音输入（切换） shortcut", "Ctrl+Alt+T", "翻译输入（切换）");
    }, kStepLimit);
    const bool held = holder->grab_key("t", kHeldModifiers);
    x->key("t", false);
    x->key("Alt_L", false);
    x->key("Control_L", false);
    ASSERT_TRUE(shown) << joined(page);
    ASSERT_TRUE(held) << "the other client could not take Ctrl+Alt+T";

    // The choice is saved, its failure shows under its own field and no
    // other, and the other two shortcuts work.
    EXPECT_TRUE(wait_until([] { return stored_toggle() == "Ctrl+Alt+T"; }, kStepLimit)) << stored_toggle();
    EXPECT_TRUE(wait_until([&] {
        return between(page = accessible_lines(kMain), "语音输入（切换） shortcut", kFailure, "翻译输入（切换）");
    }, kStepLimit)) << joined(page);
    EXPECT_FALSE(between(page, "翻译输入（切换）", "Failed to register", "")) << joined(page);
    EXPECT_TRUE(works_translate(*x, talvo)) << "Alt+Slash went with the held chord";
    EXPECT_TRUE(works_chat(*x, talvo)) << "Alt+Space went with the held chord";

    // After a restart: one warning, the main window says what does not
    // work, and the other two work.
    talvo.stop();
    ASSERT_EQ(stored_toggle(), "Ctrl+Alt+T");
    ASSERT_TRUE(talvo.start()) << "talvo did not start again";
    EXPECT_EQ(talvo.count("Failed to pre-register hotkeys at startup"), 1u) << talvo.log();
    EXPECT_EQ(talvo.count(std::string("Failed to pre-register hotkeys at startup: ") + kFailure), 1u) << talvo.log();
    EXPECT_TRUE(wait_until([&] { return between(page = accessible_lines(kMain), "快捷键未生效", kFailure, ""); },
                           kStepLimit))
        << joined(page);
    EXPECT_TRUE(works_translate(*x, talvo)) << "Alt+Slash is dead after the restart";
    EXPECT_TRUE(works_chat(*x, talvo)) << "Alt+Space is dead after the restart";
    EXPECT_EQ(talvo.count("Toggle shortcut Ctrl+Alt+T pressed"), 0u);
}

// An older version saved a chat text that no longer parses, and another
// client holds its default: the main window's registration repairs it to
// Alt+Space, saves that and finds it held.
TEST(HotkeysDesktop, ARepairToADefaultAnotherClientHoldsIsAnnouncedAndItsFailureShowsUnderTheRepairedField) {
    auto options = test::with_window_manager();
    // One start of talvo's pages on a loaded machine, and room for every
    // check to report.
    options.limit = 200s;
    TALVO_DESKTOP_CASE(options);
    AppConfig settings = default_app_config();
    settings.general.onboarding_completed = true;
    settings.stt.provider = "local";
    settings.hotkey.toggle_chat = "Meta+K";
    store_settings(settings);

    auto x = test::XClient::open();
    auto holder = test::XClient::open();
    ASSERT_TRUE(x && holder);
    x->tap("Shift_L");  // before talvo starts, as above
    ASSERT_TRUE(holder->grab_key("space", {"Alt"})) << "the other client could not take Alt+Space";

    Talvo talvo;
    ASSERT_TRUE(talvo.start()) << "talvo did not start";
    EXPECT_TRUE(wait_until([] { return stored_shortcut("toggleChat") == "Alt+Space"; }, kStepLimit))
        << stored_shortcut("toggleChat");

    // The banner names the repair although the registration failed, and
    // the home page names the failure with the repaired chord.
    constexpr const char* kChatFailure = "Failed to register toggle_chat shortcut: Alt+Space is taken by another application";
    std::vector<std::string> page;
    const auto announced = [&] {
        const std::string text = joined(page = accessible_lines(kMain));
        const auto banner = text.find("检测到 1 个无效热键已自动修正");
        return banner != std::string::npos && text.find("Meta+K → Alt+Space", banner) != std::string::npos;
    };
    EXPECT_TRUE(wait_until(announced, kStepLimit)) << joined(page);
    EXPECT_TRUE(wait_until([&] { return between(page = accessible_lines(kMain), "快捷键未生效", kChatFailure, ""); },
                           kStepLimit))
        << joined(page);

    // Under the chat field, which holds the repaired text.
    ASSERT_TRUE(click_until(*x, "更换快捷键", "push button", [] { return shows("快捷键", "push button"); }));
    ASSERT_TRUE(click_until(*x, "快捷键", "push button", [] { return shows("随便说（切换） shortcut"); }));
    EXPECT_TRUE(wait_until([&] {
        return between(page = accessible_lines(kMain), "随便说（切换） shortcut", kChatFailure, "");
    }, kStepLimit)) << joined(page);
    EXPECT_TRUE(announced()) << joined(page);

    // The others work; the held chord never reaches talvo.
    EXPECT_TRUE(works_translate(*x, talvo));
    EXPECT_EQ(talvo.count("Toggle-chat shortcut"), 0u);
}

}  // namespace
}  // namespace talvo::e2e
