// The local recognition task over an engine on the fake speech library:
// numbering of the chunks, their durations, its ends, and that recognition
// never holds a worker of the runtime.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fake_sherpa/fake_library.hpp"
#include "runtime/runtime.hpp"
#include "stt/pipeline.hpp"
#include "vad/segmenter.hpp"

namespace talvo::stt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sherpa::testing::FakeLibrary;
using vad::SpeechSegment;

// One second of audio at 16 kHz, captured from `start_ms` to `end_ms`.
SpeechSegment segment(std::uint64_t start_ms, std::uint64_t end_ms) {
    return SpeechSegment{std::vector<float>(16000, 0.5f), start_ms, end_ms, 16000};
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class RecognizeTask : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::path(::testing::TempDir()) /
               ("stt_pipeline_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        std::ofstream(dir_ / "model.onnx") << "m";
        std::ofstream(dir_ / "tokens.txt") << "t";
        SttEngineConfig c;
        c.model_path = (dir_ / "model.onnx").string();
        c.tokens_path = (dir_ / "tokens.txt").string();
        c.library_file = fake_.path();
        auto engine = SttEngine::create(c);
        ASSERT_TRUE(engine) << engine.error().display();
        engine_ = *engine;
        fake_.reset();
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Sends the segments, closes their channel and runs the task to its end;
    // the chunks it sent.
    std::vector<TranscriptChunk> run(std::vector<SpeechSegment> input, Result<void>& outcome) {
        auto [seg_tx, seg_rx] = runtime::channel<SpeechSegment>(vad::kSegmentChannelCapacity);
        auto [chunk_tx, chunk_rx] = runtime::channel<TranscriptChunk>(kChunkChannelCapacity);
        for (auto& s : input) EXPECT_EQ(seg_tx.try_send(std::move(s)), runtime::TrySend::Sent);
        { auto closed = std::move(seg_tx); }
        outcome = rt_.block_on(local_recognize_task(engine_, std::move(seg_rx), std::move(chunk_tx)));
        std::vector<TranscriptChunk> out;
        while (auto c = chunk_rx.try_recv()) out.push_back(std::move(*c));
        EXPECT_TRUE(chunk_rx.ended()) << "the task's end closes the chunk channel";
        return out;
    }

    FakeLibrary fake_{TALVO_FAKE_SHERPA};
    runtime::Runtime rt_{{.worker_threads = 2}};
    fs::path dir_;
    std::shared_ptr<SttEngine> engine_;
};

TEST_F(RecognizeTask, OnlyNonEmptyTextsBecomeChunksNumberedInTheOrderSent) {
    for (const char* text : {"a", " ", "b"}) fake_.push_text(text);
    Result<void> outcome;
    const auto chunks = run({segment(1000, 2500), segment(3000, 4000), segment(5000, 4000)}, outcome);
    ASSERT_TRUE(outcome) << outcome.error().display();
    const std::vector<TranscriptChunk> expected = {
        {.text = "a", .segment_id = 0, .is_final = true, .duration_ms = 1500},
        {.text = "b", .segment_id = 1, .is_final = true, .duration_ms = 0},  // end before start: 0
    };
    EXPECT_EQ(chunks, expected);
}

TEST_F(RecognizeTask, AFailedRecognitionEndsTheTaskWithItsErrorAndLeavesLaterSegments) {
    fake_.push_text("a");
    auto [seg_tx, seg_rx] = runtime::channel<SpeechSegment>(vad::kSegmentChannelCapacity);
    auto [chunk_tx, chunk_rx] = runtime::channel<TranscriptChunk>(kChunkChannelCapacity);
    EXPECT_EQ(seg_tx.try_send(segment(0, 1000)), runtime::TrySend::Sent);
    auto handle = rt_.spawn(local_recognize_task(engine_, std::move(seg_rx), std::move(chunk_tx)));
    auto first = chunk_rx.blocking_recv_for(10s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->text, "a");
    // The second recognition gets no result from the library.
    fake_.return_null("GetOfflineStreamResult");
    // The task may end (and close the channel) before all three are in.
    for (int i = 0; i < 3; ++i) (void)seg_tx.try_send(segment(0, 1000));
    auto ended = handle.blocking_join();
    ASSERT_TRUE(ended);
    const Result<void> outcome = std::move(ended.value());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().display(), "STT error: The speech library returned no result");
    EXPECT_EQ(count_of(fake_.calls(), "AcceptWaveformOffline"), 2u);
}

TEST_F(RecognizeTask, AGoneForwarderEndsTheTaskQuietlyBeforeFurtherRecognition) {
    for (const char* text : {"a", "b", "c"}) fake_.push_text(text);
    auto [seg_tx, seg_rx] = runtime::channel<SpeechSegment>(vad::kSegmentChannelCapacity);
    auto [chunk_tx, chunk_rx] = runtime::channel<TranscriptChunk>(kChunkChannelCapacity);
    { auto gone = std::move(chunk_rx); }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(seg_tx.try_send(segment(0, 1000)), runtime::TrySend::Sent);
    const auto outcome = rt_.block_on(local_recognize_task(engine_, std::move(seg_rx), std::move(chunk_tx)));
    EXPECT_TRUE(outcome);
    EXPECT_EQ(count_of(fake_.calls(), "AcceptWaveformOffline"), 1u);
}

TEST_F(RecognizeTask, AStubEngineSendsNothing) {
    SttEngineConfig c;  // no model files
    c.library_file = fake_.path();
    auto stub = SttEngine::create(c);
    ASSERT_TRUE(stub);
    engine_ = *stub;
    Result<void> outcome;
    EXPECT_TRUE(run({segment(0, 1000), segment(1000, 2000)}, outcome).empty());
    EXPECT_TRUE(outcome);
}

TEST_F(RecognizeTask, RecognitionRunsOffTheRuntimesWorkers) {
    // One worker only: if recognition held it, the ticker below could not
    // run until the slow decode had finished.
    runtime::Runtime single({.worker_threads = 1});
    fake_.set_decode_micros(300000);
    fake_.push_text("slow");
    auto [seg_tx, seg_rx] = runtime::channel<SpeechSegment>(vad::kSegmentChannelCapacity);
    auto [chunk_tx, chunk_rx] = runtime::channel<TranscriptChunk>(kChunkChannelCapacity);
    EXPECT_EQ(seg_tx.try_send(segment(0, 1000)), runtime::TrySend::Sent);
    { auto closed = std::move(seg_tx); }
    auto task = single.spawn(local_recognize_task(engine_, std::move(seg_rx), std::move(chunk_tx)));

    std::atomic<bool> chunk_arrived = false;
    auto ticker = [&]() -> runtime::Task<bool> {
        for (int i = 0; i < 5; ++i) co_await runtime::sleep(5ms);
        co_return !chunk_arrived.load();
    };
    auto ticked = single.spawn(ticker());
    auto chunk = chunk_rx.blocking_recv_for(10s);
    chunk_arrived = true;
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->text, "slow");
    auto ticker_result = ticked.blocking_join();
    ASSERT_TRUE(ticker_result);
    EXPECT_TRUE(ticker_result.value()) << "the ticker waited for the recognition";
    EXPECT_TRUE(task.blocking_join());
}

}  // namespace
}  // namespace talvo::stt
