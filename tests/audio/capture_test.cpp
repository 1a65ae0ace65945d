// Capture driven by the fake audio facility: device choice, every start
// failure with its text, the frames that reach the channel, stream errors,
// the device list and the two microphone commands.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "audio/capture.hpp"
#include "audio/commands.hpp"
#include "config/credential_store.hpp"
#include "base/logging.hpp"
#include "platform/audio/fake_audio.hpp"
#include "platform/credentials/memory_credentials.hpp"

namespace talvo::audio {
namespace {

using namespace std::chrono_literals;
using platform::audio::FakeAudioHost;
using platform::audio::FakeDevice;
using platform::audio::InputConfig;
using ::testing::ElementsAre;

FakeDevice device(std::optional<std::string> name, InputConfig config = {1, 16000}, std::size_t frames = 0) {
    FakeDevice d;
    d.name = std::move(name);
    d.config = config;
    d.samples.resize(frames * config.channels);
    for (std::size_t i = 0; i < d.samples.size(); ++i) d.samples[i] = static_cast<float>(i % 1000) / 1000.0f;
    return d;
}

// Takes frames until `samples` mono samples arrived (or 5 s passed).
std::vector<AudioFrame> collect(AudioCapture& capture, std::size_t samples) {
    std::vector<AudioFrame> frames;
    std::size_t got = 0;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (got < samples && std::chrono::steady_clock::now() < deadline) {
        if (auto f = capture.recv_timeout(100ms)) {
            got += f->samples.size();
            frames.push_back(std::move(*f));
        }
    }
    return frames;
}

std::vector<std::string> messages(const log::ScopedCapture& logs, log::Level level) {
    std::vector<std::string> out;
    for (const auto& r : logs.records()) {
        if (r.level == level) out.push_back(r.message);
    }
    return out;
}

TEST(Capture, AMonoDeviceAtTheTargetRateDeliversTheDriverSamplesUnchangedWithoutAWarning) {
    auto mic = device("Mic", {1, 16000}, 1600);
    mic.block_frames = 160;
    const auto expected = mic.samples;
    FakeAudioHost host({mic});
    log::ScopedCapture logs;

    const auto before = unix_millis(std::chrono::system_clock::now());
    auto capture = AudioCapture::start(host, std::nullopt, 16000);
    ASSERT_TRUE(capture) << capture.error().display();
    const auto frames = collect(*capture, expected.size());
    const auto after = unix_millis(std::chrono::system_clock::now());

    ASSERT_EQ(frames.size(), 10u);
    std::vector<float> joined;
    for (const auto& f : frames) {
        EXPECT_EQ(f.samples.size(), 160u);
        EXPECT_EQ(f.sample_rate, 16000u);
        EXPECT_GE(f.timestamp_ms, before);
        EXPECT_LE(f.timestamp_ms, after);
        joined.insert(joined.end(), f.samples.begin(), f.samples.end());
    }
    EXPECT_EQ(joined, expected);
    EXPECT_TRUE(messages(logs, log::Level::Warn).empty());
    EXPECT_THAT(host.calls(), ElementsAre("default_input_device", "default_input_config Mic", "build Mic 1ch 16000Hz",
                                          "play Mic"));
}

TEST(Capture, AStereoDeviceAtFortyEightKilohertzIsAveragedAndResampledPerBlock) {
    auto mic = device("USB", {2, 48000}, 4800);
    mic.block_frames = 480;  // 10 ms
    FakeAudioHost host({mic});
    log::ScopedCapture logs;

    auto capture = AudioCapture::start(host, std::nullopt, 16000);
    ASSERT_TRUE(capture) << capture.error().display();
    const auto frames = collect(*capture, 1600);

    ASSERT_EQ(frames.size(), 10u);
    for (std::size_t b = 0; b < frames.size(); ++b) {
        const std::span<const float> block(mic.samples.data() + b * 960, 960);
        EXPECT_EQ(frames[b].samples, resample_linear(downmix_to_mono(block, 2), 48000, 16000)) << b;
        EXPECT_EQ(frames[b].samples.size(), 160u);
        EXPECT_EQ(frames[b].sample_rate, 16000u);
    }
    EXPECT_THAT(messages(logs, log::Level::Warn),
                ElementsAre("Requested sample rate 16000Hz not supported, using device native 48000Hz. Audio will be "
                            "resampled before VAD/STT processing."));
    EXPECT_THAT(host.calls(), ::testing::Contains("build USB 2ch 48000Hz"));
}

TEST(Capture, ANamedDeviceIsChosenByItsExactName) {
    FakeAudioHost host({device(std::nullopt), device("Mic A"), device("Mic B", {2, 44100}), device("Mic B")}, 1);
    auto capture = AudioCapture::start(host, std::string("Mic B"), 16000);
    ASSERT_TRUE(capture) << capture.error().display();
    // The first device of that name; the default is not asked for.
    EXPECT_THAT(host.calls(), ElementsAre("input_devices", "default_input_config Mic B", "build Mic B 2ch 44100Hz",
                                          "play Mic B"));
}

// The microphone "Mic" with one scripted failure.
FakeDevice mic_failing(std::optional<std::string> FakeDevice::*step, std::string text) {
    auto d = device("Mic");
    d.*step = std::move(text);
    return d;
}

TEST(Capture, EveryStartFailureHasItsText) {
    struct Row {
        const char* what;
        std::vector<FakeDevice> devices;
        std::optional<std::string> enumeration_error;
        std::optional<std::string> name;
        std::string error;
    } rows[] = {
        {"a name that differs in letter case", {device("Mic")}, {}, "mic", "Audio error: Device not found: mic"},
        {"a name with a trailing space", {device("Mic")}, {}, "Mic ", "Audio error: Device not found: Mic "},
        {"no default device", {}, {}, std::nullopt, "Audio error: No default input device"},
        {"a failed enumeration", {device("Mic")}, "enumeration broke", "Mic", "Audio error: enumeration broke"},
        {"no default configuration", {mic_failing(&FakeDevice::config_error, "device busy")}, {}, std::nullopt,
         "Audio error: Failed to get default input config: device busy"},
        {"a stream that cannot be built", {mic_failing(&FakeDevice::build_error, "format refused")}, {}, std::nullopt,
         "Audio error: format refused"},
        {"a stream that cannot start", {mic_failing(&FakeDevice::play_error, "cannot start")}, {}, "Mic",
         "Audio error: cannot start"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        FakeAudioHost host(r.devices, r.devices.empty() ? std::nullopt : std::optional<std::size_t>(0));
        if (r.enumeration_error) host.fail_enumeration(*r.enumeration_error);
        const auto capture = AudioCapture::start(host, r.name, 16000);
        ASSERT_FALSE(capture);
        EXPECT_EQ(capture.error().kind(), AppError::Kind::Audio);
        EXPECT_EQ(capture.error().display(), r.error);
    }
}

TEST(Capture, AStreamThatCannotStartIsDropped) {
    FakeAudioHost host({mic_failing(&FakeDevice::play_error, "cannot start")});
    ASSERT_FALSE(AudioCapture::start(host, std::nullopt, 16000));
    EXPECT_EQ(host.calls().back(), "drop Mic");
}

TEST(Capture, AStreamErrorIsLoggedAndKeptAsTheCapturesFailure) {
    auto mic = device("Mic", {1, 16000}, 320);
    mic.stream_error = "device unplugged";
    FakeAudioHost host({mic});
    log::ScopedCapture logs;

    auto capture = AudioCapture::start(host, std::nullopt, 16000);
    ASSERT_TRUE(capture);
    EXPECT_EQ(collect(*capture, 320).size(), 2u);
    // The failure ends the consumer's wait: it need not wait out its limit
    // to learn that no more audio comes.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!capture->stream_failure() && std::chrono::steady_clock::now() < deadline) {
        EXPECT_FALSE(capture->recv_timeout(30s));
    }
    ASSERT_TRUE(capture->stream_failure());
    EXPECT_EQ(capture->stream_failure()->display(), "Audio error: device unplugged");
    EXPECT_THAT(messages(logs, log::Level::Error), ElementsAre("Audio stream error: device unplugged"));
    // Not restarted: the recording it belonged to ends with it.
    const auto calls = host.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "play Mic"), 1);
}

