#include "audio/recorder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"

namespace talvo::audio {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLog = "talvo_lib::audio::recorder";

constexpr std::size_t kHeaderBytes = 44;
// The RIFF length (data + 36) must fit its 32-bit field.
constexpr std::uint64_t kMaxDataBytes = (0xffffffffull - 36) & ~1ull;

std::string os_error() { return IoError::from_errno(errno).text; }

AppError dir_error(std::string detail) {
    return AppError::audio(fmt::format("create recordings dir: {}", detail));
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xff));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v & 0xffff));
    put16(out, static_cast<std::uint16_t>(v >> 16));
}
void put_tag(std::vector<std::uint8_t>& out, const char (&tag)[5]) { out.insert(out.end(), tag, tag + 4); }

std::array<std::uint8_t, 4> le32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}

// The folder and its missing parents, each created 0700; the folder itself
// must then be a real folder (not a link) of this user, closed to others.
// Answers an open descriptor of it.
Result<int> open_private_dir(const fs::path& dir) {
    fs::path prefix;
    for (const auto& part : dir) {
        prefix /= part;
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return fail(dir_error(os_error()));
    }
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(dir_error(os_error()));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const auto e = os_error();
        ::close(fd);
        return fail(dir_error(e));
    }
    if (st.st_uid != ::geteuid()) {
        ::close(fd);
        return fail(dir_error(fmt::format("{} belongs to another user", dir.string())));
    }
    if ((st.st_mode & 077) != 0) {
        ::close(fd);
        return fail(dir_error(fmt::format("{} is open to other users (mode {:o})", dir.string(), st.st_mode & 0777)));
    }
    return fd;
}

std::uint64_t unix_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace

std::int16_t to_pcm16(float x) {
    if (std::isnan(x)) return 0;
    const float clamped = x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
    return static_cast<std::int16_t>(clamped * 32767.0f);  // the conversion cuts towards zero
}

// ---- AudioRecorder ------------------------------------------------------------

AudioRecorder::AudioRecorder(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {
    buffer_.reserve(kBufferBytes);
    // Integer PCM, one channel, 16000 Hz, 16 bits; the lengths are completed
    // when the file is finalized.
    put_tag(buffer_, "RIFF");
    put32(buffer_, 0);
    put_tag(buffer_, "WAVE");
    put_tag(buffer_, "fmt ");
    put32(buffer_, 16);
    put16(buffer_, 1);
    put16(buffer_, 1);
    put32(buffer_, kSampleRate);
    put32(buffer_, kSampleRate * 2);
    put16(buffer_, 2);
    put16(buffer_, 16);
    put_tag(buffer_, "data");
    put32(buffer_, 0);
}

AudioRecorder::AudioRecorder(AudioRecorder&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)), buffer_(std::move(o.buffer_)),
      data_bytes_(o.data_bytes_) {}

AudioRecorder& AudioRecorder::operator=(AudioRecorder&& o) noexcept {
    if (this != &o) {
        close_quietly();
        fd_ = std::exchange(o.fd_, -1);
        path_ = std::move(o.path_);
        buffer_ = std::move(o.buffer_);
        data_bytes_ = o.data_bytes_;
    }
    return *this;
}

AudioRecorder::~AudioRecorder() { close_quietly(); }

void AudioRecorder::close_quietly() {
    if (fd_ < 0) return;
    (void)complete_header();
    ::close(std::exchange(fd_, -1));
}

Result<AudioRecorder> AudioRecorder::create(const fs::path& dir, std::string_view label) {
    auto dir_fd = open_private_dir(dir);
    if (!dir_fd) return dir_fd.take_error();
    const std::string name = fmt::format("{}_{}.wav", label, unix_seconds());
    // No link is followed; a file of the same name is replaced and closed to
    // others whatever mode it had.
    const int fd = ::openat(*dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    const std::string open_error = fd < 0 ? os_error() : std::string();
    ::close(*dir_fd);
    if (fd < 0) return fail(AppError::audio(fmt::format("create wav file: {}", open_error)));
    if (::fchmod(fd, 0600) != 0) {
        const auto e = os_error();
        ::close(fd);
        return fail(AppError::audio(fmt::format("create wav file: {}", e)));
    }
    AudioRecorder recorder(fd, dir / name);
    log::info(kLog, "AudioRecorder: recording to {}", recorder.path_.string());
    return recorder;
}

Result<void> AudioRecorder::flush() {
    std::size_t done = 0;
    while (done < buffer_.size()) {
        const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const auto e = os_error();
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(done));
            return fail(IoError::other(e));
        }
        done += static_cast<std::size_t>(n);
    }
    buffer_.clear();
    return {};
}

