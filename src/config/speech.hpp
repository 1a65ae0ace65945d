#pragma once
// Hotkeys, microphone and recognizer settings.

#include <optional>
#include <string>

#include "config/json.hpp"

namespace talvo {

struct HotkeyConfig {
    std::string toggle;
    std::string toggle_translate;  // empty: no shortcut for translation
    std::string toggle_chat;       // empty: no shortcut for chat

    bool operator==(const HotkeyConfig&) const = default;
};
TALVO_JSON_DECLARE(HotkeyConfig);

HotkeyConfig default_hotkey_config();

struct AudioDeviceConfig {
    std::optional<std::string> device_id;  // absent: the system's default input

    bool operator==(const AudioDeviceConfig&) const = default;
};
TALVO_JSON_DECLARE(AudioDeviceConfig);

struct SttSettingsConfig {
    std::string model_id;
    std::string language;
    std::string provider;  // "volc": the cloud recognizer (when enabled)

    bool operator==(const SttSettingsConfig&) const = default;
};
TALVO_JSON_DECLARE(SttSettingsConfig);

std::string default_stt_provider();

struct VolcAsrConfig {
    bool enabled = true;
    std::string app_id;
    std::string access_token;  // a secret: kept in the credential store
    std::string resource_id;
    bool use_builtin = true;

    bool operator==(const VolcAsrConfig&) const = default;
};
TALVO_JSON_DECLARE(VolcAsrConfig);

VolcAsrConfig default_volc_asr_config();
std::string default_resource_id();

}  // namespace talvo
