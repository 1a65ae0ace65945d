#pragma once
// Shortcut texts as the settings store them ("Alt+Period", "CmdOrCtrl+Shift+K")
// and the shell's Shortcut they stand for.
//
// Tokens are separated by "+", trimmed and compared without letter case; the
// modifiers come first and exactly one main key comes last. A text without
// "+" is one main key, taken whole and untrimmed. The names each token may
// take are the two tables below; every main key is stored by its W3C
// KeyboardEvent code name, which is itself one of the names, so the shell's
// to_string() of a parsed shortcut parses back to the same shortcut.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/error.hpp"
#include "platform/shell/shell.hpp"

namespace talvo::hotkey {

struct ModifierName {
    std::string_view name;  // upper case
    platform::shell::Shortcut::Modifier modifier;
};

struct MainKeyName {
    std::string_view name;  // upper case, or the key's character
    std::string_view code;  // W3C KeyboardEvent code: "Period", "KeyA", "Numpad0"
};

std::span<const ModifierName> modifier_names();
std::span<const MainKeyName> main_key_names();

// The shortcut a text names, or a Hotkey error whose detail says what is
// wrong: "empty key name", "no main key", "unknown key `Foo`",
// "`L` follows the main key `K`".
Result<platform::shell::Shortcut> parse_shortcut(std::string_view text);

// Why a shortcut that parses still cannot be taken from every application:
// its key types, edits or moves the cursor, and neither Control, Alt nor
// Super is held with it (Shift alone still types). The function keys, Pause,
// Scroll Lock and the volume and media keys may stand alone. None: it may.
std::optional<std::string> typing_key_refusal(const platform::shell::Shortcut& shortcut);

}  // namespace talvo::hotkey
