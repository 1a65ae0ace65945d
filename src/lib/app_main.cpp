#include "lib/app_main.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "base/logging.hpp"
#include "clipboard_history/history.hpp"
#include "config/credential_store.hpp"
#include "config/deferred_save.hpp"
#include "config/store.hpp"
#include "hotkey/hotkeys.hpp"
#include "injection/injectors.hpp"
#include "lib/app_handle.hpp"
#include "lib/cloud_sync.hpp"
#include "lib/dispatcher.hpp"
#include "lib/floating.hpp"
#include "lib/received_commands.hpp"
#include "lib/recognizer_warmup.hpp"
#include "lib/setup.hpp"
#include "lib/shell_clipboard.hpp"
#include "lib/single_instance.hpp"
#include "lib/startup.hpp"
#include "platform/credentials/credential_entry.hpp"
#include "platform/focus/atspi_probe.hpp"
#include "platform/input/xdo_input.hpp"
#include "platform/opener/opener.hpp"
#include "platform/process/process.hpp"
#include "platform/pty/pty.hpp"
#include "platform/user_path/user_path.hpp"
#include "platform/window/window_system.hpp"
#include "runtime/runtime.hpp"
#include "session/language_model.hpp"
#include "terminal/terminal.hpp"
#include "tools/builtin/register.hpp"
#include "tray/tray.hpp"
#include "ui_assets/ui_assets.hpp"

