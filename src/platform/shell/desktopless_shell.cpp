#include "platform/shell/desktopless_shell.hpp"

#include <cmath>

#include "config/store.hpp"

namespace talvo::platform::shell {

RecordedWindow::RecordedWindow(const WindowDefinition& d) : label_(d.label) {
    state_.visible = d.visible;
    state_.size = d.inner_size;
    state_.shadow = d.shadow;
}

RecordedWindowState RecordedWindow::state() const {
    std::lock_guard lock(m_);
    return state_;
}

Result<PhysicalSize> RecordedWindow::outer_size() {
    const auto s = state().size;
    return PhysicalSize{static_cast<std::uint32_t>(std::lround(s.width)), static_cast<std::uint32_t>(std::lround(s.height))};
}

Result<void> RecordedWindow::change(const std::function<void(RecordedWindowState&)>& f) {
    std::lock_guard lock(m_);
    f(state_);
    return {};
}

Result<void> RecordedWindow::set_size(LogicalSize size) {
    return change([&](auto& s) { s.size = size; });
}
Result<void> RecordedWindow::set_position(PhysicalPosition p) {
    return change([&](auto& s) { s.position = p; });
}
Result<void> RecordedWindow::set_focusable(bool on) {
    return change([&](auto& s) { s.focusable = on; });
}
Result<void> RecordedWindow::set_ignore_cursor_events(bool on) {
    return change([&](auto& s) { s.ignore_cursor_events = on; });
}
Result<void> RecordedWindow::show() {
    return change([](auto& s) { s.visible = true; });
}
Result<void> RecordedWindow::hide() {
    return change([](auto& s) {
        s.visible = false;
        s.focused = false;
    });
}
Result<void> RecordedWindow::minimize() {
    return change([](auto& s) { s.minimized = true; });
}
Result<void> RecordedWindow::unminimize() {
    return change([](auto& s) { s.minimized = false; });
}

Result<std::string> RecordedWindow::apply(const PageOperation& op) {
    using Kind = PageOperation::Kind;
    std::lock_guard lock(m_);
    switch (op.kind) {
        case Kind::Show:
            state_.visible = true;
            break;
        case Kind::Hide:
            state_.visible = false;
            state_.focused = false;
            break;
        case Kind::Minimize:
            state_.minimized = true;
            break;
        case Kind::ToggleMaximize:
            state_.maximized = !state_.maximized;
            break;
        case Kind::SetSize:
            state_.size = op.size;
            break;
        case Kind::SetPosition:
            state_.position =
                PhysicalPosition{static_cast<std::int32_t>(std::lround(op.x)), static_cast<std::int32_t>(std::lround(op.y))};
            break;
        case Kind::SetAlwaysOnTop:
            state_.always_on_top = op.value;
            break;
        case Kind::StartDragging:
        case Kind::StartResizeDragging:
            break;
        case Kind::CurrentMonitor:
            return monitor_json(std::nullopt);
        case Kind::ScaleFactor:
            return std::string("1");
    }
    return std::string("null");
}

Result<void> RecordedWindow::set_focus() {
    return change([](auto& s) { s.focused = true; });
}
Result<void> RecordedWindow::set_shadow(bool on) {
    return change([&](auto& s) { s.shadow = on; });
}
Result<void> RecordedWindow::set_background_color(Rgba c) {
    return change([&](auto& s) { s.background = c; });
}
Result<void> RecordedWindow::set_webview_background_color(Rgba c) {
    return change([&](auto& s) { s.webview_background = c; });
}

DesktoplessShell::DesktoplessShell(const Context& ctx, std::function<IoError(std::string_view)> missing)
    : missing_(std::move(missing)) {
    for (const auto& d : ctx.windows) windows_.emplace(d.label, std::make_shared<RecordedWindow>(d));
    // Start at login is the session's, not the desktop shell's: it works here too.
    if (auto exe = autostart::current_executable()) {
        autostart_.emplace(ctx.identifier, ctx.product_name, std::move(*exe));
    }
}

std::shared_ptr<Window> DesktoplessShell::window(std::string_view label) {
    std::lock_guard lock(windows_m_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
}

std::shared_ptr<RecordedWindow> DesktoplessShell::recorded_window(std::string_view label) {
    std::lock_guard lock(windows_m_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
}

Result<std::shared_ptr<Window>> DesktoplessShell::create_window(const WindowDefinition& d) {
    std::lock_guard lock(windows_m_);
    auto& w = windows_[d.label];
    if (!w) w = std::make_shared<RecordedWindow>(d);
    return std::shared_ptr<Window>(w);
}

Result<void> DesktoplessShell::set_tray_menu(std::string_view, const std::vector<MenuItem>&) {
    return missing("the tray");
}

Result<void> DesktoplessShell::set_autostart(bool enabled) {
    if (!autostart_) return missing("start at login");
    return autostart_->set_autostart(enabled);
}

Result<bool> DesktoplessShell::autostart_enabled() {
    if (!autostart_) return missing("start at login");
    return autostart_->get_autostart();
}

Result<std::filesystem::path> DesktoplessShell::app_data_dir() {
    if (auto dir = talvo::default_app_data_dir()) return *dir;
    return IoError::other("unknown path: neither XDG_DATA_HOME nor HOME names a folder");
}

}  // namespace talvo::platform::shell
