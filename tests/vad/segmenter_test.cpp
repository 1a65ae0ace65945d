// The segmenter against a scripted engine: the silence limit by the frames'
// own timestamps, the pre-roll, the flush at the end of input, an engine
// failure, a recognizer that has gone; and the stub engine of an installation
// without a model.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "base/logging.hpp"
#include "runtime/runtime.hpp"
#include "vad/engine.hpp"
#include "vad/segmenter.hpp"

namespace talvo::vad {
namespace {

using audio::AudioFrame;
using namespace std::chrono_literals;

// Answers by the number of the frame (from 0); counts the frames it was
// asked about.
class ScriptedDetector final : public SpeechDetector {
public:
    using Script = std::function<Result<bool>(int frame)>;
    explicit ScriptedDetector(Script script, std::shared_ptr<std::atomic<int>> asked)
        : script_(std::move(script)), asked_(std::move(asked)) {}

    Result<bool> is_speech(std::span<const float>, std::uint32_t) override { return script_((*asked_)++); }

private:
    Script script_;
    std::shared_ptr<std::atomic<int>> asked_;
};

// Speech before frame `silence_from` and from frame `speech_again` on.
ScriptedDetector::Script speech_except(int silence_from, int speech_again = INT32_MAX) {
    return [=](int n) -> Result<bool> { return n < silence_from || n >= speech_again; };
}

AudioFrame frame(std::uint64_t ts, std::size_t n = 160, float value = 0.0f) {
    AudioFrame f;
    f.samples.assign(n, value);
    f.sample_rate = 16000;
    f.timestamp_ms = ts;
    return f;
}

// A segmenter over a scripted engine, with a silence limit of 800 ms.
struct Scripted {
    explicit Scripted(ScriptedDetector::Script script) {
        segmenter.emplace(std::make_unique<ScriptedDetector>(std::move(script), asked), 800);
    }
    Result<std::optional<SpeechSegment>> push(const AudioFrame& f) { return segmenter->push(f); }

