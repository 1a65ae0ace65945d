#pragma once
// The tray: its menu (Show, Settings, Quit), what a click on the icon and
// the menu items do, and the start-at-login commands.

#include <string_view>
#include <vector>

#include "config/commands.hpp"
#include "config/general.hpp"
#include "config/error.hpp"
#include "platform/shell/shell.hpp"

namespace talvo::tray {

inline constexpr std::string_view kTrayIcon = "main";
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kSettingsWindow = "settings";
// Sent with no payload whenever the tray brings the main window up.
inline constexpr std::string_view kShowWindowEvent = "tray:show_window";
// Sent with no payload when the window manager closes the main window and
// no close action is stored: its page asks the user, as its close button does.
inline constexpr std::string_view kCloseAskedEvent = "main:close_requested";

// "show", "settings", "quit", in this order.
std::vector<platform::shell::MenuItem> tray_menu_items();

// Sets the menu on the tray icon "main" and attaches the icon's and the
// menu's handlers, once, at setup. Without that icon the application runs
// without them, which is no error; a failure to set the menu is returned.
// The shell must outlive the handlers.
Result<void> build_tray_menu(platform::shell::Shell& shell);

// A released left click shows the main window; every other event is ignored.
void on_tray_icon_event(platform::shell::Shell& shell, const platform::shell::TrayIconEvent& event);
// By item id: "show", "settings", "quit"; other ids do nothing.
void on_tray_menu_event(platform::shell::Shell& shell, std::string_view item_id);
// The main window unminimized, shown and focused; a failing step is skipped.
void show_main_window(platform::shell::Shell& shell);
// The main window shown, and its page told to show its main view, as the
// tray's 显示 does.
void show_main_and_announce(platform::shell::Shell& shell);

// A close the window manager asked for does what the window's own close
// does: the main window's by the close action (quit, hide, or ask its page;
// minimized instead of hidden where no tray shows the icon), every other
// window's hides it.
void close_window(platform::shell::Shell& shell, std::string_view label, const GeneralConfig& general);

// The start-at-login commands. The state lives with the session, not in the
// settings; a failure answers the facility's own text.
CommandAnswer set_autostart(platform::shell::Shell& shell, bool enabled);
CommandAnswer get_autostart(platform::shell::Shell& shell);

}  // namespace talvo::tray
