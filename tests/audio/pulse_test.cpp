// The PulseAudio backend against a private daemon that each test starts and
// stops itself: a pipe source is the microphone (bit-exact, fed from speech
// that espeak-ng makes), a null sink adds a monitor source that must not be
// listed. Skipped, with the reason, only where no daemon can start.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <thread>

#include "audio/capture.hpp"
#include "base/logging.hpp"
#include "platform/audio/audio_input.hpp"
#include "platform/audio/fake_audio.hpp"
#include "speech.hpp"
#include "support/private_pulse.hpp"

namespace talvo::audio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kFeedLimit = 30s;

class PrivatePulse : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why_not;
        pulse_ = test::PrivatePulse::start(why_not);
        if (!pulse_) GTEST_SKIP() << why_not;
        // Our client reaches the daemon through this address alone.
        ::setenv("PULSE_SERVER", pulse_->server().c_str(), 1);
        host_ = platform::audio::system_host();
        ASSERT_TRUE(host_->default_input_device()) << pulse_->daemon_log();
        dir_ = pulse_->dir();
    }

    void TearDown() override {
        pulse_.reset();
        ::unsetenv("PULSE_SERVER");
    }

    void stop_daemon() { pulse_->stop(); }
    void feed(const std::vector<std::int16_t>& samples) { EXPECT_TRUE(pulse_->feed(samples)); }

    std::unique_ptr<test::PrivatePulse> pulse_;
    fs::path dir_;
    std::unique_ptr<platform::audio::AudioHost> host_;
};

TEST_F(PrivatePulse, ListsTheMicrophoneByItsDescriptionAndNotTheMonitors) {
    EXPECT_EQ(list_input_devices(*host_), (std::vector<AudioDevice>{{"VirtualMic", "VirtualMic", true}}));
}

TEST_F(PrivatePulse, CapturesTheFedSpeechBitForBit) {
    const fs::path wav = test_speech::two_sentences_wav(dir_);
    ASSERT_FALSE(wav.empty()) << "espeak-ng and sox must be installed: run scripts/setup.sh";
    auto audio = platform::audio::read_wav(wav);
    ASSERT_TRUE(audio) << audio.error().display();
    std::vector<std::int16_t> pcm;
    for (const float x : audio->samples) pcm.push_back(static_cast<std::int16_t>(std::lround(x * 32768.0f)));

    log::ScopedCapture logs;
    auto capture = AudioCapture::start(*host_, std::string("VirtualMic"), 16000);
    ASSERT_TRUE(capture) << capture.error().display();
    std::thread feeder([&] { feed(pcm); });

    std::vector<float> got;
    std::uint64_t last_ts = 0;
    const auto deadline = std::chrono::steady_clock::now() + kFeedLimit;
    while (got.size() < pcm.size() && std::chrono::steady_clock::now() < deadline) {
        if (auto f = capture->recv_timeout(100ms)) {
            EXPECT_EQ(f->sample_rate, 16000u);
            EXPECT_GE(f->timestamp_ms, last_ts);
            last_ts = f->timestamp_ms;
            got.insert(got.end(), f->samples.begin(), f->samples.end());
        }
    }
    feeder.join();
    ASSERT_EQ(got.size(), pcm.size());
    for (std::size_t i = 0; i < pcm.size(); ++i) {
        ASSERT_EQ(got[i], static_cast<float>(pcm[i]) / 32768.0f) << "sample " << i;
    }
    for (const auto& r : logs.records()) EXPECT_NE(r.level, log::Level::Warn) << r.message;
}

TEST_F(PrivatePulse, ANameThatDiffersInCaseIsNotFound) {
    const auto capture = AudioCapture::start(*host_, std::string("virtualmic"), 16000);
    ASSERT_FALSE(capture);
    EXPECT_EQ(capture.error().display(), "Audio error: Device not found: virtualmic");
}

TEST_F(PrivatePulse, TheServerGoingAwayIsAStreamErrorNotACrash) {
    log::ScopedCapture logs;
    auto capture = AudioCapture::start(*host_, std::nullopt, 16000);
    ASSERT_TRUE(capture) << capture.error().display();
    stop_daemon();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::vector<std::string> errors;
    while (errors.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        for (const auto& r : logs.records()) {
            if (r.level == log::Level::Error) errors.push_back(r.message);
        }
    }
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], ::testing::StartsWith("Audio stream error: PulseAudio: the stream failed: "));
    EXPECT_FALSE(capture->recv_timeout(20ms));
}

// A microphone that goes away fails the recording's stream: it is not moved
// to whatever source is left (here a monitor of the speakers, which would
// record the speakers instead of the user).
TEST_F(PrivatePulse, AMicrophoneRemovedFromTheServerFailsTheStreamRatherThanMoveIt) {
    log::ScopedCapture logs;
    auto capture = AudioCapture::start(*host_, std::string("VirtualMic"), 16000);
    ASSERT_TRUE(capture) << capture.error().display();
    ASSERT_TRUE(pulse_->unload_microphone()) << pulse_->daemon_log();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!capture->stream_failure() && std::chrono::steady_clock::now() < deadline) (void)capture->recv_timeout(1s);
    ASSERT_TRUE(capture->stream_failure()) << pulse_->daemon_log();
    EXPECT_THAT(capture->stream_failure()->display(),
                ::testing::StartsWith("Audio error: PulseAudio: the stream failed: "));
}

TEST(PulseWithoutServer, NoServerMeansNoDevicesAndNoDefault) {
    ::setenv("PULSE_SERVER", "unix:/nonexistent/talvo-test/native", 1);
    auto host = platform::audio::system_host();
    EXPECT_TRUE(list_input_devices(*host).empty());
    const auto by_default = AudioCapture::start(*host, std::nullopt, 16000);
    ASSERT_FALSE(by_default);
    EXPECT_EQ(by_default.error().display(), "Audio error: No default input device");
    const auto by_name = AudioCapture::start(*host, std::string("Mic"), 16000);
    ASSERT_FALSE(by_name);
    EXPECT_THAT(by_name.error().display(), ::testing::StartsWith("Audio error: PulseAudio connection failed: "));
    ::unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace talvo::audio
