#pragma once
// The permission screens' two commands. On this platform the microphone and
// the accessibility access need no grant, so neither has anything to do.

#include <optional>
#include <string>
#include <string_view>

namespace talvo {

// The privacy panels the front end may name ("accessibility", "microphone",
// exact case). Answers nothing for those and the error text
// "unknown privacy panel: {panel}" for any other name.
std::optional<std::string> open_privacy_settings(std::string_view panel);

// Nothing to request here.
inline void request_platform_permissions() {}

}  // namespace talvo
