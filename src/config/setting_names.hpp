#pragma once
// The settings that name something outside them (a microphone, a speech
// model folder, a language handed to the recognizer and the prompts) take
// plain short names only, and the keys and ids sent in a request's headers
// neither white space nor a character that shows nothing inside, nor a
// control character, whoever sets them.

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
// the pages show it): why it is refused, in the pages' words, white space, an
// invisible character, a control character or any other character that is
// not printable ASCII (named by its place) inside it. White space and
// invisible characters at its ends are allowed: they are cut off where the
// value is used, so only what lies inside counts. Nothing when fine.
std::optional<std::string> header_setting_problem(std::string_view label, std::string_view value);

// The language-model service's address: why it is refused, in the pages'
// words: white space or a control character inside it; no "https://" or
// "http://" in front (it would go out as plain http, the key in the clear);
// or the "/chat/completions" ending that talvo adds itself. Blanks at its
// ends are allowed: they are cut off where it is used. Nothing when fine or
// empty.
std::optional<std::string> service_address_problem(std::string_view address);

// The first problem among the names, keys and ids `next` changes against
// `live`; one already held (from an older file, say) is not refused again.
std::optional<std::string> changed_setting_names_problem(const AppConfig& live, const AppConfig& next);

}  // namespace talvo
