/*
 * Runs the application's setup against a fake shell and checks what it leaves behind: one ordered
 * log of shell calls, the emitted events, the managed state and the files in the data folder. The
 * fixture supplies hooks that write into that same log or into a shared record, so their place
 * among the other steps can be compared. Tests prepare the disk and choose the shell calls that
 * fail before they start the setup, because it reads both while running. Work that goes on in the
 * background afterwards, such as the clipboard watcher and the handling of a close, is polled with
 * a time limit.
 */
#include "lib/setup.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "config/json_value.hpp"
#include "lib/app_data_dir.hpp"
#include "app_harness.hpp"
#include "base/logging.hpp"
#include "lib/startup.hpp"
#include "status/status.hpp"

namespace talvo::lib {
namespace {

using testing::AppHarness;
namespace shell = platform::shell;

// The clipboard history's own type belongs to its module; the setup step
// only hands the pointer on, so a stand-in address serves.
std::shared_ptr<ClipboardHistory> stand_in_history() {
    // The shared int supplies a non-null address and owns the memory. The aliasing constructor
    // shares its ownership, so the last release deletes an int and needs no destructor of
    // ClipboardHistory. The pointer may be compared and passed on but never dereferenced.
    auto owner = std::make_shared<int>(0);
    return std::shared_ptr<ClipboardHistory>(owner, reinterpret_cast<ClipboardHistory*>(owner.get()));
}

// Shared by the test and the hooks, so it outlives whichever ends first. The mutex is for
// clipboard_watchers, which a background task fills. The tests read hotkeys without it once the
// setup has returned, and an empty optional there means that the shortcut hook was never called.
struct Recorded {
    std::mutex m;
    std::vector<std::string> clipboard_watchers;
    std::optional<HotkeyConfig> hotkeys;
};

// Hooks that leave their trace in the FakeShell's call log, so one ordered
// list shows the whole setup.
Subsystems recording_subsystems(std::shared_ptr<Recorded> rec) {
    Subsystems s;
    s.state.new_clipboard_history = stand_in_history;
    // The hook returns the shell's own result, so a test that makes "shortcut register" fail also
    // makes the hook fail, and the setup sees the error. The tray hook below works the same way.
    s.register_global_shortcuts = [rec](AppHandle& app, const HotkeyConfig& hotkeys) -> Result<void> {
        rec->hotkeys = hotkeys;
        return app.shell().register_shortcut({shell::Shortcut::Alt, "Space"}, {});
    };
    s.build_tray_menu = [](AppHandle& app) { return app.shell().set_tray_menu("main", {{"quit", "Quit"}}); };
    s.apply_no_activate = [](shell::Window& w) {
        // A window may have no native handle, and then nothing is set. The result is dropped
        // because this hook has no way to report it.
        if (auto* n = w.native()) (void)n->set_no_activate(true);
    };
    // This lambda is a coroutine: app and history are copied into its frame, but rec is reached
    // through the lambda object. The stored hook must therefore live as long as a task started
    // from it.
    s.watch_clipboard = [rec](std::shared_ptr<AppHandle> app, std::shared_ptr<ClipboardHistory> history)
        -> runtime::Task<void> {
        std::lock_guard lock(rec->m);
        // Compares addresses, so a second history created somewhere along the setup would be
        // recorded as "other".
        rec->clipboard_watchers.push_back(history == app->state()->clipboard_history ? "state's history" : "other");
        co_return;
    };
    return s;
}

class Setup : public ::testing::Test {
protected:
    // The windows and the tray icon are added before the setup runs, as it looks them up by label.
    // Two of the six, settings and dictionary-toast, are not styled by it, so a styling call on
    // either would show up in the exact call list.
    void SetUp() override {
        rec = std::make_shared<Recorded>();
        h = std::make_unique<AppHarness>(recording_subsystems(rec));
        for (const char* w : {"main", "floating", "settings", "dictionary-toast", "fallback", "chat"})
            h->shell->add_window(w);
        h->shell->add_tray_icon("main");
        app_dir = h->dir.path() / "app";
    }

    std::vector<std::string> calls_before_tasks() {
        auto calls = h->shell->calls();
        return calls;
    }

