#pragma once
// The microphone commands: list_audio_devices and set_audio_device. Their
// bodies only; the dispatcher reads the arguments and runs them.

#include <string>

#include "config/commands.hpp"
#include "platform/audio/audio_input.hpp"

namespace talvo::audio {

// The input devices as a JSON array of {id, name, is_default}; never fails
// (a failed enumeration is the empty array).
CommandAnswer list_audio_devices(platform::audio::AudioHost& host);

// Sets audio.deviceId of the live settings (an empty id stands for the
// default microphone) and answers null. Nothing is saved and no event is
// sent: the value reaches the settings file with the next save. An id the
// settings do not take (setting_names.hpp) is refused and changes nothing.
CommandAnswer set_audio_device(SettingsHost& host, std::string device_id);

}  // namespace talvo::audio
