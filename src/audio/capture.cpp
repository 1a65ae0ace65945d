#include "audio/capture.hpp"

#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "config/json_codec.hpp"
#include "base/logging.hpp"
#include "runtime/channel.hpp"

namespace talvo::json {

template <>
struct Describe<audio::AudioDevice> {
    using D = audio::AudioDevice;
    static constexpr auto desc =
        record<D>("AudioDevice", field("id", &D::id), field("name", &D::name), field("is_default", &D::is_default));
};

}  // namespace talvo::json

namespace talvo::audio {

TALVO_JSON_DEFINE(AudioDevice)

namespace {

constexpr std::string_view kLog = "talvo_lib::audio::capture";

namespace pa = platform::audio;

}  // namespace

std::vector<float> downmix_to_mono(std::span<const float> interleaved, std::uint16_t channels) {
    if (channels <= 1) return {interleaved.begin(), interleaved.end()};
    const float divisor = static_cast<float>(channels);
    std::vector<float> out;
    out.reserve((interleaved.size() + channels - 1) / channels);
    for (std::size_t at = 0; at < interleaved.size(); at += channels) {
        float sum = 0.0f;
        const std::size_t end = std::min(at + channels, interleaved.size());
        for (std::size_t i = at; i < end; ++i) sum += interleaved[i];
        out.push_back(sum / divisor);
    }
    return out;
}

std::vector<float> resample_linear(std::span<const float> mono, std::uint32_t from_rate, std::uint32_t to_rate) {
    if (from_rate == to_rate || mono.empty()) return {mono.begin(), mono.end()};
    // No rate means no audio; a zero source rate would ask for endless output.
    if (from_rate == 0 || to_rate == 0) return {};
    const double ratio = static_cast<double>(from_rate) / static_cast<double>(to_rate);
    const double wanted = std::ceil(static_cast<double>(mono.size()) / ratio);
    constexpr auto kMax = std::numeric_limits<std::size_t>::max();
    const std::size_t out_len = wanted >= static_cast<double>(kMax) ? kMax : static_cast<std::size_t>(wanted);

    std::vector<float> out;
    out.reserve(out_len);
    for (std::size_t i = 0; i < out_len; ++i) {
        const double position = static_cast<double>(i) * ratio;
        const auto k = static_cast<std::size_t>(position);
        const float s0 = k < mono.size() ? mono[k] : 0.0f;
        const float s1 = k + 1 < mono.size() ? mono[k + 1] : s0;
        const auto fraction = static_cast<float>(position - static_cast<double>(k));
        out.push_back(s0 + (s1 - s0) * fraction);
    }
    return out;
}

std::uint64_t unix_millis(std::chrono::system_clock::time_point t) {
    const auto since = t.time_since_epoch();
    if (since.count() < 0) return 0;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    return static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
}

AudioFrame convert_block(std::span<const float> interleaved, std::uint16_t channels, std::uint32_t native_rate,
                         std::uint32_t target_rate, std::uint64_t timestamp_ms) {
    AudioFrame frame;
    frame.timestamp_ms = timestamp_ms;
    frame.samples = channels >= 2 ? downmix_to_mono(interleaved, channels)
                                  : std::vector<float>(interleaved.begin(), interleaved.end());
    if (native_rate != target_rate) {
        frame.samples = resample_linear(frame.samples, native_rate, target_rate);
        frame.sample_rate = target_rate;
    } else {
        frame.sample_rate = native_rate;
    }
    return frame;
}

// ---- AudioCapture -----------------------------------------------------------

// The stream's failure, written on the driver's thread, read by the consumer.
struct AudioCapture::Failure {
    mutable std::mutex m;
    std::optional<AppError> error;
    std::function<void()> wake;  // the consumer's wait
};

AudioCapture::AudioCapture(std::unique_ptr<runtime::Receiver<AudioFrame>> frames,
                           std::unique_ptr<pa::InputStream> stream, std::shared_ptr<Failure> failure)
    : frames_(std::move(frames)), failure_(std::move(failure)), stream_(std::move(stream)) {}
AudioCapture::AudioCapture(AudioCapture&&) noexcept = default;
AudioCapture& AudioCapture::operator=(AudioCapture&&) noexcept = default;
AudioCapture::~AudioCapture() = default;

namespace {

// The input device of exactly this name (no case folding, no trimming;
// unreadable names never match); null when there is none.
Result<std::unique_ptr<pa::InputDevice>> find_device(pa::AudioHost& host, const std::string& wanted) {
    auto devices = host.input_devices();
    if (!devices) return fail(AppError::audio(devices.error().detail()));
    for (auto& d : *devices) {
        if (const auto name = d->name(); name && *name == wanted) return std::move(d);
    }
    return std::unique_ptr<pa::InputDevice>();
}

Result<std::unique_ptr<pa::InputDevice>> default_device(pa::AudioHost& host) {
    auto device = host.default_input_device();
    if (!device) return fail(AppError::audio("No default input device"));
    return device;
}

}  // namespace

Result<AudioCapture> AudioCapture::start(pa::AudioHost& host, const std::optional<std::string>& device_name,
                                         std::uint32_t target_rate) {
    if (!device_name) {
        auto device = default_device(host);
        if (!device) return fail(device.take_error());
        return open(std::move(*device), target_rate);
    }
    auto device = find_device(host, *device_name);
    if (!device) return fail(device.take_error());
    if (!*device) return fail(AppError::audio(fmt::format("Device not found: {}", *device_name)));
    return open(std::move(*device), target_rate);
}

Result<AudioCapture> AudioCapture::start_preferring(pa::AudioHost& host, const std::optional<std::string>& preferred,
                                                    std::uint32_t target_rate) {
    if (preferred) {
        auto device = find_device(host, *preferred);
        if (!device) return fail(device.take_error());
        if (*device) return open(std::move(*device), target_rate);
        log::warn(kLog, "The chosen microphone \"{}\" is not there; recording from the default input device",
                  *preferred);
    }
    auto device = default_device(host);
    if (!device) return fail(device.take_error());
    auto capture = open(std::move(*device), target_rate);
    if (capture && preferred) capture->missing_preferred_ = *preferred;
    return capture;
}

Result<AudioCapture> AudioCapture::open(std::unique_ptr<pa::InputDevice> device, std::uint32_t target_rate) {
    auto config = device->default_input_config();
    if (!config) {
        return fail(AppError::audio(fmt::format("Failed to get default input config: {}", config.error().detail())));
    }
    const std::uint16_t channels = config->channels;
    const std::uint32_t native_rate = config->sample_rate;
    if (native_rate != target_rate) {
        log::warn(kLog,
                  "Requested sample rate {}Hz not supported, using device native {}Hz. Audio will be resampled "
                  "before VAD/STT processing.",
                  target_rate, native_rate);
    }

    auto [tx, rx] = runtime::unbounded_channel<AudioFrame>();
    // Runs on the driver's thread: no lock, no logging, no waiting. A frame
    // for a receiver that is gone is dropped.
    auto on_data = [tx = std::move(tx), channels, native_rate, target_rate](std::span<const float> block) {
        tx.try_send(convert_block(block, channels, native_rate, target_rate,
                                  unix_millis(std::chrono::system_clock::now())));
    };
    auto frames = std::make_unique<runtime::Receiver<AudioFrame>>(std::move(rx));
    auto failure = std::make_shared<Failure>();
    failure->wake = frames->interrupter();
    // The stream is not restarted: the first failure is kept for the
    // consumer, which ends the recording with it.
    auto on_error = [failure](const std::string& error) {
        log::error(kLog, "Audio stream error: {}", error);
        {
            std::lock_guard lock(failure->m);
            if (failure->error) return;
            failure->error = AppError::audio(error);
        }
        failure->wake();
    };
    auto stream = device->build_input_stream(*config, std::move(on_data), std::move(on_error));
    if (!stream) return fail(AppError::audio(stream.error().detail()));
    if (auto played = (*stream)->play(); !played) return fail(AppError::audio(played.error().detail()));

    return AudioCapture(std::move(frames), std::move(*stream), std::move(failure));
}

std::optional<AudioFrame> AudioCapture::recv_timeout(std::chrono::milliseconds limit) {
    return frames_->blocking_recv_for(limit);
}

bool AudioCapture::disconnected() const { return frames_->ended(); }

std::optional<AppError> AudioCapture::stream_failure() const {
    std::lock_guard lock(failure_->m);
    return failure_->error;
}

std::function<void()> AudioCapture::waker() const { return frames_->interrupter(); }

// ---- Device list --------------------------------------------------------------

std::vector<AudioDevice> list_input_devices(pa::AudioHost& host) {
    std::string default_name;
    if (const auto d = host.default_input_device()) default_name = d->name().value_or("");

    auto devices = host.input_devices();
    if (!devices) return {};
    std::vector<AudioDevice> out;
    out.reserve(devices->size());
    for (const auto& d : *devices) {
        std::string name = d->name().value_or("Unknown");
        const bool is_default = name == default_name;
        out.push_back(AudioDevice{name, std::move(name), is_default});
    }
    return out;
}

}  // namespace talvo::audio
