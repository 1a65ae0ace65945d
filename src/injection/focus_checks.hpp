#pragma once
// Whether a text input has the focus, and what the focused field holds. The
// table and the heuristic are pure functions over the focus record; the
// probes run on the blocking pool, each bounded, because the accessibility
// layer waits for the focused application. Doubt counts as a text input.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "config/error.hpp"
#include "injection/paste_chord.hpp"
#include "platform/focus/focus.hpp"
#include "runtime/task.hpp"

namespace talvo::injection {

using platform::focus::ControlType;
using platform::focus::FocusedElement;

// An application that does not answer the accessibility layer within this
// time must not hold an insertion: the answer is then doubt.
inline constexpr std::chrono::milliseconds kFocusProbeLimit{2000};

// The control-type table: true for text inputs, false for controls that are
// none, nothing for types the table leaves to the heuristic.
std::optional<bool> control_type_answer(ControlType type);

// The heuristic for browser content windows (class beginning "Chrome_"):
// the TextEdit pattern, then the ARIA role, then the input-method context.
// Nothing when inconclusive.
std::optional<bool> chrome_indicates_text(const FocusedElement& element);

// Every failure, and every inconclusive case, answers true; so does a
// terminal.
bool is_text_input(const Result<FocusedElement>& probed);
// The field's length in characters (scalar values); only an Edit or a
// Document with a value has one (a terminal's screen is no field).
std::optional<std::size_t> focused_text_length(const Result<FocusedElement>& probed);
std::optional<std::string> focused_text(const Result<FocusedElement>& probed);

// What the check before an insertion learns: whether a text input has the
// focus, the chord its window pastes on, and the field's length before the
// text goes in (none for a terminal). A terminal, whether the accessibility
// layer or the window's class tells, is a text input.
struct FocusTarget {
    bool text_input = true;
    PasteChord chord = PasteChord::ControlV;
    std::optional<std::size_t> text_len;
};
FocusTarget focus_target(const Result<FocusedElement>& probed,
                         const std::optional<platform::focus::WindowClass>& window);

// The probes, each on the blocking pool and bounded by kFocusProbeLimit
// (scaled); a probe that runs out answers doubt: true, or nothing.
runtime::Task<bool> is_text_input_focused(std::shared_ptr<platform::focus::FocusProbe> probe);
// The focused window's class first, then the element; a class that runs out
// of time is none.
runtime::Task<FocusTarget> focus_pre_check(std::shared_ptr<platform::focus::FocusProbe> probe);
runtime::Task<std::optional<std::size_t>> focus_text_len(std::shared_ptr<platform::focus::FocusProbe> probe);
runtime::Task<std::optional<std::string>> focus_read_text(std::shared_ptr<platform::focus::FocusProbe> probe);

// The focused field's text with the top-level window that holds it.
struct FocusedField {
    std::string text;
    std::optional<std::uint64_t> top_level_window;
};
// As focus_read_text, with the window: nothing when there is no text.
runtime::Task<std::optional<FocusedField>> focus_read_field(std::shared_ptr<platform::focus::FocusProbe> probe);

}  // namespace talvo::injection
