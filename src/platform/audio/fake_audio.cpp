#include "platform/audio/fake_audio.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace talvo::platform::audio {

struct FakeAudioHost::Log {
    mutable std::mutex m;
    std::vector<std::string> calls;
    std::atomic<std::size_t> blocks{0};

    void add(std::string line) {
        std::lock_guard lock(m);
        calls.push_back(std::move(line));
    }
};

namespace {

std::string shown(const std::optional<std::string>& name) { return name.value_or("?"); }

class FakeStream final : public InputStream {
public:
    FakeStream(FakeDevice spec, InputConfig config, DataCallback on_data, ErrorCallback on_error,
               std::shared_ptr<FakeAudioHost::Log> log)
        : spec_(std::move(spec)), config_(config), on_data_(std::move(on_data)), on_error_(std::move(on_error)),
          log_(std::move(log)) {}

    ~FakeStream() override {
        {
            std::lock_guard lock(m_);
            stop_ = true;
        }
        cv_.notify_all();
        if (driver_.joinable()) driver_.join();
        log_->add("drop " + shown(spec_.name));
    }

    Result<void> play() override {
        log_->add("play " + shown(spec_.name));
        if (spec_.play_error) return fail(AppError::audio(*spec_.play_error));
        if (!driver_.joinable()) driver_ = std::thread([this] { drive(); });
        return {};
    }

private:
    void drive() {
        const std::size_t step = std::max<std::size_t>(1, spec_.block_frames) * std::max<std::uint16_t>(1, config_.channels);
        const std::span<const float> all(spec_.samples);
        for (std::size_t at = 0; at < all.size(); at += step) {
            if (stopping()) return;
            on_data_(all.subspan(at, std::min(step, all.size() - at)));
            ++log_->blocks;
        }
        if (spec_.stream_error && !stopping()) on_error_(*spec_.stream_error);
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return stop_; });
    }

    bool stopping() {
        std::lock_guard lock(m_);
        return stop_;
    }

    FakeDevice spec_;
    InputConfig config_;
    DataCallback on_data_;
    ErrorCallback on_error_;
    std::shared_ptr<FakeAudioHost::Log> log_;
    std::mutex m_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread driver_;
};

}  // namespace

class FakeAudioHost::Device final : public InputDevice {
public:
    Device(FakeDevice spec, std::shared_ptr<Log> log) : spec_(std::move(spec)), log_(std::move(log)) {}

    std::optional<std::string> name() const override { return spec_.name; }

    Result<InputConfig> default_input_config() const override {
        log_->add("default_input_config " + shown(spec_.name));
        if (spec_.config_error) return fail(AppError::audio(*spec_.config_error));
        return spec_.config;
    }

    Result<std::unique_ptr<InputStream>> build_input_stream(const InputConfig& config, DataCallback on_data,
                                                            ErrorCallback on_error) override {
        if (spec_.open_delay.count() > 0) std::this_thread::sleep_for(spec_.open_delay);
        if (spec_.before_open) spec_.before_open();
        log_->add(fmt::format("build {} {}ch {}Hz", shown(spec_.name), config.channels, config.sample_rate));
        if (spec_.build_error) return fail(AppError::audio(*spec_.build_error));
        return std::unique_ptr<InputStream>(
            std::make_unique<FakeStream>(spec_, config, std::move(on_data), std::move(on_error), log_));
    }

private:
    FakeDevice spec_;
    std::shared_ptr<Log> log_;
};

FakeAudioHost::FakeAudioHost(std::vector<FakeDevice> devices, std::optional<std::size_t> default_device)
    : devices_(std::move(devices)), default_device_(default_device), log_(std::make_shared<Log>()) {}

FakeAudioHost::~FakeAudioHost() = default;

Result<std::vector<std::unique_ptr<InputDevice>>> FakeAudioHost::input_devices() {
    log_->add("input_devices");
    if (enumeration_error_) return fail(AppError::audio(*enumeration_error_));
    std::vector<std::unique_ptr<InputDevice>> out;
    for (const auto& d : devices_) out.push_back(std::make_unique<Device>(d, log_));
    return out;
}

std::unique_ptr<InputDevice> FakeAudioHost::default_input_device() {
    log_->add("default_input_device");
    if (!default_device_ || *default_device_ >= devices_.size()) return nullptr;
    return std::make_unique<Device>(devices_[*default_device_], log_);
}

void FakeAudioHost::fail_enumeration(std::string text) { enumeration_error_ = std::move(text); }

std::size_t FakeAudioHost::blocks_delivered() const { return log_->blocks.load(); }

std::vector<std::string> FakeAudioHost::calls() const {
    std::lock_guard lock(log_->m);
    return log_->calls;
}

// ---- WAV files -------------------------------------------------------------

namespace {

std::uint32_t le32(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}
std::uint16_t le16(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}

}  // namespace

Result<WavAudio> read_wav(const std::filesystem::path& file) {
    const auto bad = [&](std::string_view why) {
        return fail(AppError::audio(fmt::format("{}: {}", file.string(), why)));
    };
    std::ifstream in(file, std::ios::binary);
    if (!in) return bad("cannot open");
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
        return bad("not a RIFF/WAVE file");
    }
    std::optional<std::uint16_t> format, bits;
    WavAudio out;
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const std::string id = bytes.substr(at, 4);
        // A writer that streams may leave the data size unset (0 or all ones).
        std::size_t size = le32(bytes.data() + at + 4);
        const std::size_t body = at + 8;
        if (id == "data" && (size == 0 || size == 0xffffffffu)) size = bytes.size() - body;
        if (body + size > bytes.size()) size = bytes.size() - body;
        if (id == "fmt " && size >= 16) {
            format = le16(bytes.data() + body);
            out.config.channels = le16(bytes.data() + body + 2);
            out.config.sample_rate = le32(bytes.data() + body + 4);
            bits = le16(bytes.data() + body + 14);
        } else if (id == "data") {
            if (!format) return bad("data before format");
            if (*format == 1 && *bits == 16) {
                for (std::size_t i = 0; i + 2 <= size; i += 2) {
                    const auto v = static_cast<std::int16_t>(le16(bytes.data() + body + i));
                    out.samples.push_back(static_cast<float>(v) / 32768.0f);
                }
            } else if (*format == 3 && *bits == 32) {
                out.samples.resize(size / 4);
                std::memcpy(out.samples.data(), bytes.data() + body, out.samples.size() * 4);
            } else {
                return bad(fmt::format("unsupported sample format {} with {} bits", *format, *bits));
            }
            if (out.config.channels == 0 || out.config.sample_rate == 0) return bad("no channels or rate");
            return out;
        }
        at = body + size + (size & 1);
    }
    return bad("no data chunk");
}

Result<FakeDevice> FakeDevice::from_wav(std::string name, const std::filesystem::path& file) {
    auto wav = read_wav(file);
    if (!wav) return wav.take_error();
    FakeDevice d;
    d.name = std::move(name);
    d.config = wav->config;
    d.samples = std::move(wav->samples);
    return d;
}

}  // namespace talvo::platform::audio
