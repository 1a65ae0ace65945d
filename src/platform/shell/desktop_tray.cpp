#include "platform/shell/desktop_tray.hpp"

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "base/logging.hpp"

namespace talvo::platform::shell {
namespace {

constexpr std::string_view kLog = "talvo_lib::platform::shell::desktop";
constexpr const char* kIconName = "talvo-tray";

}  // namespace

struct DesktopTray::Item {
    std::string id;
    std::shared_ptr<std::function<void(std::string_view)>> handler;

    static void activate(GtkMenuItem*, gpointer data) {
        auto* item = static_cast<Item*>(data);
        if (item->handler && *item->handler) (*item->handler)(item->id);
    }
};

Result<std::unique_ptr<DesktopTray>> DesktopTray::create(std::string id, std::string_view app_id,
                                                         std::string_view icon_png) {
    auto tray = std::unique_ptr<DesktopTray>(new DesktopTray());
    tray->id_ = std::move(id);
    // The tray host reads the icon from a file it is told of: ours goes into
    // a folder of our own (mode 0700), removed again at exit.
    GError* error = nullptr;
    char* dir = g_dir_make_tmp("talvo-tray-XXXXXX", &error);
    if (!dir) {
        std::string text = error ? error->message : "unknown error";
        g_clear_error(&error);
        return IoError::other("cannot make a folder for the tray icon: " + text);
    }
    tray->icon_dir_ = dir;
    g_free(dir);
    const std::string file = tray->icon_dir_ + "/" + kIconName + ".png";
    if (!g_file_set_contents(file.c_str(), icon_png.data(), static_cast<gssize>(icon_png.size()), &error)) {
        std::string text = error ? error->message : "unknown error";
        g_clear_error(&error);
        return IoError::other("cannot write the tray icon: " + text);
    }
    AppIndicator* indicator = app_indicator_new_with_path(std::string(app_id).c_str(), kIconName,
                                                          APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                          tray->icon_dir_.c_str());
    if (!indicator) return IoError::other("the tray indicator cannot be created");
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    tray->indicator_ = indicator;
    return tray;
}

DesktopTray::~DesktopTray() {
    if (indicator_) g_object_unref(static_cast<AppIndicator*>(indicator_));
    if (!icon_dir_.empty()) {
        const std::string file = icon_dir_ + "/" + kIconName + ".png";
        g_remove(file.c_str());
        g_rmdir(icon_dir_.c_str());
    }
}

void DesktopTray::set_menu(const std::vector<MenuItem>& items, std::function<void(std::string_view)> chosen) {
    auto* indicator = static_cast<AppIndicator*>(indicator_);
    auto handler = std::make_shared<std::function<void(std::string_view)>>(std::move(chosen));
    GtkWidget* menu = gtk_menu_new();
    std::vector<std::unique_ptr<Item>> made;
    GtkWidget* first = nullptr;
    for (const auto& i : items) {
        auto item = std::make_unique<Item>();
        item->id = i.id;
        item->handler = handler;
        GtkWidget* widget = gtk_menu_item_new_with_label(i.label.c_str());
        gtk_widget_set_sensitive(widget, i.enabled);
        g_signal_connect(widget, "activate", G_CALLBACK(Item::activate), item.get());
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
        if (!first) first = widget;
        made.push_back(std::move(item));
    }
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    app_indicator_set_secondary_activate_target(indicator, first);
    // Kept for the life of the tray: a replaced menu's widgets may outlive
    // the call that replaced it.
    for (auto& item : made) items_.push_back(std::move(item));
    log::debug(kLog, "Tray menu set", {{"items", items.size()}});
}

}  // namespace talvo::platform::shell
