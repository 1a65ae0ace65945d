#include "hotkey/hotkeys.hpp"

#include <array>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "config/json_codec.hpp"
#include "config/json_value.hpp"
#include "config/store.hpp"
#include "hotkey/shortcut_text.hpp"

namespace talvo::json {

template <>
struct Describe<hotkey::HotkeyMigration> {
    using R = hotkey::HotkeyMigration;
    static constexpr auto desc = record<R>("HotkeyMigration",
                                           field("field", &R::field),
                                           field("oldValue", &R::old_value),
                                           field("newValue", &R::new_value));
};

}  // namespace talvo::json

namespace talvo::hotkey {

TALVO_JSON_DEFINE(HotkeyMigration)

namespace {

namespace shell = platform::shell;

constexpr std::string_view kLog = "talvo_lib::hotkey";

// The three shortcuts, in field order; they differ only in these texts.
struct HotkeyField {
    std::string HotkeyConfig::*text;
    std::string_view field;      // in the settings and in a repair
    std::string_view label;      // in error and log texts
    std::string_view log_name;   // in the handlers' log lines
    bool optional;               // empty means no shortcut
    std::string_view pressed;
    std::string_view released;
};

constexpr HotkeyField kFields[] = {
    {&HotkeyConfig::toggle, "toggle", "toggle", "Toggle", false, kTogglePressed, kToggleReleased},
    {&HotkeyConfig::toggle_translate, "toggleTranslate", "toggle_translate", "Toggle-translate", true,
     kToggleTranslatePressed, kToggleTranslateReleased},
    {&HotkeyConfig::toggle_chat, "toggleChat", "toggle_chat", "Toggle-chat", true, kToggleChatPressed,
     kToggleChatReleased},
};

bool unused(const HotkeyField& f, const HotkeyConfig& config) { return f.optional && (config.*f.text).empty(); }

shell::ShortcutHandler handler_for(shell::Shell& sh, const HotkeyField& f) {
    return [&sh, &f](const shell::Shortcut& shortcut, shell::KeyState state) {
        const bool pressed = state == shell::KeyState::Pressed;
        log::debug(kLog, "{} shortcut {} {}", f.log_name, shell::to_string(shortcut), pressed ? "pressed" : "released");
        (void)sh.emit(pressed ? f.pressed : f.released, "null");
    };
}

AppError invalid(const HotkeyField& f, std::string_view text, std::string_view why) {
    return AppError::hotkey(fmt::format("Invalid {} shortcut '{}': {}", f.label, text, why));
}

// The shortcut a field's text names, or why it cannot be registered as
// asked: it does not parse, or its key types and nothing is held with it.
Result<shell::Shortcut> checked(const HotkeyField& f, const std::string& text) {
    auto shortcut = parse_shortcut(text);
    if (!shortcut) return invalid(f, text, shortcut.error().detail());
    if (auto why = typing_key_refusal(*shortcut)) return invalid(f, text, *why);
    return shortcut;
}

// Each field's shortcut in field order (none for an unused one), or the
// refusal of the first text that cannot be registered as asked.
using Shortcuts = std::array<std::optional<shell::Shortcut>, std::size(kFields)>;
Result<Shortcuts> checked_all(const HotkeyConfig& config) {
    Shortcuts out;
    for (std::size_t i = 0; i < std::size(kFields); ++i) {
        const HotkeyField& f = kFields[i];
        if (unused(f, config)) continue;
        auto shortcut = checked(f, config.*f.text);
        if (!shortcut) return shortcut.take_error();
        out[i] = std::move(*shortcut);
    }
    return out;
}

// A text in a settings change that could not be registered as asked; a
// value that is no text is left to the settings reader.
std::optional<AppError> refused(const HotkeyField& f, const json::Value& text) {
    if (!text.is_string()) return std::nullopt;
    const auto& s = text.get_ref<const std::string&>();
    if (f.optional && s.empty()) return std::nullopt;
    if (auto shortcut = checked(f, s); !shortcut) return shortcut.take_error();
    return std::nullopt;
}

}  // namespace

std::optional<AppError> refused_hotkey_change(const json::Value& partial) {
    if (!partial.is_object()) return std::nullopt;
    const auto section = partial.find("hotkey");
    if (section == partial.end()) return std::nullopt;
    for (std::size_t i = 0; i < std::size(kFields); ++i) {
        const HotkeyField& f = kFields[i];
        if (section->is_array() && i < section->size()) {
            if (auto r = refused(f, (*section)[i])) return r;
        } else if (section->is_object()) {
            // Under its own key or its snake_case one.
            for (std::string_view key : {f.field, f.label}) {
                const auto text = section->find(std::string(key));
                if (text == section->end()) continue;
                if (auto r = refused(f, *text)) return r;
            }
        }
    }
    return std::nullopt;
}

namespace {

// A hold's state; no shell call is made under its lock.
struct CaptureHold {
    std::mutex mutex;
    std::uint64_t last = 0;  // counts holds and registrations
    bool running = false;
};

CaptureHold& capture_hold() {
    static CaptureHold hold;
    return hold;
}

// Ends the running hold (only `hold` when given); whether it ended one.
bool end_hold(std::optional<std::uint64_t> hold) {
    CaptureHold& h = capture_hold();
    std::lock_guard lock(h.mutex);
    if (!h.running || (hold && *hold != h.last)) return false;
    h.running = false;
    ++h.last;
    return true;
}

Result<void> register_shortcuts(shell::Shell& sh, const HotkeyConfig& config) {
    auto shortcuts = checked_all(config);
    if (!shortcuts) return shortcuts.take_error();

    if (auto r = sh.unregister_all_shortcuts(); !r)
        return AppError::hotkey(fmt::format("Failed to unregister shortcuts: {}", r.error().detail()));

    // A chord another application holds costs only its own action.
    std::string failures;
    for (std::size_t i = 0; i < std::size(kFields); ++i) {
        if (!(*shortcuts)[i]) continue;
        const HotkeyField& f = kFields[i];
        if (auto r = sh.register_shortcut(*(*shortcuts)[i], handler_for(sh, f)); !r) {
            if (!failures.empty()) failures += kFailureSeparator;
            failures += fmt::format("Failed to register {} shortcut: {}", f.label, r.error().detail());
        }
    }
    if (!failures.empty()) return AppError::hotkey(std::move(failures));

    log::info(kLog, "Hotkeys registered: toggle={}, toggle_translate={}, toggle_chat={}", config.toggle,
              config.toggle_translate, config.toggle_chat);
    return {};
}

}  // namespace

Result<void> register_global_shortcuts(shell::Shell& sh, const HotkeyConfig& config) {
    // A registration asked for puts the shortcuts in force: a capture's hold
    // that runs ends here, and its end then registers nothing again.
    end_hold(std::nullopt);
    return register_shortcuts(sh, config);
}

RepairedHotkeys migrate_invalid_hotkeys(const HotkeyConfig& config, Repair repair) {
    const HotkeyConfig defaults = default_hotkey_config();
    RepairedHotkeys out{config, {}};
    if (repair == Repair::Nothing) return out;
    for (const HotkeyField& f : kFields) {
        if (unused(f, config)) continue;
        const auto shortcut = parse_shortcut(config.*f.text);
        if (shortcut && (repair == Repair::Unparsable || !typing_key_refusal(*shortcut))) continue;
        out.config.*f.text = defaults.*f.text;
        out.migrations.push_back({std::string(f.field), config.*f.text, defaults.*f.text});
    }
    return out;
}

Result<std::vector<HotkeyMigration>> apply_hotkeys(SettingsHost& host, shell::Shell& sh, const HotkeyConfig& config,
                                                   Repair repair) {
    RepairedHotkeys repaired = migrate_invalid_hotkeys(config, repair);
    // What is saved registers as asked: a text the repair left that the
    // registration would refuse is refused now, before anything is saved.
    if (auto refused = checked_all(repaired.config); !refused) return refused.take_error();
    if (!repaired.migrations.empty()) {
        std::string listed;
        for (const auto& m : repaired.migrations) {
            if (!listed.empty()) listed += ", ";
            listed += fmt::format("{}: '{}' → '{}'", m.field, m.old_value, m.new_value);
        }
        log::warn(kLog, "Auto-migrating {} invalid hotkey(s): {}", repaired.migrations.size(), listed);

        host.with_settings([&](AppConfig& live) { live.hotkey = repaired.config; });
        // The live settings, not a copy taken here: a change that lands in
        // between must not be overwritten by an older copy.
        if (auto saved = save_live_settings(host); !saved) return AppError::hotkey(saved.error().display());
        (void)host.emit(kConfigUpdatedEvent, "null");
    }
    if (auto r = register_global_shortcuts(sh, repaired.config); !r) {
        if (repaired.migrations.empty()) return r.take_error();
        return AppError::hotkey(fmt::format("{}{}{}{}", r.error().detail(), kFailureSeparator, kRepairedPrefix,
                                            json::to_text(repaired.migrations)));
    }
    return std::move(repaired.migrations);
}

Result<std::uint64_t> hold_shortcuts_for_capture(shell::Shell& sh) {
    std::uint64_t hold = 0;
    {
        CaptureHold& h = capture_hold();
        std::lock_guard lock(h.mutex);
        h.running = true;
        hold = ++h.last;
    }
    if (auto r = sh.unregister_all_shortcuts(); !r) {
        end_hold(hold);
        return AppError::hotkey(fmt::format("Failed to unregister shortcuts: {}", r.error().detail()));
    }
    log::debug(kLog, "Global shortcuts let go while a shortcut field captures keys");
    return hold;
}

Result<bool> end_capture_hold(shell::Shell& sh, const HotkeyConfig& stored, std::optional<std::uint64_t> hold) {
    if (!end_hold(hold)) return false;
    if (auto r = register_shortcuts(sh, stored); !r) return r.take_error();
    return true;
}

CommandAnswer register_hotkeys(SettingsHost& host, shell::Shell& sh, const HotkeyConfig& config, Repair repair) {
    auto repairs = apply_hotkeys(host, sh, config, repair);
    if (!repairs) return CommandAnswer::error(repairs.error().detail());
    return CommandAnswer::value(json::to_text(*repairs));
}

}  // namespace talvo::hotkey
