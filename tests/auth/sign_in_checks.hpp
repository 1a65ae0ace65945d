#pragma once
// What the sign-in tests read back from an application harness: the
// credential entry's secrets, the "config:updated" events and the log
// records that start with a message.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/logging.hpp"
#include "config/credential_store.hpp"
#include "config/json_value.hpp"
#include "platform/credentials/memory_credentials.hpp"
#include "platform/shell/fake_shell.hpp"

namespace talvo::auth::testing {

// The secrets in the credential entry, as the store last wrote it.
inline std::map<std::string, std::string> stored_secrets(const platform::credentials::MemoryFacility& facility) {
    const auto text = facility.secret(kCredentialService, kCredentialAccount);
    if (!text) return {};
    auto value = json::parse_value(*text);
    std::map<std::string, std::string> out;
    for (auto it = value->begin(); it != value->end(); ++it) out[it.key()] = it.value().template get<std::string>();
    return out;
}

// How many "config:updated" events went out, each with a null payload.
inline int config_updates(const platform::shell::FakeShell& shell) {
    int n = 0;
    for (const auto& e : shell.emits()) n += e.event == "config:updated" && e.payload == "null";
    return n;
}

inline std::vector<log::CapturedRecord> records_starting(const log::ScopedCapture& logs, std::string_view message_start) {
    std::vector<log::CapturedRecord> out;
    for (const auto& r : logs.records())
        if (r.message.rfind(message_start, 0) == 0) out.push_back(r);
    return out;
}

}  // namespace talvo::auth::testing
