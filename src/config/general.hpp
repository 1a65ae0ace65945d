#pragma once
// The `general` section: language, start at login, window behaviour, consent.

#include <optional>
#include <string>

#include "config/json.hpp"

namespace talvo {

enum class CloseAction { Quit, Minimize };
TALVO_JSON_DECLARE(CloseAction);

struct GeneralConfig {
    std::string language = "zh-CN";
    bool auto_start = false;
    bool minimize_to_tray = true;
    bool onboarding_completed = false;
    // Absent: the close button asks each time.
    std::optional<CloseAction> close_action;
    bool cloud_sync_enabled = false;

    bool operator==(const GeneralConfig&) const = default;
};
TALVO_JSON_DECLARE(GeneralConfig);

}  // namespace talvo
