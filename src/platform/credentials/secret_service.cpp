// The credential facility over the freedesktop Secret Service (gnome-keyring
// and its kin), through libsecret. An entry is the one item of our schema whose
// "service" and "account" attributes match, kept in the default collection so
// it persists across sessions.

#include <libsecret/secret.h>

#include <string>
#include <utility>

#include "platform/credentials/credential_entry.hpp"

namespace talvo::platform::credentials {
namespace {

const SecretSchema* schema() {
    static const SecretSchema s = [] {
        SecretSchema v{};
        v.name = "com.talvo.app.Credential";
        v.flags = SECRET_SCHEMA_NONE;
        v.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        v.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return v;
    }();
    return &s;
}

std::optional<std::string> take_value(SecretValue* value) {
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    std::optional<std::string> secret(std::in_place, data, length);
    secret_value_unref(value);
    return secret;
}

IoError take_error(GError* error) {
    IoError e = IoError::other(error->message ? error->message : "unknown Secret Service error");
    g_error_free(error);
    return e;
}

class SecretServiceEntry final : public Entry {
public:
    SecretServiceEntry(std::string service, std::string account)
        : service_(std::move(service)), account_(std::move(account)), label_(account_ + "." + service_) {}

    Result<std::optional<std::string>> read() override {
        // Asking to unlock only when the item is behind a lock: an unlocked
        // keyring answers without a prompt.
        auto quiet = read_without_asking();
        if (quiet || quiet.error().detail() != kLockedText) return quiet;
        auto asked = lookup();
        // Nothing after an unlock that was dismissed or could not be asked:
        // the item is still there, behind its lock.
        if (asked && !*asked) return read_without_asking();
        return asked;
    }

    Result<std::optional<std::string>> read_without_asking() override {
        // Asked of the service itself each time: libsecret's item objects
        // keep a lock state that only a running main loop would update.
        GError* error = nullptr;
        SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
        if (!service) return take_error(error);
        GVariantBuilder attributes;
        g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
        g_variant_builder_add(&attributes, "{ss}", "xdg:schema", schema()->name);
        g_variant_builder_add(&attributes, "{ss}", "service", service_.c_str());
        g_variant_builder_add(&attributes, "{ss}", "account", account_.c_str());
        GVariant* found = g_dbus_proxy_call_sync(G_DBUS_PROXY(service), "SearchItems",
                                                 g_variant_new("(a{ss})", &attributes), G_DBUS_CALL_FLAGS_NONE, -1,
                                                 nullptr, &error);
        g_object_unref(service);
        if (!found) return take_error(error);
        GVariant* unlocked = g_variant_get_child_value(found, 0);
        GVariant* locked = g_variant_get_child_value(found, 1);
        const gsize open_items = g_variant_n_children(unlocked);
        const gsize locked_items = g_variant_n_children(locked);
        g_variant_unref(unlocked);
        g_variant_unref(locked);
        g_variant_unref(found);
        if (open_items == 0 && locked_items > 0) return IoError::other(std::string(kLockedText));
        if (open_items == 0) return std::optional<std::string>{};
        // Unlocked: the lookup reads it without a prompt.
        return lookup();
    }

    Result<bool> remove() override {
        GError* error = nullptr;
        const gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service", service_.c_str(),
                                                            "account", account_.c_str(), nullptr);
        if (error) return take_error(error);
        return removed != FALSE;
    }

protected:
    Result<void> write_secret(std::string_view secret) override {
        const std::string text(secret);
        GError* error = nullptr;
        secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label_.c_str(), text.c_str(), nullptr, &error,
                                   "service", service_.c_str(), "account", account_.c_str(), nullptr);
        if (error) return take_error(error);
        return {};
    }

private:
    // libsecret's lookup, which asks to unlock a locked item.
    Result<std::optional<std::string>> lookup() {
        GError* error = nullptr;
        // The binary form hands back the stored bytes unchanged, whatever
        // their encoding; judging them is the caller's business.
        SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", service_.c_str(),
                                                                "account", account_.c_str(), nullptr);
        if (error) {
            if (value) secret_value_unref(value);
            return take_error(error);
        }
        if (!value) return std::optional<std::string>{};
        return take_value(value);
    }

    std::string service_;
    std::string account_;
    std::string label_;  // what keyring managers show: "<account>.<service>"
};

class SecretServiceFacility final : public Facility {
public:
    Result<std::unique_ptr<Entry>> open(std::string_view service, std::string_view account) override {
        // libsecret matches attributes exactly; an empty one would name no
        // item we could ever find again.
        if (service.empty() || account.empty()) return IoError::other("credential service and account must not be empty");
        return std::unique_ptr<Entry>(new SecretServiceEntry(std::string(service), std::string(account)));
    }
};

}  // namespace

std::unique_ptr<Facility> system_facility() { return std::make_unique<SecretServiceFacility>(); }

}  // namespace talvo::platform::credentials
