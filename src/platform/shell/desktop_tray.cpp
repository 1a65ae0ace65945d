#include "platform/shell/desktop_tray.hpp"

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "base/logging.hpp"

namespace talvo::platform::shell {
namespace {

constexpr std::string_view kLog = "talvo_lib::platform::shell::desktop";
constexpr const char* kIconName = "talvo-tray";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

}  // namespace

struct DesktopTray::Item {
    std::string id;
    std::shared_ptr<std::function<void(std::string_view)>> handler;

    static void activate(GtkMenuItem*, gpointer data) {
        auto* item = static_cast<Item*>(data);
        if (item->handler && *item->handler) (*item->handler)(item->id);
    }
};

// Whether a panel shows StatusNotifier items: the watcher's name on the
// session bus, its IsStatusNotifierHostRegistered, read again whenever the
// watcher signals a host that came or went.
struct DesktopTray::HostWatch {
    static void appeared(GDBusConnection* bus, const gchar*, const gchar*, gpointer data) {
        auto* self = static_cast<DesktopTray*>(data);
        if (!self->bus_) self->bus_ = g_object_ref(bus);
        if (self->host_signals_ == 0) {
            self->host_signals_ = g_dbus_connection_signal_subscribe(
                bus, kWatcherName, kWatcherName, nullptr, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member, GVariant*,
                    gpointer d) {
                    const std::string_view m = member ? member : "";
                    if (m == "StatusNotifierHostRegistered" || m == "StatusNotifierHostUnregistered") {
                        static_cast<DesktopTray*>(d)->read_host();
                    }
                },
                self, nullptr);
        }
        self->read_host();
    }

    static void vanished(GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<DesktopTray*>(data);
        self->set_shown(false);
    }

    static void answered(GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (!reply) {
            const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
            if (!cancelled) {
                log::warn(kLog, "The tray host cannot be asked whether it shows icons: {}", error->message);
                static_cast<DesktopTray*>(data)->set_shown(false);
            }
            g_clear_error(&error);
            return;  // a cancelled call's tray is gone
        }
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        const bool shown = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
        if (value) g_variant_unref(value);
        g_variant_unref(reply);
        static_cast<DesktopTray*>(data)->set_shown(shown);
    }
};

void DesktopTray::watch_host() {
    cancellable_ = g_cancellable_new();
    name_watch_ = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                   HostWatch::appeared, HostWatch::vanished, this, nullptr);
}

void DesktopTray::read_host() {
    if (!bus_) return;
    g_dbus_connection_call(static_cast<GDBusConnection*>(bus_), kWatcherName, kWatcherPath,
                           "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1,
                           static_cast<GCancellable*>(cancellable_), HostWatch::answered, this);
}

void DesktopTray::set_shown(bool shown) {
    if (shown == shown_) return;
    shown_ = shown;
    if (shown) log::info(kLog, "A tray host shows the tray icon");
    else log::warn(kLog, "No tray host shows the tray icon: hiding a window would strand it, so it is minimized");
    if (host_changed_) host_changed_(shown);
}

Result<std::unique_ptr<DesktopTray>> DesktopTray::create(std::string id, std::string_view app_id,
                                                         std::string_view icon_png,
                                                         std::function<void(bool)> host_changed) {
    auto tray = std::unique_ptr<DesktopTray>(new DesktopTray());
    tray->id_ = std::move(id);
    tray->host_changed_ = std::move(host_changed);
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
    tray->watch_host();
    return tray;
}

DesktopTray::~DesktopTray() {
    if (cancellable_) {
        g_cancellable_cancel(static_cast<GCancellable*>(cancellable_));
        g_object_unref(cancellable_);
    }
    if (name_watch_) g_bus_unwatch_name(name_watch_);
    if (bus_) {
        if (host_signals_) g_dbus_connection_signal_unsubscribe(static_cast<GDBusConnection*>(bus_), host_signals_);
        g_object_unref(bus_);
    }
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
