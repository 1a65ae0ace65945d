// The local recognition task's own cost per chunk: one segment of 0.5 s
// through the task to its transcript chunk, with the engine over the tests'
// fake speech library, which answers at once. What remains is the channels,
// the trip to the blocking pool and back, and the engine's chunking.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include <benchmark/benchmark.h>

#include "fake_sherpa/fake_library.hpp"
#include "runtime/runtime.hpp"
#include "stt/pipeline.hpp"
#include "vad/segmenter.hpp"

namespace {

namespace fs = std::filesystem;
using namespace talvo;
using namespace std::chrono_literals;

void BM_RecognizeTaskPerChunk(benchmark::State& state) {
    sherpa::testing::FakeLibrary fake(TALVO_FAKE_SHERPA);
    fake.set_default_text("word");
    const fs::path dir = fs::temp_directory_path() / "stt_recognize_bench";
    fs::create_directories(dir);
    std::ofstream(dir / "model.onnx") << "m";
    std::ofstream(dir / "tokens.txt") << "t";
    stt::SttEngineConfig config;
    config.model_path = (dir / "model.onnx").string();
    config.tokens_path = (dir / "tokens.txt").string();
    config.library_file = fake.path();
    auto engine = stt::SttEngine::create(config);
    if (!engine) {
        state.SkipWithError(engine.error().display().c_str());
        return;
    }

    runtime::Runtime rt({.worker_threads = 2});
    auto [seg_tx, seg_rx] = runtime::channel<vad::SpeechSegment>(vad::kSegmentChannelCapacity);
    auto [chunk_tx, chunk_rx] = runtime::channel<stt::TranscriptChunk>(stt::kChunkChannelCapacity);
    auto task = rt.spawn(stt::local_recognize_task(*engine, std::move(seg_rx), std::move(chunk_tx)));

    const std::vector<float> audio(8000, 0.25f);
    std::int64_t n = 0;
    for (auto _ : state) {
        seg_tx.blocking_send(vad::SpeechSegment{audio, 0, 500, 16000});
        auto chunk = chunk_rx.blocking_recv_for(10s);
        benchmark::DoNotOptimize(chunk);
        // The fake keeps a log of every call; empty it now and then.
        if (++n % 10000 == 0) {
            state.PauseTiming();
            fake.reset();
            fake.set_default_text("word");
            state.ResumeTiming();
        }
    }
    { auto closed = std::move(seg_tx); }
    (void)task.blocking_join();
    state.SetItemsProcessed(state.iterations());
    fs::remove_all(dir);
}
BENCHMARK(BM_RecognizeTaskPerChunk)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
