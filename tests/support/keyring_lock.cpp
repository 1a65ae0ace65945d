// Locks or unlocks the default collection of the session's gnome-keyring,
// as another client of the Secret Service would, with no prompter on the
// bus: `talvo_test_keyring_lock lock` or `talvo_test_keyring_lock unlock
// PASSWORD`. Locking needs no prompt; unlocking goes through gnome-keyring's
// own master-password interface, over a plain session of this connection.
// Exits 0 once the collection's Locked property reads as asked.

#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char* kService = "org.freedesktop.secrets";
constexpr const char* kPath = "/org/freedesktop/secrets";

GVariant* call(GDBusConnection* bus, const char* path, const char* interface, const char* method, GVariant* args,
               const char* reply) {
    GError* error = nullptr;
    GVariant* answer = g_dbus_connection_call_sync(bus, kService, path, interface, method, args,
                                                   reply ? G_VARIANT_TYPE(reply) : nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                   10000, nullptr, &error);
    if (!answer) {
        std::fprintf(stderr, "%s.%s: %s\n", interface, method, error->message);
        g_error_free(error);
    }
    return answer;
}

std::string default_collection(GDBusConnection* bus) {
    GVariant* alias = call(bus, kPath, "org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"),
                           "(o)");
    if (!alias) return {};
    const char* path = nullptr;
    g_variant_get(alias, "(&o)", &path);
    std::string out = path;
    g_variant_unref(alias);
    return out;
}

bool locked(GDBusConnection* bus, const std::string& collection) {
    GVariant* answer = call(bus, collection.c_str(), "org.freedesktop.DBus.Properties", "Get",
                            g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), "(v)");
    if (!answer) return false;
    GVariant* value = nullptr;
    g_variant_get(answer, "(v)", &value);
    const bool out = g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(answer);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const bool lock = argc == 2 && std::strcmp(argv[1], "lock") == 0;
    const bool unlock = argc == 3 && std::strcmp(argv[1], "unlock") == 0;
    if (!lock && !unlock) {
        std::fprintf(stderr, "usage: %s lock | unlock PASSWORD\n", argv[0]);
        return 2;
    }
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::fprintf(stderr, "no session bus: %s\n", error->message);
        return 1;
    }
    const std::string collection = default_collection(bus);
    if (collection.empty() || collection == "/") return 1;

    if (lock) {
        const char* paths[] = {collection.c_str(), nullptr};
        GVariant* answer = call(bus, kPath, "org.freedesktop.Secret.Service", "Lock", g_variant_new("(^ao)", paths),
                                "(aoo)");
        if (!answer) return 1;
        g_variant_unref(answer);
    } else {
        GVariant* opened = call(bus, kPath, "org.freedesktop.Secret.Service", "OpenSession",
                                g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
        if (!opened) return 1;
        GVariant* output = nullptr;
        const char* session = nullptr;
        g_variant_get(opened, "(v&o)", &output, &session);
        const char* password = argv[2];
        GVariant* secret = g_variant_new(
            "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password, std::strlen(password), 1), "text/plain");
        GVariant* answer = call(bus, kPath, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                                "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", collection.c_str(), secret),
                                nullptr);
        g_variant_unref(output);
        g_variant_unref(opened);
        if (!answer) return 1;
        g_variant_unref(answer);
    }
    const bool now = locked(bus, collection);
    g_object_unref(bus);
    return now == lock ? 0 : 1;
}
