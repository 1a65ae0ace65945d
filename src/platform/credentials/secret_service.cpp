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
        gsize length = 0;
        const gchar* data = secret_value_get(value, &length);
        std::optional<std::string> secret(std::in_place, data, length);
        secret_value_unref(value);
        return secret;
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
