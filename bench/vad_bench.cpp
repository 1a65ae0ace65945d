// The segmenter with the real Silero detector over 60 s of speech that
// espeak-ng makes at start-up, in 32 ms frames of 512 samples: CPU time per
// frame (target: at most 1 ms) and the real-time factor (CPU seconds per
// second of audio).
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "speech.hpp"
#include "vad/engine.hpp"
#include "vad/segmenter.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFrameSamples = 512;
constexpr std::size_t kRate = 16000;
constexpr std::size_t kSeconds = 60;

// 16-bit mono samples at 16 kHz from a WAV file sox wrote (44-byte header).
std::vector<float> read_pcm16(const fs::path& wav) {
    std::ifstream in(wav, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> out;
    for (std::size_t i = 44; i + 1 < bytes.size(); i += 2) {
        const auto v = static_cast<std::int16_t>(static_cast<unsigned char>(bytes[i]) |
                                                 (static_cast<unsigned char>(bytes[i + 1]) << 8));
        out.push_back(static_cast<float>(v) / 32768.0f);
    }
    return out;
}

// Speech repeated up to 60 s; empty when espeak-ng or sox is missing.
const std::vector<float>& speech() {
    static const std::vector<float> samples = [] {
        const fs::path dir = fs::temp_directory_path() / "talvo_vad_bench";
        fs::create_directories(dir);
        const std::string raw = (dir / "raw.wav").string(), wav = (dir / "speech.wav").string();
        using talvo::test_speech::run_program;
        std::vector<float> one;
        if (run_program({"espeak-ng", "-v", "en-us", "-w", raw,
                         "The quick brown fox jumps over the lazy dog. A short pause follows each sentence, and "
                         "then the speaker carries on with another thought about the weather and the news."}) &&
            run_program({"sox", raw, "-r", "16000", "-c", "1", "-b", "16", wav, "pad", "0", "0.8"})) {
            one = read_pcm16(wav);
        }
        fs::remove_all(dir);
        std::vector<float> all;
        while (!one.empty() && all.size() < kSeconds * kRate) all.insert(all.end(), one.begin(), one.end());
        all.resize(one.empty() ? 0 : kSeconds * kRate);
        return all;
    }();
    return samples;
}

void BM_SegmenterWithSileroOver60Seconds(benchmark::State& state) {
    const auto& audio = speech();
    if (audio.empty()) {
        state.SkipWithError("espeak-ng and sox are needed: run scripts/setup.sh");
        return;
    }
    talvo::vad::VadConfig config;
    config.model_path = TALVO_SILERO_VAD_MODEL;
    std::size_t frames = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto engine = talvo::vad::VadEngine::create(config, TALVO_REAL_SHERPA);
        if (!engine) {
            state.SkipWithError(engine.error().display().c_str());
            return;
        }
        talvo::vad::Segmenter segmenter(std::make_unique<talvo::vad::VadEngine>(std::move(*engine)), 800);
        state.ResumeTiming();

        frames = 0;
        for (std::size_t at = 0; at + kFrameSamples <= audio.size(); at += kFrameSamples, ++frames) {
            talvo::audio::AudioFrame f{std::vector<float>(audio.begin() + at, audio.begin() + at + kFrameSamples),
                                       16000, 1'000'000 + frames * 32};
            benchmark::DoNotOptimize(segmenter.push(f));
        }
        benchmark::DoNotOptimize(segmenter.finish());
    }
    using benchmark::Counter;
    // Inverted rates over CPU time: seconds per frame, and CPU seconds per
    // second of audio.
    state.counters["cpu_s_per_frame"] =
        Counter(static_cast<double>(frames), Counter::kIsIterationInvariantRate | Counter::kInvert);
    state.counters["real_time_factor"] =
        Counter(static_cast<double>(kSeconds), Counter::kIsIterationInvariantRate | Counter::kInvert);
}
BENCHMARK(BM_SegmenterWithSileroOver60Seconds)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
