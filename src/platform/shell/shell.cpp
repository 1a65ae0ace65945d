/*
 * Builds a shortcut's text by walking a fixed name table, so modifiers 3 with code "KeyA" gives
 * "Control+Alt+KeyA" although Alt has the lower bit.
 */
#include "platform/shell/shell.hpp"

namespace talvo::platform::shell {

std::string to_string(const Shortcut& s) {
    static constexpr std::pair<Shortcut::Modifier, const char*> kNames[] = {
        {Shortcut::Control, "Control"}, {Shortcut::Alt, "Alt"}, {Shortcut::Shift, "Shift"}, {Shortcut::Super, "Super"}};
    std::string out;
    for (auto [bit, name] : kNames) {
        if (s.modifiers & bit) {
            out += name;
            out += '+';
        }
    }
    return out + s.code;
}

}  // namespace talvo::platform::shell
