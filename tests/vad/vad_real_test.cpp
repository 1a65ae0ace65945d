// The engine over the real sherpa-onnx library and Silero model that
// scripts/setup.sh fetches, with speech that espeak-ng makes at test time:
// captured through the fake audio facility, segmented by the real engine,
// and, as a check that the frames and the record we give the detector are
// right, read back through the detector's own queue.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <fstream>
#include <random>

#include "audio/capture.hpp"
#include "base/logging.hpp"
#include "platform/audio/fake_audio.hpp"
#include "runtime/runtime.hpp"
#include "speech.hpp"
#include "stt/sherpa_config.hpp"
#include "vad/engine.hpp"
#include "vad/segmenter.hpp"

namespace talvo::vad {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using audio::AudioFrame;

class RealVad : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(TALVO_REAL_SHERPA)) << TALVO_REAL_SHERPA << " is missing: run scripts/setup.sh";
        ASSERT_TRUE(fs::exists(TALVO_SILERO_VAD_MODEL)) << TALVO_SILERO_VAD_MODEL << " is missing: run scripts/setup.sh";
        dir_ = fs::path(::testing::TempDir()) /
               ("vad_real_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    static VadConfig config() {
        VadConfig c;
        c.model_path = TALVO_SILERO_VAD_MODEL;
        return c;
    }

    // The frames capture makes of a WAV file played by a 16 kHz mono device
    // in 20 ms blocks.
    std::vector<AudioFrame> captured(const fs::path& wav) {
        auto mic = platform::audio::FakeDevice::from_wav("Mic", wav);
        EXPECT_TRUE(mic) << mic.error().display();
        if (!mic) return {};
        mic->block_frames = 320;
        const std::size_t total = mic->samples.size();
        platform::audio::FakeAudioHost host({*mic});
        auto capture = audio::AudioCapture::start(host, std::nullopt, 16000);
        EXPECT_TRUE(capture);
        std::vector<AudioFrame> frames;
        std::size_t got = 0;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (got < total && std::chrono::steady_clock::now() < deadline) {
            if (auto f = capture->recv_timeout(100ms)) {
                got += f->samples.size();
                frames.push_back(std::move(*f));
            }
        }
        EXPECT_EQ(got, total);
        return frames;
    }

    fs::path speech() {
        auto wav = test_speech::two_sentences_wav(dir_);
        EXPECT_FALSE(wav.empty()) << "espeak-ng and sox must be installed: run scripts/setup.sh";
        return wav;
    }

    struct Run {
        runtime::Sender<AudioFrame> frames;
        runtime::Receiver<SpeechSegment> segments;
        runtime::JoinHandle<Result<void>> task;
    };

    // The segmenter task over a real engine, as the pipeline spawns it.
    Run spawn() {
        auto engine = VadEngine::create(config(), TALVO_REAL_SHERPA);
        EXPECT_TRUE(engine) << engine.error().display();
        auto [ftx, frx] = runtime::channel<AudioFrame>(kFrameChannelCapacity);
        auto [stx, srx] = runtime::channel<SpeechSegment>(kSegmentChannelCapacity);
        auto task = rt_.spawn(vad_segment_task(Segmenter(std::make_unique<VadEngine>(std::move(*engine)), 800),
                                               std::move(frx), std::move(stx)));
        return Run{std::move(ftx), std::move(srx), std::move(task)};
    }

    fs::path dir_;
    runtime::Runtime rt_{runtime::Runtime::Options{.worker_threads = 2}};
};

TEST_F(RealVad, WithoutALibraryPathTheEngineLoadsTheLibraryFromItsDefaultPlace) {
    // The real executable names no library: the detector must still load,
    // or every dictation fails at its start once the model is installed.
    auto engine = VadEngine::create(config(), "");
    ASSERT_TRUE(engine) << engine.error().display();
    EXPECT_FALSE(engine->is_stub());
}

