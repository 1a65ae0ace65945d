#pragma once
// The three global hotkeys (dictation, translation, chat): their
// registration with the shell, the events their presses and releases send,
// the repair of texts that do not parse, and the body of the
// register_hotkeys / update_hotkeys commands.
//
// The back end never starts a session from a hotkey: each press and each
// release only becomes an event with a null payload, and the main window
// decides what to do with it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/commands.hpp"
#include "config/error.hpp"
#include "config/json.hpp"
#include "config/speech.hpp"
#include "platform/shell/shell.hpp"

namespace talvo::hotkey {

// One shortcut text that did not parse and the default that replaced it.
// JSON: {"field", "oldValue", "newValue"}.
struct HotkeyMigration {
    std::string field;  // "toggle", "toggleTranslate" or "toggleChat"
    std::string old_value;
    std::string new_value;
    bool operator==(const HotkeyMigration&) const = default;
};
TALVO_JSON_DECLARE(HotkeyMigration);

// Sent with a null payload on each press and release.
inline constexpr std::string_view kTogglePressed = "hotkey:toggle_pressed";
inline constexpr std::string_view kToggleReleased = "hotkey:toggle_released";
inline constexpr std::string_view kToggleTranslatePressed = "hotkey:toggle_translate_pressed";
inline constexpr std::string_view kToggleTranslateReleased = "hotkey:toggle_translate_released";
inline constexpr std::string_view kToggleChatPressed = "hotkey:toggle_chat_pressed";
inline constexpr std::string_view kToggleChatReleased = "hotkey:toggle_chat_released";

// Between the failures of one registration in its error's detail, one a line.
inline constexpr std::string_view kFailureSeparator = "\n";
// Opens the last line of a failed registration's detail when texts were
// repaired and saved before it: the repairs' JSON array follows, as a
// successful answer carries it. The repair stands whatever the registration
// did, and the page must key each failure to the repaired text.
inline constexpr std::string_view kRepairedPrefix = "Repaired shortcuts: ";

// Replaces the whole registration with the shortcuts of `config`: all three
// texts are checked first (an empty translation or chat text means none), so
// one that does not parse, or a key that types alone, leaves the earlier
// registration in force; then every shortcut is unregistered and each new
// one registered in field order, whatever became of the others. The error's
// detail is the text to show: the refusal, or every registration that
// failed ("Failed to register toggle shortcut: …"), one a line. The handlers
// only log and emit; `shell` must outlive them. Ends a capture's hold.
Result<void> register_global_shortcuts(platform::shell::Shell& shell, const HotkeyConfig& config);

// A settings change whose `hotkey` section holds a text the registration
// would refuse (one that does not parse, or a key that types, alone): the
// error to answer, so it is never saved. None when it may be saved.
std::optional<AppError> refused_hotkey_change(const json::Value& partial);

struct RepairedHotkeys {
    HotkeyConfig config;
    std::vector<HotkeyMigration> migrations;  // in field order
};
// What a registration repairs: nothing for a change the user makes (a text
// that cannot be registered as asked is refused, and nothing is saved); a
// text that does not parse; also a shortcut on a key that types, when the
// stored settings are registered, since older versions saved such keys and
// refusing them there would leave the user with no hotkey at all.
enum class Repair { Nothing, Unparsable, AlsoTypingKeys };

// Every text to repair replaced by its default; an empty translation or chat
// text stays empty.
RepairedHotkeys migrate_invalid_hotkeys(const HotkeyConfig& config, Repair repair = Repair::Unparsable);

// Repairs `config`; refuses it when a text left would not register as asked
// (nothing saved, the earlier registration in force); when anything was
// repaired, writes the repaired texts into the live settings, saves them and
// sends "config:updated"; then registers. Answers the repairs, or an error
// whose detail is the text to show (a failed save registers nothing and
// sends nothing; a chord another application holds is reported after the
// others were registered, followed by the kRepairedPrefix line when
// anything was repaired). Waits on the settings lock: run it on the
// blocking pool.
Result<std::vector<HotkeyMigration>> apply_hotkeys(SettingsHost& host, platform::shell::Shell& shell,
                                                   const HotkeyConfig& config, Repair repair = Repair::Unparsable);

// The body of register_hotkeys (the stored settings: AlsoTypingKeys) and
// update_hotkeys (a change: Nothing): the repairs as a JSON array, or the
// error text.
CommandAnswer register_hotkeys(SettingsHost& host, platform::shell::Shell& shell, const HotkeyConfig& config,
                               Repair repair = Repair::Unparsable);

// While a shortcut field captures keys the global shortcuts are let go:
// their grab would take a chord before the field does, and another action's
// chord pressed there would start that action. A hold lasts until the field
// lets go, or kCaptureHoldLimit at most, so a window closed while capturing
// cannot leave talvo without its hotkeys.
inline constexpr std::chrono::seconds kCaptureHoldLimit{60};

// Lets every global shortcut go and begins a hold; its number. Fails with the
// shell's reason (nothing held then).
Result<std::uint64_t> hold_shortcuts_for_capture(platform::shell::Shell& shell);

// Ends the hold that runs (only `hold`, when given) and registers `stored`;
// false when no such hold ran (nothing registered: a registration since has
// put the shortcuts in force). Fails as register_global_shortcuts does.
Result<bool> end_capture_hold(platform::shell::Shell& shell, const HotkeyConfig& stored,
                              std::optional<std::uint64_t> hold = std::nullopt);

}  // namespace talvo::hotkey
