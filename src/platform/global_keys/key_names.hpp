#pragma once
// The X keysym name of a key named by its W3C KeyboardEvent code, as the
// shortcut texts store it ("KeyA" → "a", "Period" → "period").

#include <optional>
#include <string_view>

namespace talvo::platform::global_keys {

// None for a code no table row names.
std::optional<std::string_view> keysym_name_for_code(std::string_view code);

}  // namespace talvo::platform::global_keys
