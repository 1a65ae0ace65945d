// The PulseAudio backend against a private daemon that each test starts and
// stops itself: a pipe source is the microphone (bit-exact, fed from speech
// that espeak-ng makes), a null sink adds a monitor source that must not be
// listed. Skipped, with the reason, only where no daemon can start.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "audio/capture.hpp"
#include "base/logging.hpp"
#include "platform/audio/audio_input.hpp"
#include "platform/audio/fake_audio.hpp"
#include "speech.hpp"

extern char** environ;

namespace talvo::audio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kDaemonStartLimit = 15s;
constexpr auto kFeedLimit = 30s;

class PrivatePulse : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::path(::testing::TempDir()) / "pa_XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        fs::create_directories(dir_ / "pulse");
        fs::create_directories(dir_ / "state");
        fifo_ = dir_ / "mic.fifo";
        const std::string socket = (dir_ / "pulse" / "native").string();

        std::vector<std::string> env = {"HOME=" + dir_.string(), "XDG_RUNTIME_DIR=" + dir_.string(),
                                        "PULSE_RUNTIME_PATH=" + (dir_ / "pulse").string(),
                                        "PULSE_STATE_PATH=" + (dir_ / "state").string(),
                                        "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
        const std::vector<std::string> argv = {
            "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes",
            "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + socket,
            "-L", "module-pipe-source source_name=vmic file=" + fifo_.string() +
                      " format=s16le rate=16000 channels=1 source_properties=device.description=VirtualMic",
            "-L", "module-null-sink sink_name=speakers"};
        pid_ = spawn(argv, env, dir_ / "daemon.log");
        if (pid_ <= 0) GTEST_SKIP() << "pulseaudio could not be run (is it installed? scripts/setup.sh)";

        // Our client reaches the daemon through this address alone.
        ::setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
        host_ = platform::audio::system_host();
        const auto deadline = std::chrono::steady_clock::now() + kDaemonStartLimit;
        while (!host_->default_input_device()) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_ || std::chrono::steady_clock::now() > deadline) {
                pid_ = -1;
                GTEST_SKIP() << "the private PulseAudio daemon did not start; its log:\n" << daemon_log();
            }
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(test_speech::run_program({"pactl", "set-default-source", "vmic"}));
    }

    void TearDown() override {
        stop_daemon();
        ::unsetenv("PULSE_SERVER");
        fs::remove_all(dir_);
    }

    void stop_daemon() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    static pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& log) {
        std::vector<char*> args, envp;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = -1;
        const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        return rc == 0 ? pid : -1;
    }

    std::string daemon_log() const {
        std::ifstream in(dir_ / "daemon.log");
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // Writes the samples into the pipe source as 16-bit little-endian.
    void feed(const std::vector<std::int16_t>& samples) {
        const int fd = ::open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const auto* bytes = reinterpret_cast<const char*>(samples.data());
        std::size_t left = samples.size() * 2;
        while (left > 0) {
            const ssize_t n = ::write(fd, bytes, left);
            if (n < 0 && errno == EINTR) continue;
            ASSERT_GT(n, 0);
            bytes += n;
            left -= static_cast<std::size_t>(n);
        }
        ::close(fd);
    }

    fs::path dir_, fifo_;
    pid_t pid_ = -1;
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
