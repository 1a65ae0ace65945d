#pragma once
// A scripted audio input facility for tests: devices with any name (or an
// unreadable one), any rate and channel count, a synthetic or WAV source,
// failures at every step, and a record of every call in order.
//
// Building a stream waits out the device's scripted open delay first.
// A stream's blocks are delivered on a thread of the fake's own (as a driver
// would), without pacing, in the script's order: every
// block of the source, then the scripted stream error if any; then the
// stream idles until it is dropped.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/audio_input.hpp"

namespace talvo::platform::audio {

// Interleaved samples with their format, as read from a WAV file.
struct WavAudio {
    InputConfig config;
    std::vector<float> samples;
};

// Reads a RIFF/WAVE file of 16-bit integer or 32-bit float PCM; 16-bit
// samples x become x / 32768.
Result<WavAudio> read_wav(const std::filesystem::path& file);

struct FakeDevice {
    std::optional<std::string> name;  // nullopt: the name cannot be read
    InputConfig config{1, 16000};
    std::vector<float> samples;       // interleaved
    std::size_t block_frames = 160;   // frames per delivered block
    // How long building a stream takes, as a slow driver may (real time:
    // scale it in tests that run on a scaled runtime).
    std::chrono::milliseconds open_delay{0};
    // Runs on the building thread before the stream is built: a test's hold
    // on the opening, which may block until the test lets it go.
    std::function<void()> before_open;
    // Scripted failures: their text, or nullopt for success.
    std::optional<std::string> config_error;
    std::optional<std::string> build_error;
    std::optional<std::string> play_error;
    std::optional<std::string> stream_error;  // delivered after the last block

    // A device playing a WAV file in its own format.
    static Result<FakeDevice> from_wav(std::string name, const std::filesystem::path& file);
};

class FakeAudioHost final : public AudioHost {
public:
    // `default_device`: index into `devices`, or nullopt for no default.
    explicit FakeAudioHost(std::vector<FakeDevice> devices = {}, std::optional<std::size_t> default_device = 0);
    ~FakeAudioHost() override;

    Result<std::vector<std::unique_ptr<InputDevice>>> input_devices() override;
    std::unique_ptr<InputDevice> default_input_device() override;

    // Every later enumeration fails with `text`.
    void fail_enumeration(std::string text);

    // Calls in order, one line each: "input_devices", "default_input_device",
    // "default_input_config <name>", "build <name> <channels>ch <rate>Hz",
    // "play <name>", "drop <name>" (an unreadable name shows as "?").
    std::vector<std::string> calls() const;
    // How many blocks the streams of this host have handed to their
    // callbacks so far.
    std::size_t blocks_delivered() const;

    struct Log;

private:
    class Device;
    std::vector<FakeDevice> devices_;
    std::optional<std::size_t> default_device_;
    std::optional<std::string> enumeration_error_;
    std::shared_ptr<Log> log_;
};

}  // namespace talvo::platform::audio
