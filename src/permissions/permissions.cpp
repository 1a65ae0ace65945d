#include "permissions/permissions.hpp"

namespace talvo {

std::optional<std::string> open_privacy_settings(std::string_view panel) {
    if (panel == "accessibility" || panel == "microphone") return std::nullopt;
    return "unknown privacy panel: " + std::string(panel);
}

}  // namespace talvo
