#pragma once
// The outcome of one insertion, its JSON forms (the command's answer and the
// "injection:result" event), and the folding of the two injectors' outcomes.

#include <optional>
#include <string>
#include <string_view>

#include "config/error.hpp"

namespace talvo::injection {

enum class InjectionMethod { Keyboard, Clipboard };

// "keyboard" or "clipboard".
std::string_view method_name(InjectionMethod method);

struct InjectionResult {
    bool success = false;
    InjectionMethod method = InjectionMethod::Clipboard;
    std::optional<std::string> error;  // none on success

    bool operator==(const InjectionResult&) const = default;
};

// The fixed error texts of a result.
inline constexpr std::string_view kNoTextInputFocused = "no_text_input_focused";
inline constexpr std::string_view kTextUnchangedAfterPaste = "text_unchanged_after_paste";

// {"success":…,"method":…,"error":…}; error is null when absent.
std::string to_json(const InjectionResult& result);
// The event's payload, keys in alphabetical order: error, method, success,
// superseded (a newer dictation started before the outcome was known), text.
std::string event_payload(const InjectionResult& result, std::string_view text, bool superseded);

// A clipboard success wins; otherwise a keyboard success; otherwise both
// errors' display texts as "clipboard: …; keyboard: …".
InjectionResult combine_injection_results(const Result<void>& clipboard, const Result<void>& keyboard);

}  // namespace talvo::injection
