#pragma once
// What the shells without a desktop share: windows kept as records (every
// operation succeeds and queries answer what was last set), no tray, start at
// login through the user's session, and the per-user app-data folder.
// Internal to src/platform/shell.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/autostart/autostart.hpp"
#include "platform/shell/page_operations.hpp"
#include "platform/shell/shell.hpp"

namespace talvo::platform::shell {

struct RecordedWindowState {
    bool visible = false;
    LogicalSize size;
    std::optional<PhysicalPosition> position;
    bool focusable = true;
    bool ignore_cursor_events = false;
    bool focused = false;
    bool minimized = false;
    bool maximized = false;
    bool always_on_top = false;
    bool shadow = true;
    std::optional<Rgba> background;
    std::optional<Rgba> webview_background;
};

class RecordedWindow final : public Window {
public:
    explicit RecordedWindow(const WindowDefinition& d);

    const std::string& label() const override { return label_; }
    RecordedWindowState state() const;

    Result<bool> is_visible() override { return state().visible; }
    // No scaling without a monitor: one logical pixel is one physical pixel.
    Result<PhysicalSize> outer_size() override;
    Result<std::optional<Monitor>> primary_monitor() override { return std::optional<Monitor>(); }

    Result<void> set_size(LogicalSize size) override;
    Result<void> set_position(PhysicalPosition p) override;
    Result<void> set_focusable(bool on) override;
    Result<void> set_ignore_cursor_events(bool on) override;
    Result<void> show() override;
    Result<void> hide() override;
    Result<void> minimize() override;
    Result<void> unminimize() override;
    Result<void> set_focus() override;
    Result<void> set_shadow(bool on) override;
    Result<void> set_background_color(Rgba c) override;
    Result<void> set_webview_background_color(Rgba c) override;
    NativeWindow* native() override { return nullptr; }

    // A page's own-window operation, on the record: without a monitor the
    // window keeps what the page sets (one logical pixel is one physical
    // pixel), and a drag has no pointer to follow, so nothing moves. The
    // answer is the operation's JSON value.
    Result<std::string> apply(const PageOperation& op);

private:
    Result<void> change(const std::function<void(RecordedWindowState&)>& f);

    const std::string label_;
    mutable std::mutex m_;
    RecordedWindowState state_;
};

class DesktoplessShell : public Shell {
public:
    // `missing` turns a facility this shell lacks ("the tray") into its error.
    DesktoplessShell(const Context& ctx, std::function<IoError(std::string_view what)> missing);

    std::shared_ptr<Window> window(std::string_view label) override;
    std::shared_ptr<RecordedWindow> recorded_window(std::string_view label);
    Result<std::shared_ptr<Window>> create_window(const WindowDefinition& definition) override;

    bool has_tray_icon(std::string_view) override { return false; }
    Result<void> set_tray_menu(std::string_view, const std::vector<MenuItem>&) override;
    void on_tray_icon_event(std::string_view, std::function<void(const TrayIconEvent&)>) override {}
    void on_menu_event(std::function<void(std::string_view)>) override {}

    Result<void> set_autostart(bool enabled) override;
    Result<bool> autostart_enabled() override;
    Result<std::filesystem::path> app_data_dir() override;

protected:
    IoError missing(std::string_view what) const { return missing_(what); }

private:
    const std::function<IoError(std::string_view)> missing_;
    std::mutex windows_m_;
    std::map<std::string, std::shared_ptr<RecordedWindow>, std::less<>> windows_;
    std::optional<autostart::XdgAutostart> autostart_;
};

}  // namespace talvo::platform::shell
