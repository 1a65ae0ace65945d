#pragma once
// The settings document: fourteen sections, in this order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/auth.hpp"
#include "config/dictionary.hpp"
#include "config/error.hpp"
#include "config/feishu.hpp"
#include "config/general.hpp"
#include "config/history.hpp"
#include "config/json.hpp"
#include "config/language_model.hpp"
#include "config/speech.hpp"

namespace talvo {

struct AppConfig {
    GeneralConfig general;
    HotkeyConfig hotkey;
    AudioDeviceConfig audio;
    SttSettingsConfig stt;
    PolishSettingsConfig polish;
    AiProviderConfig ai;
    VolcAsrConfig volc_asr;
    DictionaryConfig dictionary;
    HistoryConfig history;
    TranslationConfig translation;
    StatsConfig stats;
    UserProfileConfig profile;
    FeishuConfig feishu;
    AuthConfig auth;

    bool operator==(const AppConfig&) const = default;
};
TALVO_JSON_DECLARE(AppConfig);

AppConfig default_app_config();
Result<AppConfig> parse_app_config(std::string_view text);
Result<AppConfig> app_config_from_value(const json::Value& value);
std::string write_app_config_pretty(const AppConfig& config);
std::string write_app_config_compact(const AppConfig& config);
json::Value app_config_to_value(const AppConfig& config);
// How many times this process turned a document's history records into JSON
// (text or value), by the three writers above: the tests count what a
// change costs by it.
std::uint64_t history_serialisations();

// Why a partial update is refused before it is merged: it is not an object,
// or it gives a section as an array, a form whose absent fields would read
// as their defaults and wipe what the section holds. Sections of other
// types are left to the reader's own messages.
std::optional<std::string> config_patch_shape_error(const json::Value& patch);

}  // namespace talvo
