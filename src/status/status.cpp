#include "status/status.hpp"

#include "config/json_codec.hpp"

namespace talvo::json {

template <>
struct Describe<PermissionCheck> {
    using R = PermissionCheck;
    static constexpr auto desc = record<R>("PermissionCheck",
                                           field("id", &R::id),
                                           field("label", &R::label),
                                           field("ok", &R::ok),
                                           field("settingsPanel", &R::settings_panel).omit_when_none());
};

template <>
struct Describe<AppStatus> {
    using R = AppStatus;
    static constexpr auto desc = record<R>("AppStatus", field("checks", &R::checks), field("ready", &R::ready));
};

}  // namespace talvo::json

namespace talvo {

TALVO_JSON_DEFINE(PermissionCheck)
TALVO_JSON_DEFINE(AppStatus)

AppStatus build_app_status() {
    return AppStatus{{PermissionCheck{"microphone", "麦克风", true, std::nullopt},
                      PermissionCheck{"accessibility", "辅助功能", true, std::nullopt}},
                     true};
}

json::Value app_status_to_value(const AppStatus& status) { return json::to_value(status); }

}  // namespace talvo
