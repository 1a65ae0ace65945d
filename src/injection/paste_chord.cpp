#include "injection/paste_chord.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <utility>

namespace talvo::injection {
namespace {

using platform::input::Key;

using Row = std::pair<std::string_view, PasteChord>;
// Lower-case instance or class names, for the windows whose focused element
// the accessibility layer does not name. Terminals missing here that tell it
// they are one still get Control+Shift+V.
constexpr std::array kTerminals = {
    // VTE
    Row{"gnome-terminal", PasteChord::ControlShiftV},
    Row{"gnome-terminal-server", PasteChord::ControlShiftV},
    Row{"xfce4-terminal", PasteChord::ControlShiftV},
    Row{"lxterminal", PasteChord::ControlShiftV},
    Row{"mate-terminal", PasteChord::ControlShiftV},
    Row{"tilix", PasteChord::ControlShiftV},
    Row{"terminator", PasteChord::ControlShiftV},
    Row{"guake", PasteChord::ControlShiftV},
    Row{"tilda", PasteChord::ControlShiftV},
    Row{"sakura", PasteChord::ControlShiftV},
    Row{"roxterm", PasteChord::ControlShiftV},
    Row{"kgx", PasteChord::ControlShiftV},
    Row{"org.gnome.console", PasteChord::ControlShiftV},
    Row{"org.gnome.ptyxis", PasteChord::ControlShiftV},
    // Qt and others
    Row{"konsole", PasteChord::ControlShiftV},
    Row{"yakuake", PasteChord::ControlShiftV},
    Row{"qterminal", PasteChord::ControlShiftV},
    Row{"terminology", PasteChord::ControlShiftV},
    Row{"kitty", PasteChord::ControlShiftV},
    Row{"alacritty", PasteChord::ControlShiftV},
    Row{"org.wezfurlong.wezterm", PasteChord::ControlShiftV},
    Row{"wezterm", PasteChord::ControlShiftV},
    Row{"foot", PasteChord::ControlShiftV},
    Row{"footclient", PasteChord::ControlShiftV},
    Row{"com.mitchellh.ghostty", PasteChord::ControlShiftV},
    // PRIMARY on Shift+Insert
    Row{"xterm", PasteChord::ShiftInsert},
    Row{"uxterm", PasteChord::ShiftInsert},
    Row{"urxvt", PasteChord::ShiftInsert},
    Row{"rxvt", PasteChord::ShiftInsert},
    Row{"rxvt-unicode", PasteChord::ShiftInsert},
    Row{"st", PasteChord::ShiftInsert},
    Row{"st-256color", PasteChord::ShiftInsert},
};

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::optional<PasteChord> listed(std::string_view name) {
    const std::string lower = ascii_lower(name);
    for (const auto& [terminal, chord] : kTerminals) {
        if (terminal == lower) return chord;
    }
    return std::nullopt;
}

}  // namespace

std::string_view chord_name(PasteChord chord) {
    switch (chord) {
        case PasteChord::ControlV: return "Control+V";
        case PasteChord::ControlShiftV: return "Control+Shift+V";
        case PasteChord::ShiftInsert: return "Shift+Insert";
    }
    return "?";
}

bool into_terminal(PasteChord chord) { return chord != PasteChord::ControlV; }

bool pastes_primary(PasteChord chord) { return chord == PasteChord::ShiftInsert; }

ChordKeys chord_keys(PasteChord chord) {
    switch (chord) {
        case PasteChord::ControlV: return {{Key::Control}, Key::V};
        case PasteChord::ControlShiftV: return {{Key::Control, Key::Shift}, Key::V};
        case PasteChord::ShiftInsert: return {{Key::Shift}, Key::Insert};
    }
    return {{Key::Control}, Key::V};
}

std::optional<PasteChord> terminal_paste_chord(const platform::focus::WindowClass& window) {
    if (auto chord = listed(window.name)) return chord;
    return listed(window.instance);
}

PasteChord paste_chord_for(const Result<platform::focus::FocusedElement>& probed,
                           const std::optional<platform::focus::WindowClass>& window) {
    auto by_class = [&](PasteChord otherwise) {
        if (!window) return otherwise;
        return terminal_paste_chord(*window).value_or(otherwise);
    };
    // A terminal's own dialogs share its class: what the accessibility layer
    // names decides, the class only where it names nothing.
    if (probed && probed->terminal) return by_class(PasteChord::ControlShiftV);
    if (probed && probed->control_type) return PasteChord::ControlV;
    return by_class(PasteChord::ControlV);
}

}  // namespace talvo::injection
