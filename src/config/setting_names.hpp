#pragma once
// The settings that name something outside them (a microphone, a speech
// model folder, a language handed to the recognizer and the prompts) take
// plain short names only, and the keys and ids sent in a request's headers
// neither white space nor a zero-width character inside, nor a control
// character, whoever sets them.

#include <optional>
#include <string>
#include <string_view>

#include "config/app_config.hpp"

namespace talvo {

// Longest name kept, in bytes.
inline constexpr std::size_t kSettingNameMaxBytes = 1024;

// Why the name is refused: a control character (NUL included), over
// kSettingNameMaxBytes, or (model id) a path separator. Nothing when fine.
std::optional<std::string> device_id_problem(std::string_view id);
std::optional<std::string> model_id_problem(std::string_view id);
std::optional<std::string> language_problem(std::string_view language);

// A key or id that goes into a request's header (`label` names its field as
// the pages show it): why it is refused, in the pages' words, white space or
// a zero-width character inside it, or a control character in it. White
// space at its ends is allowed; with `trimmed_where_used` it is cut off,
// zero-width characters with it, before the value is sent, so only what lies
// inside counts for control characters too; without, a zero-width character
// at an end counts as a control character would. Nothing when fine.
std::optional<std::string> header_setting_problem(std::string_view label, std::string_view value,
                                                  bool trimmed_where_used);

// The first problem among the names, keys and ids `next` changes against
// `live`; one already held (from an older file, say) is not refused again.
std::optional<std::string> changed_setting_names_problem(const AppConfig& live, const AppConfig& next);

}  // namespace talvo
