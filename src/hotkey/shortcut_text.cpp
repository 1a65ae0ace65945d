#include "hotkey/shortcut_text.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

namespace talvo::hotkey {

namespace {

using platform::shell::Shortcut;

constexpr ModifierName kModifiers[] = {
    {"ALT", Shortcut::Alt},
    {"OPTION", Shortcut::Alt},
    {"CTRL", Shortcut::Control},
    {"CONTROL", Shortcut::Control},
    {"SHIFT", Shortcut::Shift},
    {"SUPER", Shortcut::Super},
    {"CMD", Shortcut::Super},
    {"COMMAND", Shortcut::Super},
    // The cross-platform family: Control wherever there is no Command key.
    {"CMDORCTRL", Shortcut::Control},
    {"CMDORCONTROL", Shortcut::Control},
    {"COMMANDORCTRL", Shortcut::Control},
    {"COMMANDORCONTROL", Shortcut::Control},
};

constexpr MainKeyName kMainKeys[] = {
    // Letters.
    {"A", "KeyA"}, {"KEYA", "KeyA"}, {"B", "KeyB"}, {"KEYB", "KeyB"}, {"C", "KeyC"}, {"KEYC", "KeyC"},
    {"D", "KeyD"}, {"KEYD", "KeyD"}, {"E", "KeyE"}, {"KEYE", "KeyE"}, {"F", "KeyF"}, {"KEYF", "KeyF"},
    {"G", "KeyG"}, {"KEYG", "KeyG"}, {"H", "KeyH"}, {"KEYH", "KeyH"}, {"I", "KeyI"}, {"KEYI", "KeyI"},
    {"J", "KeyJ"}, {"KEYJ", "KeyJ"}, {"K", "KeyK"}, {"KEYK", "KeyK"}, {"L", "KeyL"}, {"KEYL", "KeyL"},
    {"M", "KeyM"}, {"KEYM", "KeyM"}, {"N", "KeyN"}, {"KEYN", "KeyN"}, {"O", "KeyO"}, {"KEYO", "KeyO"},
    {"P", "KeyP"}, {"KEYP", "KeyP"}, {"Q", "KeyQ"}, {"KEYQ", "KeyQ"}, {"R", "KeyR"}, {"KEYR", "KeyR"},
    {"S", "KeyS"}, {"KEYS", "KeyS"}, {"T", "KeyT"}, {"KEYT", "KeyT"}, {"U", "KeyU"}, {"KEYU", "KeyU"},
    {"V", "KeyV"}, {"KEYV", "KeyV"}, {"W", "KeyW"}, {"KEYW", "KeyW"}, {"X", "KeyX"}, {"KEYX", "KeyX"},
    {"Y", "KeyY"}, {"KEYY", "KeyY"}, {"Z", "KeyZ"}, {"KEYZ", "KeyZ"},
    // Digits of the main block.
    {"0", "Digit0"}, {"DIGIT0", "Digit0"}, {"1", "Digit1"}, {"DIGIT1", "Digit1"}, {"2", "Digit2"},
    {"DIGIT2", "Digit2"}, {"3", "Digit3"}, {"DIGIT3", "Digit3"}, {"4", "Digit4"}, {"DIGIT4", "Digit4"},
    {"5", "Digit5"}, {"DIGIT5", "Digit5"}, {"6", "Digit6"}, {"DIGIT6", "Digit6"}, {"7", "Digit7"},
    {"DIGIT7", "Digit7"}, {"8", "Digit8"}, {"DIGIT8", "Digit8"}, {"9", "Digit9"}, {"DIGIT9", "Digit9"},
    // Function keys.
    {"F1", "F1"}, {"F2", "F2"}, {"F3", "F3"}, {"F4", "F4"}, {"F5", "F5"}, {"F6", "F6"}, {"F7", "F7"},
    {"F8", "F8"}, {"F9", "F9"}, {"F10", "F10"}, {"F11", "F11"}, {"F12", "F12"}, {"F13", "F13"}, {"F14", "F14"},
    {"F15", "F15"}, {"F16", "F16"}, {"F17", "F17"}, {"F18", "F18"}, {"F19", "F19"}, {"F20", "F20"},
    {"F21", "F21"}, {"F22", "F22"}, {"F23", "F23"}, {"F24", "F24"},
    // Punctuation, by character and by name.
    {",", "Comma"}, {"COMMA", "Comma"}, {"-", "Minus"}, {"MINUS", "Minus"}, {".", "Period"},
    {"PERIOD", "Period"}, {"'", "Quote"}, {"QUOTE", "Quote"}, {";", "Semicolon"}, {"SEMICOLON", "Semicolon"},
    {"/", "Slash"}, {"SLASH", "Slash"}, {"=", "Equal"}, {"EQUAL", "Equal"}, {"[", "BracketLeft"},
    {"BRACKETLEFT", "BracketLeft"}, {"\\", "Backslash"}, {"BACKSLASH", "Backslash"}, {"]", "BracketRight"},
    {"BRACKETRIGHT", "BracketRight"}, {"`", "Backquote"}, {"BACKQUOTE", "Backquote"},
    // Editing and navigation.
    {"SPACE", "Space"}, {"TAB", "Tab"}, {"ENTER", "Enter"}, {"ESCAPE", "Escape"}, {"ESC", "Escape"},
    {"BACKSPACE", "Backspace"}, {"DELETE", "Delete"}, {"INSERT", "Insert"}, {"HOME", "Home"}, {"END", "End"},
    {"PAGEUP", "PageUp"}, {"PAGEDOWN", "PageDown"},
    // Arrows.
    {"UP", "ArrowUp"}, {"ARROWUP", "ArrowUp"}, {"DOWN", "ArrowDown"}, {"ARROWDOWN", "ArrowDown"},
    {"LEFT", "ArrowLeft"}, {"ARROWLEFT", "ArrowLeft"}, {"RIGHT", "ArrowRight"}, {"ARROWRIGHT", "ArrowRight"},
    // Locks and system keys.
    {"CAPSLOCK", "CapsLock"}, {"NUMLOCK", "NumLock"}, {"SCROLLLOCK", "ScrollLock"},
    {"PRINTSCREEN", "PrintScreen"}, {"PAUSE", "Pause"},
    // The numeric keypad.
    {"NUM0", "Numpad0"}, {"NUMPAD0", "Numpad0"}, {"NUM1", "Numpad1"}, {"NUMPAD1", "Numpad1"},
    {"NUM2", "Numpad2"}, {"NUMPAD2", "Numpad2"}, {"NUM3", "Numpad3"}, {"NUMPAD3", "Numpad3"},
    {"NUM4", "Numpad4"}, {"NUMPAD4", "Numpad4"}, {"NUM5", "Numpad5"}, {"NUMPAD5", "Numpad5"},
    {"NUM6", "Numpad6"}, {"NUMPAD6", "Numpad6"}, {"NUM7", "Numpad7"}, {"NUMPAD7", "Numpad7"},
    {"NUM8", "Numpad8"}, {"NUMPAD8", "Numpad8"}, {"NUM9", "Numpad9"}, {"NUMPAD9", "Numpad9"},
    {"NUMADD", "NumpadAdd"}, {"NUMPADADD", "NumpadAdd"}, {"NUMSUBTRACT", "NumpadSubtract"},
    {"NUMPADSUBTRACT", "NumpadSubtract"}, {"NUMMULTIPLY", "NumpadMultiply"},
    {"NUMPADMULTIPLY", "NumpadMultiply"}, {"NUMDIVIDE", "NumpadDivide"}, {"NUMPADDIVIDE", "NumpadDivide"},
    {"NUMDECIMAL", "NumpadDecimal"}, {"NUMPADDECIMAL", "NumpadDecimal"}, {"NUMEQUAL", "NumpadEqual"},
    {"NUMPADEQUAL", "NumpadEqual"}, {"NUMENTER", "NumpadEnter"}, {"NUMPADENTER", "NumpadEnter"},
    // Volume and media keys.
    {"VOLUMEUP", "AudioVolumeUp"}, {"AUDIOVOLUMEUP", "AudioVolumeUp"}, {"VOLUMEDOWN", "AudioVolumeDown"},
    {"AUDIOVOLUMEDOWN", "AudioVolumeDown"}, {"VOLUMEMUTE", "AudioVolumeMute"},
    {"AUDIOVOLUMEMUTE", "AudioVolumeMute"}, {"MEDIAPLAYPAUSE", "MediaPlayPause"}, {"MEDIASTOP", "MediaStop"},
    {"MEDIATRACKNEXT", "MediaTrackNext"}, {"MEDIATRACKPREVIOUS", "MediaTrackPrevious"},
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// `name` is upper case already.
bool same_name(std::string_view token, std::string_view name) {
    return token.size() == name.size() &&
           std::equal(token.begin(), token.end(), name.begin(), [](char a, char b) { return upper(a) == b; });
}

std::optional<Shortcut::Modifier> find_modifier(std::string_view token) {
    for (const auto& m : kModifiers)
        if (same_name(token, m.name)) return m.modifier;
    return std::nullopt;
}

std::optional<std::string_view> find_main_key(std::string_view token) {
    for (const auto& k : kMainKeys)
        if (same_name(token, k.name)) return k.code;
    return std::nullopt;
}

AppError parse_error(std::string text) { return AppError::hotkey(std::move(text)); }

// Keys that neither type nor edit: nothing stops working when one is taken.
bool types_nothing(std::string_view code) {
    const auto starts = [&](std::string_view prefix) { return code.substr(0, prefix.size()) == prefix; };
    if (code == "Pause" || code == "ScrollLock" || starts("AudioVolume") || starts("Media")) return true;
    if (code.size() < 2 || code.size() > 3 || code[0] != 'F') return false;
    int n = 0;
    for (char c : code.substr(1)) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    return n >= 1 && n <= 24;
}

}  // namespace

std::span<const ModifierName> modifier_names() { return kModifiers; }
std::span<const MainKeyName> main_key_names() { return kMainKeys; }

Result<Shortcut> parse_shortcut(std::string_view text) {
    const bool whole = text.find('+') == std::string_view::npos;
    Shortcut shortcut;
    std::optional<std::string_view> main_token;
    std::size_t start = 0;
    for (;;) {
        const std::size_t plus = text.find('+', start);
        const std::string_view raw = text.substr(start, plus == std::string_view::npos ? text.size() - start : plus - start);
        const std::string_view token = whole ? raw : trim(raw);
        if (token.empty()) return parse_error("empty key name");
        if (main_token) return parse_error(fmt::format("`{}` follows the main key `{}`", token, *main_token));
        if (auto modifier = find_modifier(token)) {
            shortcut.modifiers |= *modifier;
        } else if (auto code = find_main_key(token)) {
            main_token = token;
            shortcut.code = std::string(*code);
        } else {
            return parse_error(fmt::format("unknown key `{}`", token));
        }
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    if (!main_token) return parse_error("no main key");
    return shortcut;
}

std::optional<std::string> typing_key_refusal(const Shortcut& shortcut) {
    constexpr auto kHolds = Shortcut::Control | Shortcut::Alt | Shortcut::Super;
    if ((shortcut.modifiers & kHolds) != 0 || types_nothing(shortcut.code)) return std::nullopt;
    return fmt::format("`{}` is needed for typing; hold Control, Alt or Super with it", shortcut.code);
}

}  // namespace talvo::hotkey
