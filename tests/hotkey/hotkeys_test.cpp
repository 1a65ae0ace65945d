// The global hotkeys over the recording shell: registration order and its
// error texts, the handlers' events and log lines, the repair of texts that
// do not parse, and the repair's save and announcement.

#include "hotkey/hotkeys.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/logging.hpp"
#include "config/json_codec.hpp"
#include "config/json_value.hpp"
#include "config/store.hpp"
#include "platform/shell/fake_shell.hpp"
#include "support/fake_settings_host.hpp"

namespace talvo::hotkey {
namespace {

namespace fs = std::filesystem;
using platform::shell::FakeShell;
using platform::shell::KeyState;
using platform::shell::Shortcut;
using Lines = std::vector<std::string>;
using Emits = std::vector<FakeShell::Emit>;

// The three default chords in parsed form, in field order: toggle, translation, chat. Tests that
// register default_hotkey_config() press these and compare against them, so they have to change
// together with the defaults.
const Shortcut kAltPeriod{Shortcut::Alt, "Period"};
const Shortcut kAltSlash{Shortcut::Alt, "Slash"};
const Shortcut kAltSpace{Shortcut::Alt, "Space"};

std::string shell_text(const Shortcut& s) { return platform::shell::to_string(s); }

// Leaving out the later arguments gives empty translation and chat texts, which mean no shortcut
// for those actions. An empty toggle has no such meaning: it is a text that does not parse, and
// several tests pass it as the simplest broken setting.
HotkeyConfig hotkeys(std::string toggle, std::string translate = "", std::string chat = "") {
    return HotkeyConfig{std::move(toggle), std::move(translate), std::move(chat)};
}

// The messages of the records at `level`.
Lines messages(const log::ScopedCapture& capture, log::Level level) {
    Lines out;
    // The target filter keeps records from other modules, such as those of a settings save, out of
    // the lists, so tests can compare whole lists instead of searching them.
    for (const auto& r : capture.records())
        if (r.level == level && r.target == "talvo_lib::hotkey") out.push_back(r.message);
    return out;
}

TEST(RegisterGlobalShortcuts, UnregistersAllThenRegistersInFieldOrderAndLogsTheTexts) {
    FakeShell sh;
    log::ScopedCapture capture;
    // The three spellings differ on purpose: lower case with spaces, the plain form, and Option
    // for Alt. The shell must receive the parsed chord in its one standard spelling, while the log
    // line must keep each text as it was configured.
    ASSERT_TRUE(register_global_shortcuts(sh, hotkeys("alt + period", "Alt+Slash", "Option+Space")).ok());
    EXPECT_EQ(sh.calls(), (Lines{"shortcut unregister_all", "shortcut register Alt+Period",
                                 "shortcut register Alt+Slash", "shortcut register Alt+Space"}));
    EXPECT_EQ(messages(capture, log::Level::Info),
              Lines{"Hotkeys registered: toggle=alt + period, toggle_translate=Alt+Slash, toggle_chat=Option+Space"});
}

TEST(RegisterGlobalShortcuts, EmptyTranslationAndChatTextsRegisterNothingForThem) {
    FakeShell sh;
    // Success with only one registration shows that empty optional texts are skipped without being
    // parsed as chords, since parsing an empty text would give "empty key name".
    ASSERT_TRUE(register_global_shortcuts(sh, hotkeys("Alt+Period", "", "")).ok());
    EXPECT_EQ(sh.calls(), (Lines{"shortcut unregister_all", "shortcut register Alt+Period"}));
}

TEST(RegisterGlobalShortcuts, ABadTextIsRefusedBeforeAnythingIsUnregistered) {
    struct Row {
        HotkeyConfig config;
        std::string error;
    };
    // The bad text sits in a different field from row to row. With "Alt+Period" and then
    // "Alt+Shift" the toggle is fine, yet no call may reach the shell, so all three texts have to
    // be checked before the first one is acted on. "Alt+Shift" holds only modifiers and so has no
    // main key, while "LCtrl" is read as a key name and is unknown.
    const Row rows[] = {
        {hotkeys(""), "Invalid toggle shortcut '': empty key name"},
        {hotkeys("Alt+Foo", "Alt+Slash"), "Invalid toggle shortcut 'Alt+Foo': unknown key `Foo`"},
        {hotkeys("Alt+Period", "Alt+Shift"), "Invalid toggle_translate shortcut 'Alt+Shift': no main key"},
        {hotkeys("Alt+Period", "Alt+Slash", "LCtrl"), "Invalid toggle_chat shortcut 'LCtrl': unknown key `LCtrl`"},
        // Parses, but would stop the key typing in every application.
        {hotkeys("K"), "Invalid toggle shortcut 'K': `KeyK` is needed for typing; hold Control, Alt or Super with it"},
        {hotkeys("Alt+Period", "Delete"),
         "Invalid toggle_translate shortcut 'Delete': `Delete` is needed for typing; hold Control, Alt or Super with it"},
        {hotkeys("Alt+Period", "", "Shift+Left"),
         "Invalid toggle_chat shortcut 'Shift+Left': `ArrowLeft` is needed for typing; hold Control, Alt or Super with it"},
    };
    for (const auto& row : rows) {
        FakeShell sh;
        std::vector<KeyState> heard;
        // A shortcut that is already registered makes an early unregister visible: it would fall
        // silent. Its own registration is then cleared from the record, so the empty call list
        // below speaks only for the function under test.
        ASSERT_TRUE(sh.register_shortcut(kAltSpace, [&](const Shortcut&, KeyState s) { heard.push_back(s); }).ok());
        sh.clear_calls();
        auto r = register_global_shortcuts(sh, row.config);
        ASSERT_FALSE(r.ok()) << row.error;
        EXPECT_EQ(r.error().detail(), row.error);
        EXPECT_EQ(sh.calls(), Lines{}) << row.error;
        // The earlier registration still answers.
        EXPECT_TRUE(sh.press_shortcut(kAltSpace, KeyState::Pressed));
        EXPECT_EQ(heard, std::vector<KeyState>{KeyState::Pressed});
    }
}

// The settings command asks first, so such a text is never saved.
TEST(RefusedHotkeyChange, ATextThatDoesNotParseOrATypingKeyAloneIsRefusedWithItsField) {
    const std::string why = "is needed for typing; hold Control, Alt or Super with it";
    struct Row {
        std::string partial;
        std::optional<std::string> error;
    };
    // The rows use camelCase keys, snake_case keys and the array form, where position picks the
    // field: "5" at index 1 is reported as toggle_translate. Key names are resolved before they
    // are quoted, so "Up" appears as `ArrowUp` and "5" as `Digit5`. A field left out of the object
    // is not an error. No value means that there was nothing to refuse here.
    const Row rows[] = {
        {R"({"hotkey":{"toggle":"Period","toggleTranslate":"","toggleChat":""}})",
         "Hotkey error: Invalid toggle shortcut 'Period': `Period` " + why},
        {R"({"hotkey":{"toggle":"Alt+Period","toggle_chat":"Up"}})",
         "Hotkey error: Invalid toggle_chat shortcut 'Up': `ArrowUp` " + why},
        {R"({"hotkey":["Alt+Period","5"]})", "Hotkey error: Invalid toggle_translate shortcut '5': `Digit5` " + why},
        {R"({"hotkey":{"toggle":"F5","toggleTranslate":"Alt+K","toggleChat":"MediaPlayPause"}})", std::nullopt},
        // A text that does not parse would leave that action with no
        // shortcut after the next start.
        {R"({"hotkey":{"toggle":"Alt+Foo"}})", "Hotkey error: Invalid toggle shortcut 'Alt+Foo': unknown key `Foo`"},
        {R"({"hotkey":{"toggle":"","toggleTranslate":"","toggleChat":""}})",
         "Hotkey error: Invalid toggle shortcut '': empty key name"},
        {R"({"hotkey":{"toggle":"Alt+Period","toggleTranslate":"F25"}})",
         "Hotkey error: Invalid toggle_translate shortcut 'F25': unknown key `F25`"},
        {R"({"hotkey":{"toggle":"Alt+Period","toggle_chat":"Alt+"}})",
         "Hotkey error: Invalid toggle_chat shortcut 'Alt+': empty key name"},
        // An empty translation or chat text means none.
        {R"({"hotkey":{"toggle":"Alt+Period","toggleTranslate":"","toggleChat":""}})", std::nullopt},
        // Left to the settings reader, which refuses it.
        {R"({"hotkey":{"toggle":5}})", std::nullopt},
        {R"({"general":{"language":"K"}})", std::nullopt},
        {R"([])", std::nullopt},
    };
    for (const auto& row : rows) {
        auto partial = json::parse_value(row.partial);
        ASSERT_TRUE(partial.ok()) << row.partial;
        const auto refused = refused_hotkey_change(*partial);
        // display() puts "Hotkey error: " in front of the text, which is why these rows carry that
        // prefix and the rows compared through detail() do not.
        EXPECT_EQ(refused ? std::optional(refused->display()) : std::nullopt, row.error) << row.partial;
    }
}

TEST(RegisterGlobalShortcuts, AFailedUnregisterRegistersNothing) {
    FakeShell sh;
    // A scripted failure is matched by the text of the call, and the failing call is still
    // recorded. One entry in the list therefore means that the function returned before its first
    // registration.
    sh.fail("shortcut unregister_all", "no display");
    auto r = register_global_shortcuts(sh, default_hotkey_config());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().detail(), "Failed to unregister shortcuts: no display");
    EXPECT_EQ(sh.calls(), Lines{"shortcut unregister_all"});
}

// A chord another application holds costs only its own action: every
// other shortcut is registered and answers, and every failure is told, one
// a line, each naming its field.
TEST(RegisterGlobalShortcuts, ARefusedRegistrationCostsOnlyItsOwnShortcut) {
    struct Row {
        std::vector<std::string> held;
        std::vector<Shortcut> kept;
        std::string error;
    };
    // Each row lists the chords that fail, the ones that stay and the exact answer. The failures
    // follow field order, whatever succeeded in between: with Alt+Period and Alt+Space held, the
    // toggle line comes first and the chat line second, joined by one line break with none at the
    // end.
    const Row rows[] = {
        {{"Alt+Period"}, {kAltSlash, kAltSpace}, "Failed to register toggle shortcut: Alt+Period is taken"},
        {{"Alt+Slash"}, {kAltPeriod, kAltSpace}, "Failed to register toggle_translate shortcut: Alt+Slash is taken"},
        {{"Alt+Space"}, {kAltPeriod, kAltSlash}, "Failed to register toggle_chat shortcut: Alt+Space is taken"},
        {{"Alt+Period", "Alt+Space"},
         {kAltSlash},
         "Failed to register toggle shortcut: Alt+Period is taken\n"
         "Failed to register toggle_chat shortcut: Alt+Space is taken"},
        {{"Alt+Period", "Alt+Slash", "Alt+Space"},
         {},
         "Failed to register toggle shortcut: Alt+Period is taken\n"
         "Failed to register toggle_translate shortcut: Alt+Slash is taken\n"
         "Failed to register toggle_chat shortcut: Alt+Space is taken"},
    };
    const std::pair<Shortcut, std::string_view> events[] = {
        {kAltPeriod, kTogglePressed}, {kAltSlash, kToggleTranslatePressed}, {kAltSpace, kToggleChatPressed}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.error);
        FakeShell sh;
        // The key must match the call text as calls() shows it, in the standard spelling. The
        // second argument comes back as the reason at the end of the error line.
        for (const auto& chord : row.held) sh.fail("shortcut register " + chord, chord + " is taken");
        log::ScopedCapture capture;
        auto r = register_global_shortcuts(sh, default_hotkey_config());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().detail(), row.error);
        EXPECT_EQ(sh.registered_shortcuts(), row.kept);
        // The "Hotkeys registered" line is kept for full success. It would name all three texts,
        // so it must not appear even when two of them were registered.
        EXPECT_EQ(messages(capture, log::Level::Info), Lines{});
        // What was kept answers.
        Emits heard;
        // All three chords are pressed, including the lost ones, and press_shortcut tells whether
        // a handler answered. Comparing the emitted events in order also proves that a failure
        // does not shift the handlers: with Alt+Slash held, Alt+Space must still send the chat
        // event.
        for (const auto& [chord, event] : events) {
            const bool kept = std::ranges::count(row.kept, chord) > 0;
            EXPECT_EQ(sh.press_shortcut(chord, KeyState::Pressed), kept) << shell_text(chord);
            if (kept) heard.push_back({std::string(event), "null"});
        }
        EXPECT_EQ(sh.emits(), heard);
    }
}