TEST(Capture, AStreamWithoutErrorHasNoFailure) {
    FakeAudioHost host({device("Mic", {1, 16000}, 320)});
    auto capture = AudioCapture::start(host, std::nullopt, 16000);
    ASSERT_TRUE(capture);
    EXPECT_EQ(collect(*capture, 320).size(), 2u);
    EXPECT_FALSE(capture->recv_timeout(20ms));
    EXPECT_FALSE(capture->stream_failure());
}

TEST(Capture, DroppingTheCaptureStopsTheStream) {
    FakeAudioHost host({device("Mic", {1, 16000}, 16000)});
    {
        auto capture = AudioCapture::start(host, std::nullopt, 16000);
        ASSERT_TRUE(capture);
        // Frames still queued are simply discarded.
    }
    EXPECT_EQ(host.calls().back(), "drop Mic");
}

TEST(Capture, ItsWakerEndsAWaitEarlyAndLaterWaitsWaitAgain) {
    FakeAudioHost host({device("Mic")});
    auto capture = AudioCapture::start(host, std::nullopt, 16000);
    ASSERT_TRUE(capture);
    auto wake = capture->waker();
    std::thread waker([wake] {
        std::this_thread::sleep_for(20ms);
        wake();
    });
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_FALSE(capture->recv_timeout(30s));
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);
    EXPECT_FALSE(capture->disconnected());
    waker.join();
    EXPECT_FALSE(capture->recv_timeout(20ms));
    capture = fail(AppError::audio("gone"));
    wake();  // harmless once the capture is gone
}

