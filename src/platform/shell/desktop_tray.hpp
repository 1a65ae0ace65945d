#pragma once
// The tray icon of the desktop shell: an Ayatana indicator (StatusNotifier
// item) with our own icon and a GTK menu the tray host shows. The host
// reports no clicks on the icon itself: a left click opens the menu, a
// middle click chooses the menu's first item. Main thread only; internal to
// src/platform/shell.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/error.hpp"
#include "platform/shell/shell.hpp"

namespace talvo::platform::shell {

class DesktopTray {
public:
    // `app_id`: the indicator's id on the bus; `icon_png`: the icon's file.
    // `host_changed` hears whether a tray host shows the icon each time that
    // changes (the indicator falls back silently when none does).
    static Result<std::unique_ptr<DesktopTray>> create(std::string id, std::string_view app_id,
                                                       std::string_view icon_png,
                                                       std::function<void(bool shown)> host_changed = {});
    ~DesktopTray();
    DesktopTray(const DesktopTray&) = delete;
    DesktopTray& operator=(const DesktopTray&) = delete;

    const std::string& id() const { return id_; }
    // `chosen` runs with the item's id when the user picks it.
    void set_menu(const std::vector<MenuItem>& items, std::function<void(std::string_view)> chosen);

    struct Item;
    struct HostWatch;
    friend struct HostWatch;

private:
    DesktopTray() = default;
    void watch_host();
    void read_host();
    void set_shown(bool shown);

    std::string id_;
    std::string icon_dir_;
    void* indicator_ = nullptr;  // AppIndicator
    std::vector<std::unique_ptr<Item>> items_;
    std::function<void(bool)> host_changed_;
    bool shown_ = false;
    unsigned name_watch_ = 0;
    unsigned host_signals_ = 0;
    void* bus_ = nullptr;          // GDBusConnection
    void* cancellable_ = nullptr;  // GCancellable
};

}  // namespace talvo::platform::shell