TEST(RegisterGlobalShortcuts, EachKeyPressAndReleaseBecomesItsEventWithANullPayloadAndADebugLine) {
    FakeShell sh;
    ASSERT_TRUE(register_global_shortcuts(sh, default_hotkey_config()).ok());
    // Registration itself made four shell calls. They are dropped here so that the count at the
    // end covers only what the handlers do.
    sh.clear_calls();
    log::ScopedCapture capture;
    for (const auto& s : {kAltPeriod, kAltSlash, kAltSpace}) {
        EXPECT_TRUE(sh.press_shortcut(s, KeyState::Pressed));
        EXPECT_FALSE(sh.press_shortcut(s, KeyState::Pressed));  // held: the auto-repeat never arrives
        EXPECT_TRUE(sh.press_shortcut(s, KeyState::Released));
    }
    EXPECT_EQ(sh.emits(), (Emits{{"hotkey:toggle_pressed", "null"},
                                 {"hotkey:toggle_released", "null"},
                                 {"hotkey:toggle_translate_pressed", "null"},
                                 {"hotkey:toggle_translate_released", "null"},
                                 {"hotkey:toggle_chat_pressed", "null"},
                                 {"hotkey:toggle_chat_released", "null"}}));
    // Six lines for nine simulated key events: the repeated press of a held chord must not be
    // logged either.
    EXPECT_EQ(messages(capture, log::Level::Debug),
              (Lines{"Toggle shortcut Alt+Period pressed", "Toggle shortcut Alt+Period released",
                     "Toggle-translate shortcut Alt+Slash pressed", "Toggle-translate shortcut Alt+Slash released",
                     "Toggle-chat shortcut Alt+Space pressed", "Toggle-chat shortcut Alt+Space released"}));
    // Emitting is all they do.
    EXPECT_EQ(sh.calls().size(), 6u);
}