TEST(Capture, AWaitWithNothingQueuedTimesOutWithoutDisconnecting) {
    FakeAudioHost host({device("Mic")});
    auto capture = AudioCapture::start(host, std::nullopt, 16000);
    ASSERT_TRUE(capture);
    EXPECT_FALSE(capture->recv_timeout(20ms));
    EXPECT_FALSE(capture->disconnected());
}

// ---- The device list ----------------------------------------------------------

struct ListRow {
    const char* what;
    std::vector<FakeDevice> devices;
    std::optional<std::size_t> default_device;
    std::vector<AudioDevice> expected;
};

TEST(DeviceList, NamesAreIdsAndTheDefaultIsMatchedByName) {
    const ListRow rows[] = {
        {"two devices of the default's name are both default",
         {device("Mic"), device("Line"), device("Mic")},
         0,
         {{"Mic", "Mic", true}, {"Line", "Line", false}, {"Mic", "Mic", true}}},
        {"an unreadable name is Unknown and not the default",
         {device(std::nullopt), device("Mic")},
         1,
         {{"Unknown", "Unknown", false}, {"Mic", "Mic", true}}},
        {"an unreadable default matches only an empty name",
         {device(std::nullopt), device(""), device("Mic")},
         0,
         {{"Unknown", "Unknown", false}, {"", "", true}, {"Mic", "Mic", false}}},
        {"no default device", {device("Mic")}, std::nullopt, {{"Mic", "Mic", false}}},
        {"no device at all", {}, std::nullopt, {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        FakeAudioHost host(r.devices, r.default_device);
        EXPECT_EQ(list_input_devices(host), r.expected);
    }
}

TEST(DeviceList, AFailedEnumerationIsTheEmptyList) {
    FakeAudioHost host({device("Mic")});
    host.fail_enumeration("no server");
    EXPECT_TRUE(list_input_devices(host).empty());
    EXPECT_EQ(list_audio_devices(host).text, "[]");
}

// ---- The commands -------------------------------------------------------------

class SettingsOnly : public SettingsHost {
public:
    std::filesystem::path app_data_dir() const override { return {}; }
    std::filesystem::path data_dir() const override { return {}; }
    CredentialStore& credentials() override { return store_; }
    void with_settings(const std::function<void(AppConfig&)>& f) override {
        std::lock_guard lock(m_);
        ++locks;
        f(live);
    }
    bool emit(std::string_view event, const std::string&) override {
        events.emplace_back(event);
        return true;
    }
    void start_cloud_sync() override { ++syncs; }
    std::optional<std::string> save_file_dialog(const SaveDialog&) override { return std::nullopt; }

    AppConfig live = default_app_config();
    int locks = 0, syncs = 0;
    std::vector<std::string> events;

private:
    std::mutex m_;
    CredentialStore store_{std::make_shared<platform::credentials::MemoryFacility>()};
};

TEST(Commands, ListAudioDevicesAnswersSnakeCaseObjectsInKeyOrder) {
    FakeAudioHost host({device("Built-in \"Mic\""), device("USB")}, 0);
    const auto answer = list_audio_devices(host);
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(answer.text,
              R"([{"id":"Built-in \"Mic\"","name":"Built-in \"Mic\"","is_default":true},)"
              R"({"id":"USB","name":"USB","is_default":false}])");
}

TEST(Commands, SetAudioDeviceChangesTheLiveSettingsOnly) {
    SettingsOnly settings;
    for (const std::string id : {"USB", "Mic B", ""}) {
        const auto answer = set_audio_device(settings, id);
        ASSERT_TRUE(answer.ok);
        EXPECT_EQ(answer.text, "null");
        EXPECT_EQ(settings.live.audio.device_id, std::optional<std::string>(id));
    }
    EXPECT_EQ(settings.locks, 3);
    EXPECT_TRUE(settings.events.empty());
    EXPECT_EQ(settings.syncs, 0);
}

TEST(Commands, SetAudioDeviceRefusesAnIdTheSettingsDoNotTake) {
    SettingsOnly settings;
    settings.live.audio.device_id = "USB";
    const std::pair<std::string, const char*> rows[] = {
        {std::string("Mic\0B", 5), "invalid device id: it holds a control character"},
        {"Mic\x1b[2J", "invalid device id: it holds a control character"},
        {"Mic\xc2\x85", "invalid device id: it holds a control character"},
        {std::string(1025, 'm'), "invalid device id: longer than 1024 bytes"},
    };
    for (const auto& [id, text] : rows) {
        const auto answer = set_audio_device(settings, id);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.text, text);
    }
    EXPECT_EQ(settings.live.audio.device_id, std::optional<std::string>("USB"));
    EXPECT_TRUE(set_audio_device(settings, "Mikrofon · USB 2").ok);
}

}  // namespace
}  // namespace talvo::audio