Result<void> AudioRecorder::write(std::span<const float> samples) {
    if (fd_ < 0) return fail(AppError::audio("write wav sample: the file is closed"));
    for (const float x : samples) {
        if (data_bytes_ + 2 > kMaxDataBytes) {
            return fail(AppError::audio("write wav sample: the WAV data would exceed its 4 GiB limit"));
        }
        put16(buffer_, static_cast<std::uint16_t>(to_pcm16(x)));
        data_bytes_ += 2;
        if (buffer_.size() >= kBufferBytes) {
            if (auto ok = flush(); !ok) {
                return fail(AppError::audio(fmt::format("write wav sample: {}", ok.error().detail())));
            }
        }
    }
    return {};
}

Result<void> AudioRecorder::complete_header() {
    if (auto ok = flush(); !ok) return ok;
    const auto riff = le32(static_cast<std::uint32_t>(data_bytes_ + 36));
    const auto data = le32(static_cast<std::uint32_t>(data_bytes_));
    if (::pwrite(fd_, riff.data(), riff.size(), 4) != 4 || ::pwrite(fd_, data.data(), data.size(), 40) != 4) {
        return fail(IoError::other(os_error()));
    }
    return {};
}

Result<fs::path> AudioRecorder::finalize() && {
    if (fd_ < 0) return fail(AppError::audio("finalize wav: the file is closed"));
    auto ok = complete_header();
    const int fd = std::exchange(fd_, -1);
    const int closed = ::close(fd);
    if (!ok) return fail(AppError::audio(fmt::format("finalize wav: {}", ok.error().detail())));
    if (closed != 0) return fail(AppError::audio(fmt::format("finalize wav: {}", os_error())));
    log::info(kLog, "AudioRecorder: finalized {}", path_.string());
    return path_;
}

// ---- The recording rule -------------------------------------------------------

RecordingEnv RecordingEnv::from_process() {
    const auto get = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    };
    return RecordingEnv{get("TALVO_RECORD_AUDIO"), get("TALVO_RECORD_DIR"), get("TMPDIR")};
}

std::optional<fs::path> recording_dir(const RecordingEnv& env) {
    if (env.record_audio != "1") return std::nullopt;
    if (env.record_dir && valid_utf8(*env.record_dir)) return fs::path(*env.record_dir);
    const fs::path tmp = env.tmpdir && !env.tmpdir->empty() ? fs::path(*env.tmpdir) : fs::path("/tmp");
    return tmp / "talvo_recordings";
}

RecordingTap RecordingTap::start(const RecordingEnv& env) {
    RecordingTap tap;
    const auto dir = recording_dir(env);
    if (!dir) return tap;
    auto recorder = AudioRecorder::create(*dir, uuid_v4());
    if (!recorder) {
        log::warn(kLog, "AudioRecorder init failed: {}", recorder.error().display());
        return tap;
    }
    tap.recorder_.emplace(std::move(*recorder));
    return tap;
}

void RecordingTap::write(std::span<const float> samples) {
    if (!recorder_) return;
    if (auto ok = recorder_->write(samples); !ok) {
        log::warn(kLog, "AudioRecorder write failed: {}", ok.error().display());
        recorder_.reset();
    }
}

void RecordingTap::finish() {
    if (!recorder_) return;
    auto done = std::move(*recorder_).finalize();
    recorder_.reset();
    if (!done) log::warn(kLog, "AudioRecorder finalize failed: {}", done.error().display());
}

}  // namespace talvo::audio