TEST(RegisterGlobalShortcuts, AFailedEmitIsIgnored) {
    FakeShell sh;
    ASSERT_TRUE(register_global_shortcuts(sh, default_hotkey_config()).ok());
    // Only the pressed event is made to fail. The press still counts as answered because its
    // handler ran, and the release that follows must get through, so a failed emit may neither
    // reach the caller nor disable the shortcut.
    sh.fail("emit hotkey:toggle_pressed", "no window");
    EXPECT_TRUE(sh.press_shortcut(kAltPeriod, KeyState::Pressed));
    EXPECT_TRUE(sh.press_shortcut(kAltPeriod, KeyState::Released));
    EXPECT_EQ(sh.emits(), (Emits{{"hotkey:toggle_released", "null"}}));
}

TEST(MigrateInvalidHotkeys, ReplacesEachTextThatDoesNotParseByItsDefaultInFieldOrder) {
    struct Row {
        HotkeyConfig in;
        HotkeyConfig out;
        std::vector<HotkeyMigration> migrations;
    };
    // Only the fields that fail to parse change, and each change is recorded with its old text. In
    // the fourth row "F5" parses and stays, while "Alt+Shift" becomes "Alt+Slash". In the fifth
    // the empty translation text is valid and stays empty, although it lies between two repaired
    // fields. Field names here are camelCase, unlike the snake_case names in the error texts.
    const Row rows[] = {
        {default_hotkey_config(), default_hotkey_config(), {}},
        {hotkeys("Alt+Period"), hotkeys("Alt+Period"), {}},
        {hotkeys(""), hotkeys("Alt+Period"), {{"toggle", "", "Alt+Period"}}},
        {hotkeys("F5", "Alt+Shift"), hotkeys("F5", "Alt+Slash"), {{"toggleTranslate", "Alt+Shift", "Alt+Slash"}}},
        {hotkeys("Meta+K", "", "LAlt+K"),
         hotkeys("Alt+Period", "", "Alt+Space"),
         {{"toggle", "Meta+K", "Alt+Period"}, {"toggleChat", "LAlt+K", "Alt+Space"}}},
        {hotkeys("Alt++K", "Alt+K+L", "Alt+Foo"),
         default_hotkey_config(),
         {{"toggle", "Alt++K", "Alt+Period"},
          {"toggleTranslate", "Alt+K+L", "Alt+Slash"},
          {"toggleChat", "Alt+Foo", "Alt+Space"}}},
    };
    for (const auto& row : rows) {
        auto repaired = migrate_invalid_hotkeys(row.in);
        EXPECT_EQ(repaired.config, row.out) << row.in.toggle;
        EXPECT_EQ(repaired.migrations, row.migrations) << row.in.toggle;
    }
}

