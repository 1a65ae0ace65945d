#include "tray/tray.hpp"

#include "base/logging.hpp"

namespace talvo::tray {
namespace {

using platform::shell::Shell;

constexpr std::string_view kLog = "talvo_lib::tray";

// Unminimize, show, focus: each step runs whatever the one before answered.
void bring_up(Shell& shell, std::string_view label) {
    auto w = shell.window(label);
    if (!w) return;
    (void)w->unminimize();
    (void)w->show();
    (void)w->set_focus();
}

}  // namespace

void show_main_and_announce(Shell& shell) {
    show_main_window(shell);
    (void)shell.emit(kShowWindowEvent, "null");
}

std::vector<platform::shell::MenuItem> tray_menu_items() {
    return {{"show", "Show", true}, {"settings", "Settings", true}, {"quit", "Quit", true}};
}

Result<void> build_tray_menu(Shell& shell) {
    if (!shell.has_tray_icon(kTrayIcon)) {
        log::info(kLog, "No tray icon {}: running without the tray menu", kTrayIcon);
        return {};
    }
    auto r = shell.set_tray_menu(kTrayIcon, tray_menu_items());
    if (!r) return r;
    Shell* sh = &shell;
    shell.on_tray_icon_event(kTrayIcon, [sh](const platform::shell::TrayIconEvent& e) { on_tray_icon_event(*sh, e); });
    shell.on_menu_event([sh](std::string_view id) { on_tray_menu_event(*sh, id); });
    return {};
}

void on_tray_icon_event(Shell& shell, const platform::shell::TrayIconEvent& event) {
    using platform::shell::TrayIconEvent;
    if (event.kind == TrayIconEvent::Kind::Click && event.button == platform::shell::MouseButton::Left &&
        event.state == platform::shell::ButtonState::Up) {
        show_main_and_announce(shell);
    }
}

void on_tray_menu_event(Shell& shell, std::string_view item_id) {
    if (item_id == "show") {
        show_main_and_announce(shell);
    } else if (item_id == "settings") {
        bring_up(shell, kSettingsWindow);
    } else if (item_id == "quit") {
        shell.exit(0);
    }
}

void show_main_window(Shell& shell) { bring_up(shell, kMainWindow); }

void close_window(Shell& shell, std::string_view label, const GeneralConfig& general) {
    auto w = shell.window(label);
    if (label != kMainWindow) {
        if (w) (void)w->hide();
        return;
    }
    if (general.close_action == CloseAction::Quit) {
        log::info(kLog, "The main window was closed: quitting, as the close action says");
        shell.exit(0);
    } else if (general.close_action == CloseAction::Minimize) {
        // Hidden with no tray to bring it back, it would be out of reach.
        if (w) (void)(shell.tray_shown() ? w->hide() : w->minimize());
    } else {
        bring_up(shell, kMainWindow);
        (void)shell.emit(kCloseAskedEvent, "null");
    }
}

CommandAnswer set_autostart(Shell& shell, bool enabled) {
    auto r = shell.set_autostart(enabled);
    if (!r) return CommandAnswer::error(r.error().detail());
    return CommandAnswer::value("null");
}

CommandAnswer get_autostart(Shell& shell) {
    auto r = shell.autostart_enabled();
    if (!r) return CommandAnswer::error(r.error().detail());
    return CommandAnswer::value(*r ? "true" : "false");
}

}  // namespace talvo::tray
