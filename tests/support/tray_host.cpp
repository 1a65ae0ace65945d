#include "tray_host.hpp"

#include <gio/gio.h>

#include <chrono>
#include <string_view>

#include <gtest/gtest.h>

namespace talvo::test {
namespace {

constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

GVariant* call_sync(GDBusConnection* c, const std::string& name, const std::string& path, const char* iface,
                    const char* method, GVariant* params, const char* reply_type) {
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(c, name.c_str(), path.c_str(), iface, method, params,
                                              reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (!r) {
        ADD_FAILURE() << method << ": " << (error ? error->message : "?");
        g_clear_error(&error);
    }
    return r;
}

}  // namespace

struct TrayHost::Calls {
    static void call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<TrayHost*>(data);
        if (std::string_view(method) == "RegisterStatusNotifierItem") {
            const gchar* service = nullptr;
            g_variant_get(params, "(&s)", &service);
            // An object path on the caller's connection, or a bus name.
            std::lock_guard lock(self->m_);
            if (service[0] == '/') self->item_ = std::pair{std::string(sender), std::string(service)};
            else self->item_ = std::pair{std::string(service), std::string("/StatusNotifierItem")};
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                              gpointer data) {
        auto* self = static_cast<TrayHost*>(data);
        const std::string_view n(name);
        if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
        if (n == "ProtocolVersion") return g_variant_new_int32(0);
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
        std::lock_guard lock(self->m_);
        if (self->item_) g_variant_builder_add(&b, "s", (self->item_->first + self->item_->second).c_str());
        return g_variant_builder_end(&b);
    }
};

TrayHost::TrayHost(std::optional<std::string> address) : address_(std::move(address)) {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(m_);
    cv_.wait_for(lock, std::chrono::seconds(15), [&] { return started_; });
}

TrayHost::~TrayHost() {
    if (loop_) g_main_loop_quit(loop_);
    if (thread_.joinable()) thread_.join();
    // A connection of its own goes now, and the watcher's name with it.
    if (connection_ && address_) g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    if (connection_) g_object_unref(connection_);
}

bool TrayHost::owned() {
    std::lock_guard lock(m_);
    return owned_;
}

std::optional<std::pair<std::string, std::string>> TrayHost::item() {
    std::lock_guard lock(m_);
    return item_;
}

void TrayHost::run() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    connection_ = address_ ? g_dbus_connection_new_for_address_sync(
                                 address_->c_str(),
                                 GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                 nullptr, nullptr, nullptr)
                           : g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable{&Calls::call, &Calls::property, nullptr, {}};
    if (connection_) {
        g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this,
                                          nullptr, nullptr);
        g_bus_own_name_on_connection(
            connection_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, gpointer data) {
                auto* self = static_cast<TrayHost*>(data);
                std::lock_guard lock(self->m_);
                self->owned_ = true;
            },
            nullptr, this, nullptr);
    }
    {
        std::lock_guard lock(m_);
        started_ = true;
    }
    cv_.notify_all();
    g_main_loop_run(loop_);
    g_dbus_node_info_unref(info);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
}

std::string TrayHost::menu_path() {
    const auto registered = item();
    if (!registered || !connection_) return {};
    GVariant* menu = call_sync(connection_, registered->first, registered->second, "org.freedesktop.DBus.Properties",
                               "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), "(v)");
    if (!menu) return {};
    GVariant* inner;
    g_variant_get(menu, "(v)", &inner);
    std::string path = g_variant_get_string(inner, nullptr);
    g_variant_unref(inner);
    g_variant_unref(menu);
    return path;
}

std::vector<TrayMenuEntry> TrayHost::menu_entries() {
    std::vector<TrayMenuEntry> out;
    const auto registered = item();
    const std::string path = menu_path();
    if (!registered || path.empty()) return out;
    GVariant* r = call_sync(connection_, registered->first, path, "com.canonical.dbusmenu", "GetLayout",
                            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
    if (!r) return out;
    guint revision;
    GVariant* layout;
    g_variant_get(r, "(u@(ia{sv}av))", &revision, &layout);
    gint32 root_id;
    GVariant *props, *children;
    g_variant_get(layout, "(i@a{sv}@av)", &root_id, &props, &children);
    GVariantIter it;
    g_variant_iter_init(&it, children);
    GVariant* child;
    while ((child = g_variant_iter_next_value(&it))) {
        GVariant* inner = g_variant_get_variant(child);
        gint32 id;
        GVariant *cprops, *cchildren;
        g_variant_get(inner, "(i@a{sv}@av)", &id, &cprops, &cchildren);
        const gchar* label = nullptr;
        if (g_variant_lookup(cprops, "label", "&s", &label)) out.push_back({id, label});
        g_variant_unref(cprops);
        g_variant_unref(cchildren);
        g_variant_unref(inner);
        g_variant_unref(child);
    }
    g_variant_unref(props);
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(r);
    return out;
}

void TrayHost::click(int entry_id) {
    const auto registered = item();
    const std::string path = menu_path();
    if (!registered || path.empty()) return;
    GVariant* r = call_sync(connection_, registered->first, path, "com.canonical.dbusmenu", "Event",
                            g_variant_new("(isvu)", entry_id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    if (r) g_variant_unref(r);
}

void TrayHost::secondary_activate() {
    const auto registered = item();
    if (!registered) return;
    GVariant* r = call_sync(connection_, registered->first, registered->second, "org.kde.StatusNotifierItem",
                            "SecondaryActivate", g_variant_new("(ii)", 0, 0), nullptr);
    if (r) g_variant_unref(r);
}

}  // namespace talvo::test