TEST(HotkeyMigration, IsWrittenWithItsCamelCaseKeysInOrder) {
    const std::vector<HotkeyMigration> list = {{"toggle", "", "Alt+Period"}, {"toggleChat", "Meta+K", "Alt+Space"}};
    // An empty old value is written out as "" and not left out. The same array form follows the
    // repair prefix in the answer to a failed registration, so a change of keys or order here
    // changes that message too.
    EXPECT_EQ(json::to_text(list), R"([{"field":"toggle","oldValue":"","newValue":"Alt+Period"},)"
                                   R"({"field":"toggleChat","oldValue":"Meta+K","newValue":"Alt+Space"}])");
}

// Gives each test a settings folder of its own, a fake host working on that folder, and a
// recording shell. Tests can then tell apart the three places a change may land: the live
// settings, the file on disk and the registered shortcuts.
class ApplyHotkeys : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep tests that run in parallel processes from sharing
        // a folder. The path is cleared before the host is built, since an aborted run under the
        // same id may have left something there.
        dir = fs::temp_directory_path() /
              ("talvo-hotkey-" + std::to_string(::getpid()) + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        host = std::make_unique<test::FakeSettingsHost>(dir);
    }
    // remove_all also deletes a plain file, which matters because one test puts a file at this
    // path.
    void TearDown() override { fs::remove_all(dir); }

    // Reads the settings back from disk, so a test sees what was written and not what the host
    // holds in memory. No value means that there is no settings file or that it did not load;
    // tests that expect a save therefore assert on the result first.
    std::optional<AppConfig> saved() {
        if (!fs::exists(config_path(dir))) return std::nullopt;
        CredentialStore secrets(std::make_shared<platform::credentials::MemoryFacility>());
        auto loaded = load_config(dir, secrets);
        if (!loaded) return std::nullopt;
        return std::move(*loaded);
    }

    fs::path dir;
    std::unique_ptr<test::FakeSettingsHost> host;
    FakeShell sh;
};

