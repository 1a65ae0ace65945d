// Encoding the cloud recognizer's audio frame of 3,200 samples into a reused
// buffer: CPU time per frame and heap allocations per frame (target: none
// after the first).
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include <benchmark/benchmark.h>

#include "stt/volc_protocol.hpp"

namespace {
std::atomic<long> g_allocations{0};
}  // namespace

// The replacements pair malloc with free, which g++ 12 cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using talvo::stt::AudioFrameKind;

void BM_EncodeAudioFrame(benchmark::State& state) {
    std::vector<float> samples(3200);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.8f * std::sin(static_cast<float>(i) * 0.05f);
    std::vector<std::uint8_t> frame;
    talvo::stt::encode_audio_frame(AudioFrameKind::AudioOnly, samples, frame);

    const long before = g_allocations.load();
    for (auto _ : state) {
        talvo::stt::encode_audio_frame(AudioFrameKind::AudioOnly, samples, frame);
        benchmark::DoNotOptimize(frame.data());
        benchmark::ClobberMemory();
    }
    state.counters["allocs_per_frame"] =
        static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_EncodeAudioFrame);

}  // namespace

BENCHMARK_MAIN();
