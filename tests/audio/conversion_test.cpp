// The arithmetic between a driver block and a frame: down-mixing, linear
// resampling without a filter, the capture timestamp.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <numeric>
#include <vector>

#include "audio/capture.hpp"

namespace talvo::audio {
namespace {

using Samples = std::vector<float>;

// 0, 1, 4, 9, ...: a curve, so that a wrong index or fraction shows.
Samples squares(std::size_t n) {
    Samples s(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<float>(i * i);
    return s;
}

TEST(Downmix, EachGroupIsItsSumDividedByTheChannelCount) {
    struct Row {
        const char* what;
        Samples in;
        std::uint16_t channels;
        Samples out;
    } rows[] = {
        {"stereo pairs become their average", {1, 3, -1, 1, 0.5f, 0.25f}, 2, {2, 0, 0.375f}},
        {"three channels", {3, 6, 9, -3, -3, -3}, 3, {6, -3}},
        {"a short last group is divided by the full count", {3, 3, 3, 3}, 3, {3, 1}},
        {"empty input", {}, 2, {}},
        {"one channel is a copy", {0.1f, -0.2f}, 1, {0.1f, -0.2f}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(downmix_to_mono(r.in, r.channels), r.out);
    }
}

TEST(Resample, FortyEightToSixteenTakesEveryThirdSampleUnchanged) {
    for (std::size_t n : {9u, 10u, 11u, 480u}) {
        SCOPED_TRACE(n);
        const Samples in = squares(n);
        const Samples out = resample_linear(in, 48000, 16000);
        ASSERT_EQ(out.size(), (n + 2) / 3);  // ceil(n / 3)
        for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], in[3 * i]) << i;
    }
}

TEST(Resample, FortyFourOneBlockInterpolatesBetweenNeighbours) {
    const Samples in = squares(441);
    const Samples out = resample_linear(in, 44100, 16000);
    ASSERT_EQ(out.size(), 160u);  // ceil(441 / 2.75625)
    // Output 1 lies at 2.75625: between inputs 2 and 3 at fraction 0.75625.
    EXPECT_FLOAT_EQ(out[1], 4.0f + (9.0f - 4.0f) * 0.75625f);
    const double ratio = 44100.0 / 16000.0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double pos = static_cast<double>(i) * ratio;
        const auto k = static_cast<std::size_t>(pos);
        const float s1 = k + 1 < in.size() ? in[k + 1] : in[k];
        EXPECT_FLOAT_EQ(out[i], in[k] + (s1 - in[k]) * static_cast<float>(pos - static_cast<double>(k))) << i;
    }
}

TEST(Resample, TheLastSampleIsHeldNotFadedToZero) {
    // Up to twice the rate: positions 0, 0.5, 1, 1.5; the last two fall on
    // the last input sample, which has no right neighbour.
    EXPECT_EQ(resample_linear(Samples{1, 3}, 8000, 16000), (Samples{1, 2, 3, 3}));
}

TEST(Resample, EqualRatesAndEmptyInputAreCopies) {
    const Samples in{0.5f, -0.25f, 1.5f};
    EXPECT_EQ(resample_linear(in, 16000, 16000), in);
    EXPECT_TRUE(resample_linear(Samples{}, 48000, 16000).empty());
}

TEST(ConvertBlock, StereoAtFortyEightBecomesMonoAtSixteen) {
    // Six left/right pairs (0,1) (2,3) ... (10,11).
    Samples block(12);
    std::iota(block.begin(), block.end(), 0.0f);
    const AudioFrame f = convert_block(block, 2, 48000, 16000, 1234);
    EXPECT_EQ(f.samples, (Samples{0.5f, 6.5f}));  // averages 0.5, 2.5 ... 10.5; every third
    EXPECT_EQ(f.sample_rate, 16000u);
    EXPECT_EQ(f.timestamp_ms, 1234u);
}

TEST(ConvertBlock, MonoAtTheTargetRateIsUnchanged) {
    const Samples block{0.25f, -0.5f, 2.0f};
    const AudioFrame f = convert_block(block, 1, 16000, 16000, 7);
    EXPECT_EQ(f.samples, block);  // not clamped either
    EXPECT_EQ(f.sample_rate, 16000u);
}

TEST(ConvertBlock, AnEmptyBlockStillMakesAFrame) {
    const AudioFrame f = convert_block({}, 2, 44100, 16000, 99);
    EXPECT_TRUE(f.samples.empty());
    EXPECT_EQ(f.sample_rate, 16000u);
    EXPECT_EQ(f.timestamp_ms, 99u);
}

TEST(UnixMillis, DropsTheSubMillisecondRemainderAndIsZeroBeforeTheEpoch) {
    using namespace std::chrono;
    const system_clock::time_point epoch{};
    EXPECT_EQ(unix_millis(epoch + seconds(1) + nanoseconds(999'999'999)), 1999u);
    EXPECT_EQ(unix_millis(epoch + microseconds(1500)), 1u);
    EXPECT_EQ(unix_millis(epoch + seconds(1'700'000'000)), 1'700'000'000'000u);
    EXPECT_EQ(unix_millis(epoch - milliseconds(5)), 0u);
}

}  // namespace
}  // namespace talvo::audio