TEST_F(ApplyHotkeys, NothingToRepairChangesNoSettingsAndOnlyRegisters) {
    // The live toggle differs from the requested one on purpose. With nothing to repair,
    // apply_hotkeys leaves the live settings alone, and a stray write of the requested texts would
    // replace F1.
    host->live.hotkey = hotkeys("F1");
    auto r = apply_hotkeys(*host, sh, hotkeys("Alt+Period"));
    ASSERT_TRUE(r.ok()) << r.error().detail();
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(host->live.hotkey, hotkeys("F1"));
    EXPECT_FALSE(saved());
    EXPECT_EQ(host->events, Lines{});
    EXPECT_EQ(sh.registered_shortcuts(), std::vector<Shortcut>{kAltPeriod});
}

TEST_F(ApplyHotkeys, RepairsAreLoggedInOneLineSavedAnnouncedThenRegistered) {
    // A value unrelated to hotkeys that serves as a marker: finding 4 on disk later shows that the
    // save wrote the whole live settings and not only the hotkey part.
    host->live.stats.total_sessions = 4;
    log::ScopedCapture capture;
    auto r = apply_hotkeys(*host, sh, hotkeys("Alt+Foo", "Alt+Slash", "Meta+K"));
    ASSERT_TRUE(r.ok()) << r.error().detail();
    EXPECT_EQ(*r, (std::vector<HotkeyMigration>{{"toggle", "Alt+Foo", "Alt+Period"},
                                                {"toggleChat", "Meta+K", "Alt+Space"}}));
    EXPECT_EQ(messages(capture, log::Level::Warn),
              Lines{"Auto-migrating 2 invalid hotkey(s): toggle: 'Alt+Foo' → 'Alt+Period', "
                    "toggleChat: 'Meta+K' → 'Alt+Space'"});
    // The translation text was valid and happens to equal its default, so the repaired set matches
    // the defaults in all three fields.
    EXPECT_EQ(host->live.hotkey, default_hotkey_config());
    auto on_disk = saved();
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(on_disk->hotkey, default_hotkey_config());
    EXPECT_EQ(on_disk->stats.total_sessions, 4u);  // the rest of the live settings with it
    // Two repairs, one event: the announcement is made per save, not per repaired field.
    EXPECT_EQ(host->events, Lines{"config:updated null"});
    EXPECT_EQ(sh.calls(), (Lines{"shortcut unregister_all", "shortcut register Alt+Period",
                                 "shortcut register Alt+Slash", "shortcut register Alt+Space"}));
}

