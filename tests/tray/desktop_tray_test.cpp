// The tray of the real executable on a private desktop. The test is the
// tray host: it owns org.kde.StatusNotifierWatcher on the private bus, reads
// the item's menu through com.canonical.dbusmenu and clicks its entries the
// way a panel does.

#include <gio/gio.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "desktop_case.hpp"
#include "x_client.hpp"

namespace talvo::test {
namespace {

namespace fs = std::filesystem;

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

// A panel's stand-in: the watcher items register with, on a thread and main
// context of its own.
class Watcher {
public:
    Watcher() {
        thread_ = std::thread([this] { run(); });
        std::unique_lock lock(m_);
        cv_.wait_for(lock, std::chrono::seconds(15), [&] { return started_; });
    }
    ~Watcher() {
        if (loop_) g_main_loop_quit(loop_);
        if (thread_.joinable()) thread_.join();
        if (connection_) g_object_unref(connection_);
    }

    bool owned() {
        std::lock_guard lock(m_);
        return owned_;
    }
    GDBusConnection* connection() { return connection_; }
    // The registered item as (bus name, object path).
    std::optional<std::pair<std::string, std::string>> item() {
        std::lock_guard lock(m_);
        return item_;
    }

private:
    void run() {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        loop_ = g_main_loop_new(context, FALSE);
        connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
        static const GDBusInterfaceVTable vtable{&Watcher::call, &Watcher::property, nullptr, {}};
        if (connection_) {
            g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this,
                                              nullptr, nullptr);
            g_bus_own_name_on_connection(
                connection_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                +[](GDBusConnection*, const gchar*, gpointer data) {
                    auto* self = static_cast<Watcher*>(data);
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

    static void call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<Watcher*>(data);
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
        auto* self = static_cast<Watcher*>(data);
        const std::string_view n(name);
        if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
        if (n == "ProtocolVersion") return g_variant_new_int32(0);
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
        std::lock_guard lock(self->m_);
        if (self->item_) g_variant_builder_add(&b, "s", (self->item_->first + self->item_->second).c_str());
        return g_variant_builder_end(&b);
    }

    std::mutex m_;
    std::condition_variable cv_;
    bool started_ = false;
    bool owned_ = false;
    std::optional<std::pair<std::string, std::string>> item_;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    std::thread thread_;
};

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

struct MenuEntry {
    int id;
    std::string label;
};

std::vector<MenuEntry> menu_entries(GDBusConnection* c, const std::string& name, const std::string& menu_path) {
    std::vector<MenuEntry> out;
    GVariant* r = call_sync(c, name, menu_path, "com.canonical.dbusmenu", "GetLayout",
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

void click_entry(GDBusConnection* c, const std::string& name, const std::string& menu_path, int id) {
    GVariant* r = call_sync(c, name, menu_path, "com.canonical.dbusmenu", "Event",
                            g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    if (r) g_variant_unref(r);
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(DesktopTray, TheHostSeesShowSettingsQuitAndItsClicksActOnTheApplication) {
    TALVO_DESKTOP_CASE();
    Watcher watcher;
    ASSERT_TRUE(wait_until([&] { return watcher.owned(); })) << "the watcher name was not granted";
    auto x = XClient::open();
    ASSERT_TRUE(x);

    const fs::path log = fs::path(std::getenv("HOME")) / "talvo.out";
    const pid_t talvo = spawn_process({TALVO_EXECUTABLE}, {}, log);
    struct Stop {
        pid_t pid;
        ~Stop() { stop_process(pid); }
    } stop{talvo};

    ASSERT_TRUE(wait_until([&] { return watcher.item().has_value(); }, std::chrono::seconds(60)))
        << "no item registered\n"
        << read_text(log);
    const auto [name, path] = *watcher.item();
    GDBusConnection* c = watcher.connection();

    GVariant* menu = call_sync(c, name, path, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), "(v)");
    ASSERT_TRUE(menu);
    GVariant* inner;
    g_variant_get(menu, "(v)", &inner);
    const std::string menu_path = g_variant_get_string(inner, nullptr);
    g_variant_unref(inner);
    g_variant_unref(menu);

    const auto entries = menu_entries(c, name, menu_path);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].label, "Show");
    EXPECT_EQ(entries[1].label, "Settings");
    EXPECT_EQ(entries[2].label, "Quit");

    // "Settings" maps the settings window.
    click_entry(c, name, menu_path, entries[1].id);
    XWindow settings = 0;
    EXPECT_TRUE(wait_until([&] { return (settings = x->find_window("talvo - Settings")) && x->viewable(settings); }))
        << read_text(log);

    // The middle click (the host's secondary activation) is "Show": the
    // main window comes up.
    GVariant* r = call_sync(c, name, path, "org.kde.StatusNotifierItem", "SecondaryActivate", g_variant_new("(ii)", 0, 0),
                            nullptr);
    if (r) g_variant_unref(r);
    XWindow main = 0;
    EXPECT_TRUE(wait_until([&] { return (main = x->find_window("talvo")) && x->viewable(main); })) << read_text(log);

    // "Quit" ends the application with status 0.
    click_entry(c, name, menu_path, entries[2].id);
    EXPECT_EQ(wait_process(talvo, std::chrono::seconds(30)), 0) << read_text(log);
    stop.pid = -1;
}

}  // namespace
}  // namespace talvo::test
