#include "audio/commands.hpp"

#include <utility>

#include "audio/capture.hpp"
#include "config/json_codec.hpp"
#include "config/setting_names.hpp"

namespace talvo::audio {

CommandAnswer list_audio_devices(platform::audio::AudioHost& host) {
    return CommandAnswer::value(json::to_text(list_input_devices(host)));
}

CommandAnswer set_audio_device(SettingsHost& host, std::string device_id) {
    if (auto problem = device_id_problem(device_id)) return CommandAnswer::error(std::move(*problem));
    host.with_settings([&](AppConfig& config) { config.audio.device_id = std::move(device_id); });
    return CommandAnswer::value("null");
}

}  // namespace talvo::audio