// Older versions saved lone typing keys. Registering the stored settings
// repairs such a key to its default, so the user keeps working hotkeys; the
// same key in a change the user makes is refused and nothing is saved.
TEST_F(ApplyHotkeys, AStoredTypingKeyIsRepairedWhileAChangeToOneIsRefused) {
    // "K" and "Delete" both parse, so a repair limited to broken texts would pass them on to
    // registration, which refuses them. The wider repair mode treats them like broken texts and
    // records them in the same way.
    auto r = apply_hotkeys(*host, sh, hotkeys("K", "Alt+Slash", "Delete"), Repair::AlsoTypingKeys);
    ASSERT_TRUE(r.ok()) << r.error().detail();
    EXPECT_EQ(*r, (std::vector<HotkeyMigration>{{"toggle", "K", "Alt+Period"}, {"toggleChat", "Delete", "Alt+Space"}}));
    EXPECT_EQ(host->live.hotkey, default_hotkey_config());
    EXPECT_EQ(sh.registered_shortcuts().size(), 3u);

    // F1 marks the state before the refused change, so that a toggle written to the live settings
    // before the refusal would show.
    host->live.hotkey = hotkeys("F1");
    // Without a fourth argument only texts that do not parse are repaired. "K" parses, so it is
    // left as it is and the check before registration refuses it.
    auto refused = apply_hotkeys(*host, sh, hotkeys("K"));
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().detail().find("Invalid toggle shortcut 'K'"), std::string::npos) << refused.error().detail();
    EXPECT_EQ(host->live.hotkey, hotkeys("F1"));
}

// The save writes the settings as they are when it runs, so a change that
// landed after the repair is saved with it, never overwritten.
TEST_F(ApplyHotkeys, TheSaveWritesTheLiveSettingsNotACopy) {
    // Slips a foreign change in between the repair and the save. It relies on apply_hotkeys
    // entering with_settings once to store the repair and a second time to save. If that number of
    // calls changes, the condition below has to follow, or the change lands at the wrong moment.
    struct LateChangeHost : test::FakeSettingsHost {
        using FakeSettingsHost::FakeSettingsHost;
        int calls = 0;
        void with_settings(const std::function<void(AppConfig&)>& f) override {
            // The change is made inside the base call and before f, so f finds it already in the
            // live settings. A save from a copy taken during the first call would write a file
            // without "en-US".
            FakeSettingsHost::with_settings([&](AppConfig& live) {
                if (++calls == 2) live.general.language = "en-US";  // another window's change
                f(live);
            });
        }
    };
    // Works on the fixture's folder, so saved() reads the file this host wrote.
    LateChangeHost late(dir);
    auto r = apply_hotkeys(late, sh, hotkeys(""));
    ASSERT_TRUE(r.ok()) << r.error().detail();
    auto on_disk = saved();
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(on_disk->general.language, "en-US");
    EXPECT_EQ(on_disk->hotkey.toggle, "Alt+Period");
}

TEST_F(ApplyHotkeys, AFailedSaveAnswersItsTextSendsNothingAndRegistersNothing) {
    // A plain file at the folder's path makes the save fail. The temporary stream is closed at the
    // end of the statement, so the file is complete before the save is tried.
    std::ofstream(dir) << "a file where the folder should be";
    CredentialStore secrets(std::make_shared<platform::credentials::MemoryFacility>());
    // The failure text depends on the system, so the expected one is taken from a direct save
    // against the same obstacle. The assertion below also proves that the obstacle works.
    const auto expected = save_config(dir, default_app_config(), secrets);
    ASSERT_FALSE(expected.ok());

    auto r = apply_hotkeys(*host, sh, hotkeys(""));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().detail(), expected.error().display());
    EXPECT_EQ(host->events, Lines{});
    // Not even the unregister call was made: saving comes before registering, so a failed save
    // leaves the earlier shortcuts in place.
    EXPECT_EQ(sh.calls(), Lines{});
    // The repair stays in memory.
    EXPECT_EQ(host->live.hotkey.toggle, "Alt+Period");
}