namespace talvo::lib {

namespace {

constexpr std::string_view kLog = "talvo_lib";
// Blocking jobs still running at exit get this long to finish before the
// process ends without them.
constexpr auto kShutdownBlockingLimit = std::chrono::seconds(2);
// What a command still running at exit gets between its hang-up and a kill.
constexpr auto kChildrenHangUpGrace = std::chrono::milliseconds(1000);
// The same where the process is about to end whatever happens.
constexpr auto kChildrenHangUpGraceAbrupt = std::chrono::milliseconds(300);
// A second start waits no longer than this for the main window to show.
constexpr auto kShowForSecondStartLimit = std::chrono::seconds(5);

// Jobs left running still reach the shell, the runtime and the state: none
// of it may be destroyed, so the process ends here.
[[noreturn]] void end_process_now(int status) {
    log::warn(kLog, "Blocking work still running at exit; ending without waiting for it", {{"status", status}});
    std::fflush(nullptr);
    ::_exit(status);
}

// The watcher reads the running shell's clipboard; before a shell is
// attached (or after it is gone), or while an insertion's text is there, a
// read fails and the poll is skipped.
runtime::Task<void> watch_shell_clipboard(std::shared_ptr<AppHandle> app, std::shared_ptr<ClipboardHistory> history) {
    std::weak_ptr<AppHandle> weak = app;
    ClipboardReader read = [weak, loan = app->subsystems().injection.clipboard_loan]()
        -> Result<platform::shell::ClipboardText> {
        auto handle = weak.lock();
        if (!handle || !handle->has_shell()) return IoError::other("the application's windows are not running");
        if (!loan) return handle->shell().read_clipboard();
        return injection::read_clipboard_unless_lent(handle->shell(), *loan);
    };
    ClipboardChanges changes = [weak]() -> std::optional<std::uint64_t> {
        auto handle = weak.lock();
        if (!handle || !handle->has_shell()) return std::nullopt;
        return handle->shell().clipboard_owner_changes();
    };
    return watch_clipboard(std::move(read), std::move(history), std::move(changes));
}

// Every child talvo runs ends with it: no task starts another from here
// on (a job whose run was hung up would start its next one), then the
// terminal's shell and every run under way, whole process groups.
void end_children(AppHandle& app, std::chrono::milliseconds grace) {
    platform::process::stop_starting_children();
    // The terminal's reader holds a blocking thread until its shell ends.
    if (auto state = app.state()) terminal::stop_terminal_at_exit(*state->terminal);
    platform::process::end_running_children(grace);
}

std::optional<std::filesystem::path> runtime_folder() {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    if (!dir || dir[0] != '/' || !std::filesystem::is_directory(dir, ec)) return std::nullopt;
    return std::filesystem::path(dir);
}

// What a second start on the same folder asks: the main window, as the
// tray's 显示 brings it up.
bool show_for_second_start(const std::shared_ptr<AppHandle>& app) {
    if (!app->has_shell()) return false;
    auto& shell = app->shell();
    auto shown = std::make_shared<std::promise<void>>();
    auto done = shown->get_future();
    const auto queued = shell.run_on_main_thread([&shell, shown] {
        tray::show_main_and_announce(shell);
        shown->set_value();
    });
    if (!queued) return false;
    return done.wait_for(kShowForSecondStartLimit) == std::future_status::ready;
}

}  // namespace

int run_app(std::function<platform::shell::Context()> build_context,
            std::unique_ptr<platform::shell::Builder> builder, AppOptions options) {
    auto permissions = CommandPermissions::from_permission_set(ui_assets::permission_set_json());
    if (!permissions) {
        std::fprintf(stderr, "talvo: the permission set cannot be read: %s\n", permissions.error().display().c_str());
        return kFatalExitStatus;
    }

    // Before the log file or any setting is touched.
    std::shared_ptr<InstanceLock> instance;
    if (options.one_per_data_folder) {
        if (auto dir = default_app_data_dir()) {
            auto claim = claim_data_folder(*dir, runtime_folder());
            if (claim.exit_status) {
                std::fprintf(stderr, "talvo: %s\n", claim.line.c_str());
                std::fflush(stderr);
                if (*claim.exit_status != 0 && builder) builder->tell_start_refused(claim.line);
                return *claim.exit_status;
            }
            instance = std::move(claim.lock);
        }
    }

    runtime::Runtime rt;
    std::shared_ptr<platform::credentials::Facility> facility = std::move(options.credentials);
    if (!facility) facility = platform::credentials::system_facility();
    auto credentials = std::make_shared<CredentialStore>(std::move(facility));
    Subsystems subsystems;
    // A model's first open runs in a child of this executable, which the
    // speech library may end instead of talvo.
    const std::filesystem::path self = "/proc/self/exe";
    subsystems.recognizer = make_recognizer_warmup({}, self);
    subsystems.session.model_check_program = self;
    subsystems.opener = platform::opener::make_xdg_opener();
    subsystems.register_global_shortcuts = [](AppHandle& handle, const HotkeyConfig& hotkeys) {
        return hotkey::register_global_shortcuts(handle.shell(), hotkeys);
    };
    subsystems.processes = platform::process::make_linux_launcher();
    subsystems.environment =
        std::make_shared<const platform::process::Environment>(platform::process::Environment::from_process());
    subsystems.cloud_sync = make_cloud_sync(credentials);
    subsystems.build_tray_menu = [](AppHandle& a) { return tray::build_tray_menu(a.shell()); };
    subsystems.apply_no_activate = apply_no_activate;
    std::optional<std::filesystem::path> home;
    if (auto h = subsystems.environment->get("HOME"); h && !h->empty()) home = *h;
    subsystems.user_path = platform::user_path::make_linux_user_path(std::move(home));
    subsystems.ptys = platform::pty::make_linux_pty_system();
    // The session notes the window the user dictates into, and has its text
    // finished by the language model.
    subsystems.session.windows = platform::window::make_window_system();
    subsystems.session.finisher = session::language_model_finisher();
    // Text insertion types through libxdo and reads the focused field through
    // AT-SPI; both answer a clear error where the desktop lacks them. A chat's
    // context takes the selection of that same focused field.
    subsystems.injection.input = platform::input::make_xdo_input_system();
    subsystems.injection.focus = platform::focus::make_atspi_focus_probe();
    subsystems.session.focus = subsystems.injection.focus;
    // The last copied texts, for the clean-up prompt.
    subsystems.state.new_clipboard_history = new_clipboard_history;
    subsystems.watch_clipboard = watch_shell_clipboard;
    // The memory is loaded and the built-in tools registered while the state
    // is built; the machine tools reach the system through these.
    auto clipboard = std::make_shared<ShellClipboard>();
    MachineFacilities machine;
    machine.launcher = subsystems.processes;
    machine.environment = *subsystems.environment;
    machine.opener = subsystems.opener;
    machine.clipboard = clipboard;
    machine.credentials = credentials;
    install_builtin_tool_parts(subsystems.state, std::move(machine));
    auto app = std::make_shared<AppHandle>(rt.executor(), std::move(credentials), std::move(subsystems));
    clipboard->attach(app);

    StartupParts parts;
    parts.build_context = std::move(build_context);
    parts.commands = invoke_handler(app, std::move(*permissions));
    parts.setup = [app](platform::shell::Shell& shell) { return app_setup(shell, *app); };
    parts.on_built = [app, instance](platform::shell::Shell& shell) {
        app->attach_shell(&shell);
        if (instance) instance->serve([app] { return show_for_second_start(app); });
    };
    // Where the toolkit ends the process itself (GDK on a lost display), the
    // children are ended first all the same. The hook is kept until the
    // process ends, so it must not keep the application past run_app.
    if (builder)
        builder->on_abrupt_end([weak = std::weak_ptr<AppHandle>(app)] {
            if (auto alive = weak.lock()) end_children(*alive, kChildrenHangUpGraceAbrupt);
        });
    // Tasks must not outlive the shell they reach.
    parts.on_ended = [app, &rt, instance](int status) {
        if (instance) instance->stop_serving();
        end_children(*app, kChildrenHangUpGrace);
        // Writes the windows sent just before the quit are carried out too.
        (void)blocking_commands_received().wait_until_begun(kShutdownBlockingLimit);
        // A history change's save, which follows its answer, is written too;
        // one that runs from now on saves before it answers.
        (void)finish_deferred_saves(kShutdownBlockingLimit);
        if (!rt.shutdown(kShutdownBlockingLimit)) {
            // A job still running may have been between its runs.
            platform::process::end_running_children(kChildrenHangUpGraceAbrupt);
            end_process_now(status);
        }
        app->attach_shell(nullptr);
    };
    return run(std::move(parts), std::move(builder));
}

}  // namespace talvo::lib
