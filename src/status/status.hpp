#pragma once
// What the front end checks before it starts a session.

#include <optional>
#include <string>
#include <vector>

#include "config/json.hpp"

namespace talvo {

struct PermissionCheck {
    std::string id;
    std::string label;
    bool ok = false;
    std::optional<std::string> settings_panel;  // left out when absent

    bool operator==(const PermissionCheck&) const = default;
};
TALVO_JSON_DECLARE(PermissionCheck);

struct AppStatus {
    std::vector<PermissionCheck> checks;
    bool ready = false;

    bool operator==(const AppStatus&) const = default;
};
TALVO_JSON_DECLARE(AppStatus);

// Rebuilt at every call; on this platform nothing needs granting.
AppStatus build_app_status();
json::Value app_status_to_value(const AppStatus& status);

}  // namespace talvo
