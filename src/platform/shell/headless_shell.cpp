// The shell of a build without a desktop: it keeps its windows as invisible
// records, has no tray, no global shortcuts, no clipboard and no dialogs,
// runs the setup hook and then ends the application with status 0. It stands
// in until the WebKitGTK shell exists.

#include <deque>
#include <map>
#include <mutex>

#include "config/store.hpp"
#include "lib/logging.hpp"
#include "platform/autostart/autostart.hpp"
#include "platform/shell/shell.hpp"

namespace talvo::platform::shell {
namespace {

constexpr std::string_view kLog = "talvo_lib::platform::shell";

IoError unavailable(std::string_view what) {
    return IoError::other(std::string(what) + " is not available without a desktop shell");
}

class HeadlessWindow final : public Window {
public:
    explicit HeadlessWindow(const WindowDefinition& d)
        : label_(d.label), visible_(d.visible), size_(d.inner_size) {}

    const std::string& label() const override { return label_; }
    Result<bool> is_visible() override {
        std::lock_guard lock(m_);
        return visible_;
    }
    Result<PhysicalSize> outer_size() override {
        std::lock_guard lock(m_);
        return PhysicalSize{static_cast<std::uint32_t>(size_.width), static_cast<std::uint32_t>(size_.height)};
    }
    Result<std::optional<Monitor>> primary_monitor() override { return std::optional<Monitor>(); }
    Result<void> set_size(LogicalSize size) override {
        std::lock_guard lock(m_);
        size_ = size;
        return {};
    }
    Result<void> set_position(PhysicalPosition) override { return {}; }
    Result<void> set_focusable(bool) override { return {}; }
    Result<void> set_ignore_cursor_events(bool) override { return {}; }
    Result<void> show() override { return set_visible(true); }
    Result<void> hide() override { return set_visible(false); }
    Result<void> unminimize() override { return {}; }
    Result<void> set_focus() override { return {}; }
    Result<void> set_shadow(bool) override { return {}; }
    Result<void> set_background_color(Rgba) override { return {}; }
    Result<void> set_webview_background_color(Rgba) override { return {}; }
    NativeWindow* native() override { return nullptr; }

private:
    Result<void> set_visible(bool v) {
        std::lock_guard lock(m_);
        visible_ = v;
        return {};
    }

    const std::string label_;
    std::mutex m_;
    bool visible_;
    LogicalSize size_;
};

class HeadlessShell final : public Shell {
public:
    explicit HeadlessShell(const Context& ctx) {
        for (const auto& d : ctx.windows) windows_.emplace(d.label, std::make_shared<HeadlessWindow>(d));
        // Start at login is the session's, not the desktop shell's: it works here too.
        if (auto exe = autostart::current_executable()) {
            autostart_.emplace(ctx.identifier, ctx.product_name, std::move(*exe));
        }
    }

    std::shared_ptr<Window> window(std::string_view label) override {
        std::lock_guard lock(m_);
        auto it = windows_.find(std::string(label));
        return it == windows_.end() ? nullptr : it->second;
    }
    Result<std::shared_ptr<Window>> create_window(const WindowDefinition& d) override {
        std::lock_guard lock(m_);
        auto& w = windows_[d.label];
        if (!w) w = std::make_shared<HeadlessWindow>(d);
        return std::shared_ptr<Window>(w);
    }
    Result<void> emit(std::string_view event, std::string_view) override {
        log::trace(kLog, "Event {} has no window to reach", event);
        return {};
    }
    bool has_tray_icon(std::string_view) override { return false; }
    Result<void> set_tray_menu(std::string_view, const std::vector<MenuItem>&) override {
        return unavailable("the tray");
    }
    void on_tray_icon_event(std::string_view, std::function<void(const TrayIconEvent&)>) override {}
    void on_menu_event(std::function<void(std::string_view)>) override {}
    Result<void> unregister_all_shortcuts() override { return unavailable("global shortcuts"); }
    Result<void> register_shortcut(const Shortcut&, ShortcutHandler) override {
        return unavailable("global shortcuts");
    }
    Result<std::string> read_clipboard_text() override { return unavailable("the clipboard"); }
    Result<void> write_clipboard_text(std::string_view) override { return unavailable("the clipboard"); }
    void save_file_dialog(const SaveDialogOptions&, std::function<void(std::optional<std::filesystem::path>)> answer) override {
        log::warn(kLog, "No dialog can be shown without a desktop shell; answering as cancelled");
        answer(std::nullopt);
    }
    Result<void> set_autostart(bool enabled) override {
        if (!autostart_) return unavailable("start at login");
        return autostart_->set_autostart(enabled);
    }
    Result<bool> autostart_enabled() override {
        if (!autostart_) return unavailable("start at login");
        return autostart_->get_autostart();
    }
    Result<std::filesystem::path> app_data_dir() override {
        if (auto dir = talvo::default_app_data_dir()) return *dir;
        return IoError::other("unknown path: neither XDG_DATA_HOME nor HOME names a folder");
    }
    Result<void> run_on_main_thread(std::function<void()> fn) override {
        std::lock_guard lock(m_);
        queued_.push_back(std::move(fn));
        return {};
    }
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
            fn();
        }
    }
    int exit_code() {
        std::lock_guard lock(m_);
        return exit_code_;
    }

private:
    std::mutex m_;
    std::map<std::string, std::shared_ptr<HeadlessWindow>, std::less<>> windows_;
    std::deque<std::function<void()>> queued_;
    int exit_code_ = 0;
    std::optional<autostart::XdgAutostart> autostart_;
};

class HeadlessApp final : public App {
public:
    HeadlessApp(Context ctx, SetupHook setup) : shell_(std::move(ctx)), setup_(std::move(setup)) {}

    Shell& shell() override { return shell_; }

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
        return std::unique_ptr<App>(std::make_unique<HeadlessApp>(std::move(context), std::move(setup_)));
    }

private:
    SetupHook setup_;
};

}  // namespace

std::unique_ptr<Builder> make_builder() { return std::make_unique<HeadlessBuilder>(); }

}  // namespace talvo::platform::shell