    std::shared_ptr<std::atomic<int>> asked = std::make_shared<std::atomic<int>>(0);
    std::optional<Segmenter> segmenter;
};

TEST(Segmenter, TheSilenceLimitIsReachedExactlyByTheFramesTimestamps) {
    // Speech in frames at 0..90 ms, silence from 100 ms on, 10 ms frames.
    struct Row {
        std::uint64_t last_silent_ts;  // the last frame pushed
        bool closed;
    } rows[] = {{100 + 799, false}, {100 + 800, true}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.last_silent_ts);
        Scripted s(speech_except(10));
        std::optional<SpeechSegment> closed;
        std::size_t pushed = 0;
        for (std::uint64_t ts = 0; ts < 100; ts += 10, ++pushed) ASSERT_FALSE(*s.push(frame(ts)));
        // The silent frames: every 10 ms, then the one under test.
        std::vector<std::uint64_t> silent;
        for (std::uint64_t ts = 100; ts < r.last_silent_ts; ts += 10) silent.push_back(ts);
        silent.push_back(r.last_silent_ts);
        for (const auto ts : silent) {
            auto out = s.push(frame(ts, 160, 0.5f));
            ASSERT_TRUE(out);
            ++pushed;
            if (*out) {
                ASSERT_EQ(ts, silent.back()) << "closed early";
                closed = std::move(*out);
            }
        }
        ASSERT_EQ(closed.has_value(), r.closed);
        if (closed) {
            EXPECT_EQ(closed->samples.size(), pushed * 160);  // the closing frame belongs to it
            EXPECT_EQ(closed->samples.back(), 0.5f);
            EXPECT_EQ(closed->start_ms, 0u);
            EXPECT_EQ(closed->end_ms, 900u);
            EXPECT_EQ(closed->sample_rate, 16000u);
            EXPECT_FALSE(s.segmenter->finish()) << "nothing is left open";
        } else {
            const auto rest = s.segmenter->finish();
            ASSERT_TRUE(rest);
            EXPECT_EQ(rest->samples.size(), pushed * 160);
            EXPECT_EQ(rest->end_ms, r.last_silent_ts);
        }
    }
}

TEST(Segmenter, SpeechAfterASilenceRestartsTheCount) {
    // Silence from 100 ms (frame 10), speech again at 890 ms (frame 89),
    // 790 ms later: nothing closes.
    Scripted s(speech_except(10, 89));
    for (std::uint64_t ts = 0; ts <= 1800; ts += 10) {
        auto out = s.push(frame(ts));
        ASSERT_TRUE(out);
        EXPECT_FALSE(*out) << ts;
    }
}

TEST(Segmenter, ThePreRollKeepsTheLast4800SamplesBeforeSpeech) {
    // Ten silent frames of 1000 samples numbered by their frame, then speech.
    Scripted s(speech_except(0, 10));
    for (std::uint64_t i = 0; i < 10; ++i) {
        ASSERT_FALSE(*s.push(frame(9'000 + i * 62, 1000, static_cast<float>(i))));
    }
    ASSERT_FALSE(*s.push(frame(10'000, 160, 99.0f)));
    const auto seg = s.segmenter->finish();
    ASSERT_TRUE(seg);
    ASSERT_EQ(seg->samples.size(), 4800u + 160u);
    // The newest 4800 samples: the last 800 of frame 5, then frames 6 to 9.
    EXPECT_EQ(seg->samples.front(), 5.0f);
    EXPECT_EQ(seg->samples[800], 6.0f);
    EXPECT_EQ(seg->samples[4799], 9.0f);
    EXPECT_EQ(seg->samples[4800], 99.0f);
    // The last pre-roll frame's timestamp minus 4800 samples at 16 kHz.
    EXPECT_EQ(seg->start_ms, 9'000u + 9 * 62 - 300);
    EXPECT_EQ(seg->end_ms, 10'000u);
}

TEST(Segmenter, ThePreRollStartDoesNotGoBelowZero) {
    Scripted s(speech_except(0, 1));
    ASSERT_FALSE(*s.push(frame(100, 3200)));  // 200 ms of audio stamped at 100 ms
    ASSERT_FALSE(*s.push(frame(200)));
    EXPECT_EQ(s.segmenter->finish()->start_ms, 0u);
}

TEST(Segmenter, AnUtteranceWithoutPreRollStartsAtItsFirstFrame) {
    Scripted s([](int) -> Result<bool> { return true; });
    ASSERT_FALSE(*s.push(frame(5'000)));
    EXPECT_EQ(s.segmenter->finish()->start_ms, 5'000u);
}

TEST(VadEngine, AnEmptyModelPathIsAStubThatAnswersSpeechAtAnyRate) {
    log::ScopedCapture logs;
    // The library is never touched in stub mode.
    auto engine = VadEngine::create(VadConfig{}, "/nonexistent/libsherpa-onnx-c-api.so");
    ASSERT_TRUE(engine) << engine.error().display();
    EXPECT_TRUE(engine->is_stub());
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.records()[0].message, "VAD engine initialized in stub mode (no model_path), threshold=0.35");
    for (const std::uint32_t rate : {16000u, 48000u}) {
        const auto answer = engine->is_speech(std::vector<float>(160, 0.0f), rate);
        ASSERT_TRUE(answer);
        EXPECT_TRUE(*answer);
    }
}

// ---- The task -------------------------------------------------------------------

class SegmentTask : public ::testing::Test {
protected:
    struct Run {
        runtime::Sender<AudioFrame> frames;
        runtime::Receiver<SpeechSegment> segments;
        runtime::JoinHandle<Result<void>> task;
    };

    Run spawn(Segmenter segmenter) {
        auto [ftx, frx] = runtime::channel<AudioFrame>(kFrameChannelCapacity);
        auto [stx, srx] = runtime::channel<SpeechSegment>(kSegmentChannelCapacity);
        auto task = rt_.spawn(vad_segment_task(std::move(segmenter), std::move(frx), std::move(stx)));
        return Run{std::move(ftx), std::move(srx), std::move(task)};
    }

    static void wait_until(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    }

    Result<void> finish(Run& run) {
        auto joined = run.task.blocking_join();
        if (!joined) return fail(AppError::vad(joined.error().display()));
        return std::move(joined).value();
    }

    runtime::Runtime rt_{runtime::Runtime::Options{.worker_threads = 2}};
};

// Counts the frames another engine is asked about.
class Counting final : public SpeechDetector {
public:
    Counting(std::unique_ptr<SpeechDetector> inner, std::shared_ptr<std::atomic<int>> asked)
        : inner_(std::move(inner)), asked_(std::move(asked)) {}
    Result<bool> is_speech(std::span<const float> s, std::uint32_t rate) override {
        auto r = inner_->is_speech(s, rate);
        ++*asked_;
        return r;
    }

private:
    std::unique_ptr<SpeechDetector> inner_;
    std::shared_ptr<std::atomic<int>> asked_;
};

TEST_F(SegmentTask, FiveSecondsOfFramesMakeOneSegmentSentOnlyWhenCaptureEnds) {
    auto stub = VadEngine::create(VadConfig{}, "/nonexistent/libsherpa-onnx-c-api.so");
    ASSERT_TRUE(stub) << stub.error().display();
    std::pair<const char*, std::unique_ptr<SpeechDetector>> engines[] = {
        {"an engine that answers speech", std::make_unique<ScriptedDetector>(
                                              [](int) -> Result<bool> { return true; },
                                              std::make_shared<std::atomic<int>>(0))},
        {"the stub engine (no model installed)", std::make_unique<VadEngine>(std::move(*stub))},
    };
    for (auto& [what, engine] : engines) {
        SCOPED_TRACE(what);
        auto asked = std::make_shared<std::atomic<int>>(0);
        auto run = spawn(Segmenter(std::make_unique<Counting>(std::move(engine), asked), 800));
        // Five seconds in 10 ms frames.
        for (std::uint64_t i = 0; i < 500; ++i) {
            ASSERT_TRUE(run.frames.blocking_send(frame(1'000 + 10 * i, 160, 0.01f)));
        }
        wait_until([&] { return *asked == 500; });
        EXPECT_FALSE(run.segments.try_recv()) << "sent before the input ended";

        { auto end = std::move(run.frames); }
        const auto seg = run.segments.blocking_recv_for(5s);
        ASSERT_TRUE(seg);
        EXPECT_EQ(seg->samples.size(), 80'000u);
        EXPECT_EQ(seg->start_ms, 1'000u);
        EXPECT_EQ(seg->end_ms, 1'000u + 4'990u);
        EXPECT_EQ(seg->sample_rate, 16000u);
        EXPECT_TRUE(finish(run));
        EXPECT_FALSE(run.segments.blocking_recv_for(100ms));
    }
}

TEST_F(SegmentTask, ACaptureThatStopsBeforeAnyFrameSendsNothing) {
    Scripted s([](int) -> Result<bool> { return true; });
    auto run = spawn(std::move(*s.segmenter));
    { auto end = std::move(run.frames); }
    EXPECT_TRUE(finish(run));
    EXPECT_FALSE(run.segments.blocking_recv_for(100ms));
}

// The speech collected before the failure is the user's: it still goes to
// the recognizer, and the task ends with the failure.
TEST_F(SegmentTask, AnEngineFailureEndsTheTaskAndHandsOnWhatWasCollected) {
    Scripted s([](int n) -> Result<bool> {
        if (n == 3) return fail(AppError::vad("Sample rate mismatch: engine configured for 16000 Hz but received 48000 Hz"));
        return true;
    });
    auto asked = s.asked;
    auto run = spawn(std::move(*s.segmenter));
    // Sends after the failure may find the task gone already.
    for (std::uint64_t ts = 0; ts <= 50; ts += 10) (void)run.frames.blocking_send(frame(ts));
    const auto r = finish(run);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "VAD error: Sample rate mismatch: engine configured for 16000 Hz but received 48000 Hz");
    EXPECT_EQ(*asked, 4);
    const auto collected = run.segments.blocking_recv_for(10s);
    ASSERT_TRUE(collected);
    EXPECT_EQ(collected->samples.size(), 3u * 160u);
    EXPECT_EQ(collected->start_ms, 0u);
    EXPECT_FALSE(run.segments.blocking_recv_for(100ms));
}

TEST_F(SegmentTask, ARecognizerThatHasGoneEndsTheTaskQuietly) {
    // Speech, then 800 ms of silence closes a segment nobody takes.
    Scripted s(speech_except(10));
    auto asked = s.asked;
    auto run = spawn(std::move(*s.segmenter));
    { auto gone = std::move(run.segments); }
    for (std::uint64_t ts = 0; ts <= 900; ts += 10) ASSERT_TRUE(run.frames.blocking_send(frame(ts)));
    // The frame channel stays open: the task must end by itself.
    EXPECT_TRUE(finish(run));
    EXPECT_EQ(*asked, 91);
    // It takes no further frame (its receiving end is gone).
    EXPECT_FALSE(run.frames.blocking_send(frame(1'000)));
}

}  // namespace
}  // namespace talvo::vad
