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
    static Result<std::unique_ptr<DesktopTray>> create(std::string id, std::string_view app_id,
                                                       std::string_view icon_png);
    ~DesktopTray();
    DesktopTray(const DesktopTray&) = delete;
    DesktopTray& operator=(const DesktopTray&) = delete;

    const std::string& id() const { return id_; }
    // `chosen` runs with the item's id when the user picks it.
    void set_menu(const std::vector<MenuItem>& items, std::function<void(std::string_view)> chosen);

    struct Item;

private:
    DesktopTray() = default;

    std::string id_;
    std::string icon_dir_;
    void* indicator_ = nullptr;  // AppIndicator
    std::vector<std::unique_ptr<Item>> items_;
};

}  // namespace talvo::platform::shell
