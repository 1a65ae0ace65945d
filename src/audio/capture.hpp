#pragma once
// Microphone capture: an input stream of the audio facility whose blocks are
// converted to mono at the target rate and handed over as AudioFrame values
// on an unbounded channel, and the list of input devices.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/audio_frame.hpp"
#include "config/error.hpp"
#include "config/json.hpp"
#include "platform/audio/audio_input.hpp"

namespace talvo::runtime {
template <class T>
class Receiver;
}

namespace talvo::audio {

// One sample per group of `channels` interleaved samples: the group's sum
// divided by the channel count (a short last group too).
std::vector<float> downmix_to_mono(std::span<const float> interleaved, std::uint16_t channels);

// Linear interpolation from `from_rate` to `to_rate`, with no filter; a
// missing right neighbour holds the last sample.
std::vector<float> resample_linear(std::span<const float> mono, std::uint32_t from_rate, std::uint32_t to_rate);

// Milliseconds since the Unix epoch, the remainder dropped; 0 before it.
std::uint64_t unix_millis(std::chrono::system_clock::time_point t);

// One driver block as a frame: down-mixed when it has two channels or more,
// resampled when the device's rate is not the target.
AudioFrame convert_block(std::span<const float> interleaved, std::uint16_t channels, std::uint32_t native_rate,
                         std::uint32_t target_rate, std::uint64_t timestamp_ms);

// One running capture. Dropping it stops the stream and closes the channel;
// frames still queued are discarded.
class AudioCapture {
public:
    // Opens the device named `device_name` exactly (the default input device
    // without a name) in its default configuration and starts it. Blocking.
    static Result<AudioCapture> start(platform::audio::AudioHost& host, const std::optional<std::string>& device_name,
                                      std::uint32_t target_rate);
    // The same for a device the user chose once: when no device of that name
    // is there any more (a headset unplugged), the default input device with
    // one WARN naming the missing one (then missing_preferred() names it).
    static Result<AudioCapture> start_preferring(platform::audio::AudioHost& host,
                                                 const std::optional<std::string>& preferred,
                                                 std::uint32_t target_rate);

    AudioCapture(AudioCapture&&) noexcept;
    AudioCapture& operator=(AudioCapture&&) noexcept;
    ~AudioCapture();

    // The next frame, waiting at most `limit`; empty on a time-out or once
    // the stream and its sender are gone (then disconnected() is true).
    std::optional<AudioFrame> recv_timeout(std::chrono::milliseconds limit);
    bool disconnected() const;
    // Why the stream failed after it started (the device unplugged, the
    // sound server gone): no more audio comes. A failure also ends the
    // recv_timeout() waiting at that moment.
    std::optional<AppError> stream_failure() const;
    // The chosen device start_preferring() did not find, recording from the
    // default one instead.
    const std::optional<std::string>& missing_preferred() const { return missing_preferred_; }
    // Ends the recv_timeout() waiting now (or else the next one) early, as
    // if its time ran out; for a reader that also watches a stop flag. Safe
    // from any thread, also once this capture is gone.
    std::function<void()> waker() const;

    struct Failure;

private:
    AudioCapture(std::unique_ptr<runtime::Receiver<AudioFrame>> frames,
                 std::unique_ptr<platform::audio::InputStream> stream, std::shared_ptr<Failure> failure);
    static Result<AudioCapture> open(std::unique_ptr<platform::audio::InputDevice> device, std::uint32_t target_rate);

    // Declared first so the stream (and the sender its callback holds) goes
    // before the receiving end.
    std::unique_ptr<runtime::Receiver<AudioFrame>> frames_;
    std::shared_ptr<Failure> failure_;
    std::unique_ptr<platform::audio::InputStream> stream_;
    std::optional<std::string> missing_preferred_;
};

// One microphone as the front end lists it.
struct AudioDevice {
    std::string id;    // the device's name: names are the identifiers
    std::string name;  // "Unknown" when the name cannot be read
    bool is_default = false;

    bool operator==(const AudioDevice&) const = default;
};
TALVO_JSON_DECLARE(AudioDevice);

// The input devices in the facility's order; a failed enumeration gives the
// empty list.
std::vector<AudioDevice> list_input_devices(platform::audio::AudioHost& host);

}  // namespace talvo::audio