TEST_F(RealVad, TheEngineLoadsTheModelAndAnswersSpeech) {
    log::ScopedCapture logs;
    auto engine = VadEngine::create(config(), TALVO_REAL_SHERPA);
    ASSERT_TRUE(engine) << engine.error().display();
    EXPECT_FALSE(engine->is_stub());
    const std::vector<float> silence(512, 0.0f);
    const auto answer = engine->is_speech(silence, 16000);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(*answer) << "the detector's decision is not consulted";
    std::vector<std::string> infos;
    for (const auto& r : logs.records()) {
        if (r.level == log::Level::Info) infos.push_back(r.message);
    }
    EXPECT_THAT(infos, ::testing::Contains("VAD engine initialized with model=" + std::string(TALVO_SILERO_VAD_MODEL) +
                                           ", threshold=0.35"));
}

TEST_F(RealVad, CreationFailuresAreVadErrors) {
    std::ofstream(dir_ / "garbage.onnx") << std::string(4096, '\x5a');
    const std::string missing_lib = (dir_ / "libsherpa-onnx-c-api.so").string();
    struct Row {
        const char* what;
        VadConfig config;
        std::string library;
        std::string error_prefix;
    } rows[] = {
        {"a window too large for the library", [] { auto c = config(); c.window_size = 2'147'483'648u; return c; }(),
         TALVO_REAL_SHERPA,
         "VAD error: VAD window size 2147483648 exceeds the largest signed 32-bit value (2147483647)"},
        {"no library file", config(), missing_lib,
         "VAD error: Failed to create Silero VAD: Speech library not found: " + missing_lib},
        {"a missing model file", [&] { auto c = config(); c.model_path = (dir_ / "none.onnx").string(); return c; }(),
         TALVO_REAL_SHERPA, "VAD error: Failed to create Silero VAD: Model file not found: " + (dir_ / "none.onnx").string()},
        {"a model file that is no model", [&] { auto c = config(); c.model_path = (dir_ / "garbage.onnx").string(); return c; }(),
         TALVO_REAL_SHERPA, "VAD error: Failed to create Silero VAD: The speech library failed: "},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const auto engine = VadEngine::create(r.config, r.library);
        ASSERT_FALSE(engine);
        EXPECT_EQ(engine.error().kind(), AppError::Kind::Vad);
        EXPECT_THAT(engine.error().display(), ::testing::StartsWith(r.error_prefix));
    }
}

// The audio taken before the failure is still the user's: it goes on to the
// recognizer, and the task ends with the failure.
TEST_F(RealVad, AFrameAtAnotherRateEndsTheTaskAndTheAudioBeforeItStillGoesOn) {
    auto run = spawn();
    for (std::uint64_t i = 0; i < 10; ++i) {
        ASSERT_TRUE(run.frames.blocking_send(AudioFrame{std::vector<float>(320, 0.0f), 16000, 1'000 + 20 * i}));
    }
    ASSERT_TRUE(run.frames.blocking_send(AudioFrame{std::vector<float>(960, 0.0f), 48000, 1'200}));
    auto joined = run.task.blocking_join();
    ASSERT_TRUE(joined);
    ASSERT_FALSE(joined.value());
    EXPECT_EQ(joined.value().error().display(),
              "VAD error: Sample rate mismatch: engine configured for 16000 Hz but received 48000 Hz");
    const auto before = run.segments.blocking_recv_for(10s);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->samples.size(), 10u * 320u);
    EXPECT_EQ(before->start_ms, 1'000u);
    EXPECT_FALSE(run.segments.blocking_recv_for(100ms));
}

TEST_F(RealVad, CapturedSpeechBecomesOneSegmentHoldingEverySample) {
    const auto frames = captured(speech());
    ASSERT_FALSE(frames.empty());
    std::vector<float> all;
    for (const auto& f : frames) all.insert(all.end(), f.samples.begin(), f.samples.end());

    auto run = spawn();
    for (const auto& f : frames) ASSERT_TRUE(run.frames.blocking_send(f));
    { auto end = std::move(run.frames); }

    const auto seg = run.segments.blocking_recv_for(30s);
    ASSERT_TRUE(seg);
    EXPECT_EQ(seg->samples, all);
    EXPECT_EQ(seg->start_ms, frames.front().timestamp_ms);
    EXPECT_EQ(seg->end_ms, frames.back().timestamp_ms);
    EXPECT_EQ(seg->sample_rate, 16000u);
    auto joined = run.task.blocking_join();
    ASSERT_TRUE(joined);
    EXPECT_TRUE(joined.value());
    EXPECT_FALSE(run.segments.blocking_recv_for(100ms)) << "one recording, one segment";
}

// The detector's own queue, read through the library's query functions
// (which the system itself never calls).
class DetectorQueue {
public:
    DetectorQueue() {
        lib_ = ::dlopen(TALVO_REAL_SHERPA, RTLD_NOW | RTLD_LOCAL);
        if (lib_ == nullptr) return;
        resolve("SherpaOnnxCreateVoiceActivityDetector", create_);
        resolve("SherpaOnnxVoiceActivityDetectorAcceptWaveform", accept_);
        resolve("SherpaOnnxVoiceActivityDetectorFlush", flush_);
        resolve("SherpaOnnxVoiceActivityDetectorEmpty", empty_);
        resolve("SherpaOnnxVoiceActivityDetectorFront", front_);
        resolve("SherpaOnnxVoiceActivityDetectorPop", pop_);
        resolve("SherpaOnnxDestroySpeechSegment", destroy_segment_);
        resolve("SherpaOnnxDestroyVoiceActivityDetector", destroy_);
    }
    ~DetectorQueue() {
        if (lib_ != nullptr) ::dlclose(lib_);
    }
    bool ready() const { return lib_ != nullptr && destroy_ != nullptr && create_ != nullptr; }

    // The spoken stretches (start and length in samples) that a detector
    // built from our record finds in the frames.
    std::vector<std::pair<int, int>> segments(const std::vector<AudioFrame>& frames) {
        const std::string model = TALVO_SILERO_VAD_MODEL;
        const auto record = sherpa::silero_vad_config(model, 0.35f, 800, 100, 512, 16000);
        const auto* vad = create_(&record, sherpa::kVadBufferSeconds);
        std::vector<std::pair<int, int>> out;
        if (vad == nullptr) return out;
        for (const auto& f : frames) accept_(vad, f.samples.data(), static_cast<std::int32_t>(f.samples.size()));
        flush_(vad);
        while (empty_(vad) == 0) {
            const auto* s = front_(vad);
            out.emplace_back(s->start, s->n);
            destroy_segment_(s);
            pop_(vad);
        }
        destroy_(vad);
        return out;
    }

private:
    template <class F>
    void resolve(const char* name, F& slot) {
        slot = reinterpret_cast<F>(::dlsym(lib_, name));
    }

    using Vad = sherpa::VoiceActivityDetector;
    void* lib_ = nullptr;
    const Vad* (*create_)(const sherpa::VadModelConfig*, float) = nullptr;
    void (*accept_)(const Vad*, const float*, std::int32_t) = nullptr;
    void (*flush_)(const Vad*) = nullptr;
    std::int32_t (*empty_)(const Vad*) = nullptr;
    const sherpa::SpeechSegment* (*front_)(const Vad*) = nullptr;
    void (*pop_)(const Vad*) = nullptr;
    void (*destroy_segment_)(const sherpa::SpeechSegment*) = nullptr;
    void (*destroy_)(const Vad*) = nullptr;
};

TEST_F(RealVad, TheDetectorFedOurFramesFindsTheTwoSentencesAndNothingInSilence) {
    DetectorQueue queue;
    ASSERT_TRUE(queue.ready()) << ::dlerror();

    const auto spoken = queue.segments(captured(speech()));
    ASSERT_EQ(spoken.size(), 2u);
    // The first sentence starts after one second of silence.
    EXPECT_NEAR(spoken[0].first, 16000, 4800);
    EXPECT_GT(spoken[1].first, spoken[0].first + spoken[0].second);

    EXPECT_TRUE(queue.segments(captured(test_speech::silence_wav(dir_, 3.0))).empty());
}

}  // namespace
}  // namespace talvo::vad