    std::shared_ptr<Recorded> rec;
    std::unique_ptr<AppHarness> h;
    std::filesystem::path app_dir;
};

// Built by the same functions that make the real status, so a new status field does not break the
// expected events.
const std::string kStatus = json::to_compact(app_status_to_value(build_app_status()));

TEST_F(Setup, RunsItsStepsInOrderAndStylesTheThreeWindows) {
    ASSERT_TRUE(app_setup(*h->shell, *h->app));
    const std::vector<std::string> expected = {
        "app_data_dir",
        "emit app:ready null",
        "emit app:status " + kStatus,
        "shortcut register Alt+Space",
        "tray main set_menu quit:Quit",
        "window on_close_requested",
        "window floating set_shadow false",
        "window floating set_background_color 0,0,0,0",
        "window floating set_webview_background_color 0,0,0,0",
        "window floating set_focusable false",
        "window floating set_ignore_cursor_events true",
        "window floating native",
        "window floating native set_no_activate true",
        "window fallback set_shadow false",
        "window fallback set_background_color 0,0,0,0",
        "window fallback set_webview_background_color 0,0,0,0",
        "window chat set_shadow false",
        "window chat set_background_color 0,0,0,0",
        "window chat set_webview_background_color 0,0,0,0",
        "window chat set_focusable false",
        "window chat native",
        "window chat native set_no_activate true",
    };
    // The whole list is compared, so an extra call fails as surely as a missing or swapped one.
    // The three windows differ: floating also lets cursor events through, chat keeps them, and
    // fallback gets just the shadow and background calls and stays focusable.
    EXPECT_EQ(h->shell->calls(), expected);

    // The state is managed, built from the folder, with the defaults.
    auto state = h->app->state();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->app_data_dir, app_dir);
    EXPECT_TRUE(std::filesystem::is_directory(app_dir));
    EXPECT_EQ(*state->config->blocking_lock(), default_app_config());
    EXPECT_EQ(rec->hotkeys, default_app_config().hotkey);
    // This cell is global to the process, and another test may have filled it earlier with its own
    // folder. The test therefore asks whether it has a value, not which one.
    EXPECT_TRUE(APP_DATA_DIR.get().has_value());

