// The shell of a build without a desktop: it keeps its windows as invisible
// records, has no tray, no global shortcuts, no clipboard and no dialogs,
// runs the setup hook and then ends the application with status 0. Tests
// use it where no desktop and no browser are wanted.

#include <deque>
#include <mutex>

#include "base/logging.hpp"
#include "platform/shell/desktopless_shell.hpp"

namespace talvo::platform::shell {
namespace {

constexpr std::string_view kLog = "talvo_lib::platform::shell";

// Builds the one error text for missing desktop features; the base class gets this same function,
// so what it refuses can read alike. For "the clipboard" the text is "the clipboard is not
// available without a desktop shell".
IoError unavailable(std::string_view what) {
    return IoError::other(std::string(what) + " is not available without a desktop shell");
}

class HeadlessShell final : public DesktoplessShell {
public:
    explicit HeadlessShell(const Context& ctx) : DesktoplessShell(ctx, unavailable) {}

    // Succeeds although nothing receives the event, so code that emits runs on as it would with
    // windows. The payload is ignored.
    Result<void> emit(std::string_view event, std::string_view) override {
        log::trace(kLog, "Event {} has no window to reach", event);
        return {};
    }
    Result<void> unregister_all_shortcuts() override { return unavailable("global shortcuts"); }
    Result<void> register_shortcut(const Shortcut&, ShortcutHandler) override {
        return unavailable("global shortcuts");
    }
    Result<std::string> read_clipboard_text() override { return unavailable("the clipboard"); }
    Result<void> write_clipboard_text(std::string_view) override { return unavailable("the clipboard"); }
    // Calls `answer` before returning, on the caller's thread, so a caller must not hold a lock
    // that its answer takes.
    void save_file_dialog(const SaveDialogOptions&, std::function<void(std::optional<std::filesystem::path>)> answer) override {
        log::warn(kLog, "No dialog can be shown without a desktop shell; answering as cancelled");
        answer(std::nullopt);
    }
    // Queues even when called on the main thread; the closure first runs when run() reaches
    // run_queued().
    Result<void> run_on_main_thread(std::function<void()> fn) override {
        std::lock_guard lock(m_);
        queued_.push_back(std::move(fn));
        return {};
    }
    // Only records the code and stops nothing: closures still queued run, and a later call
    // overwrites an earlier one.
    void exit(int code) override {
        std::lock_guard lock(m_);
        exit_code_ = code;
    }

    void run_queued() {
        for (;;) {
            std::function<void()> fn;
            {
                std::lock_guard lock(m_);
                if (queued_.empty()) return;
                fn = std::move(queued_.front());
                queued_.pop_front();
            }
            // Runs with m_ released, because a closure may itself call run_on_main_thread() or
            // exit(), which lock the same non-recursive mutex. What it queues is picked up by a
            // later pass of this loop.
            fn();
        }
    }
    int exit_code() {
        std::lock_guard lock(m_);
        return exit_code_;
    }

private:
    std::mutex m_;
    std::deque<std::function<void()>> queued_;
    int exit_code_ = 0;
};

class HeadlessApp final : public App {
public:
    HeadlessApp(Context ctx, SetupHook setup) : shell_(std::move(ctx)), setup_(std::move(setup)) {}

    Shell& shell() override { return shell_; }

    // A failed setup returns its error before any event is sent. The exit code is read last, so an
    // exit() made in setup, a queued closure or an event handler still counts.
    Result<int> run(RunEventHandler on_event) override {
        if (setup_) {
            auto r = setup_(shell_);
            if (!r) return r.take_error();
        }
        if (on_event) on_event(shell_, RunEvent::Ready);
        shell_.run_queued();
        log::warn(kLog, "No desktop shell in this build: exiting after setup");
        if (on_event) on_event(shell_, RunEvent::ExitRequested);
        if (on_event) on_event(shell_, RunEvent::Exit);
        return shell_.exit_code();
    }

private:
    HeadlessShell shell_;
    SetupHook setup_;
};

class HeadlessBuilder final : public Builder {
public:
    void add_plugin(Plugin) override {}
    void on_setup(SetupHook hook) override { setup_ = std::move(hook); }
    void on_command(CommandHandler) override {}  // no front end can call
    Result<std::unique_ptr<App>> build(Context context) override {
        // Moves the hook out, so a builder serves one build. Without on_setup() the hook is empty
        // and run() skips it.
        return std::unique_ptr<App>(std::make_unique<HeadlessApp>(std::move(context), std::move(setup_)));
    }

private:
    SetupHook setup_;
};

}  // namespace

std::unique_ptr<Builder> make_builder() { return std::make_unique<HeadlessBuilder>(); }

}  // namespace talvo::platform::shell