// A change whose text cannot be registered as asked is refused whole: the
// repair of another text is not saved, nothing is announced, and the
// shortcuts registered before stay.
TEST_F(ApplyHotkeys, AChangeThatCannotBeRegisteredAsAskedSavesNothingAndKeepsTheRegistration) {
    struct Row {
        Repair repair;
        HotkeyConfig asked;
        std::string error;
    };
    const std::string typing = "is needed for typing; hold Control, Alt or Super with it";
    // The first and last rows ask for the same three texts. With no repair the answer names the
    // translation text, the first bad one in field order. With the repair of broken texts that
    // field is mended, and the lone "a" in the chat field becomes the reason for refusal.
    const Row rows[] = {
        {Repair::Nothing, hotkeys("Alt+Period", "Ctrl+Alt+", "a"),
         "Invalid toggle_translate shortcut 'Ctrl+Alt+': empty key name"},
        {Repair::Nothing, hotkeys(""), "Invalid toggle shortcut '': empty key name"},
        {Repair::Nothing, hotkeys("Alt+Period", "F25"), "Invalid toggle_translate shortcut 'F25': unknown key `F25`"},
        // The repair mends the translation text; the chat text still types.
        {Repair::Unparsable, hotkeys("Alt+Period", "Ctrl+Alt+", "a"),
         "Invalid toggle_chat shortcut 'a': `KeyA` " + typing},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.error);
        FakeShell shell;
        std::vector<KeyState> heard;
        ASSERT_TRUE(shell.register_shortcut(kAltSpace, [&](const Shortcut&, KeyState s) { heard.push_back(s); }).ok());
        shell.clear_calls();
        // The host is shared by the rows, so its live settings and events are reset for each one.
        // F1 appears in no request, so a partly applied change would be noticed.
        host->live.hotkey = hotkeys("F1", "", "Alt+Space");
        host->events.clear();

        auto r = apply_hotkeys(*host, shell, row.asked, row.repair);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().detail(), row.error);
        EXPECT_EQ(host->live.hotkey, hotkeys("F1", "", "Alt+Space"));
        // The mended translation text of the last row must not reach the disk either, so the check
        // for typing keys has to run before the save.
        EXPECT_FALSE(saved());
        EXPECT_EQ(host->events, Lines{});
        EXPECT_EQ(shell.calls(), Lines{});
        EXPECT_TRUE(shell.press_shortcut(kAltSpace, KeyState::Pressed));
        EXPECT_EQ(heard, std::vector<KeyState>{KeyState::Pressed});
    }
}

// The repair was saved whatever the registration did, so the answer names
// it after the failures: the page announces it and keys each failure to
// the repaired text.
TEST_F(ApplyHotkeys, ARegistrationFailureIsTheAnswerAfterTheRepairWasSavedAndNamesTheRepair) {
    struct Row {
        HotkeyConfig asked;
        std::vector<std::string> held;
        std::string error;
    };
    const Row rows[] = {
        {hotkeys(""), {"Alt+Period"},
         "Failed to register toggle shortcut: Alt+Period is taken\n"
         R"(Repaired shortcuts: [{"field":"toggle","oldValue":"","newValue":"Alt+Period"}])"},
        // A repair whose own registration went through is named all the
        // same; the old text is quoted as JSON, so a line break stays in it.
        {hotkeys("Alt+Period", "Alt+Slash", "Ctrl+\n\"'"), {"Alt+Slash"},
         "Failed to register toggle_translate shortcut: Alt+Slash is taken\n"
         R"(Repaired shortcuts: [{"field":"toggleChat","oldValue":"Ctrl+\n\"'","newValue":"Alt+Space"}])"},
        // Nothing repaired: the failures alone, as before.
        {hotkeys("Alt+Period", "", "Alt+Space"), {"Alt+Space"},
         "Failed to register toggle_chat shortcut: Alt+Space is taken"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.error);
        FakeShell shell;
        for (const auto& chord : row.held) shell.fail("shortcut register " + chord, chord + " is taken");
        // Deletes the file an earlier row saved. Without this the last row, which repairs nothing,
        // would find the previous row's settings and seem to have saved.
        fs::remove_all(dir);
        host->events.clear();
        auto r = apply_hotkeys(*host, shell, row.asked);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().detail(), row.error);
        // The expected error decides the other expectations: a row whose answer carries the repair
        // prefix must also have saved once and announced it once, and a row without it must have
        // done neither.
        const bool repaired = row.error.find(kRepairedPrefix) != std::string::npos;
        EXPECT_EQ(saved().has_value(), repaired);
        EXPECT_EQ(host->events, repaired ? Lines{"config:updated null"} : Lines{});
    }
}

}  // namespace
}  // namespace talvo::hotkey
