#pragma once
// The audio input facility: the machine's input devices (named, with no
// other identifier), the default one, a device's default input
// configuration, and input streams that deliver interleaved 32-bit float
// samples. Code outside src/platform sees only this header; the PulseAudio
// backend and a scriptable fake lie beside it.
//
// Failures are AppError values of kind Audio whose detail is the facility's
// own text.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/error.hpp"

namespace talvo::platform::audio {

// A device's native input format. Streams always deliver 32-bit floats,
// whatever the device's own sample format is.
struct InputConfig {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;

    bool operator==(const InputConfig&) const = default;
};

// One block of interleaved samples. Called on the facility's own thread; it
// must not block.
using DataCallback = std::function<void(std::span<const float> interleaved)>;
// A stream failure after the stream was built (a device unplugged, the
// sound server gone). Called on the facility's own thread.
using ErrorCallback = std::function<void(const std::string& error)>;

class InputStream {
public:
    // Stops the stream: once the destructor returns, no callback runs.
    virtual ~InputStream() = default;
    // A stream is built paused; this starts the delivery of blocks.
    virtual Result<void> play() = 0;
};

class InputDevice {
public:
    virtual ~InputDevice() = default;
    // The device's name; nullopt when it cannot be read.
    virtual std::optional<std::string> name() const = 0;
    virtual Result<InputConfig> default_input_config() const = 0;
    // A paused stream in `config`'s channel count and rate. The callbacks
    // live as long as the stream.
    virtual Result<std::unique_ptr<InputStream>> build_input_stream(const InputConfig& config,
                                                                    DataCallback on_data,
                                                                    ErrorCallback on_error) = 0;
};

class AudioHost {
public:
    virtual ~AudioHost() = default;
    // The devices that offer input, in the facility's order.
    virtual Result<std::vector<std::unique_ptr<InputDevice>>> input_devices() = 0;
    // The system's default input device; null when there is none.
    virtual std::unique_ptr<InputDevice> default_input_device() = 0;
};

// This system's audio input: the PulseAudio sound server (PipeWire answers
// the same protocol). Each call talks to the server afresh, so devices
// plugged in later are seen.
std::unique_ptr<AudioHost> system_host();

}  // namespace talvo::platform::audio