    // The clipboard watcher got the state's own history.
    for (int i = 0; i < 500; ++i) {
        std::lock_guard lock(rec->m);
        if (!rec->clipboard_watchers.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // If the watcher never ran, the loop gives up and the comparison fails on an empty list
    // instead of hanging.
    std::lock_guard lock(rec->m);
    EXPECT_EQ(rec->clipboard_watchers, std::vector<std::string>{"state's history"});
}

TEST_F(Setup, AWindowCallThatFailsSkipsOnlyWhatDependsOnIt) {
    // Failures are named by the start of a log entry, without its arguments. The two cases differ
    // on purpose: a failed background colour also drops the webview background that follows it,
    // while a failed shadow call drops nothing else.
    h->shell->fail("window floating set_background_color");
    h->shell->fail("window chat set_shadow");
    ASSERT_TRUE(app_setup(*h->shell, *h->app));
    auto calls = h->shell->calls();
    auto has = [&](const std::string& c) { return std::find(calls.begin(), calls.end(), c) != calls.end(); };
    EXPECT_FALSE(has("window floating set_webview_background_color 0,0,0,0"));
    EXPECT_TRUE(has("window floating set_focusable false"));
    EXPECT_TRUE(has("window floating native set_no_activate true"));
    EXPECT_TRUE(has("window chat set_background_color 0,0,0,0"));
    EXPECT_TRUE(has("window chat native set_no_activate true"));
}

TEST(SetupWindows, AMissingWindowIsSkippedAndTheOthersAreStyled) {
    AppHarness h;
    h.shell->add_window("floating");
    h.shell->add_window("chat");
    ASSERT_TRUE(app_setup(*h.shell, *h.app));  // no tray hook, no fallback window
    auto calls = h.shell->calls();
    // The label must not occur in the log at all: a missing window is passed over without one
    // logged call on it, and setup still succeeds.
    for (const auto& c : calls) EXPECT_EQ(c.find("fallback"), std::string::npos) << c;
    EXPECT_NE(std::find(calls.begin(), calls.end(), "window chat set_focusable false"), calls.end());
    // Without the no-activate routine, the windows keep their style.
    EXPECT_FALSE(h.shell->window_state("floating").no_activate);
}

TEST_F(Setup, ReadyIsEmittedOnceAndBeforeTheStatus) {
    ASSERT_TRUE(app_setup(*h->shell, *h->app));
    auto emits = h->shell->emits();
    // A count of two rules out a second app:ready, and the positions below fix the order.
    ASSERT_EQ(emits.size(), 2u);
    EXPECT_EQ(emits[0], (shell::FakeShell::Emit{"app:ready", "null"}));
    EXPECT_EQ(emits[1], (shell::FakeShell::Emit{"app:status", kStatus}));
}

TEST_F(Setup, AnUnreadableSettingsFileIsLoggedAndLeftAloneAndTheDefaultsAreUsed) {
    // The folder normally comes into being during the setup, so a test that needs a file in it
    // beforehand has to create it.
    std::filesystem::create_directories(app_dir);
    {
        std::ofstream(app_dir / "config.json") << "{not json";
    }
    // Capturing has to begin before the setup, since the warning is written while the settings are
    // loaded.
    log::ScopedCapture capture;
    ASSERT_TRUE(app_setup(*h->shell, *h->app));
    bool warned = false;
    for (const auto& r : capture.records()) {
        if (r.message != "Failed to load config from disk, using defaults") continue;
        warned = true;
        EXPECT_EQ(r.level, log::Level::Warn);
        EXPECT_EQ(r.target, "talvo_lib");
        // The cause travels as a structured field and not inside the message, which is why the
        // message can be matched as a fixed text. The wording of the cause is left open.
        ASSERT_EQ(r.fields.size(), 1u);
        EXPECT_EQ(r.fields[0].first, "error");
        EXPECT_FALSE(r.fields[0].second.empty());
    }
    EXPECT_TRUE(warned);
    EXPECT_EQ(*h->app->state()->config->blocking_lock(), default_app_config());
    // The broken text must still be there byte for byte: falling back to the defaults may not
    // write them over what the user had.
    std::ifstream in(app_dir / "config.json");
    std::string kept((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(kept, "{not json");
}

TEST_F(Setup, AMissingSettingsFileIsNoWarning) {
    log::ScopedCapture capture;
    ASSERT_TRUE(app_setup(*h->shell, *h->app));
    // A first start has no settings file, so the check covers warnings from every source in the
    // capture, not just the loader's.
    for (const auto& r : capture.records()) EXPECT_NE(r.level, log::Level::Warn) << r.message;
}

TEST_F(Setup, TheSettingsOnDiskReachTheStateAndTheHotkeys) {
    std::filesystem::create_directories(app_dir);
    AppConfig saved = default_app_config();
    saved.hotkey.toggle = "Ctrl+Shift+KeyD";
    saved.stats.total_sessions = 9;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the setup reads it. One changed field is then looked for in the state and the other in what
    // the shortcut hook received, which shows that both come from the loaded settings.
    std::ofstream(app_dir / "config.json") << write_app_config_pretty(saved);
    ASSERT_TRUE(app_setup(*h->shell, *h->app));
    EXPECT_EQ(h->app->state()->config->blocking_lock()->stats.total_sessions, 9u);
    ASSERT_TRUE(rec->hotkeys);
    EXPECT_EQ(rec->hotkeys->toggle, "Ctrl+Shift+KeyD");
}

TEST_F(Setup, TheTemporariesOfSavesThatNeverFinishedAreRemovedAndNothingElse) {
    namespace fs = std::filesystem;
    fs::create_directories(app_dir / "memory");
    fs::create_directories(app_dir / "models");
    // These names share a pattern: the real file name, a dot, 16 lowercase hexadecimal digits and
    // .tmp. The names to be kept each miss it somewhere: no digits at all, uppercase digits, or 4
    // digits instead of 16.
    const fs::path strays[] = {app_dir / "config.json.0123456789abcdef.tmp",
                               app_dir / "upload_offsets.json.fedcba9876543210.tmp",
                               app_dir / "memory" / "core.json.00000000deadbeef.tmp"};
    // A model download's partial file, and names of no save of ours.
    const fs::path kept[] = {app_dir / "models" / "sense-voice.tar.bz2.tmp", app_dir / "notes.tmp",
                             app_dir / "config.json.0123456789ABCDEF.tmp", app_dir / "config.json.0123.tmp"};
    // Both groups are dated an hour back, older than this start. With equal ages, only the names
    // and places can explain why some files go and others stay. The times are set after writing,
    // because writing would move them to now.
    const auto before_start = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const auto& p : strays) std::ofstream(p) << "{";
    for (const auto& p : kept) std::ofstream(p) << "{";
    for (const auto& p : strays) fs::last_write_time(p, before_start);
    for (const auto& p : kept) fs::last_write_time(p, before_start);
    ASSERT_TRUE(app_setup(*h->shell, *h->app));
    for (const auto& p : strays) EXPECT_FALSE(fs::exists(p)) << p;
    for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
}

TEST_F(Setup, HotkeysThatCannotBeRegisteredAreLoggedAndStartUpGoesOn) {
    // The second argument is the error text the shell call gives, and the expected warning must
    // carry it on unchanged.
    h->shell->fail("shortcut register", "Invalid toggle shortcut 'x': bad");
    log::ScopedCapture capture;
    ASSERT_TRUE(app_setup(*h->shell, *h->app));
    bool warned = false;
    for (const auto& r : capture.records())
        warned |= r.level == log::Level::Warn &&
                  r.message == "Failed to pre-register hotkeys at startup: Invalid toggle shortcut 'x': bad";
    EXPECT_TRUE(warned);
    EXPECT_EQ(h->shell->tray_menu("main").size(), 1u);  // the tray was still built
}

TEST_F(Setup, ATrayThatCannotBeBuiltStopsStartUpBeforeTheWindowsAndTasks) {
    h->shell->fail("tray main set_menu", "no tray host");
    auto r = app_setup(*h->shell, *h->app);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find("no tray host"), std::string::npos);
    // The trailing space limits the match to the log entries of windows. That includes the close
    // handler, so not even this is registered once the tray has failed.
    for (const auto& c : h->shell->calls()) EXPECT_EQ(c.find("window "), std::string::npos) << c;
}

// Alt+F4 on the main window does what its own close button does, by the
// close action stored at the time of the close.
TEST_F(Setup, AWindowManagerCloseOfTheMainWindowFollowsTheStoredCloseAction) {
    ASSERT_TRUE(app_setup(*h->shell, *h->app));
    // Waits up to 5000 times 2 ms, about ten seconds, because a close is handled after
    // request_close has returned. The condition is asked once more at the end, so a change during
    // the last sleep still counts.
    auto until = [](const std::function<bool()>& done) {
        for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return done();
    };
    // With no action stored, a close is passed on as an event and decides nothing by itself.
    ASSERT_TRUE(h->app->state()->config->blocking_lock()->general.close_action == std::nullopt);
    h->shell->request_close("main");
    EXPECT_TRUE(until([&] {
        for (const auto& e : h->shell->emits())
            if (e.event == "main:close_requested") return true;
        return false;
    }));

    // The window must be visible first, or the check that the close hid it would pass without any
    // effect.
    ASSERT_TRUE(h->shell->window("main")->show());
    // The guard is a temporary and is released at the end of this statement. Held any longer, it
    // would block the close handler, which reads the action under the same lock.
    h->app->state()->config->blocking_lock()->general.close_action = CloseAction::Minimize;
    h->shell->request_close("main");
    EXPECT_TRUE(until([&] { return !h->shell->window_state("main").visible; }));
    EXPECT_FALSE(h->shell->exit_code());

    h->app->state()->config->blocking_lock()->general.close_action = CloseAction::Quit;
    h->shell->request_close("main");
    // An exit code that isn't set yet compares unequal to 0, so this waits for the actual exit.
    EXPECT_TRUE(until([&] { return h->shell->exit_code() == 0; }));
}

TEST_F(Setup, AFolderThatCannotBeResolvedOrCreatedStopsStartUpBeforeAnyEvent) {
    h->shell->fail("app_data_dir", "unknown path");
    auto unresolved = app_setup(*h->shell, *h->app);
    ASSERT_FALSE(unresolved);
    EXPECT_NE(unresolved.error().display().find("unknown path"), std::string::npos);

    AppHarness other;
    // A regular file stands where a parent folder is needed, so creating the folder below it fails
    // for any user.
    const auto blocker = other.dir.path() / "file";
    std::ofstream(blocker) << "x";
    other.shell->set_app_data_dir(blocker / "app");
    auto uncreatable = app_setup(*other.shell, *other.app);
    ASSERT_FALSE(uncreatable);
    EXPECT_EQ(uncreatable.error().kind(), AppError::Kind::Io);
    // rfind with position 0 is a test for a prefix. The message must open with the folder's path,
    // and the system's own reason after the colon is left open.
    EXPECT_EQ(uncreatable.error().detail().rfind("无法创建数据文件夹 " + (blocker / "app").string() + "：", 0), 0u)
        << uncreatable.error().detail();
    EXPECT_TRUE(h->shell->emits().empty());
    EXPECT_TRUE(other.shell->emits().empty());
    EXPECT_FALSE(h->app->state());
}

TEST(AppDataDirCell, KeepsTheFirstFolder) {
    AppDataDirCell cell;
    EXPECT_FALSE(cell.get());
    EXPECT_TRUE(cell.set("/a"));
    // The second set is refused, which its return value reports, and the stored folder stays /a.
    EXPECT_FALSE(cell.set("/b"));
    EXPECT_EQ(cell.get(), std::filesystem::path("/a"));
}

// The whole start-up on the fake shell: the handler and the setup hook are
// registered, the setup runs once, and commands reach the state.
TEST(SetupStartup, StartUpWiresTheSetupHookAndTheDispatcher) {
    AppHarness h;
    shell::FakeBuilder builder;
    StartupParts parts;
    parts.build_context = [] {
        shell::Context ctx;
        ctx.identifier = "com.talvo.app";
        ctx.windows.emplace_back().label = "main";
        ctx.tray_icon_id = "main";
        return ctx;
    };
    auto app = h.app;
    auto data_dir = h.dir.path() / "app";
    // The builder makes a shell of its own, separate from the harness's. Its data folder must be
    // set and the application attached to it here, before the setup hook runs, or setup and
    // commands would work on the wrong shell. The cast holds because FakeBuilder builds a
    // FakeShell.
    parts.on_built = [app, data_dir](shell::Shell& s) {
        static_cast<shell::FakeShell&>(s).set_app_data_dir(data_dir);
        app->attach_shell(&s);
    };
    parts.setup = [app](shell::Shell& s) { return app_setup(s, *app); };
    parts.commands = h.dispatcher->handler();
    bool ended = false;
    // Captured by reference, which works because run_shell returns while the local flag still
    // exists.
    parts.on_ended = [&](int) { ended = true; };
    EXPECT_EQ(run_shell(builder, std::move(parts)), 0);
    EXPECT_TRUE(ended);
    auto emits = builder.shell()->emits();
    ASSERT_GE(emits.size(), 2u);
    EXPECT_EQ(emits[0].event, "app:ready");
    EXPECT_EQ(emits[1].event, "app:status");

    std::optional<std::pair<bool, std::string>> answer;
    // The request carries the command, its payload, the calling window and a callback for the
    // answer. A true result means that the handler took the command, not that it has been
    // answered.
    ASSERT_TRUE(builder.command_handler()({"app_is_ready", "{}", "main", [&](bool ok, std::string body) {
                                               answer.emplace(ok, std::move(body));
                                           }}));
    // run_shell has already returned, so no loop is left to run main-thread work. It is run by
    // hand here before the answer is read.
    builder.shell()->run_main_thread_tasks();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->first);
    EXPECT_EQ(answer->second, "true");
}

}  // namespace
}  // namespace talvo::lib
